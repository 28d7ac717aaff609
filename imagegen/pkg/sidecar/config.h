// The sidecar's configuration file, resources/configs/sidecar/application.yaml under the working
// folder: a YAML map whose scalar entries are read with their keys in lower case (only
// `supportModels` is used). Entries whose value is not a scalar are skipped.
//
//   std::map<std::string, std::string> config;
//   if (absl::Status s = ReadSidecarConfig(kSidecarConfigPath, &config); !s.ok()) { ... }
//
// Thread-safety: a plain function.
#pragma once

#include <map>
#include <string>

#include "absl/status/status.h"

namespace imagegen::sidecar {

inline constexpr char kSidecarConfigPath[] = "resources/configs/sidecar/application.yaml";

// Reads `path` into `out` (entries are added as they are read). InvalidArgument with yaml-cpp's
// text when the file is missing or not YAML, or a key cannot be read as text; `out` then holds
// the entries read before that.
absl::Status ReadSidecarConfig(const std::string& path, std::map<std::string, std::string>* out);

}  // namespace imagegen::sidecar
