/*
 * Downloads the three lists first and only then decodes and publishes them, in the order
 * checkpoints, LoRAs, VAEs. Each body goes through a decoder that checks the JSON shape and builds
 * entries, whose id, name and value are all the same text: a file's base name, or the `model_name`
 * of a VAE. The decoded entries become a shared list, and the index is built from that list, so
 * both point at the same objects. Each early exit of the sync goes through Fail, and lists
 * published before it stay published.
 */
#include "appserver/pkg/agent/playground/model_sync.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "appserver/pkg/agent/playground/catalogue.h"
#include "appserver/pkg/agent/playground/internal/decode.h"
#include "appserver/pkg/agent/playground/internal/http_get.h"
#include "appserver/pkg/agent/playground/internal/lists.h"

namespace kavrel::playground {
namespace {

using nlohmann::json;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Length of the volume prefix: "C:" or "\\server\share".
size_t VolumeLength(std::string_view p) {
  // A letter and a colon are enough, with no separator needed after them: "C:f.ckpt" gives 2 and
  // leaves "f.ckpt".
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  // Five characters are the shortest possible prefix of this form, as in "\\a\b". A dot in third
  // place, as in "\\.\", is not taken as a server name.
  if (p.size() >= 5 && IsSeparator(p[0]) && IsSeparator(p[1]) && !IsSeparator(p[2]) && p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !IsSeparator(p[n])) ++n;  // server
    // Both parts must be present. For "\\server\share\g.ckpt" n stops at 8 after the server and at
    // 14 after the share, so 14 is returned; "\\server" alone falls through to 0.
    if (n + 1 < p.size() && !IsSeparator(p[n + 1])) {
      ++n;
      while (n < p.size() && !IsSeparator(p[n])) ++n;  // share
      return n;
    }
  }
  return 0;
}

// An array of objects (null counts as an empty array); each named field, when present and not
// null, must be text.
absl::Status CheckObjects(const json& doc, std::initializer_list<const char*> text_fields,
                          const char* type_name) {
  if (doc.is_null()) return absl::OkStatus();
  if (!doc.is_array()) {
    return absl::InvalidArgumentError(
        absl::StrCat("json: cannot unmarshal ", doc.type_name(), " into value of type []", type_name));
  }
  // One bad element rejects the whole answer. A named field is checked even if the decoder never
  // reads it: a numeric "title" fails the checkpoint list although only "filename" is used.
  for (const auto& e : doc) {
    if (e.is_null()) continue;  // decodes as an element with every field empty
    if (!e.is_object()) {
      return absl::InvalidArgumentError(
          absl::StrCat("json: cannot unmarshal ", e.type_name(), " into value of type ", type_name));
    }
    for (const char* f : text_fields) {
      auto it = e.find(f);
      if (it != e.end() && !it->is_null() && !it->is_string()) {
        return absl::InvalidArgumentError(absl::StrCat("json: cannot unmarshal ", it->type_name(),
                                                       " into field ", type_name, ".", f,
                                                       " of type string"));
      }
    }
  }
  return absl::OkStatus();
}

// Gives "" for an absent or null field. A null element works too, because find() on a JSON value
// that is not an object returns end().
std::string TextField(const json& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

absl::StatusOr<std::vector<Checkpoint>> DecodeModels(std::string_view body) {
  auto doc = internal::ParseJson(body);
  if (!doc.ok()) return doc.status();
  if (absl::Status s = CheckObjects(*doc, {"title", "model_name", "hash", "sha256", "filename"}, "Model");
      !s.ok()) {
    return s;
  }
  std::vector<Checkpoint> out;
  if (doc->is_array()) {
    for (const auto& e : *doc) {
      std::string base = WindowsBaseName(TextField(e, "filename"));
      Checkpoint c;
      c.id = c.name = c.value = base;
      c.is_commercial = true;
      out.push_back(std::move(c));
    }
  }
  // Both null and [] end up here, so a successful decode holds at least one checkpoint.
  // DecodeLoras has no such placeholder and may return an empty list.
  if (out.empty()) {
    Checkpoint none;
    none.id = none.name = none.value = "None";
    none.is_commercial = true;
    out.push_back(std::move(none));
  }
  return out;
}

absl::StatusOr<std::vector<LoraConfig>> DecodeLoras(std::string_view body) {
  auto doc = internal::ParseJson(body);
  if (!doc.ok()) return doc.status();
  if (absl::Status s = CheckObjects(*doc, {"name", "alias", "path", "image"}, "Lora"); !s.ok()) {
    return s;
  }
  std::vector<LoraConfig> out;
  if (doc->is_array()) {
    for (const auto& e : *doc) {
      std::string base = WindowsBaseName(TextField(e, "path"));
      LoraConfig l;
      l.id = l.value = l.name = base;
      l.image = TextField(e, "image");
      l.author = "Unknown";
      l.is_commercial = true;
      l.weight = 1.0;
      out.push_back(std::move(l));
    }
  }
  return out;
}

absl::StatusOr<std::vector<SdVae>> DecodeVaes(std::string_view body) {
  auto doc = internal::ParseJson(body);
  if (!doc.ok()) return doc.status();
  // CheckObjects does not fit here: each element is a map from text to text, so every member must
  // be text or null, not just the ones that are read.
  if (!doc->is_null() && !doc->is_array()) {
    return absl::InvalidArgumentError(absl::StrCat("json: cannot unmarshal ", doc->type_name(),
                                                   " into value of type []map[string]string"));
  }
  std::vector<SdVae> out;
  if (doc->is_array()) {
    for (const auto& e : *doc) {
      if (e.is_null()) {
        out.push_back({});
        continue;
      }
      if (!e.is_object()) {
        return absl::InvalidArgumentError(absl::StrCat(
            "json: cannot unmarshal ", e.type_name(), " into value of type map[string]string"));
      }
      for (auto it = e.begin(); it != e.end(); ++it) {
        if (!it->is_string() && !it->is_null()) {
          return absl::InvalidArgumentError(absl::StrCat(
              "json: cannot unmarshal ", it->type_name(), " into value of type string"));
        }
      }
      std::string name = TextField(e, "model_name");
      out.push_back({.id = name, .name = name, .value = name});
    }
  }
  // The fixed choices follow whatever the service listed. If the service lists "None" itself, the
  // list shows it twice and the index keeps this later entry.
  for (const char* fixed : {"None", "Automatic"}) out.push_back({.id = fixed, .name = fixed, .value = fixed});
  return out;
}

// The sync reports its failures on standard output, not through the process logger.
absl::Status Fail(absl::Status s) {
  std::fprintf(stdout, "Error occured : %s\n", std::string(s.message()).c_str());
  std::fflush(stdout);
  return s;
}

}  // namespace

std::string WindowsBaseName(std::string_view path) {
  // Tested before trimming, so that "" gives "." while a path made only of separators or a drive
  // gives "\".
  if (path.empty()) return ".";
  while (path.size() > 0 && IsSeparator(path.back())) path.remove_suffix(1);
  // Trailing separators must be gone by now: "C:\" has become "C:", the prefix takes both
  // characters, and the empty rest gives "\".
  path.remove_prefix(std::min(VolumeLength(path), path.size()));
  size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1])) --i;
  path.remove_prefix(i);
  if (path.empty()) return "\\";
  return std::string(path);
}

absl::Status SyncModelsFromGpuService(std::string_view endpoint) {
  RemoteCallTimeouts t = GetRemoteCallTimeouts();
  internal::HttpGetOptions options;
  options.connect_timeout = t.connect;
  options.timeout = t.total;
  std::string base(endpoint);
  // All three answers are collected before the first Publish. Decoding each one as it arrives
  // would let a later request without an answer leave the lists half replaced.
  auto models = internal::HttpGet(base + "/api/sd-models", options);
  if (!models.ok()) return Fail(models.status());
  auto vaes = internal::HttpGet(base + "/api/sd-vae", options);
  if (!vaes.ok()) return Fail(vaes.status());
  auto loras = internal::HttpGet(base + "/api/sd-loras", options);
  if (!loras.ok()) return Fail(loras.status());

  auto checkpoints = DecodeModels(*models);
  if (!checkpoints.ok()) return Fail(checkpoints.status());
  {
    auto list = internal::Share(*std::move(checkpoints));
    // List and index are two separate publications, so a reader between them can see the new list
    // together with the previous index.
    Checkpoints.Publish(list);
    CheckpointMap.Publish(internal::IndexOf(*list));
  }
  auto lora_entries = DecodeLoras(*loras);
  if (!lora_entries.ok()) return Fail(lora_entries.status());
  {
    auto list = internal::Share(*std::move(lora_entries));
    LoraConfigs.Publish(list);
    LoraConfigMap.Publish(internal::IndexOf(*list));
  }
  // Requested second but decoded last, so an undecodable VAE answer costs neither of the other
  // lists.
  auto vae_entries = DecodeVaes(*vaes);
  if (!vae_entries.ok()) return Fail(vae_entries.status());
  {
    auto list = internal::Share(*std::move(vae_entries));
    SdVaes.Publish(list);
    SdVaeMap.Publish(internal::IndexOf(*list));
  }
  return absl::OkStatus();
}

// The status can be dropped because Fail has already printed it.
void ReadModelsConfigFromDisk() { SyncModelsFromGpuService(GpuServiceEndpoint()).IgnoreError(); }

void InitModelsFromDisk() { ReadModelsConfigFromDisk(); }

}  // namespace kavrel::playground
