/*
 * Turns a YAML file into a node tree whose values can be looked up by key and rendered as text; a
 * failed lookup gives an undefined node, which NodeText renders as an empty string, so the two
 * chain without a check between them.
 */
#include "imagegen/pkg/broker/config.h"

#include <filesystem>
#include <optional>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "imagegen/pkg/broker/text.h"

namespace imagegen::broker {

absl::StatusOr<YAML::Node> ReadConfigFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return absl::NotFoundError(absl::StrCat("open ", path, ": no such file or directory"));
  }
  try {
    // LoadFile also throws when it cannot open the file, so one that exists but is unreadable ends
    // as InvalidArgument, not NotFound.
    return YAML::LoadFile(path);
  } catch (const YAML::Exception& e) {
    return absl::InvalidArgumentError(absl::StrCat("parse ", path, ": ", e.what()));
  }
}

YAML::Node FindKey(const YAML::Node& node, std::string_view key) {
  if (!node.IsMap()) {
    return YAML::Node(YAML::NodeType::Undefined);
  }
  // emplace, not assignment: assigning one yaml-cpp node to another rewrites the shared tree.
  std::optional<YAML::Node> found;
  // No early exit: with Tokens and then tokens in the map, the later entry must replace the
  // earlier.
  for (const auto& entry : node) {
    if (entry.first.IsScalar() && absl::EqualsIgnoreCase(entry.first.Scalar(), ToAbsl(key))) {
      found.emplace(entry.second);
    }
  }
  return found.has_value() ? *found : YAML::Node(YAML::NodeType::Undefined);
}

std::string NodeText(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) {
    return "";
  }
  if (node.IsScalar()) {
    return node.Scalar();
  }
  YAML::Emitter out;
  out.SetMapFormat(YAML::Flow);
  out.SetSeqFormat(YAML::Flow);
  out << node;
  return out.c_str();
}

}  // namespace imagegen::broker
