// BSON values of the MongoDB layer: `ObjectId` and `Doc`, an owning bson_t with a literal form, a
// builder API and typed readers.
//
// Filters and updates are written as literals that read like the documents they match:
//
//   Doc filter{{"_id", id}, {"balance", Doc{{"$gte", need}}}};
//   Doc update{{"$inc", Doc{{"balance", -need}}}, {"$set", Doc{{"updateTime", now}}}};
//   Doc in{{"status", Doc{{"$in", Array{"Pending", "Running"}}}}};
//
// A literal value keeps the BSON type of its C++ type: int32_t -> int32, int64_t -> int64 (write
// `int64_t{5}` for a 64-bit constant), double -> double, bool, text, ObjectId, time points and any
// type with `UnixMillis()` -> date, nullptr -> null, Doc -> document, Array -> array, and any type
// with `AppendTo(bson_t*, std::string_view)` (the codec's Value) as it appends itself. Unsigned
// integers are refused at compile time: their BSON type would be a guess.
//
// The builder API is there for documents whose shape is decided at run time:
//
//   Doc update;
//   {
//     SubDocBuilder set = update.BeginDocument("$set");
//     for (...) set.AppendInt64(key, value);
//   }  // "$set" is closed here
//   absl::StatusOr<int64_t> seq = doc.GetInt64("seq");
//
// Readers take a dotted path ("requestParams.paramType"); a missing field is kNotFound, a field of
// another BSON type kInvalidArgument. Doc is a plain value: copyable, movable, not thread-safe
// (const readers may run concurrently). While a SubDocBuilder or ArrayBuilder of a Doc is open, the
// Doc itself must not be touched (libbson's rule for bson_append_document_begin).
#pragma once

#include <bson/bson.h>

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace kavrel::mongo {

// A 12-byte MongoDB ObjectId. Its text form ("id text") is 24 lowercase hexadecimal digits.
class ObjectId {
 public:
  // The all-zero id; real ids come from Generate() or FromHex().
  ObjectId() = default;
  explicit ObjectId(const bson_oid_t& oid);

  // A fresh id (timestamp, process-unique random value and counter). Thread-safe.
  static ObjectId Generate();
  // Parses exactly 24 hexadecimal digits (either case). Anything else is kInvalidArgument.
  static absl::StatusOr<ObjectId> FromHex(std::string_view hex);

  std::string ToHex() const;  // 24 lowercase hexadecimal digits
  bson_oid_t ToNative() const;
  // The creation time stored in the id's first four bytes.
  std::chrono::system_clock::time_point Timestamp() const;
  bool IsZero() const;

  friend bool operator==(const ObjectId&, const ObjectId&) = default;
  friend auto operator<=>(const ObjectId&, const ObjectId&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const ObjectId& id) {
    return H::combine(std::move(h), id.bytes_);
  }
  friend std::ostream& operator<<(std::ostream& os, const ObjectId& id) { return os << id.ToHex(); }

 private:
  std::array<uint8_t, 12> bytes_{};
};

class Doc;
class Array;
class SubDocBuilder;
class ArrayBuilder;

// One value of a document literal (see the file comment). It refers to its argument rather than
// copying it, so it lives only as long as the full expression that builds the literal.
class LiteralValue {
 public:
  LiteralValue(std::nullptr_t) : kind_(Kind::kNull) {}
  LiteralValue(bool v) : kind_(Kind::kBool) { scalar_.b = v; }
  LiteralValue(int32_t v) : kind_(Kind::kInt32) { scalar_.i32 = v; }
  LiteralValue(int64_t v) : kind_(Kind::kInt64) { scalar_.i64 = v; }
  LiteralValue(long long v) : kind_(Kind::kInt64) { scalar_.i64 = static_cast<int64_t>(v); }
  LiteralValue(double v) : kind_(Kind::kDouble) { scalar_.d = v; }
  LiteralValue(const char* v) : kind_(Kind::kUtf8), text_(v) {}
  LiteralValue(std::string_view v) : kind_(Kind::kUtf8), text_(v) {}
  LiteralValue(const std::string& v) : kind_(Kind::kUtf8), text_(v) {}
  LiteralValue(const ObjectId& v) : kind_(Kind::kObjectId), oid_(&v) {}
  LiteralValue(std::chrono::system_clock::time_point v);
  LiteralValue(const Doc& v) : kind_(Kind::kDocument), doc_(&v) {}
  LiteralValue(const Array& v);
  // A date from any time type that counts milliseconds since the Unix epoch (codec::Time).
  template <typename T>
    requires requires(const T& t) {
      { t.UnixMillis() } -> std::convertible_to<int64_t>;
    }
  LiteralValue(const T& v) : kind_(Kind::kDateTime) {
    scalar_.i64 = v.UnixMillis();
  }
  // A value that appends itself, keeping its own BSON type (codec::Value, codec::ValueMap...).
  template <typename T>
    requires requires(const T& t, bson_t* out, std::string_view key) { t.AppendTo(out, key); } &&
             (!std::is_convertible_v<const T&, std::string_view>)
  LiteralValue(const T& v)
      : kind_(Kind::kAppender),
        appender_(&v),
        append_([](const void* self, bson_t* out, std::string_view key) {
          static_cast<const T*>(self)->AppendTo(out, key);
        }) {}
  // An unsigned integer has no obvious BSON type: say which signed one you mean.
  template <typename T>
    requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  LiteralValue(T) = delete;

  void AppendTo(bson_t* out, std::string_view key) const;

 private:
  enum class Kind { kNull, kBool, kInt32, kInt64, kDouble, kUtf8, kObjectId, kDateTime, kDocument,
                    kArray, kAppender };
  Kind kind_;
  union {
    bool b;
    int32_t i32;
    int64_t i64;
    double d;
  } scalar_{};
  std::string_view text_;
  const ObjectId* oid_ = nullptr;
  const Doc* doc_ = nullptr;  // also the Array
  const void* appender_ = nullptr;
  void (*append_)(const void*, bson_t*, std::string_view) = nullptr;
};

// One "key: value" pair of a document literal.
struct LiteralField {
  std::string_view key;
  LiteralValue value;
};

// The BSON types the readers tell apart (values of bson_type_t).
enum class BsonType : int {
  kDouble = BSON_TYPE_DOUBLE,
  kUtf8 = BSON_TYPE_UTF8,
  kDocument = BSON_TYPE_DOCUMENT,
  kArray = BSON_TYPE_ARRAY,
  kBinary = BSON_TYPE_BINARY,
  kObjectId = BSON_TYPE_OID,
  kBool = BSON_TYPE_BOOL,
  kDateTime = BSON_TYPE_DATE_TIME,
  kNull = BSON_TYPE_NULL,
  kInt32 = BSON_TYPE_INT32,
  kTimestamp = BSON_TYPE_TIMESTAMP,
  kInt64 = BSON_TYPE_INT64,
  kDecimal128 = BSON_TYPE_DECIMAL128,
  kOther = -1,
};

// One field of a document or array, read in place. Valid only while the Doc it came from lives
// and is not modified.
class Element {
 public:
  explicit Element(const bson_iter_t& iter) : iter_(iter) {}

  std::string_view key() const;
  BsonType type() const;

  absl::StatusOr<int32_t> AsInt32() const;
  // Accepts int64 and int32 (widened): MongoDB tools and older writers store small counters as int32.
  absl::StatusOr<int64_t> AsInt64() const;
  absl::StatusOr<double> AsDouble() const;
  absl::StatusOr<bool> AsBool() const;
  absl::StatusOr<std::string_view> AsUtf8() const;       // view into the Doc
  absl::StatusOr<int64_t> AsDateTimeMs() const;          // milliseconds since the Unix epoch
  absl::StatusOr<std::chrono::system_clock::time_point> AsTime() const;
  absl::StatusOr<ObjectId> AsObjectId() const;
  absl::StatusOr<Doc> AsDocument() const;                 // copy of an embedded document
  absl::StatusOr<Doc> AsArray() const;                    // copy; keys "0", "1", ...
  absl::StatusOr<std::vector<uint8_t>> AsBinary() const;
  bool IsNull() const { return type() == BsonType::kNull; }

  const bson_iter_t& native() const { return iter_; }

 private:
  bson_iter_t iter_;
};

// Appending methods shared by Doc, SubDocBuilder and ArrayBuilder. `Derived` returns itself from
// every append so calls chain.
template <typename Derived>
class BuilderBase {
 public:
  Derived& AppendInt32(std::string_view key, int32_t value);
  Derived& AppendInt64(std::string_view key, int64_t value);
  Derived& AppendDouble(std::string_view key, double value);
  Derived& AppendBool(std::string_view key, bool value);
  Derived& AppendUtf8(std::string_view key, std::string_view value);
  Derived& AppendDateTimeMs(std::string_view key, int64_t ms_since_epoch);
  // Truncated to whole milliseconds, BSON's resolution.
  Derived& AppendDateTime(std::string_view key, std::chrono::system_clock::time_point time);
  Derived& AppendObjectId(std::string_view key, const ObjectId& id);
  Derived& AppendNull(std::string_view key);
  Derived& AppendBinary(std::string_view key, const uint8_t* data, size_t size);
  Derived& AppendDocument(std::string_view key, const Doc& doc);
  // `array` holds the elements under keys "0", "1", ... (as built by ArrayBuilder or AsArray()).
  Derived& AppendArray(std::string_view key, const Doc& array);
  // Copies one element read from another document, keeping its type.
  Derived& AppendElement(std::string_view key, const Element& element);
  // Appends all fields of `doc` at this level.
  Derived& Concat(const Doc& doc);

  // Opens a nested document/array under `key`; it is closed when the returned builder is destroyed.
  SubDocBuilder BeginDocument(std::string_view key);
  ArrayBuilder BeginArray(std::string_view key);

 protected:
  bson_t* target() { return static_cast<Derived*>(this)->mutable_native(); }
};

// An owning BSON document (or array). Copy copies the bytes.
class Doc : public BuilderBase<Doc> {
 public:
  Doc();  // empty document {}
  // A document literal: Doc{{"status", "Running"}, {"idx", 1}}. Keys keep their order.
  Doc(std::initializer_list<LiteralField> fields);
  ~Doc();
  Doc(const Doc& other);
  Doc& operator=(const Doc& other);
  Doc(Doc&& other) noexcept;
  Doc& operator=(Doc&& other) noexcept;

  // Takes ownership of a heap bson_t (from bson_new, bson_copy, ...); it is freed with bson_destroy.
  static Doc AdoptNative(bson_t* doc);
  // Copies a borrowed document (e.g. one a cursor returned).
  static Doc CopyNative(const bson_t* doc);
  // Parses MongoDB extended JSON (relaxed or canonical). Handy for filters, pipelines and tests.
  static absl::StatusOr<Doc> FromJson(std::string_view json);
  // Reads a BSON byte string.
  static absl::StatusOr<Doc> FromBytes(const uint8_t* data, size_t size);

  // Relaxed extended JSON, e.g. {"a": 1, "when": {"$date": "..."}}.
  std::string ToJson() const;
  // Canonical extended JSON: keeps the numeric types ({"$numberLong": "5"}).
  std::string ToCanonicalJson() const;

  bool empty() const;
  size_t size() const;  // number of top-level fields
  bool Has(std::string_view path) const;
  std::optional<Element> Find(std::string_view path) const;

  absl::StatusOr<int32_t> GetInt32(std::string_view path) const;
  absl::StatusOr<int64_t> GetInt64(std::string_view path) const;  // also reads int32
  absl::StatusOr<double> GetDouble(std::string_view path) const;
  absl::StatusOr<bool> GetBool(std::string_view path) const;
  absl::StatusOr<std::string> GetUtf8(std::string_view path) const;
  absl::StatusOr<int64_t> GetDateTimeMs(std::string_view path) const;
  absl::StatusOr<std::chrono::system_clock::time_point> GetTime(std::string_view path) const;
  absl::StatusOr<ObjectId> GetObjectId(std::string_view path) const;
  absl::StatusOr<Doc> GetDocument(std::string_view path) const;
  absl::StatusOr<Doc> GetArray(std::string_view path) const;

  // Top-level fields in order.
  void ForEach(const std::function<void(const Element&)>& fn) const;
  std::vector<Element> Elements() const;

  const bson_t* native() const { return doc_; }
  bson_t* mutable_native() { return doc_; }
  // Gives up ownership of the bson_t; the Doc is left empty and valid.
  bson_t* Release();

  // Byte-wise equality (field order and types matter).
  friend bool operator==(const Doc& a, const Doc& b);

 private:
  // A heap pointer rather than a bson_t member: bson_t is 128-byte aligned and moving it would
  // break its inline buffer pointer.
  bson_t* doc_;
};

std::ostream& operator<<(std::ostream& os, const Doc& doc);

// A nested document being built; closed in its parent when destroyed. Neither copyable nor
// movable (the open child points into the parent's buffer): hold it as
// `SubDocBuilder set = doc.BeginDocument("$set");`, which needs no move.
class SubDocBuilder : public BuilderBase<SubDocBuilder> {
 public:
  SubDocBuilder(bson_t* parent, std::string_view key);
  ~SubDocBuilder();
  SubDocBuilder(const SubDocBuilder&) = delete;
  SubDocBuilder& operator=(const SubDocBuilder&) = delete;

  bson_t* mutable_native() { return &child_; }

 private:
  bson_t* parent_;
  bson_t child_;
};

// A nested array being built; Add* uses the next index as key. Closed when destroyed; held like
// SubDocBuilder.
class ArrayBuilder : public BuilderBase<ArrayBuilder> {
 public:
  ArrayBuilder(bson_t* parent, std::string_view key);
  ~ArrayBuilder();
  ArrayBuilder(const ArrayBuilder&) = delete;
  ArrayBuilder& operator=(const ArrayBuilder&) = delete;

  ArrayBuilder& AddInt32(int32_t v) { return AppendInt32(NextKey(), v); }
  ArrayBuilder& AddInt64(int64_t v) { return AppendInt64(NextKey(), v); }
  ArrayBuilder& AddDouble(double v) { return AppendDouble(NextKey(), v); }
  ArrayBuilder& AddBool(bool v) { return AppendBool(NextKey(), v); }
  ArrayBuilder& AddUtf8(std::string_view v) { return AppendUtf8(NextKey(), v); }
  ArrayBuilder& AddDateTime(std::chrono::system_clock::time_point v) { return AppendDateTime(NextKey(), v); }
  ArrayBuilder& AddObjectId(const ObjectId& v) { return AppendObjectId(NextKey(), v); }
  ArrayBuilder& AddDocument(const Doc& v) { return AppendDocument(NextKey(), v); }
  ArrayBuilder& AddArray(const Doc& v) { return AppendArray(NextKey(), v); }
  ArrayBuilder& AddElement(const Element& v) { return AppendElement(NextKey(), v); }
  SubDocBuilder BeginDocument() { return BuilderBase::BeginDocument(NextKey()); }
  ArrayBuilder BeginArray() { return BuilderBase::BeginArray(NextKey()); }

  bson_t* mutable_native() { return &child_; }

 private:
  std::string NextKey() { return std::to_string(next_index_++); }

  bson_t* parent_;
  bson_t child_;
  uint32_t next_index_ = 0;
};

// An array literal for use inside a document literal: Array{"Pending", "Running"} is stored as
// ["Pending", "Running"]. It is a Doc with keys "0", "1", ..., so AppendArray takes it too.
class Array : public Doc {
 public:
  Array() = default;
  Array(std::initializer_list<LiteralValue> values);
  // From a list of any values a literal takes: Array::Of(ids) for std::vector<ObjectId>.
  template <typename Range>
  static Array Of(const Range& values) {
    Array out;
    uint32_t i = 0;
    for (const auto& v : values) LiteralValue(v).AppendTo(out.mutable_native(), std::to_string(i++));
    return out;
  }
};

inline LiteralValue::LiteralValue(const Array& v) : kind_(Kind::kArray), doc_(&v) {}

// An array document ({"0": a, "1": b, ...}) from a list of documents, e.g. for AppendArray.
Doc MakeArray(const std::vector<Doc>& docs);

}  // namespace kavrel::mongo
