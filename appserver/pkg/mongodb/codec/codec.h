// A declarative BSON codec for the stored documents. Each record type lists its fields once, in a
// table found by argument-dependent lookup; encoding, decoding, `$set` updates, key lookups for
// filters and the JSON forms (json_codec.h) are all driven by that one table.
//
//   struct SdLora {
//     std::optional<std::string> id;
//     std::optional<double> weight;
//   };
//   constexpr auto CodecFields(const SdLora*) {
//     using codec::F;
//     return std::make_tuple(F("key", "id", &SdLora::id, codec::kOmitEmpty),
//                            F("weight", &SdLora::weight, codec::kOmitEmpty));
//   }
//
//   mongo::Doc doc = codec::ToBson(lora);             // {"key": "...", "weight": 0.8}
//   absl::StatusOr<SdLora> back = codec::FromBson<SdLora>(doc);
//   mongo::Doc update = codec::ToSetUpdate(task);      // {"$set": {...}} without "_id"
//   std::string_view key = codec::KeyOf(&AgentTask::status);   // "status"
//
// Member types and their BSON form:
//   std::string            string (read also from an ObjectId, as its id text)
//   int64_t                "int": int32 when the value fits, else int64; with kInt64 always int64.
//                          Read from int32, int64 or a whole-valued double.
//   double                 double (read also from int32 / int64)
//   bool                   boolean
//   Time                   date-time (milliseconds)
//   mongo::ObjectId        ObjectId
//   Value / ValueMap       any value / sub-document of free keys, types kept
//   std::optional<X>       X when present; absent is left out (kOmitEmpty) or written as null
//   std::vector<X>         array
//   std::map<string, X>    sub-document
//   a record type          sub-document; never left out, even with kOmitEmpty
//
// Writing: a field with kOmitEmpty is left out when empty (false, 0, "", absent optional, empty
// list or map, zero time, zero ObjectId, null Value); other fields are always written.
// Reading: unknown keys are ignored, missing keys and nulls leave the field empty, a value of an
// incompatible type fails the whole decode with kInvalidArgument naming the key path.
#pragma once

#include <bson/bson.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/codec/time.h"
#include "appserver/pkg/mongodb/codec/value.h"
#include "appserver/pkg/mongodb/driver/doc.h"

namespace kavrel::mongodb::codec {

enum FieldFlag : uint32_t {
  kNoFlags = 0,
  // "omit": leave the key out of a written document when the value is empty.
  kOmitEmpty = 1u << 0,
  // "int64": integers always as 64-bit BSON integers.
  kInt64 = 1u << 1,
};

template <typename Owner, typename Member>
struct Field {
  std::string_view bson_key;
  std::string_view json_key;
  Member Owner::*member;
  uint32_t flags;
};

// A field whose BSON and JSON keys are equal.
template <typename Owner, typename Member>
constexpr Field<Owner, Member> F(std::string_view key, Member Owner::*member,
                                 uint32_t flags = kNoFlags) {
  return {key, key, member, flags};
}
// A field whose JSON key differs from its BSON key.
template <typename Owner, typename Member>
constexpr Field<Owner, Member> F(std::string_view bson_key, std::string_view json_key,
                                 Member Owner::*member, uint32_t flags = kNoFlags) {
  return {bson_key, json_key, member, flags};
}

// A record type: one with a field table `CodecFields(const T*)` reachable by ADL.
template <typename T>
concept Record = requires(const T* p) { CodecFields(p); };

template <Record T>
constexpr auto FieldsOf() {
  return CodecFields(static_cast<const T*>(nullptr));
}

// Calls fn(field) for each field of T in table order.
template <Record T, typename Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, FieldsOf<T>());
}

// The BSON key of a member, for building filters and updates; empty when the member is not in
// the table.
template <Record T, typename M>
std::string_view KeyOf(M T::*member) {
  std::string_view key;
  ForEachField<T>([&](const auto& f) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.member)>, M T::*>) {
      if (f.member == member) key = f.bson_key;
    }
  });
  return key;
}

namespace internal {

std::string_view TypeName(bson_type_t t);
absl::Status TypeError(std::string_view expected, const bson_iter_t& it);
absl::Status Prefix(std::string_view key, absl::Status st);
absl::Status NotAnInteger(double d);

}  // namespace internal

// Per-type BSON behaviour. Specialised below for every supported member type.
template <typename T>
struct BsonTraits;

template <>
struct BsonTraits<std::string> {
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static void Append(bson_t* out, std::string_view key, const std::string& v, uint32_t) {
    bson_append_utf8(out, key.data(), static_cast<int>(key.size()), v.data(),
                     static_cast<int>(v.size()));
  }
  static absl::Status Read(const bson_iter_t& it, std::string* out, uint32_t) {
    switch (bson_iter_type(&it)) {
      case BSON_TYPE_UTF8: {
        uint32_t len = 0;
        const char* s = bson_iter_utf8(&it, &len);
        out->assign(s, len);
        return absl::OkStatus();
      }
      case BSON_TYPE_SYMBOL: {
        uint32_t len = 0;
        const char* s = bson_iter_symbol(&it, &len);
        out->assign(s, len);
        return absl::OkStatus();
      }
      case BSON_TYPE_OID:
        *out = mongo::ObjectId(*bson_iter_oid(&it)).ToHex();
        return absl::OkStatus();
      default:
        return internal::TypeError("a string", it);
    }
  }
};

template <>
struct BsonTraits<int64_t> {
  static bool IsEmpty(int64_t v) { return v == 0; }
  static void Append(bson_t* out, std::string_view key, int64_t v, uint32_t flags) {
    if (!(flags & kInt64) && v >= std::numeric_limits<int32_t>::min() &&
        v <= std::numeric_limits<int32_t>::max()) {
      bson_append_int32(out, key.data(), static_cast<int>(key.size()), static_cast<int32_t>(v));
    } else {
      bson_append_int64(out, key.data(), static_cast<int>(key.size()), v);
    }
  }
  static absl::Status Read(const bson_iter_t& it, int64_t* out, uint32_t) {
    switch (bson_iter_type(&it)) {
      case BSON_TYPE_INT32:
        *out = bson_iter_int32(&it);
        return absl::OkStatus();
      case BSON_TYPE_INT64:
        *out = bson_iter_int64(&it);
        return absl::OkStatus();
      case BSON_TYPE_DOUBLE: {
        const double d = bson_iter_double(&it);
        // Only whole values in range: a fraction would be silently lost.
        if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
          *out = static_cast<int64_t>(d);
          return absl::OkStatus();
        }
        return internal::NotAnInteger(d);
      }
      default:
        return internal::TypeError("an integer", it);
    }
  }
};

template <>
struct BsonTraits<double> {
  static bool IsEmpty(double v) { return v == 0; }
  static void Append(bson_t* out, std::string_view key, double v, uint32_t) {
    bson_append_double(out, key.data(), static_cast<int>(key.size()), v);
  }
  static absl::Status Read(const bson_iter_t& it, double* out, uint32_t) {
    switch (bson_iter_type(&it)) {
      case BSON_TYPE_DOUBLE:
        *out = bson_iter_double(&it);
        return absl::OkStatus();
      case BSON_TYPE_INT32:
        *out = bson_iter_int32(&it);
        return absl::OkStatus();
      case BSON_TYPE_INT64:
        *out = static_cast<double>(bson_iter_int64(&it));
        return absl::OkStatus();
      default:
        return internal::TypeError("a number", it);
    }
  }
};

template <>
struct BsonTraits<bool> {
  static bool IsEmpty(bool v) { return !v; }
  static void Append(bson_t* out, std::string_view key, bool v, uint32_t) {
    bson_append_bool(out, key.data(), static_cast<int>(key.size()), v);
  }
  static absl::Status Read(const bson_iter_t& it, bool* out, uint32_t) {
    if (bson_iter_type(&it) != BSON_TYPE_BOOL) return internal::TypeError("a boolean", it);
    *out = bson_iter_bool(&it);
    return absl::OkStatus();
  }
};

template <>
struct BsonTraits<Time> {
  static bool IsEmpty(Time v) { return v.IsZero(); }
  static void Append(bson_t* out, std::string_view key, Time v, uint32_t) {
    bson_append_date_time(out, key.data(), static_cast<int>(key.size()), v.UnixMillis());
  }
  static absl::Status Read(const bson_iter_t& it, Time* out, uint32_t) {
    if (bson_iter_type(&it) != BSON_TYPE_DATE_TIME) return internal::TypeError("a date", it);
    *out = Time::FromUnixMillis(bson_iter_date_time(&it));
    return absl::OkStatus();
  }
};

template <>
struct BsonTraits<mongo::ObjectId> {
  static bool IsEmpty(const mongo::ObjectId& v) { return v.IsZero(); }
  static void Append(bson_t* out, std::string_view key, const mongo::ObjectId& v, uint32_t) {
    const bson_oid_t oid = v.ToNative();
    bson_append_oid(out, key.data(), static_cast<int>(key.size()), &oid);
  }
  static absl::Status Read(const bson_iter_t& it, mongo::ObjectId* out, uint32_t) {
    if (bson_iter_type(&it) != BSON_TYPE_OID) return internal::TypeError("an ObjectId", it);
    *out = mongo::ObjectId(*bson_iter_oid(&it));
    return absl::OkStatus();
  }
};

template <>
struct BsonTraits<Value> {
  static bool IsEmpty(const Value& v) { return v.IsNull(); }
  static void Append(bson_t* out, std::string_view key, const Value& v, uint32_t) {
    v.AppendTo(out, key);
  }
  static absl::Status Read(const bson_iter_t& it, Value* out, uint32_t) {
    *out = Value::FromIter(it);
    return absl::OkStatus();
  }
};

// Reads one element into *out: null and undefined give the empty value.
template <typename M>
absl::Status ReadElement(const bson_iter_t& it, M* out, uint32_t flags) {
  const bson_type_t t = bson_iter_type(&it);
  if (t == BSON_TYPE_NULL || t == BSON_TYPE_UNDEFINED) {
    *out = M{};
    return absl::OkStatus();
  }
  return BsonTraits<M>::Read(it, out, flags);
}

template <typename X>
struct BsonTraits<std::optional<X>> {
  static bool IsEmpty(const std::optional<X>& v) { return !v.has_value(); }
  static void Append(bson_t* out, std::string_view key, const std::optional<X>& v,
                     uint32_t flags) {
    if (v.has_value()) {
      BsonTraits<X>::Append(out, key, *v, flags);
    } else {
      bson_append_null(out, key.data(), static_cast<int>(key.size()));
    }
  }
  static absl::Status Read(const bson_iter_t& it, std::optional<X>* out, uint32_t flags) {
    X value{};
    if (absl::Status st = BsonTraits<X>::Read(it, &value, flags); !st.ok()) return st;
    *out = std::move(value);
    return absl::OkStatus();
  }
};

template <typename X>
struct BsonTraits<std::vector<X>> {
  static bool IsEmpty(const std::vector<X>& v) { return v.empty(); }
  static void Append(bson_t* out, std::string_view key, const std::vector<X>& v, uint32_t flags) {
    bson_t child;
    // libbson refuses a key with an embedded NUL (a map key from data) and leaves `child` unopened.
    if (!bson_append_array_begin(out, key.data(), static_cast<int>(key.size()), &child)) return;
    char buf[16];
    for (size_t i = 0; i < v.size(); ++i) {
      const char* k = nullptr;
      const size_t n = bson_uint32_to_string(static_cast<uint32_t>(i), &k, buf, sizeof(buf));
      BsonTraits<X>::Append(&child, std::string_view(k, n), v[i], flags);
    }
    bson_append_array_end(out, &child);
  }
  static absl::Status Read(const bson_iter_t& it_in, std::vector<X>* out, uint32_t flags) {
    if (bson_iter_type(&it_in) != BSON_TYPE_ARRAY) return internal::TypeError("an array", it_in);
    bson_iter_t it = it_in, child;
    out->clear();
    if (!bson_iter_recurse(&it, &child)) return absl::OkStatus();
    while (bson_iter_next(&child)) {
      X value{};
      if (absl::Status st = ReadElement(child, &value, flags); !st.ok()) {
        return internal::Prefix(std::to_string(out->size()), std::move(st));
      }
      out->push_back(std::move(value));
    }
    return absl::OkStatus();
  }
};

template <typename X>
struct BsonTraits<std::map<std::string, X>> {
  static bool IsEmpty(const std::map<std::string, X>& v) { return v.empty(); }
  static void Append(bson_t* out, std::string_view key, const std::map<std::string, X>& v,
                     uint32_t flags) {
    bson_t child;
    // libbson refuses a key with an embedded NUL (a map key from data) and leaves `child` unopened.
    if (!bson_append_document_begin(out, key.data(), static_cast<int>(key.size()), &child)) return;
    for (const auto& [k, e] : v) BsonTraits<X>::Append(&child, k, e, flags);
    bson_append_document_end(out, &child);
  }
  static absl::Status Read(const bson_iter_t& it_in, std::map<std::string, X>* out,
                           uint32_t flags) {
    if (bson_iter_type(&it_in) != BSON_TYPE_DOCUMENT) {
      return internal::TypeError("a document", it_in);
    }
    bson_iter_t it = it_in, child;
    out->clear();
    if (!bson_iter_recurse(&it, &child)) return absl::OkStatus();
    while (bson_iter_next(&child)) {
      X value{};
      const char* k = bson_iter_key(&child);
      if (absl::Status st = ReadElement(child, &value, flags); !st.ok()) {
        return internal::Prefix(k, std::move(st));
      }
      out->insert_or_assign(k, std::move(value));
    }
    return absl::OkStatus();
  }
};

// Appends every field of `v` at the current level of `out`.
template <Record T>
void AppendFields(bson_t* out, const T& v) {
  ForEachField<T>([&](const auto& f) {
    using M = std::remove_cvref_t<decltype(v.*(f.member))>;
    const M& m = v.*(f.member);
    if constexpr (!Record<M>) {
      if ((f.flags & kOmitEmpty) && BsonTraits<M>::IsEmpty(m)) return;
    }
    BsonTraits<M>::Append(out, f.bson_key, m, f.flags);
  });
}

// Reads the fields of T from the document `it` iterates over (positioned before the first
// element). Fields not present keep their current value.
template <Record T>
absl::Status ReadFields(bson_iter_t* it, T* out) {
  absl::Status status;
  while (status.ok() && bson_iter_next(it)) {
    const std::string_view key(bson_iter_key(it), bson_iter_key_len(it));
    bool matched = false;
    ForEachField<T>([&](const auto& f) {
      if (matched || f.bson_key != key) return;
      matched = true;
      status = internal::Prefix(key, ReadElement(*it, &(out->*(f.member)), f.flags));
    });
  }
  return status;
}

template <Record T>
struct BsonTraits<T> {
  static bool IsEmpty(const T&) { return false; }
  static void Append(bson_t* out, std::string_view key, const T& v, uint32_t) {
    bson_t child;
    // libbson refuses a key with an embedded NUL (a map key from data) and leaves `child` unopened.
    if (!bson_append_document_begin(out, key.data(), static_cast<int>(key.size()), &child)) return;
    AppendFields(&child, v);
    bson_append_document_end(out, &child);
  }
  static absl::Status Read(const bson_iter_t& it_in, T* out, uint32_t) {
    if (bson_iter_type(&it_in) != BSON_TYPE_DOCUMENT) {
      return internal::TypeError("a document", it_in);
    }
    bson_iter_t it = it_in, child;
    *out = T{};
    if (!bson_iter_recurse(&it, &child)) return absl::OkStatus();
    return ReadFields(&child, out);
  }
};

// The document form of a record.
template <Record T>
mongo::Doc ToBson(const T& v) {
  mongo::Doc doc;
  AppendFields(doc.mutable_native(), v);
  return doc;
}

// Decodes a record; fails with kInvalidArgument (naming the key) on a value of the wrong type.
template <Record T>
absl::StatusOr<T> FromBson(const bson_t* doc) {
  T out{};
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return absl::InvalidArgumentError("corrupt BSON document");
  if (absl::Status st = ReadFields(&it, &out); !st.ok()) return st;
  return out;
}
template <Record T>
absl::StatusOr<T> FromBson(const mongo::Doc& doc) {
  return FromBson<T>(doc.native());
}

// The fields of `v` as written by ToBson, minus "_id", as {"$set": {...}}: an update that leaves
// keys the record does not know (e.g. an execution's "errorMsg") and omitted empty fields as they
// are stored. To remove a stored key, use "$unset".
template <Record T>
mongo::Doc ToSetUpdate(const T& v) {
  mongo::Doc full = ToBson(v);
  mongo::Doc update;
  bson_t set;
  bson_append_document_begin(update.mutable_native(), "$set", 4, &set);
  bson_iter_t it;
  if (bson_iter_init(&it, full.native())) {
    while (bson_iter_next(&it)) {
      if (std::string_view(bson_iter_key(&it)) == "_id") continue;
      bson_append_iter(&set, nullptr, 0, &it);
    }
  }
  bson_append_document_end(update.mutable_native(), &set);
  return update;
}

// Appends one member value under `key` with the encoding of the field table (for filters and
// partial updates that name single keys, e.g. {"$set": {"status": ...}}).
template <typename M>
void AppendValue(bson_t* out, std::string_view key, const M& v, uint32_t flags = kNoFlags) {
  BsonTraits<M>::Append(out, key, v, flags);
}

}  // namespace kavrel::mongodb::codec
