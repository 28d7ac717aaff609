// JSON forms of the record types of codec.h, driven by the same field tables: each field under
// its JSON key (which differs from the BSON key for a few fields, e.g. "batchcount" is stored and
// "batchCount" is sent), with the same omit rules. Answers that show a record's fields among keys
// of their own add them with PutJsonFields (all) or PutJsonMembers (some), so a field's key and
// omit rule are written once, in its table.
//
//   nlohmann::json j = codec::ToJson(params);
//   absl::StatusOr<AgentRequestParams> p = codec::FromJson<AgentRequestParams>(body);
//   codec::PutJsonFields(answer, *params.playground_params);   // answer: nlohmann::ordered_json
//
// JSON forms: integers and doubles as numbers, times as RFC 3339 text in UTC, ObjectIds as id
// text, absent optional values left out (kOmitEmpty) or null. Reading is strict about types (a
// fraction or a string where an integer belongs fails with kInvalidArgument naming the key),
// ignores unknown keys, and treats null as "leave empty".
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "nlohmann/json.hpp"

namespace kavrel::mongodb::codec {

namespace json_internal {
inline absl::Status TypeError(std::string_view expected, const nlohmann::json& j) {
  return absl::InvalidArgumentError("expected " + std::string(expected) + ", got " + j.type_name());
}
}  // namespace json_internal

template <typename T>
struct JsonTraits;

template <>
struct JsonTraits<std::string> {
  template <typename Json>
  static Json To(const std::string& v, uint32_t) { return v; }
  static absl::Status From(const nlohmann::json& j, std::string* out, uint32_t) {
    if (!j.is_string()) return json_internal::TypeError("a string", j);
    *out = j.get<std::string>();
    return absl::OkStatus();
  }
};

template <>
struct JsonTraits<int64_t> {
  template <typename Json>
  static Json To(int64_t v, uint32_t) { return v; }
  static absl::Status From(const nlohmann::json& j, int64_t* out, uint32_t) {
    if (j.is_number_integer() && !j.is_number_unsigned()) {
      *out = j.get<int64_t>();
      return absl::OkStatus();
    }
    if (j.is_number_unsigned()) {
      const uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return absl::InvalidArgumentError("number " + std::to_string(u) + " overflows int64");
      }
      *out = static_cast<int64_t>(u);
      return absl::OkStatus();
    }
    return json_internal::TypeError("an integer", j);
  }
};

template <>
struct JsonTraits<double> {
  template <typename Json>
  static Json To(double v, uint32_t) { return v; }
  static absl::Status From(const nlohmann::json& j, double* out, uint32_t) {
    if (!j.is_number()) return json_internal::TypeError("a number", j);
    *out = j.get<double>();
    return absl::OkStatus();
  }
};

template <>
struct JsonTraits<bool> {
  template <typename Json>
  static Json To(bool v, uint32_t) { return v; }
  static absl::Status From(const nlohmann::json& j, bool* out, uint32_t) {
    if (!j.is_boolean()) return json_internal::TypeError("a boolean", j);
    *out = j.get<bool>();
    return absl::OkStatus();
  }
};

template <>
struct JsonTraits<Time> {
  template <typename Json>
  static Json To(Time v, uint32_t) { return v.ToRfc3339(); }
  static absl::Status From(const nlohmann::json& j, Time* out, uint32_t) {
    if (!j.is_string()) return json_internal::TypeError("a time text", j);
    absl::StatusOr<Time> t = Time::ParseRfc3339(j.get<std::string>());
    if (!t.ok()) return t.status();
    *out = *t;
    return absl::OkStatus();
  }
};

template <>
struct JsonTraits<mongo::ObjectId> {
  template <typename Json>
  static Json To(const mongo::ObjectId& v, uint32_t) { return v.ToHex(); }
  static absl::Status From(const nlohmann::json& j, mongo::ObjectId* out, uint32_t) {
    if (!j.is_string()) return json_internal::TypeError("an id text", j);
    absl::StatusOr<mongo::ObjectId> id = mongo::ObjectId::FromHex(j.get<std::string>());
    if (!id.ok()) return id.status();
    *out = *id;
    return absl::OkStatus();
  }
};

template <>
struct JsonTraits<Value> {
  template <typename Json>
  static Json To(const Value& v, uint32_t) { return Json(v.ToJson()); }
  static absl::Status From(const nlohmann::json& j, Value* out, uint32_t) {
    if (absl::Status st = CheckStorableKeys(j); !st.ok()) return st;
    *out = Value::FromJson(j);
    return absl::OkStatus();
  }
};

template <typename M>
absl::Status ReadJsonElement(const nlohmann::json& j, M* out, uint32_t flags) {
  if (j.is_null()) {
    *out = M{};
    return absl::OkStatus();
  }
  return JsonTraits<M>::From(j, out, flags);
}

template <typename X>
struct JsonTraits<std::optional<X>> {
  template <typename Json>
  static Json To(const std::optional<X>& v, uint32_t flags) {
    return v.has_value() ? JsonTraits<X>::template To<Json>(*v, flags) : Json(nullptr);
  }
  static absl::Status From(const nlohmann::json& j, std::optional<X>* out, uint32_t flags) {
    X value{};
    if (absl::Status st = JsonTraits<X>::From(j, &value, flags); !st.ok()) return st;
    *out = std::move(value);
    return absl::OkStatus();
  }
};

template <typename X>
struct JsonTraits<std::vector<X>> {
  template <typename Json>
  static Json To(const std::vector<X>& v, uint32_t flags) {
    Json out = Json::array();
    for (const X& e : v) out.push_back(JsonTraits<X>::template To<Json>(e, flags));
    return out;
  }
  static absl::Status From(const nlohmann::json& j, std::vector<X>* out, uint32_t flags) {
    if (!j.is_array()) return json_internal::TypeError("an array", j);
    out->clear();
    for (const auto& e : j) {
      X value{};
      if (absl::Status st = ReadJsonElement(e, &value, flags); !st.ok()) {
        return internal::Prefix(std::to_string(out->size()), std::move(st));
      }
      out->push_back(std::move(value));
    }
    return absl::OkStatus();
  }
};

template <typename X>
struct JsonTraits<std::map<std::string, X>> {
  template <typename Json>
  static Json To(const std::map<std::string, X>& v, uint32_t flags) {
    Json out = Json::object();
    for (const auto& [k, e] : v) out[k] = JsonTraits<X>::template To<Json>(e, flags);
    return out;
  }
  static absl::Status From(const nlohmann::json& j, std::map<std::string, X>* out,
                           uint32_t flags) {
    if (!j.is_object()) return json_internal::TypeError("an object", j);
    out->clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key().find('\0') != std::string::npos) {
        return absl::InvalidArgumentError("a key holds a NUL character, which no document can");
      }
      X value{};
      if (absl::Status st = ReadJsonElement(it.value(), &value, flags); !st.ok()) {
        return internal::Prefix(it.key(), std::move(st));
      }
      out->insert_or_assign(it.key(), std::move(value));
    }
    return absl::OkStatus();
  }
};

namespace json_internal {

// Sets out[f.json_key] to the JSON form of v's field f, unless the omit rule leaves it out.
template <typename Json, typename T, typename FieldOfT>
void PutField(Json& out, const T& v, const FieldOfT& f) {
  using M = std::remove_cvref_t<decltype(v.*(f.member))>;
  const M& m = v.*(f.member);
  if constexpr (!Record<M>) {
    if ((f.flags & kOmitEmpty) && BsonTraits<M>::IsEmpty(m)) return;
  }
  out[std::string(f.json_key)] = JsonTraits<M>::template To<Json>(m, f.flags);
}

// Calls fn(field) for the field of T's table that holds `kMember`.
template <Record T, auto kMember, typename Fn>
constexpr void ForFieldOf(Fn&& fn) {
  ForEachField<T>([&](const auto& f) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.member)>, decltype(kMember)>) {
      if (f.member == kMember) fn(f);
    }
  });
}

template <Record T, auto kMember>
constexpr bool IsListed() {
  bool listed = false;
  ForFieldOf<T, kMember>([&](const auto&) { listed = true; });
  return listed;
}

template <auto kMember, typename Json, Record T>
void PutMember(Json& out, const T& v) {
  static_assert(IsListed<T, kMember>(), "the member is not in the record's field table");
  ForFieldOf<T, kMember>([&](const auto& f) { PutField(out, v, f); });
}

}  // namespace json_internal

// Adds every field of `v` to the JSON object `out`, in table order (for an answer that shows a
// record's fields beside keys of its own). Keys already in `out` are overwritten.
template <typename Json, Record T>
void PutJsonFields(Json& out, const T& v) {
  ForEachField<T>([&](const auto& f) { json_internal::PutField(out, v, f); });
}

// Adds the named fields of `v` to `out`, in the order named, each under its table key and with
// its omit rule. Naming a member the table does not list does not compile.
//
//   PutJsonMembers<&AgentRequestParams::pos_prompt, &AgentRequestParams::neg_prompt>(answer, p);
template <auto... kMembers, typename Json, Record T>
void PutJsonMembers(Json& out, const T& v) {
  (json_internal::PutMember<kMembers>(out, v), ...);
}

// The JSON object of a record. With Json = nlohmann::ordered_json the keys keep table order, at
// every level of nested records.
template <typename Json = nlohmann::json, Record T>
Json ToJson(const T& v) {
  Json out = Json::object();
  PutJsonFields(out, v);
  return out;
}

// Reads the keys of a JSON object into *out; keys absent from `j` leave their field unchanged.
template <Record T>
absl::Status ReadJsonFields(const nlohmann::json& j, T* out) {
  if (!j.is_object()) return json_internal::TypeError("an object", j);
  absl::Status status;
  ForEachField<T>([&](const auto& f) {
    if (!status.ok()) return;
    auto it = j.find(std::string(f.json_key));
    if (it == j.end()) return;
    status = internal::Prefix(f.json_key, ReadJsonElement(*it, &(out->*(f.member)), f.flags));
  });
  return status;
}

template <Record T>
struct JsonTraits<T> {
  template <typename Json>
  static Json To(const T& v, uint32_t) { return codec::ToJson<Json>(v); }
  static absl::Status From(const nlohmann::json& j, T* out, uint32_t) {
    *out = T{};
    return ReadJsonFields(j, out);
  }
};

template <Record T>
absl::StatusOr<T> FromJson(const nlohmann::json& j) {
  T out{};
  if (absl::Status st = ReadJsonFields(j, &out); !st.ok()) return st;
  return out;
}

}  // namespace kavrel::mongodb::codec
