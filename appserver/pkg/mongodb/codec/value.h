// `Value`: a stored value of any BSON type, for the document fields typed "any value" (web UI
// requests, ControlNet and ADetailer unit arguments, plan-benefit data, tag parameters). It keeps
// the BSON type it was read with, so a number stored as a 32-bit integer stays distinguishable
// from the same number stored as a 64-bit integer or a double; readers such as the plan benefits
// depend on that.
//
//   ValueMap data = ...;                        // e.g. a plan benefit's "data"
//   if (const int32_t* limit = Lookup<int32_t>(data, "limit")) { ... }
//   Value v = Value::FromJson(nlohmann::json::parse(body));   // web UI request into storage
//
// Types outside the common set (binary, decimal128, timestamps, ...) are kept as an opaque copy
// that is written back unchanged and shows as null in JSON.
// A plain value: copyable, thread-compatible.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "appserver/pkg/mongodb/codec/time.h"
#include "appserver/pkg/mongodb/driver/doc.h"
#include "nlohmann/json_fwd.hpp"

namespace kavrel::mongodb::codec {

class Value;
// A sub-document of free keys; key order is not kept (stored maps are unordered).
using ValueMap = std::map<std::string, Value>;
using ValueList = std::vector<Value>;

// Holds a BSON value of a type Value does not model, deep-copied.
class OpaqueBson {
 public:
  explicit OpaqueBson(const bson_value_t& v);
  const bson_value_t& native() const;
  friend bool operator==(const OpaqueBson& a, const OpaqueBson& b);

 private:
  struct Holder;
  std::shared_ptr<const Holder> value_;  // immutable once made, so sharing is safe
};

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, Time,
                               mongo::ObjectId, ValueList, ValueMap, OpaqueBson>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(int32_t v) : v_(v) {}
  Value(int64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(Time v) : v_(v) {}
  Value(mongo::ObjectId v) : v_(v) {}
  Value(ValueList v) : v_(std::move(v)) {}
  Value(ValueMap v) : v_(std::move(v)) {}
  Value(OpaqueBson v) : v_(std::move(v)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  template <typename T>
  bool Is() const { return std::holds_alternative<T>(v_); }
  // Null when the value holds another type.
  template <typename T>
  const T* Get() const { return std::get_if<T>(&v_); }
  template <typename T>
  T* GetMutable() { return std::get_if<T>(&v_); }
  const Storage& storage() const { return v_; }

  // Any integer or double as a double; null for other types.
  std::optional<double> AsNumber() const;

  // JSON form: integers and doubles as numbers, times as RFC 3339 text, ObjectIds as id text,
  // opaque values as null.
  nlohmann::json ToJson() const;
  // From JSON: integers become int32 when they fit and int64 otherwise (integers beyond int64
  // become doubles), other numbers doubles.
  static Value FromJson(const nlohmann::json& j);

  // Appends this value under `key`.
  void AppendTo(bson_t* out, std::string_view key) const;
  // Reads the value the iterator points at (any type).
  static Value FromIter(const bson_iter_t& it);

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  Storage v_;
};

// Typed lookup in a map: null when the key is absent or holds another type.
template <typename T>
const T* Lookup(const ValueMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.Get<T>();
}

// Whole-map conversions.
nlohmann::json ToJson(const ValueMap& m);
// kInvalidArgument when a key anywhere inside `j` holds a NUL character: BSON keys end at the
// first NUL, so such a value cannot be stored.
absl::Status CheckStorableKeys(const nlohmann::json& j);
// Fails (kInvalidArgument) when `j` is not a JSON object or holds an unstorable key.
absl::StatusOr<ValueMap> ValueMapFromJson(const nlohmann::json& j);
mongo::Doc ToDoc(const ValueMap& m);
ValueMap ValueMapFromDoc(const mongo::Doc& doc);
void AppendValueMap(bson_t* out, std::string_view key, const ValueMap& m);
ValueMap ValueMapFromBson(const bson_t* doc);

}  // namespace kavrel::mongodb::codec
