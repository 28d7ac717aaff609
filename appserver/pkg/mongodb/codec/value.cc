/*
 * Converts Value trees to and from JSON and BSON. Writing visits the variant with one visitor per
 * target format, and reading switches on the type tag of the source; both recurse through lists
 * and maps. BSON types without a matching alternative are carried as OpaqueBson, so they survive a
 * BSON round trip but turn into null in JSON. The append path reports no errors, which is why JSON
 * meant for storage has its keys checked by CheckStorableKeys before it is converted.
 */
#include "appserver/pkg/mongodb/codec/value.h"

#include <limits>

#include "nlohmann/json.hpp"

namespace kavrel::mongodb::codec {

// bson_value_t carries an alignment attribute that template arguments drop; a plain struct
// around it keeps it.
struct OpaqueBson::Holder {
  // Makes a deep copy, so the value outlives the document or iterator it was read from.
  explicit Holder(const bson_value_t& v) { bson_value_copy(&v, &value); }
  ~Holder() { bson_value_destroy(&value); }
  // Copying the struct would leave two owners of the same buffers and free them twice. Copies of
  // an OpaqueBson share one const Holder through the shared_ptr instead.
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bson_value_t value;
};

OpaqueBson::OpaqueBson(const bson_value_t& v) : value_(std::make_shared<const Holder>(v)) {}

const bson_value_t& OpaqueBson::native() const { return value_->value; }

bool operator==(const OpaqueBson& a, const OpaqueBson& b) {
  // Copies share their holder, so this answers the common case without encoding anything.
  if (a.value_ == b.value_) return true;
  // Compare through one-element documents: byte equality of the encoded values.
  bson_t da = BSON_INITIALIZER, db = BSON_INITIALIZER;
  // The key is the same on both sides, so only the type and the bytes of the values can make the
  // documents differ.
  bson_append_value(&da, "v", 1, &a.native());
  bson_append_value(&db, "v", 1, &b.native());
  const bool eq = bson_equal(&da, &db);
  bson_destroy(&da);
  bson_destroy(&db);
  return eq;
}

// Covers only the three numeric types; a boolean or numeric text gives nullopt. An int64 beyond
// 2^53 in magnitude may be rounded by the conversion to double.
std::optional<double> Value::AsNumber() const {
  if (auto* p = Get<int32_t>()) return *p;
  if (auto* p = Get<int64_t>()) return static_cast<double>(*p);
  if (auto* p = Get<double>()) return *p;
  return std::nullopt;
}

namespace {

// The JSON form is not fully reversible: times and ids become plain strings, which FromJson reads
// back as strings, and opaque values become null.
struct ToJsonVisitor {
  nlohmann::json operator()(std::monostate) const { return nullptr; }
  nlohmann::json operator()(bool v) const { return v; }
  nlohmann::json operator()(int32_t v) const { return v; }
  nlohmann::json operator()(int64_t v) const { return v; }
  nlohmann::json operator()(double v) const { return v; }
  nlohmann::json operator()(const std::string& v) const { return v; }
  nlohmann::json operator()(Time v) const { return v.ToRfc3339(); }
  nlohmann::json operator()(const mongo::ObjectId& v) const { return v.ToHex(); }
  nlohmann::json operator()(const ValueList& v) const {
    nlohmann::json out = nlohmann::json::array();
    for (const Value& e : v) out.push_back(e.ToJson());
    return out;
  }
  nlohmann::json operator()(const ValueMap& v) const { return codec::ToJson(v); }
  nlohmann::json operator()(const OpaqueBson&) const { return nullptr; }
};

// Borrows the key for the length of one visit. The length is always passed along because the key
// comes from a string_view and need not end in NUL.
struct AppendVisitor {
  bson_t* out;
  const char* key;
  int key_len;
  void operator()(std::monostate) const { bson_append_null(out, key, key_len); }
  void operator()(bool v) const { bson_append_bool(out, key, key_len, v); }
  void operator()(int32_t v) const { bson_append_int32(out, key, key_len, v); }
  void operator()(int64_t v) const { bson_append_int64(out, key, key_len, v); }
  void operator()(double v) const { bson_append_double(out, key, key_len, v); }
  void operator()(const std::string& v) const {
    // The explicit size keeps any NUL characters inside the text, which are allowed in a BSON
    // string value though not in a key.
    bson_append_utf8(out, key, key_len, v.data(), static_cast<int>(v.size()));
  }
  void operator()(Time v) const { bson_append_date_time(out, key, key_len, v.UnixMillis()); }
  void operator()(const mongo::ObjectId& v) const {
    const bson_oid_t oid = v.ToNative();
    bson_append_oid(out, key, key_len, &oid);
  }
  void operator()(const ValueList& v) const {
    bson_t child;
    // libbson refuses a key with an embedded NUL and then leaves `child` unopened.
    if (!bson_append_array_begin(out, key, key_len, &child)) return;
    for (size_t i = 0; i < v.size(); ++i) {
      // BSON stores an array as a document whose keys are the decimal positions "0", "1" and so
      // on, in order.
      const std::string k = std::to_string(i);
      v[i].AppendTo(&child, k);
    }
    // While the child is open it writes into the parent's buffer, so the parent must not be
    // appended to until this call closes it.
    bson_append_array_end(out, &child);
  }
  void operator()(const ValueMap& v) const {
    AppendValueMap(out, std::string_view(key, key_len), v);
  }
  void operator()(const OpaqueBson& v) const { bson_append_value(out, key, key_len, &v.native()); }
};

}  // namespace

nlohmann::json Value::ToJson() const { return std::visit(ToJsonVisitor{}, v_); }

Value Value::FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    // The nlohmann parser uses this type for negative numbers and number_unsigned for the others,
    // so both branches need the narrowing to int32.
    case nlohmann::json::value_t::number_integer: {
      const int64_t v = j.get<int64_t>();
      if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
        return Value(static_cast<int32_t>(v));
      }
      return Value(v);
    }
    case nlohmann::json::value_t::number_unsigned: {
      const uint64_t v = j.get<uint64_t>();
      if (v <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        return Value(static_cast<int32_t>(v));
      }
      if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Value(static_cast<int64_t>(v));
      }
      // Above the int64 maximum only a double can hold the magnitude, at the cost of exact digits:
      // 9223372036854775809 becomes 9223372036854775808.
      return Value(static_cast<double>(v));
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      ValueList list;
      list.reserve(j.size());
      for (const auto& e : j) list.push_back(FromJson(e));
      return Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      ValueMap m;
      for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), FromJson(it.value()));
      return Value(std::move(m));
    }
    // Value has no way to build a binary from JSON, so it reads as null.
    case nlohmann::json::value_t::binary:
      return Value();
  }
  return Value();
}

void Value::AppendTo(bson_t* out, std::string_view key) const {
  std::visit(AppendVisitor{out, key.data(), static_cast<int>(key.size())}, v_);
}

Value Value::FromIter(const bson_iter_t& it_in) {
  // Works on a copy because the libbson accessors take a non-const iterator; the caller's position
  // is not moved.
  bson_iter_t it = it_in;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return Value();
    case BSON_TYPE_BOOL:
      return Value(bson_iter_bool(&it));
    case BSON_TYPE_INT32:
      return Value(bson_iter_int32(&it));
    case BSON_TYPE_INT64:
      return Value(bson_iter_int64(&it));
    case BSON_TYPE_DOUBLE:
      return Value(bson_iter_double(&it));
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      // Uses the stored length rather than the terminator, so text with an embedded NUL is not cut
      // short.
      return Value(std::string(s, len));
    }
    case BSON_TYPE_DATE_TIME:
      return Value(Time::FromUnixMillis(bson_iter_date_time(&it)));
    case BSON_TYPE_OID:
      return Value(mongo::ObjectId(*bson_iter_oid(&it)));
    case BSON_TYPE_ARRAY: {
      // The keys of the array are ignored and elements are taken in stored order. If the child
      // cannot be opened, the list stays empty.
      ValueList list;
      bson_iter_t child;
      if (bson_iter_recurse(&it, &child)) {
        while (bson_iter_next(&child)) list.push_back(FromIter(child));
      }
      return Value(std::move(list));
    }
    case BSON_TYPE_DOCUMENT: {
      // BSON permits repeated keys; the last one wins here.
      ValueMap m;
      bson_iter_t child;
      if (bson_iter_recurse(&it, &child)) {
        while (bson_iter_next(&child)) m.insert_or_assign(bson_iter_key(&child), FromIter(child));
      }
      return Value(std::move(m));
    }
    default:
      // The pointer refers to storage inside the local iterator, so the copy made by OpaqueBson is
      // what keeps the value alive after the return.
      return Value(OpaqueBson(*bson_iter_value(&it)));
  }
}

nlohmann::json ToJson(const ValueMap& m) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : m) out[k] = v.ToJson();
  return out;
}

// Searches the whole tree, including objects inside arrays, and stops at the first bad key.
// Without this check libbson would refuse such a key on append and the entry would be missing from
// the document with no error.
absl::Status CheckStorableKeys(const nlohmann::json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key().find('\0') != std::string::npos) {
        return absl::InvalidArgumentError("a key holds a NUL character, which no document can");
      }
      if (absl::Status st = CheckStorableKeys(it.value()); !st.ok()) return st;
    }
  } else if (j.is_array()) {
    for (const auto& e : j) {
      if (absl::Status st = CheckStorableKeys(e); !st.ok()) return st;
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<ValueMap> ValueMapFromJson(const nlohmann::json& j) {
  if (j.is_null()) return ValueMap();
  if (!j.is_object()) {
    return absl::InvalidArgumentError(std::string("expected a JSON object, got ") + j.type_name());
  }
  if (absl::Status st = CheckStorableKeys(j); !st.ok()) return st;
  Value v = Value::FromJson(j);
  // The object check above guarantees that the value holds a ValueMap, so the pointer is not null.
  // The map is moved out of the local value.
  return std::move(*v.GetMutable<ValueMap>());
}

void AppendValueMap(bson_t* out, std::string_view key, const ValueMap& m) {
  bson_t child;
  // libbson refuses a key with an embedded NUL and then leaves `child` unopened.
  if (!bson_append_document_begin(out, key.data(), static_cast<int>(key.size()), &child)) return;
  // AppendTo comes back to this function for nested maps, so the recursion follows the depth of
  // the value.
  for (const auto& [k, v] : m) v.AppendTo(&child, k);
  bson_append_document_end(out, &child);
}

ValueMap ValueMapFromBson(const bson_t* doc) {
  ValueMap m;
  bson_iter_t it;
  // If the iterator cannot be set up on the document, the result is an empty map rather than an
  // error.
  if (bson_iter_init(&it, doc)) {
    while (bson_iter_next(&it)) m.insert_or_assign(bson_iter_key(&it), Value::FromIter(it));
  }
  return m;
}

mongo::Doc ToDoc(const ValueMap& m) {
  mongo::Doc doc;
  // Appends straight to the root document, without the child document that AppendValueMap opens
  // for a nested map.
  for (const auto& [k, v] : m) v.AppendTo(doc.mutable_native(), k);
  return doc;
}

ValueMap ValueMapFromDoc(const mongo::Doc& doc) { return ValueMapFromBson(doc.native()); }

}  // namespace kavrel::mongodb::codec
