#include "appserver/http/json_body.h"

namespace kavrel::http {

absl::StatusOr<nlohmann::json> ParseJsonObject(std::string_view body) {
  if (body.empty()) return absl::InvalidArgumentError("EOF");
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return absl::InvalidArgumentError("malformed JSON body");
  if (!j.is_object()) {
    return absl::InvalidArgumentError(std::string("expected a JSON object, got ") + j.type_name());
  }
  return j;
}

}  // namespace kavrel::http
