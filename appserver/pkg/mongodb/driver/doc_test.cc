/*
 * Checks the BSON document layer without a server: values go into a document through chained
 * appends, scoped nested builders, JSON text, native libbson handles or brace literals, and come
 * back through typed getters, dotted paths, element iteration or JSON. The cases share no state,
 * and each builds what it reads. Nested builders write into the document that opened them, so each
 * sits in a block that ends before the parent is read. The static assertions at the end hold at
 * compile time and need no run.
 */
#include "appserver/pkg/mongodb/driver/doc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavrel::mongo {
namespace {

using ::testing::ElementsAre;

TEST(MongoObjectIdTest, HexRoundTripAndValidation) {
  ObjectId id = ObjectId::Generate();
  std::string hex = id.ToHex();
  ASSERT_EQ(hex.size(), 24u);
  for (char c : hex) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << hex;
  absl::StatusOr<ObjectId> parsed = ObjectId::FromHex(hex);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, id);
  // Upper-case digits are accepted on input but not kept: ToHex writes lower case, so the text can
  // differ from what was parsed while the id is the same.
  EXPECT_EQ(ObjectId::FromHex("65A1B2C3D4E5F60718293A4B")->ToHex(), "65a1b2c3d4e5f60718293a4b");
  EXPECT_NE(ObjectId::Generate(), ObjectId::Generate());

  // In order: empty, 23 digits, 25 digits, 24 characters ending in a non-hex letter, and 24
  // characters with a space inside. The last two have the right length, so a length check alone
  // would let them pass.
  for (std::string_view bad : {"", "65a1b2c3d4e5f60718293a4", "65a1b2c3d4e5f60718293a4bc",
                               "65a1b2c3d4e5f60718293a4g", "65a1b2c3d4e5f607 8293a4b"}) {
    EXPECT_EQ(ObjectId::FromHex(bad).status().code(), absl::StatusCode::kInvalidArgument) << bad;
  }
}

TEST(MongoDocTest, BuilderAndTypedReaders) {
  ObjectId id = ObjectId::Generate();
  // BSON dates count whole milliseconds, so the instant is built from milliseconds; a finer one
  // would not compare equal after the round trip. The trailing 123 would expose a cut to whole
  // seconds.
  auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  Doc doc;
  doc.AppendObjectId("_id", id)
      .AppendInt32("i32", -7)
      .AppendInt64("i64", int64_t{1} << 40)
      .AppendDouble("d", 2.5)
      .AppendBool("b", true)
      .AppendUtf8("s", std::string_view("h\0i", 3))
      .AppendDateTime("when", when)
      .AppendNull("nothing");
  {
    // No builder is closed by a call; the block does it. C++ destroys third, then list, then
    // params, so inner values end before the outer ones and before doc is read.
    SubDocBuilder params = doc.BeginDocument("params");
    params.AppendUtf8("paramType", "basic");
    ArrayBuilder list = params.BeginArray("list");
    list.AddInt32(1).AddUtf8("two");
    SubDocBuilder third = list.BeginDocument();
    third.AppendBool("three", false);
  }

  EXPECT_EQ(*doc.GetObjectId("_id"), id);
  EXPECT_EQ(*doc.GetInt32("i32"), -7);
  EXPECT_EQ(*doc.GetInt64("i64"), int64_t{1} << 40);
  EXPECT_EQ(*doc.GetInt64("i32"), -7) << "int32 widens to int64";
  EXPECT_EQ(*doc.GetDouble("d"), 2.5);
  EXPECT_TRUE(*doc.GetBool("b"));
  // The explicit length of 3 matters on both sides: built from a plain C string, the expected
  // value would stop at the NUL and be just "h".
  EXPECT_EQ(*doc.GetUtf8("s"), std::string("h\0i", 3));
  EXPECT_EQ(*doc.GetTime("when"), when);
  EXPECT_EQ(*doc.GetDateTimeMs("when"), 1700000000123);
  EXPECT_TRUE(doc.Find("nothing")->IsNull());
  EXPECT_EQ(*doc.GetUtf8("params.paramType"), "basic");
  // A number in a dotted path is a zero-based array index, so list.1 is the second element and
  // list.2.three goes on into the document at the third.
  EXPECT_EQ(*doc.GetUtf8("params.list.1"), "two");
  EXPECT_FALSE(*doc.GetBool("params.list.2.three"));
  EXPECT_EQ(doc.GetArray("params.list")->size(), 3u);

  // Wrong types and missing fields are distinguishable errors, never crashes.
  EXPECT_EQ(doc.GetInt32("i64").status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(doc.GetUtf8("i32").status().code(), absl::StatusCode::kInvalidArgument);
  // Widening covers int32 to int64; a double is refused as a wrong type, not truncated to 2.
  EXPECT_EQ(doc.GetInt64("d").status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(doc.GetInt32("missing").status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(doc.GetUtf8("params.nope").status().code(), absl::StatusCode::kNotFound);

  // ForEach stays at the top level: params is reported once and its inner keys are not. The order
  // is the order of appending.
  std::vector<std::string> keys;
  doc.ForEach([&](const Element& e) { keys.emplace_back(e.key()); });
  EXPECT_THAT(keys, ElementsAre("_id", "i32", "i64", "d", "b", "s", "when", "nothing", "params"));
}

TEST(MongoDocTest, JsonCopyMoveAndEquality) {
  // The $numberLong wrapper makes "a" an int64, while the bare 1 and 2 become int32, as the
  // canonical output spells out.
  absl::StatusOr<Doc> doc = Doc::FromJson(R"({"a": {"$numberLong": "5"}, "b": [1, 2], "c": {"d": "x"}})");
  ASSERT_TRUE(doc.ok()) << doc.status();
  EXPECT_EQ(doc->Find("a")->type(), BsonType::kInt64);
  EXPECT_EQ(doc->ToCanonicalJson(),
            R"({ "a" : { "$numberLong" : "5" }, "b" : [ { "$numberInt" : "1" }, { "$numberInt" : "2" } ], )"
            R"("c" : { "d" : "x" } })");

  Doc copy = *doc;
  EXPECT_EQ(copy, *doc);
  // If the copy shared storage with its source, this append would change both and they would still
  // compare equal.
  copy.AppendInt32("e", 1);
  EXPECT_FALSE(copy == *doc);
  Doc moved = std::move(copy);
  EXPECT_EQ(*moved.GetInt32("e"), 1);
  EXPECT_TRUE(copy.empty()) << "a moved-from Doc stays a valid empty document";  // NOLINT

  EXPECT_EQ(Doc::FromJson("{not json").status().code(), absl::StatusCode::kInvalidArgument);
  const uint8_t garbage[] = {9, 0, 0, 0, 0x10, 'a', 0, 1, 0};
  EXPECT_EQ(Doc::FromBytes(garbage, sizeof garbage).status().code(), absl::StatusCode::kInvalidArgument);

  // A length of -1 tells libbson to measure the NUL-terminated text. AdoptNative takes over the
  // bson_t, so the test does not destroy it here.
  Doc adopted = Doc::AdoptNative(bson_new_from_json(reinterpret_cast<const uint8_t*>("{\"k\": 1}"), -1, nullptr));
  EXPECT_EQ(*adopted.GetInt32("k"), 1);
  // Release hands ownership back to the caller, hence the bson_destroy below. Reading copied after
  // that call shows that CopyNative took its own bytes.
  bson_t* released = adopted.Release();
  EXPECT_TRUE(adopted.empty());
  Doc copied = Doc::CopyNative(released);
  bson_destroy(released);
  EXPECT_EQ(*copied.GetInt32("k"), 1);
}

TEST(MongoDocTest, MakeArrayAndElements) {
  Doc a;
  a.AppendInt32("n", 1);
  Doc b;
  b.AppendInt32("n", 2);
  Doc array = MakeArray({a, b});
  Doc holder;
  holder.AppendArray("items", array);
  absl::StatusOr<Doc> items = holder.GetArray("items");
  ASSERT_TRUE(items.ok());
  std::vector<int32_t> values;
  for (const Element& e : items->Elements()) values.push_back(*e.AsDocument()->GetInt32("n"));
  EXPECT_THAT(values, ElementsAre(1, 2));
}

// A literal keeps the BSON type of each C++ value, so a filter written as a literal matches what a
// typed writer stored.
TEST(MongoDocTest, LiteralKeepsTypesOrderAndNesting) {
  ObjectId id = ObjectId::Generate();
  auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  const std::string text = "Running";
  // A local type unrelated to the driver: having UnixMillis() is enough for a literal to store it
  // as a date.
  struct Millis {
    int64_t UnixMillis() const { return 42; }
  };
  Doc doc{{"_id", id},
          {"i32", 7},
          {"i64", int64_t{7}},
          {"ll", 8LL},
          {"d", 7.0},
          {"b", false},
          {"s", text},
          {"lit", "x"},
          {"sv", std::string_view("y")},
          {"when", when},
          {"ms", Millis{}},
          {"none", nullptr},
          {"nested", Doc{{"$gte", -3}}},
          {"list", Array{"a", 1, Doc{{"k", true}}}}};
  struct Case {
    const char* path;
    BsonType type;
  };
  for (const Case& c : {Case{"_id", BsonType::kObjectId}, Case{"i32", BsonType::kInt32},
                        Case{"i64", BsonType::kInt64}, Case{"ll", BsonType::kInt64},
                        Case{"d", BsonType::kDouble}, Case{"b", BsonType::kBool},
                        Case{"s", BsonType::kUtf8}, Case{"lit", BsonType::kUtf8},
                        Case{"sv", BsonType::kUtf8}, Case{"when", BsonType::kDateTime},
                        Case{"ms", BsonType::kDateTime}, Case{"none", BsonType::kNull},
                        Case{"nested", BsonType::kDocument}, Case{"nested.$gte", BsonType::kInt32},
                        Case{"list", BsonType::kArray}}) {
    ASSERT_TRUE(doc.Has(c.path)) << c.path;
    EXPECT_EQ(doc.Find(c.path)->type(), c.type) << c.path;
  }
  std::vector<std::string> keys;
  for (const Element& e : doc.Elements()) keys.emplace_back(e.key());
  EXPECT_THAT(keys, ElementsAre("_id", "i32", "i64", "ll", "d", "b", "s", "lit", "sv", "when", "ms",
                                "none", "nested", "list"));
  EXPECT_EQ(*doc.GetObjectId("_id"), id);
  EXPECT_EQ(*doc.GetDateTimeMs("when"), 1700000000123);
  EXPECT_EQ(*doc.GetDateTimeMs("ms"), 42);
  EXPECT_EQ(doc.GetArray("list")->ToJson(), R"({ "0" : "a", "1" : 1, "2" : { "k" : true } })");

  // Same bytes as the builder form.
  Doc built;
  {
    SubDocBuilder status = built.BeginDocument("status");
    ArrayBuilder in = status.BeginArray("$in");
    in.AddUtf8("Pending").AddUtf8("Running");
  }
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((Doc{{"status", Doc{{"$in", Array{"Pending", "Running"}}}}}), built);
  EXPECT_EQ(Array::Of(std::vector<int64_t>{1, 2}).ToCanonicalJson(),
            R"({ "0" : { "$numberLong" : "1" }, "1" : { "$numberLong" : "2" } })");
  EXPECT_TRUE(Doc{}.empty());
}

// An unsigned value has no obvious BSON type; the literal refuses it at compile time.
static_assert(!std::is_constructible_v<LiteralValue, unsigned>);
static_assert(!std::is_constructible_v<LiteralValue, size_t>);
// The counterpart to the refusals above: they would also hold if LiteralValue accepted nothing.
static_assert(std::is_constructible_v<LiteralValue, int>);

}  // namespace
}  // namespace kavrel::mongo
