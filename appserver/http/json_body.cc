#include "appserver/http/json_body.h"

namespace kavrel::http {

namespace {

// Whether arrays and objects nest deeper than `limit` levels (strings skipped). Readers of the
// parsed value (binding, storage, serialisation) recurse once per level: a body of a few
// megabytes of "[" would otherwise exhaust a worker's stack and bring the whole server down.
bool NestedDeeperThan(std::string_view body, int limit) {
  int depth = 0;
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
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

absl::StatusOr<nlohmann::json> ParseJsonObject(std::string_view body) {
  if (body.empty()) return absl::InvalidArgumentError("EOF");
  if (NestedDeeperThan(body, kMaxJsonDepth)) {
    return absl::InvalidArgumentError("JSON body nested deeper than " +
                                      std::to_string(kMaxJsonDepth) + " levels");
  }
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return absl::InvalidArgumentError("malformed JSON body");
  if (!j.is_object()) {
    return absl::InvalidArgumentError(std::string("expected a JSON object, got ") + j.type_name());
  }
  return j;
}

}  // namespace kavrel::http
