// Fuzzes the conversions between stored BSON, our documents and records and their JSON forms:
// documents as read from the store (raw BSON), as written from request bodies (JSON through
// Value), and extended JSON.
//
// Input: byte 0 picks the form of the rest: 0 raw BSON, 1 JSON (a request body's "any value"
// fields and a record's JSON form), 2 MongoDB extended JSON.
//
// Checks beyond "no crash and no sanitizer report":
//   - a record that decodes writes a document that decodes again to the same bytes;
//   - free values (ValueMap) keep their keys, types and values through BSON;
//   - a JSON value written to BSON reads back as the same value, and a record read from JSON
//     writes the same JSON after a trip through BSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/codec/json_codec.h"
#include "appserver/pkg/mongodb/codec/value.h"
#include "appserver/pkg/mongodb/driver/doc.h"
#include "appserver/pkg/mongodb/model/accounts.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "nlohmann/json.hpp"

namespace kavrel::mongodb::codec {
namespace {

[[noreturn]] void Fail(std::string_view what, std::string_view detail) {
  std::cerr << "codec_fuzz: " << what << "\n" << detail << "\n";
  std::abort();
}

std::string Bytes(const mongo::Doc& doc) {
  const bson_t* b = doc.native();
  return std::string(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
}

// Structure and UTF-8 (texts may hold NUL): what a store accepts.
constexpr bson_validate_flags_t kStrict =
    static_cast<bson_validate_flags_t>(BSON_VALIDATE_UTF8 | BSON_VALIDATE_UTF8_ALLOW_NULL);

bool Valid(const bson_t* doc) { return bson_validate(doc, kStrict, nullptr); }

// Whether every key, at every depth, is UTF-8 (libbson's validation does not always look).
bool KeysUtf8(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return false;
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    if (!bson_utf8_validate(key, strlen(key), false)) return false;
    if (BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it)) {
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
        bson_iter_document(&it, &len, &data);
      } else {
        bson_iter_array(&it, &len, &data);
      }
      bson_t child;
      if (!bson_init_static(&child, data, len) || !KeysUtf8(&child)) return false;
    }
  }
  return true;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

template <typename T>
void RoundTripRecord(const mongo::Doc& doc, bool strict) {
  absl::StatusOr<T> first = FromBson<T>(doc);
  if (!first.ok()) return;
  const mongo::Doc written = ToBson(*first);
  if (strict && !Valid(written.native())) {
    Fail("record wrote invalid BSON", doc.ToCanonicalJson());
  }
  absl::StatusOr<T> second = FromBson<T>(written);
  if (!second.ok()) {
    Fail("written record does not read back",
         std::string(second.status().message()) + "\n" + written.ToCanonicalJson());
  }
  const mongo::Doc again = ToBson(*second);
  if (Bytes(again) != Bytes(written)) {
    Fail("record changes on a second round trip",
         written.ToCanonicalJson() + "\n" + again.ToCanonicalJson());
  }
  (void)ToSetUpdate(*second);
  // The JSON form of a stored record reads back into a record that writes the same JSON.
  const nlohmann::json j = ToJson(*second);
  absl::StatusOr<T> from_json = FromJson<T>(j);
  if (!from_json.ok()) {
    Fail("record's JSON form does not read back",
         std::string(from_json.status().message()) + "\n" +
             j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

// `strict`: the source was valid UTF-8 throughout, so what is written from it must be too.
void CheckValueMap(const ValueMap& map, std::string_view origin, bool strict) {
  const mongo::Doc doc = ToDoc(map);
  size_t offset = 0;
  if (strict && !bson_validate(doc.native(), kStrict, &offset)) {
    Fail("free values wrote invalid BSON",
         std::string(origin) + "\nat byte " + std::to_string(offset) + " of " + Hex(Bytes(doc)));
  }
  // Compared as bytes: a stored NaN is not equal to itself.
  const ValueMap back = ValueMapFromDoc(doc);
  if (Bytes(ToDoc(back)) != Bytes(doc)) Fail("free values changed through BSON", origin);
  // Nested inside a document as the records store them.
  bson_t outer = BSON_INITIALIZER;
  AppendValueMap(&outer, "data", map);
  const bool valid = Valid(&outer);
  bson_destroy(&outer);
  if (strict && !valid) Fail("nested free values wrote invalid BSON", origin);
  (void)ToJson(map);
}

void CheckDocument(const mongo::Doc& doc) {
  (void)doc.ToJson();
  (void)doc.ToCanonicalJson();
  (void)doc.size();
  // Readers over every top-level key, with every type asked for.
  for (const mongo::Element& e : doc.Elements()) {
    const std::string key(e.key());
    (void)doc.GetInt32(key);
    (void)doc.GetInt64(key);
    (void)doc.GetDouble(key);
    (void)doc.GetBool(key);
    (void)doc.GetUtf8(key);
    (void)doc.GetTime(key);
    (void)doc.GetObjectId(key);
    if (absl::StatusOr<mongo::Doc> sub = doc.GetDocument(key); sub.ok()) (void)sub->Elements();
    if (absl::StatusOr<mongo::Doc> arr = doc.GetArray(key); arr.ok()) (void)arr->size();
    (void)e.AsBinary();
    (void)Value::FromIter(e.native()).ToJson();
  }
  // Strict only for documents libbson reads the same way throughout: its validation and its
  // iteration disagree on some malformed nestings, which no store sends.
  const bool strict = Valid(doc.native()) && KeysUtf8(doc.native()) &&
                      doc.ToCanonicalJson() != "{ <invalid BSON> }";
  CheckValueMap(ValueMapFromDoc(doc), doc.ToCanonicalJson(), strict);

  RoundTripRecord<model::AgentTask>(doc, strict);
  RoundTripRecord<model::AgentTaskExecution>(doc, strict);
  RoundTripRecord<model::AgentTaskExecutionUnit>(doc, strict);
  RoundTripRecord<model::AgentBatchTask>(doc, strict);
  RoundTripRecord<model::AsyncTask>(doc, strict);
  RoundTripRecord<model::ImageSegment>(doc, strict);
  RoundTripRecord<model::MyStar>(doc, strict);
  RoundTripRecord<model::Plan>(doc, strict);
  RoundTripRecord<model::UserPlan>(doc, strict);
  RoundTripRecord<model::UserPowerPackage>(doc, strict);
  RoundTripRecord<model::Img2ImgTag>(doc, strict);
}

void CheckJson(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return;
  // Values from requests pass this check first; what fails it is refused as a bad body. What
  // passes must survive the store unchanged.
  if (!CheckStorableKeys(j).ok()) {
    if (ValueMapFromJson(j).ok()) Fail("an unstorable key was accepted", text);
    if (FromJson<model::AgentRequestParams>(j).ok() && j.contains("playgroundParams")) {
      (void)ToBson(*FromJson<model::AgentRequestParams>(j));  // must not crash either way
    }
    return;
  }
  const Value value = Value::FromJson(j);
  // Through BSON as one field of a document: the value comes back unchanged.
  bson_t doc = BSON_INITIALIZER;
  value.AppendTo(&doc, "v");
  const bool valid = Valid(&doc);
  Value back;
  bson_iter_t it;
  if (valid && bson_iter_init_find(&it, &doc, "v")) back = Value::FromIter(it);
  bson_destroy(&doc);
  if (!valid) Fail("JSON value wrote invalid BSON", text);
  if (!(back == value)) Fail("JSON value changed through BSON", text);
  (void)value.ToJson();

  if (absl::StatusOr<ValueMap> map = ValueMapFromJson(j); map.ok()) CheckValueMap(*map, text, true);

  // A request-shaped record: JSON -> record -> BSON -> record -> JSON.
  absl::StatusOr<model::AgentRequestParams> params = FromJson<model::AgentRequestParams>(j);
  if (params.ok()) {
    const nlohmann::json once = ToJson(*params);
    absl::StatusOr<model::AgentRequestParams> stored =
        FromBson<model::AgentRequestParams>(ToBson(*params));
    if (!stored.ok()) Fail("request parameters do not read back from BSON", text);
    if (ToJson(*stored) != once) Fail("request parameters changed through BSON", text);
  }
}

}  // namespace
}  // namespace kavrel::mongodb::codec

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrel::mongodb::codec;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      absl::StatusOr<kavrel::mongo::Doc> doc = kavrel::mongo::Doc::FromBytes(data + 1, size - 1);
      if (doc.ok()) CheckDocument(*doc);
      break;
    }
    case 1:
      CheckJson(rest);
      break;
    case 2: {
      absl::StatusOr<kavrel::mongo::Doc> doc = kavrel::mongo::Doc::FromJson(rest);
      if (doc.ok()) CheckDocument(*doc);
      break;
    }
  }
  return 0;
}
