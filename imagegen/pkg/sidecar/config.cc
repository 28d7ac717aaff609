#include "imagegen/pkg/sidecar/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>

namespace imagegen::sidecar {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

absl::Status ReadSidecarConfig(const std::string& path, std::map<std::string, std::string>* out) {
  try {
    YAML::Node root = YAML::LoadFile(path);
    if (root.IsMap()) {
      for (const auto& entry : root) {
        if (entry.second.IsScalar()) {
          (*out)[Lower(entry.first.as<std::string>())] = entry.second.as<std::string>();
        }
      }
    }
  } catch (const YAML::Exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
  return absl::OkStatus();
}

}  // namespace imagegen::sidecar
