// JSON value helpers of the scheduler: reading a value at a key path inside nested objects,
// parsing a JSON object, copying a value, and writing JSON text the way the stored web UI
// payloads are written.
//
//   nlohmann::json units = tools::RecurseFetchValue(payload, {"alwayson_scripts", "controlnet",
//                                                   "args"}, nlohmann::json::array());
//   const nlohmann::json* args = tools::ReflectGetCascadedField(&payload, "alwayson_scripts.controlnet.args");
//   KAVREL_ASSIGN_OR_RETURN(std::string text, tools::EncodeJson(payload));
//
// EncodeJson writes object keys in byte order, integers as integers, and floating-point numbers
// in their shortest form that reads back to the same value, without a fraction when they are
// whole ("7", "0.75"; exponent form only below 1e-6 or from 1e21 on, as "1e-7", "1e+21"). Texts
// keep every character except the ones JSON must escape; bytes that are not UTF-8 become
// U+FFFD. Not-a-number and infinities cannot be written.
//
// Thread-safety: pure functions.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "nlohmann/json.hpp"

namespace kavrel::tools {

// Answers leave out empty fields: `key` is set to `v` only when `v` is not empty text.
template <typename Json>
void PutText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// ... and to `*v` only when `v` holds a value.
template <typename Json, typename T>
void PutOptional(Json& j, const char* key, const std::optional<T>& v) {
  if (v.has_value()) j[key] = *v;
}
// ... and to true only when `v` is true.
template <typename Json>
void PutTrue(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}

// Compact JSON text of `value` (see the file comment).
absl::StatusOr<std::string> EncodeJson(const nlohmann::json& value);

// Walks `keys` from `object`: a missing key or a null value on the way gives `def`; the value of
// the last key is returned as it is. A value on the way that is not an object gives `def` too.
// No keys: null.
nlohmann::json RecurseFetchValue(const nlohmann::json& object, const std::vector<std::string>& keys,
                                 const nlohmann::json& def);

// One step: the entry under `key` of an object, else null (the invalid value). A null value (or
// a null pointer) stays invalid; lists and scalars have no fields.
const nlohmann::json* ReflectGetFieldValue(const nlohmann::json* value, std::string_view key);
// The steps of a dotted path ("alwayson_scripts.controlnet.args"); null when any step fails.
const nlohmann::json* ReflectGetCascadedField(const nlohmann::json* value, std::string_view path);

// Decodes a JSON object. The text "null" gives nullopt without an error; other non-objects and
// malformed texts are kInvalidArgument.
absl::StatusOr<std::optional<nlohmann::json>> ParseStringJSON(std::string_view text);

// A deep copy made as by a JSON round trip: the copy shares nothing with `value`, and every
// number in it is a floating-point number of the same value. Values JSON cannot carry (NaN,
// infinities) fail, logged "error occurred while marshalling object,err:%v".
absl::StatusOr<nlohmann::json> Copy(const nlohmann::json& value);

}  // namespace kavrel::tools
