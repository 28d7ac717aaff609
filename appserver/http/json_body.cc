#include "appserver/http/json_body.h"

#include <string>

namespace kavrel::http {

namespace {

// Why a body's shape is refused before it is parsed: arrays and objects nested deeper than
// kMaxJsonDepth levels, or more than kMaxJsonValues elements and members (strings skipped; an
// element or member is counted by its opening bracket or the comma before it). Readers of the
// parsed value (binding, storage, serialisation) recurse once per level: a body of a few
// megabytes of "[" would otherwise exhaust a worker's stack and bring the whole server down.
std::string RefusedShape(std::string_view body) {
  int depth = 0;
  size_t values = 0;
  bool in_string = false;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        return "JSON body nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      }
      ++values;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',') {
      ++values;
    } else {
      continue;
    }
    if (values > kMaxJsonValues) {
      return "JSON body of more than " + std::to_string(kMaxJsonValues) + " values";
    }
  }
  return "";
}

}  // namespace

absl::StatusOr<nlohmann::json> ParseJsonObject(std::string_view body) {
  if (body.empty()) return absl::InvalidArgumentError("EOF");
  if (std::string why = RefusedShape(body); !why.empty()) {
    return absl::InvalidArgumentError(why);
  }
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return absl::InvalidArgumentError("malformed JSON body");
  if (!j.is_object()) {
    return absl::InvalidArgumentError(std::string("expected a JSON object, got ") + j.type_name());
  }
  return j;
}

}  // namespace kavrel::http
