// JSON forms of the record types of codec.h, driven by the same field tables: each field under
// its JSON key (which differs from the BSON key for a few fields, e.g. "batchcount" is stored and
// "batchCount" is sent), with the same omit rules.
//
//   nlohmann::json j = codec::ToJson(params);
//   absl::StatusOr<AgentRequestParams> p = codec::FromJson<AgentRequestParams>(body);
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
  static nlohmann::json To(const std::string& v, uint32_t) { return v; }
  static absl::Status From(const nlohmann::json& j, std::string* out, uint32_t) {
    if (!j.is_string()) return json_internal::TypeError("a string", j);
    *out = j.get<std::string>();
    return absl::OkStatus();
  }
};

template <>
struct JsonTraits<int64_t> {
  static nlohmann::json To(int64_t v, uint32_t) { return v; }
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
  static nlohmann::json To(double v, uint32_t) { return v; }
  static absl::Status From(const nlohmann::json& j, double* out, uint32_t) {
    if (!j.is_number()) return json_internal::TypeError("a number", j);
    *out = j.get<double>();
    return absl::OkStatus();
  }
};

template <>
struct JsonTraits<bool> {
  static nlohmann::json To(bool v, uint32_t) { return v; }
  static absl::Status From(const nlohmann::json& j, bool* out, uint32_t) {
    if (!j.is_boolean()) return json_internal::TypeError("a boolean", j);
    *out = j.get<bool>();
    return absl::OkStatus();
  }
};

template <>
struct JsonTraits<Time> {
  static nlohmann::json To(Time v, uint32_t) { return v.ToRfc3339(); }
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
  static nlohmann::json To(const mongo::ObjectId& v, uint32_t) { return v.ToHex(); }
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
  static nlohmann::json To(const Value& v, uint32_t) { return v.ToJson(); }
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
  static nlohmann::json To(const std::optional<X>& v, uint32_t flags) {
    return v.has_value() ? JsonTraits<X>::To(*v, flags) : nlohmann::json(nullptr);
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
  static nlohmann::json To(const std::vector<X>& v, uint32_t flags) {
    nlohmann::json out = nlohmann::json::array();
    for (const X& e : v) out.push_back(JsonTraits<X>::To(e, flags));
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
  static nlohmann::json To(const std::map<std::string, X>& v, uint32_t flags) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, e] : v) out[k] = JsonTraits<X>::To(e, flags);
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

template <Record T>
nlohmann::json ToJson(const T& v) {
  nlohmann::json out = nlohmann::json::object();
  ForEachField<T>([&](const auto& f) {
    using M = std::remove_cvref_t<decltype(v.*(f.member))>;
    const M& m = v.*(f.member);
    if constexpr (!Record<M>) {
      if ((f.flags & kOmitEmpty) && BsonTraits<M>::IsEmpty(m)) return;
    }
    out[std::string(f.json_key)] = JsonTraits<M>::To(m, f.flags);
  });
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
  static nlohmann::json To(const T& v, uint32_t) { return codec::ToJson(v); }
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
