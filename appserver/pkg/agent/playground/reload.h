// The scheduler's catalogue reload: before every playground build the scheduler asks the web UI
// to rescan its model folders (RefreshConfig) and then replaces its checkpoint, LoRA and VAE
// catalogues with the web UI's own lists (ReloadConfig), so that the ids chosen in the playground
// resolve against the models the web UI has at that moment.
//
//   playground::RefreshConfig();
//   playground::ReloadConfig();
//   if (auto ckpt = playground::GetCheckpoint(id)) ...   // sees the reloaded catalogue
//
// Both read `sd.webui.endpoint` afresh on every call and never fail: what goes wrong is printed
// on standard output ("Error: <error>" for a refresh, "Error occured : <error>" for a reload) and
// the catalogues keep what they had. Every web UI call is bounded by GetRemoteCallTimeouts().
//
// Reload order and partial failure: checkpoints, then LoRAs, then VAEs; a failure at one leaves it
// and the ones after it unchanged, while the ones before are already replaced. Each catalogue is
// built apart and published whole (list, then id map), so concurrent lookups see the old or the
// new one, never a mixture.
//
// Thread-safety: ReloadConfig calls run one at a time (one lock held for the whole reload);
// RefreshConfig touches no shared state. Both block for the web UI's answers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "nlohmann/json.hpp"

namespace kavrel::playground {

// An element of "/sdapi/v1/sd-models".
struct Model {
  std::string title;
  std::string model_name;
  std::string hash;
  std::string sha256;
  std::string filename;
  nlohmann::json config;
};

// An element of "/sdapi/v1/loras".
struct Lora {
  std::string name;
  std::string alias;
  std::string path;
};

// POSTs "/sdapi/v1/refresh-checkpoints", "/refresh-vae" and "/refresh-loras" (empty bodies),
// printing "Response from <url>:\n<body>\n" for each; the first failure stops the rest.
void RefreshConfig();

// GETs "/sdapi/v1/sd-models", "/sdapi/v1/sd-vae" and "/sdapi/v1/loras" and replaces the
// catalogues from the answers (see the file comment).
void ReloadConfig();

namespace internal {
// Parsers of the three answers, exposed for tests. A value of another JSON type than its field
// makes the whole answer unparsable; "null" is an empty list; keys match without regard to case.
absl::StatusOr<std::vector<Model>> ParseModels(const std::string& body);
absl::StatusOr<std::vector<Lora>> ParseLoras(const std::string& body);
absl::StatusOr<std::vector<std::map<std::string, std::string>>> ParseVaes(const std::string& body);
// The last element of a path whose elements are separated by "/" or "\" ("." for an empty path).
std::string BaseName(const std::string& path);
}  // namespace internal

}  // namespace kavrel::playground
