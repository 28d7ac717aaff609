/*
 * Builds, reads and converts BSON by wrapping libbson calls around one heap bson_t per Doc. Writes
 * take two paths: builder methods append to whatever target() returns, and literals go through
 * LiteralValue::AppendTo. Reads start at Find or ForEach, which hand out Elements, that is,
 * iterators into the Doc's own buffer; the As* methods check the stored type before decoding, and
 * the Get* methods add the lookup. Nested builders write straight into their parent's buffer, so
 * they must be destroyed, innermost first, before the parent is used again. Moves, Release and
 * AdoptNative put a fresh empty document wherever a null pointer would otherwise end up.
 */
#include "appserver/pkg/mongodb/driver/doc.h"

#include <cstring>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"

namespace kavrel::mongo {
namespace {

// Names used in WrongType messages. There is no default label, so compilers can warn when a new
// enumerator lacks a case; kOther and unlisted values fall through to "other".
std::string_view TypeName(BsonType type) {
  switch (type) {
    case BsonType::kDouble: return "double";
    case BsonType::kUtf8: return "string";
    case BsonType::kDocument: return "document";
    case BsonType::kArray: return "array";
    case BsonType::kBinary: return "binary";
    case BsonType::kObjectId: return "objectId";
    case BsonType::kBool: return "bool";
    case BsonType::kDateTime: return "date";
    case BsonType::kNull: return "null";
    case BsonType::kInt32: return "int32";
    case BsonType::kTimestamp: return "timestamp";
    case BsonType::kInt64: return "int64";
    case BsonType::kDecimal128: return "decimal128";
    case BsonType::kOther: break;
  }
  return "other";
}


// Debian's Abseil keeps its own string_view type, distinct from std::string_view.
absl::string_view Av(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// libbson takes keys with explicit lengths, so keys need not be NUL-terminated.
int KeyLen(std::string_view key) { return static_cast<int>(key.size()); }

// Names only the element's own key, since an Element does not know its path: a type mismatch at
// "a.b" is reported as field "b", whereas Missing prints the whole path.
absl::Status WrongType(const Element& e, BsonType want) {
  return absl::InvalidArgumentError(absl::StrCat("field \"", Av(e.key()), "\" is ",
                                                 Av(TypeName(e.type())), ", not ", Av(TypeName(want))));
}

absl::Status Missing(std::string_view path) {
  return absl::NotFoundError(absl::StrCat("field \"", Av(path), "\" is missing"));
}

}  // namespace

// ----------------------------------------------------------------------------------- ObjectId

ObjectId::ObjectId(const bson_oid_t& oid) { std::memcpy(bytes_.data(), oid.bytes, 12); }

ObjectId ObjectId::Generate() {
  bson_oid_t oid;
  // A null context selects libbson's default context, which is shared by the process and does its
  // own locking.
  bson_oid_init(&oid, nullptr);
  return ObjectId(oid);
}

// Validation has to come first because bson_oid_init_from_string returns nothing and so cannot
// report bad digits.
absl::StatusOr<ObjectId> ObjectId::FromHex(std::string_view hex) {
  if (hex.size() != 24 || !bson_oid_is_valid(hex.data(), hex.size())) {
    return absl::InvalidArgumentError(absl::StrCat("invalid ObjectId \"", Av(hex), "\""));
  }
  // bson_oid_init_from_string reads exactly 24 characters; copy to get a terminated string.
  std::string text(hex);
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, text.c_str());
  return ObjectId(oid);
}

std::string ObjectId::ToHex() const {
  bson_oid_t oid = ToNative();
  // 12 bytes give 24 digits, and bson_oid_to_string also writes a terminating NUL, hence 25.
  char text[25];
  bson_oid_to_string(&oid, text);
  return std::string(text, 24);
}

bson_oid_t ObjectId::ToNative() const {
  bson_oid_t oid;
  std::memcpy(oid.bytes, bytes_.data(), 12);
  return oid;
}

// The resolution is one second, so ids made within the same second yield the same time point. The
// all-zero id yields 1970-01-01.
std::chrono::system_clock::time_point ObjectId::Timestamp() const {
  bson_oid_t oid = ToNative();
  return std::chrono::system_clock::from_time_t(bson_oid_get_time_t(&oid));
}

bool ObjectId::IsZero() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

// ----------------------------------------------------------------------------------- Element

std::string_view Element::key() const {
  // The view points into the document's buffer. For an array element the key is its index as text,
  // such as "0".
  return std::string_view(bson_iter_key(&iter_), bson_iter_key_len(&iter_));
}

// BSON types without an enumerator of their own, such as regular expressions, become kOther, which
// no As* method accepts.
BsonType Element::type() const {
  switch (bson_iter_type(&iter_)) {
    case BSON_TYPE_DOUBLE: return BsonType::kDouble;
    case BSON_TYPE_UTF8: return BsonType::kUtf8;
    case BSON_TYPE_DOCUMENT: return BsonType::kDocument;
    case BSON_TYPE_ARRAY: return BsonType::kArray;
    case BSON_TYPE_BINARY: return BsonType::kBinary;
    case BSON_TYPE_OID: return BsonType::kObjectId;
    case BSON_TYPE_BOOL: return BsonType::kBool;
    case BSON_TYPE_DATE_TIME: return BsonType::kDateTime;
    case BSON_TYPE_NULL: return BsonType::kNull;
    case BSON_TYPE_INT32: return BsonType::kInt32;
    case BSON_TYPE_TIMESTAMP: return BsonType::kTimestamp;
    case BSON_TYPE_INT64: return BsonType::kInt64;
    case BSON_TYPE_DECIMAL128: return BsonType::kDecimal128;
    default: return BsonType::kOther;
  }
}

// Strict on purpose of range: an int64 field is refused even when its value would fit, so nothing
// is ever narrowed here. Use AsInt64 when either width may be stored.
absl::StatusOr<int32_t> Element::AsInt32() const {
  if (type() != BsonType::kInt32) return WrongType(*this, BsonType::kInt32);
  return bson_iter_int32(&iter_);
}

absl::StatusOr<int64_t> Element::AsInt64() const {
  if (type() == BsonType::kInt32) return bson_iter_int32(&iter_);
  if (type() != BsonType::kInt64) return WrongType(*this, BsonType::kInt64);
  return bson_iter_int64(&iter_);
}

// Integers are not converted: a field stored as int32 5 gives kInvalidArgument here, not 5.0.
absl::StatusOr<double> Element::AsDouble() const {
  if (type() != BsonType::kDouble) return WrongType(*this, BsonType::kDouble);
  return bson_iter_double(&iter_);
}

absl::StatusOr<bool> Element::AsBool() const {
  if (type() != BsonType::kBool) return WrongType(*this, BsonType::kBool);
  return bson_iter_bool(&iter_);
}

absl::StatusOr<std::string_view> Element::AsUtf8() const {
  if (type() != BsonType::kUtf8) return WrongType(*this, BsonType::kUtf8);
  // The explicit length keeps text that contains NUL characters whole.
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&iter_, &len);
  return std::string_view(s, len);
}

absl::StatusOr<int64_t> Element::AsDateTimeMs() const {
  if (type() != BsonType::kDateTime) return WrongType(*this, BsonType::kDateTime);
  return bson_iter_date_time(&iter_);
}

// With a nanosecond clock the upper limit is 9223372036854 ms. The date 9999-12-31 is
// 253402214400000 ms, so it returns TimePoint::max(). Saturation loses the stored value: writing
// the result back with AppendDateTime stores a date in 2262. Use AsDateTimeMs where the exact
// number must survive.
absl::StatusOr<std::chrono::system_clock::time_point> Element::AsTime() const {
  absl::StatusOr<int64_t> ms = AsDateTimeMs();
  if (!ms.ok()) return ms.status();
  // A system_clock time point (nanoseconds) spans only the years 1678 to 2262, and stores write
  // 9999-12-31 for "never": dates beyond the span saturate instead of overflowing.
  using TimePoint = std::chrono::system_clock::time_point;
  constexpr int64_t kMaxMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(TimePoint::duration::max()).count();
  constexpr int64_t kMinMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(TimePoint::duration::min()).count();
  if (*ms >= kMaxMs) return TimePoint::max();
  if (*ms <= kMinMs) return TimePoint::min();
  // The cast multiplies by 1,000,000 on a nanosecond clock; the two checks above keep that product
  // within int64.
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(*ms)));
}

absl::StatusOr<ObjectId> Element::AsObjectId() const {
  if (type() != BsonType::kObjectId) return WrongType(*this, BsonType::kObjectId);
  return ObjectId(*bson_iter_oid(&iter_));
}

absl::StatusOr<Doc> Element::AsDocument() const {
  if (type() != BsonType::kDocument) return WrongType(*this, BsonType::kDocument);
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&iter_, &len, &data);
  // FromBytes validates and copies the embedded bytes, so the result stays usable after the source
  // document changes or is destroyed.
  return Doc::FromBytes(data, len);
}

// The bytes of an array do not record that it is one; only the type tag of the enclosing field
// does. The returned Doc therefore has to go back in through AppendArray, because AppendDocument
// or a literal would store it as a document with keys "0", "1" and so on.
absl::StatusOr<Doc> Element::AsArray() const {
  if (type() != BsonType::kArray) return WrongType(*this, BsonType::kArray);
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_array(&iter_, &len, &data);
  return Doc::FromBytes(data, len);
}

// The subtype is read but not returned. A value of another subtype, such as a UUID, becomes
// generic binary if it is written back with AppendBinary; AppendElement keeps the subtype.
absl::StatusOr<std::vector<uint8_t>> Element::AsBinary() const {
  if (type() != BsonType::kBinary) return WrongType(*this, BsonType::kBinary);
  bson_subtype_t subtype;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_binary(&iter_, &subtype, &len, &data);
  return std::vector<uint8_t>(data, data + len);
}

// ----------------------------------------------------------------------------------- builders

template <typename D>
D& BuilderBase<D>::AppendInt32(std::string_view key, int32_t value) {
  // target() resolves to the Doc's bson_t or to the open child of a nested builder, so one body
  // serves all three. The cast returns the concrete type, which lets a chain continue with methods
  // that only that type has.
  bson_append_int32(target(), key.data(), KeyLen(key), value);
  return static_cast<D&>(*this);
}

template <typename D>
D& BuilderBase<D>::AppendInt64(std::string_view key, int64_t value) {
  bson_append_int64(target(), key.data(), KeyLen(key), value);
  return static_cast<D&>(*this);
}

template <typename D>
D& BuilderBase<D>::AppendDouble(std::string_view key, double value) {
  bson_append_double(target(), key.data(), KeyLen(key), value);
  return static_cast<D&>(*this);
}

template <typename D>
D& BuilderBase<D>::AppendBool(std::string_view key, bool value) {
  bson_append_bool(target(), key.data(), KeyLen(key), value);
  return static_cast<D&>(*this);
}

template <typename D>
D& BuilderBase<D>::AppendUtf8(std::string_view key, std::string_view value) {
  bson_append_utf8(target(), key.data(), KeyLen(key), value.data(), static_cast<int>(value.size()));
  return static_cast<D&>(*this);
}

template <typename D>
D& BuilderBase<D>::AppendDateTimeMs(std::string_view key, int64_t ms_since_epoch) {
  bson_append_date_time(target(), key.data(), KeyLen(key), ms_since_epoch);
  return static_cast<D&>(*this);
}

// Example: -1.5 ms is cast to -1 ms, which is later than the input, so 1 is subtracted and -2 is
// stored. An exact -2 ms stays as it is, and +1.5 ms becomes 1.
template <typename D>
D& BuilderBase<D>::AppendDateTime(std::string_view key, std::chrono::system_clock::time_point time) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  // duration_cast truncates toward zero; BSON dates before 1970 should round down like MongoDB's.
  if (std::chrono::system_clock::time_point(ms) > time) ms -= std::chrono::milliseconds(1);
  return AppendDateTimeMs(key, ms.count());
}

template <typename D>
D& BuilderBase<D>::AppendObjectId(std::string_view key, const ObjectId& id) {
  bson_oid_t oid = id.ToNative();
  // A local is enough, as libbson copies the 12 bytes into the document.
  bson_append_oid(target(), key.data(), KeyLen(key), &oid);
  return static_cast<D&>(*this);
}

template <typename D>
D& BuilderBase<D>::AppendNull(std::string_view key) {
  bson_append_null(target(), key.data(), KeyLen(key));
  return static_cast<D&>(*this);
}

template <typename D>
D& BuilderBase<D>::AppendBinary(std::string_view key, const uint8_t* data, size_t size) {
  bson_append_binary(target(), key.data(), KeyLen(key), BSON_SUBTYPE_BINARY, data,
                     static_cast<uint32_t>(size));
  return static_cast<D&>(*this);
}

// Copies the bytes of doc, so later changes to doc do not show up in the target.
template <typename D>
D& BuilderBase<D>::AppendDocument(std::string_view key, const Doc& doc) {
  bson_append_document(target(), key.data(), KeyLen(key), doc.native());
  return static_cast<D&>(*this);
}

// Differs from AppendDocument only in the type tag written; the keys of the array are stored as
// they are and not renumbered.
template <typename D>
D& BuilderBase<D>::AppendArray(std::string_view key, const Doc& array) {
  bson_append_array(target(), key.data(), KeyLen(key), array.native());
  return static_cast<D&>(*this);
}

template <typename D>
D& BuilderBase<D>::AppendElement(std::string_view key, const Element& element) {
  bson_append_iter(target(), key.data(), KeyLen(key), &element.native());
  return static_cast<D&>(*this);
}

// Existing keys are not replaced. Concatenating {"a": 2} onto {"a": 1} leaves both fields, and
// Find then returns the first, 1.
template <typename D>
D& BuilderBase<D>::Concat(const Doc& doc) {
  bson_concat(target(), doc.native());
  return static_cast<D&>(*this);
}

// The returned builder is constructed directly in the caller's variable. That matters because
// libbson links the open child to its parent by address.
template <typename D>
SubDocBuilder BuilderBase<D>::BeginDocument(std::string_view key) {
  return SubDocBuilder(target(), key);
}

template <typename D>
ArrayBuilder BuilderBase<D>::BeginArray(std::string_view key) {
  return ArrayBuilder(target(), key);
}

// The member templates are defined in this file, so other translation units link against these
// three instantiations. Another class deriving from BuilderBase would need its own line here.
template class BuilderBase<Doc>;
template class BuilderBase<SubDocBuilder>;
template class BuilderBase<ArrayBuilder>;

// The child shares the parent's buffer until bson_append_document_end completes the nested
// document and updates the parent's length. The parent must therefore outlive this builder and
// stay untouched meanwhile.
SubDocBuilder::SubDocBuilder(bson_t* parent, std::string_view key) : parent_(parent) {
  bson_append_document_begin(parent_, key.data(), KeyLen(key), &child_);
}

SubDocBuilder::~SubDocBuilder() { bson_append_document_end(parent_, &child_); }

ArrayBuilder::ArrayBuilder(bson_t* parent, std::string_view key) : parent_(parent) {
  bson_append_array_begin(parent_, key.data(), KeyLen(key), &child_);
}

ArrayBuilder::~ArrayBuilder() { bson_append_array_end(parent_, &child_); }

// Keys are the positions: two documents end up under "0" and "1", and an empty vector gives an
// empty array. The result is a plain Doc, so store it with AppendArray; a literal would write it
// as a document.
Doc MakeArray(const std::vector<Doc>& docs) {
  Doc array;
  for (size_t i = 0; i < docs.size(); ++i) array.AppendDocument(std::to_string(i), docs[i]);
  return array;
}

// ----------------------------------------------------------------------------------- Doc

Doc::Doc() : doc_(bson_new()) {}

// Each value is copied into doc_ during construction, so the temporaries that the literal refers
// to may die afterwards. Repeated keys are not merged.
Doc::Doc(std::initializer_list<LiteralField> fields) : doc_(bson_new()) {
  for (const LiteralField& field : fields) field.value.AppendTo(doc_, field.key);
}

// ----------------------------------------------------------------------------------- literals

LiteralValue::LiteralValue(std::chrono::system_clock::time_point v) : kind_(Kind::kDateTime) {
  scalar_.i64 = std::chrono::duration_cast<std::chrono::milliseconds>(v.time_since_epoch()).count();
}

// Reads through the pointers set by the constructors, so the original arguments must still be
// alive. Every kind appends exactly one call's worth of data under key and returns.
void LiteralValue::AppendTo(bson_t* out, std::string_view key) const {
  const char* k = key.data();
  const int len = KeyLen(key);
  switch (kind_) {
    case Kind::kNull: bson_append_null(out, k, len); return;
    case Kind::kBool: bson_append_bool(out, k, len, scalar_.b); return;
    case Kind::kInt32: bson_append_int32(out, k, len, scalar_.i32); return;
    case Kind::kInt64: bson_append_int64(out, k, len, scalar_.i64); return;
    case Kind::kDouble: bson_append_double(out, k, len, scalar_.d); return;
    case Kind::kUtf8:
      bson_append_utf8(out, k, len, text_.data(), static_cast<int>(text_.size()));
      return;
    case Kind::kObjectId: {
      bson_oid_t oid = oid_->ToNative();
      bson_append_oid(out, k, len, &oid);
      return;
    }
    case Kind::kDateTime: bson_append_date_time(out, k, len, scalar_.i64); return;
    case Kind::kDocument: bson_append_document(out, k, len, doc_->native()); return;
    case Kind::kArray: bson_append_array(out, k, len, doc_->native()); return;
    // append_ restores the erased type of appender_ and calls that object's own AppendTo, which
    // picks the BSON type.
    case Kind::kAppender: append_(appender_, out, key); return;
  }
}

Array::Array(std::initializer_list<LiteralValue> values) {
  uint32_t i = 0;
  for (const LiteralValue& v : values) v.AppendTo(mutable_native(), std::to_string(i++));
}

Doc::~Doc() {
  if (doc_ != nullptr) bson_destroy(doc_);
}

Doc::Doc(const Doc& other) : doc_(bson_copy(other.doc_)) {}

Doc& Doc::operator=(const Doc& other) {
  if (this != &other) {
    // Copy before destroying, since doc_ still has to be valid as long as the old document is in
    // use.
    bson_t* copy = bson_copy(other.doc_);
    bson_destroy(doc_);
    doc_ = copy;
  }
  return *this;
}

// The source gets a new empty document instead of null, because the other methods pass doc_ to
// libbson unchecked. A moved-from Doc can be filled again.
Doc::Doc(Doc&& other) noexcept : doc_(std::exchange(other.doc_, bson_new())) {}

// Swapping frees nothing here: the old document of this object lives on in other until other is
// destroyed or reassigned. Self-move is harmless.
Doc& Doc::operator=(Doc&& other) noexcept {
  std::swap(doc_, other.doc_);
  return *this;
}

// Frees the empty document made by the default constructor before taking over doc. A null doc
// gives an empty document. The caller must not destroy doc afterwards.
Doc Doc::AdoptNative(bson_t* doc) {
  Doc result;
  bson_destroy(result.doc_);
  result.doc_ = doc != nullptr ? doc : bson_new();
  return result;
}

Doc Doc::CopyNative(const bson_t* doc) { return AdoptNative(bson_copy(doc)); }

absl::StatusOr<Doc> Doc::FromJson(std::string_view json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &error);
  if (doc == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat("invalid JSON document: ", error.message));
  }
  return AdoptNative(doc);
}

// The size must equal the length stored in the first four bytes, so truncated input and trailing
// bytes are both refused; the smallest document is 5 bytes, the length plus a final zero. The view
// only borrows data, hence the copy on return.
absl::StatusOr<Doc> Doc::FromBytes(const uint8_t* data, size_t size) {
  bson_t view;
  if (!bson_init_static(&view, data, size) || !bson_validate(&view, BSON_VALIDATE_NONE, nullptr)) {
    return absl::InvalidArgumentError("invalid BSON document");
  }
  return CopyNative(&view);
}

std::string Doc::ToJson() const {
  size_t len = 0;
  char* json = bson_as_relaxed_extended_json(doc_, &len);
  // Failure yields this placeholder instead of an error, so callers that parse the text must
  // expect something that is not JSON.
  if (json == nullptr) return "{ <invalid BSON> }";
  std::string result(json, len);
  bson_free(json);
  return result;
}

// Prefer this over ToJson for text that FromJson will read again: relaxed output prints an int64 5
// as plain 5, which parses as int32.
std::string Doc::ToCanonicalJson() const {
  size_t len = 0;
  char* json = bson_as_canonical_extended_json(doc_, &len);
  if (json == nullptr) return "{ <invalid BSON> }";
  std::string result(json, len);
  bson_free(json);
  return result;
}

bool Doc::empty() const { return bson_empty(doc_); }

// Walks the document on every call, as BSON stores no field count.
size_t Doc::size() const { return bson_count_keys(doc_); }

// Each dot descends one level, through arrays too by index, as in "items.0.name". A field whose
// own name contains a dot cannot be reached this way. The result is empty when a step is absent or
// when an inner step is neither a document nor an array. The Element points into doc_, not into
// the local iterators.
std::optional<Element> Doc::Find(std::string_view path) const {
  bson_iter_t iter;
  bson_iter_t found;
  std::string key(path);  // bson_iter_find_descendant wants a terminated string
  if (!bson_iter_init(&iter, doc_) || !bson_iter_find_descendant(&iter, key.c_str(), &found)) {
    return std::nullopt;
  }
  return Element(found);
}

// A field holding null counts as present.
bool Doc::Has(std::string_view path) const { return Find(path).has_value(); }

// Conv is an expression over the local e, evaluated only once the field is found. With {"seq": 5}
// stored as int32, GetInt64("seq") gives 5, GetDouble("seq") gives kInvalidArgument, and
// GetInt64("x") gives kNotFound.
#define KAVREL_DOC_GETTER(Type, Name, Conv)                            \
  absl::StatusOr<Type> Doc::Get##Name(std::string_view path) const {    \
    std::optional<Element> e = Find(path);                             \
    if (!e) return Missing(path);                                      \
    return Conv;                                                       \
  }

KAVREL_DOC_GETTER(int32_t, Int32, e->AsInt32())
KAVREL_DOC_GETTER(int64_t, Int64, e->AsInt64())
KAVREL_DOC_GETTER(double, Double, e->AsDouble())
KAVREL_DOC_GETTER(bool, Bool, e->AsBool())
KAVREL_DOC_GETTER(int64_t, DateTimeMs, e->AsDateTimeMs())
KAVREL_DOC_GETTER(std::chrono::system_clock::time_point, Time, e->AsTime())
KAVREL_DOC_GETTER(ObjectId, ObjectId, e->AsObjectId())
KAVREL_DOC_GETTER(Doc, Document, e->AsDocument())
KAVREL_DOC_GETTER(Doc, Array, e->AsArray())
#undef KAVREL_DOC_GETTER

absl::StatusOr<std::string> Doc::GetUtf8(std::string_view path) const {
  // Written out instead of using the macro because AsUtf8 returns a view into the document; the
  // copy lets the result outlive it.
  std::optional<Element> e = Find(path);
  if (!e) return Missing(path);
  absl::StatusOr<std::string_view> s = e->AsUtf8();
  if (!s.ok()) return s.status();
  return std::string(*s);
}

// The callback must not modify this Doc, since an append may reallocate the buffer the iterator is
// walking.
void Doc::ForEach(const std::function<void(const Element&)>& fn) const {
  bson_iter_t iter;
  if (!bson_iter_init(&iter, doc_)) return;
  while (bson_iter_next(&iter)) fn(Element(iter));
}

// The elements are iterator copies, not values, so they become invalid once the Doc is modified or
// destroyed.
std::vector<Element> Doc::Elements() const {
  std::vector<Element> elements;
  ForEach([&](const Element& e) { elements.push_back(e); });
  return elements;
}

// The caller must free the returned pointer with bson_destroy or hand it to AdoptNative.
bson_t* Doc::Release() { return std::exchange(doc_, bson_new()); }

// The same number in int32 and int64 compares unequal, as do {"a": 1, "b": 2} and {"b": 2, "a":
// 1}.
bool operator==(const Doc& a, const Doc& b) { return bson_equal(a.native(), b.native()); }

std::ostream& operator<<(std::ostream& os, const Doc& doc) { return os << doc.ToJson(); }

}  // namespace kavrel::mongo
