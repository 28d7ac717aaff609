// Decoding of configured values (already converted to JSON) into the catalogue's records, with
// the loose typing a YAML configuration needs: scalars convert to text, "true"/"false" texts to
// booleans, numeric texts to numbers. Record fields match configuration keys without regard to
// case. Errors name the path of the offending value and the kinds involved.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "appserver/pkg/agent/playground/entries.h"
#include "nlohmann/json.hpp"

namespace kavrel::playground::internal {

// Folds every object key to lower case, recursively (the configuration store does the same; this
// keeps look-ups right whatever reader fed the catalogue).
nlohmann::json LowerKeys(const nlohmann::json& v);

absl::StatusOr<std::string> DecodeText(const nlohmann::json& v, const std::string& path);
absl::StatusOr<bool> DecodeBool(const nlohmann::json& v, const std::string& path);
absl::StatusOr<double> DecodeDouble(const nlohmann::json& v, const std::string& path);

// A JSON object or null (an empty object); anything else is an error.
absl::StatusOr<nlohmann::json> DecodeObject(const nlohmann::json& v, const std::string& path);
absl::StatusOr<std::map<std::string, std::string>> DecodeTextMap(const nlohmann::json& v,
                                                                 const std::string& path);
absl::StatusOr<std::vector<std::map<std::string, std::string>>> DecodeTextMapList(
    const nlohmann::json& v, const std::string& path);

absl::StatusOr<std::vector<LoraConfig>> DecodeLoraConfigs(const nlohmann::json& v);
absl::StatusOr<std::vector<SdVae>> DecodeSdVaes(const nlohmann::json& v);
absl::StatusOr<std::vector<ControllorConfig>> DecodeControllors(const nlohmann::json& v);
absl::StatusOr<HiresFixParams> DecodeHiresFixParams(const nlohmann::json& v);
absl::StatusOr<AdetailerParams> DecodeAdetailerParams(const nlohmann::json& v);

// Parses a whole answer body; the error carries the parser's message.
absl::StatusOr<nlohmann::json> ParseJson(std::string_view body);

// The plain text form of a configured scalar ("" for null, maps and lists); never fails.
std::string PlainText(const nlohmann::json& v);

}  // namespace kavrel::playground::internal
