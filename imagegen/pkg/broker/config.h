// The broker's configuration file: resources/configs/broker/application.yaml under the working
// directory, read once at process start. Keys are matched without regard to letter case.
//
//   resPoolDivMethod: quantity          # anything else (or absent): Num is a percentage of 100
//   resPoolConfig:
//     - LabelKey: "supportModels:sdxl"  # "supportModels:" + the sidecar's label value
//       SlotsNum: 10                    # table size in "quantity" mode
//       QueueAllocates:
//         - {Queue: default, Num: 5}
//         - {Queue: free, Num: 5}
//   tokens:                             # the SdApi token table (see tokens.h); secrets
//     - {value: "...", concurrency: 8, desc: "scheduler"}
//
// Thread-safety: plain functions on values; no shared state.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "yaml-cpp/yaml.h"

namespace imagegen::broker {

inline constexpr std::string_view kConfigDir = "resources/configs/broker";
inline constexpr std::string_view kConfigName = "application";

// Reads and parses `path`. NotFound when the file is missing, InvalidArgument when it is not
// YAML. yaml-cpp's exceptions never escape.
absl::StatusOr<YAML::Node> ReadConfigFile(const std::string& path);

// The value under `key` in the map `node`, the key compared without regard to case; an undefined
// node when `node` is not a map or has no such key. When several keys fold to the same text the
// last one wins.
YAML::Node FindKey(const YAML::Node& node, std::string_view key);

// The value as text for messages: scalars as they are, other nodes in YAML flow style.
std::string NodeText(const YAML::Node& node);

}  // namespace imagegen::broker
