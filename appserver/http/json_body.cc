#include "appserver/http/json_body.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace kavrel::http {

namespace {

absl::Status TooDeep() {
  return absl::InvalidArgumentError("JSON body nested deeper than " +
                                    std::to_string(kMaxJsonDepth) + " levels");
}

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

// The value nlohmann's parser builds from the same text: a non-negative integer is unsigned (and
// so is "-0", which nlohmann keeps signed: the same zero to every reader), and a key given twice
// keeps its last value.
nlohmann::json ToJson(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::OBJECT: {
      nlohmann::json object = nlohmann::json::object();
      const simdjson::dom::object fields = e.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair field : fields) {
        object[std::string(field.key)] = ToJson(field.value);
      }
      return object;
    }
    case simdjson::dom::element_type::ARRAY: {
      nlohmann::json array = nlohmann::json::array();
      const simdjson::dom::array items = e.get_array().value_unsafe();
      for (simdjson::dom::element item : items) array.push_back(ToJson(item));
      return array;
    }
    case simdjson::dom::element_type::STRING:
      return std::string(e.get_string().value_unsafe());
    case simdjson::dom::element_type::INT64: {
      const int64_t v = e.get_int64().value_unsafe();
      if (v >= 0) return static_cast<uint64_t>(v);
      return v;
    }
    case simdjson::dom::element_type::UINT64:
      return e.get_uint64().value_unsafe();
    case simdjson::dom::element_type::DOUBLE:
      return e.get_double().value_unsafe();
    case simdjson::dom::element_type::BOOL:
      return e.get_bool().value_unsafe();
    case simdjson::dom::element_type::NULL_VALUE:
      break;
  }
  return nullptr;
}

// The value of a JSON text as nlohmann's parser reads it, byte by byte: for the few texts that
// ParseFast leaves to it.
absl::StatusOr<nlohmann::json> ParseByteByByte(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return absl::InvalidArgumentError("malformed JSON body");
  return j;
}

// The same value read by simdjson, which reads a body of megabytes in milliseconds where the
// byte-by-byte reading takes a worker a large share of a second (and the sanitizer build many
// seconds). nullopt for the texts it reads differently: a number beyond 64 bits, which nlohmann
// keeps as a floating-point value, and a NUL byte, where nlohmann's input ends.
std::optional<absl::StatusOr<nlohmann::json>> ParseFast(std::string_view body) {
  if (std::memchr(body.data(), '\0', body.size()) != nullptr) return std::nullopt;
  // nlohmann skips a byte order mark at the start.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (body.empty()) return absl::InvalidArgumentError("malformed JSON body");
  simdjson::dom::parser parser;
  if (parser.allocate(body.size(), kMaxJsonDepth) != simdjson::SUCCESS) {
    return absl::ResourceExhaustedError("no memory to read the JSON body");
  }
  simdjson::dom::element root;
  switch (const simdjson::error_code error = parser.parse(body.data(), body.size()).get(root)) {
    case simdjson::SUCCESS:
      return ToJson(root);
    case simdjson::NUMBER_ERROR:
      return std::nullopt;
    case simdjson::DEPTH_ERROR:
      return TooDeep();
    default:
      return absl::InvalidArgumentError(std::string("malformed JSON body: ") +
                                        simdjson::error_message(error));
  }
}

}  // namespace

absl::StatusOr<nlohmann::json> ParseJsonObject(std::string_view body) {
  if (body.empty()) return absl::InvalidArgumentError("EOF");
  if (std::string why = RefusedShape(body); !why.empty()) {
    return absl::InvalidArgumentError(why);
  }
  std::optional<absl::StatusOr<nlohmann::json>> fast = ParseFast(body);
  absl::StatusOr<nlohmann::json> j = fast.has_value() ? *std::move(fast) : ParseByteByByte(body);
  if (!j.ok()) return j.status();
  if (!j->is_object()) {
    return absl::InvalidArgumentError(std::string("expected a JSON object, got ") + j->type_name());
  }
  return j;
}

}  // namespace kavrel::http
