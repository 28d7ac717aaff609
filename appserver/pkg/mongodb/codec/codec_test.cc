/*
 * Checks how records described by CodecFields tables turn into BSON, JSON and set-updates and
 * back, and how free-form values and times behave at their edges. The records in test_records come
 * first, each with its table, since the codec works from those tables. Sample pairs members of
 * like type that differ in their flags, so one written document shows both sides of a rule. A
 * typical test fills a Sample, converts it, and then compares the result with parsed extended JSON
 * or reads it back.
 */
#include "appserver/pkg/mongodb/codec/codec.h"

#include <gtest/gtest.h>

#include <limits>

#include "appserver/pkg/mongodb/codec/json_codec.h"
#include "appserver/pkg/mongodb/codec/time.h"
#include "appserver/pkg/mongodb/codec/value.h"
#include "nlohmann/json.hpp"

namespace kavrel::test_records {

using mongodb::codec::Time;
using mongodb::codec::Value;
using mongodb::codec::ValueMap;

// Nested in Sample both as a plain member and as an optional one, to tell an empty record apart
// from an absent one.
struct Inner {
  std::optional<int64_t> w;
};
constexpr auto CodecFields(const Inner*) {
  using namespace mongodb::codec;
  return std::make_tuple(F("w", &Inner::w, kOmitEmpty | kInt64));
}

// Members come in contrasting pairs: count and big differ by kInt64, while flag and always_flag,
// when and always_when, maybe and maybe_null differ by kOmitEmpty. A new member with kOmitEmpty
// leaves the expected documents below unchanged as long as its default counts as empty; one
// without it adds a key to them.
struct Sample {
  mongo::ObjectId id;
  std::string name;
  int64_t count = 0;
  int64_t big = 0;
  double ratio = 0;
  bool flag = false;
  bool always_flag = false;
  Time when;
  Time always_when;
  std::optional<std::string> maybe;
  std::optional<std::string> maybe_null;
  std::vector<int64_t> list;
  std::map<std::string, std::string> labels;
  Inner inner;
  std::optional<Inner> opt_inner;
  ValueMap any;
};
constexpr auto CodecFields(const Sample*) {
  using namespace mongodb::codec;
  using S = Sample;
  constexpr uint32_t o = kOmitEmpty;
  // The three-argument form gives one key to BSON and JSON alike; name has a second key,
  // displayName, for JSON only. inner carries the omit flag and is still written when empty,
  // because the omit rule is not applied to members that are records themselves.
  return std::make_tuple(
      F("_id", &S::id, o), F("name", "displayName", &S::name, o), F("count", &S::count, o),
      F("big", &S::big, o | kInt64), F("ratio", &S::ratio, o), F("flag", &S::flag, o),
      F("alwaysFlag", &S::always_flag), F("when", &S::when, o),
      F("alwaysWhen", &S::always_when), F("maybe", &S::maybe, o),
      F("maybeNull", &S::maybe_null), F("list", &S::list, o), F("labels", &S::labels, o),
      F("inner", &S::inner, o), F("optInner", &S::opt_inner, o), F("any", &S::any, o));
}

// Keys whose table order is not their alphabetical order, at two levels.
struct Size {
  std::optional<int64_t> width;
  std::optional<int64_t> height;
};
constexpr auto CodecFields(const Size*) {
  using namespace mongodb::codec;
  return std::make_tuple(F("width", &Size::width, kOmitEmpty), F("height", &Size::height, kOmitEmpty));
}
struct Shown {
  std::string title;
  Size size;
  std::vector<Size> sizes;
};
constexpr auto CodecFields(const Shown*) {
  using namespace mongodb::codec;
  return std::make_tuple(F("title", &Shown::title, kOmitEmpty), F("size", &Shown::size),
                         F("sizes", &Shown::sizes, kOmitEmpty));
}

}  // namespace kavrel::test_records

namespace kavrel::mongodb::codec {
namespace {

using test_records::Inner;
using test_records::Shown;
using test_records::Sample;

// Parses extended JSON for expected values and inputs. A parse failure is recorded without ending
// the test, and an empty document stands in so that callers can use the result directly.
mongo::Doc Json(std::string_view ext_json) {
  auto doc = mongo::Doc::FromJson(ext_json);
  EXPECT_TRUE(doc.ok()) << doc.status() << " in " << ext_json;
  return doc.ok() ? *doc : mongo::Doc();
}

TEST(TimeTest, ZeroIsYearOneAndDistinctFromEpoch) {
  Time zero;
  // A default Time starts at kZeroUnixMillis rather than at 0, so "never set" and the Unix epoch
  // stay two different stored values.
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.ToRfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::FromUnixMillis(0).IsZero());
  EXPECT_EQ(Time::FromUnixMillis(0).ToRfc3339(), "1970-01-01T00:00:00Z");
  // The last three digits, 120 ms, print as ".12" because trailing zeros are dropped.
  EXPECT_EQ(Time::FromUnixMillis(1709805909120).ToRfc3339(), "2024-03-07T10:05:09.12Z");
}

TEST(TimeTest, DropsFinerThanMillisecondsTowardThePast) {
  // 1,500,999 microseconds are 1500.999 ms, and the fraction is cut to 1500.
  EXPECT_EQ(Time::FromAbsl(absl::FromUnixMicros(1'500'999)).UnixMillis(), 1500);
  // One microsecond before the epoch becomes -1 ms. Truncating toward zero would give 0 and move
  // the instant into the future.
  EXPECT_EQ(Time::FromAbsl(absl::FromUnixMicros(-1)).UnixMillis(), -1);
  // 18:05 at +08:00 is 10:05 UTC, and the six fraction digits are cut to the three that a Time can
  // hold.
  auto parsed = Time::ParseRfc3339("2024-03-07T18:05:09.123456+08:00");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->ToRfc3339(), "2024-03-07T10:05:09.123Z");
  EXPECT_FALSE(Time::ParseRfc3339("yesterday").ok());
}

// The long number is the zero time, year 1. Everything else in a default Sample counts as empty
// and is left out, including the id and the numbers equal to 0.
TEST(CodecTest, EmptyRecordWritesOnlyTheKeysWithoutOmit) {
  // Always-written keys appear with their zero values; a record member is written as {} and an
  // absent optional without omit as null.
  EXPECT_EQ(ToBson(Sample{}), Json(R"({"alwaysFlag": false,
      "alwaysWhen": {"$date": {"$numberLong": "-62135596800000"}},
      "maybeNull": null, "inner": {}})"));
}

// count has no kInt64, so its stored width depends on the value: 2147483647 would still be int32
// and 2147483648 is int64. big is flagged and stays int64 even for 7.
TEST(CodecTest, IntegerWidthsFollowTheFieldKind) {
  struct Case {
    const char* name;
    int64_t count;
    int64_t big;
    const char* want;
  };
  const Case cases[] = {
      {"small int is int32", 7, 7,
       R"({"count": {"$numberInt": "7"}, "big": {"$numberLong": "7"}})"},
      {"int beyond 32 bits is int64", int64_t{1} << 40, 1,
       R"({"count": {"$numberLong": "1099511627776"}, "big": {"$numberLong": "1"}})"},
      {"int32 limits stay int32", std::numeric_limits<int32_t>::min(), -1,
       R"({"count": {"$numberInt": "-2147483648"}, "big": {"$numberLong": "-1"}})"},
      {"one past int32 max is int64", int64_t{std::numeric_limits<int32_t>::max()} + 1, 2,
       R"({"count": {"$numberLong": "2147483648"}, "big": {"$numberLong": "2"}})"},
  };
  for (const Case& c : cases) {
    Sample s;
    s.count = c.count;
    s.big = c.big;
    mongo::Doc got = ToBson(s);
    mongo::Doc want = Json(c.want);
    // Only the types of the two keys are compared, since the written document also holds the
    // always-written keys that the expected one lacks. The values are checked after reading back.
    EXPECT_EQ(got.Find("count")->type(), want.Find("count")->type()) << c.name;
    EXPECT_EQ(got.Find("big")->type(), want.Find("big")->type()) << c.name;
    auto back = FromBson<Sample>(got);
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_EQ(back->count, c.count) << c.name;
    EXPECT_EQ(back->big, c.big) << c.name;
  }
}

// For an optional member, empty means "has no value", whatever the value inside looks like. An
// empty string or an empty Inner that is present must therefore survive the round trip.
TEST(CodecTest, OptionalPresentButEmptyIsWrittenAbsentIsNot) {
  Sample s;
  s.maybe = "";
  s.maybe_null = "x";
  s.opt_inner = Inner{};
  mongo::Doc doc = ToBson(s);
  EXPECT_TRUE(doc.Has("maybe"));
  EXPECT_EQ(*doc.GetUtf8("maybe"), "");
  EXPECT_EQ(*doc.GetUtf8("maybeNull"), "x");
  EXPECT_TRUE(doc.Has("optInner"));
  auto back = FromBson<Sample>(doc);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->maybe, std::optional<std::string>(""));
  EXPECT_TRUE(back->opt_inner.has_value());

  Sample absent;
  // maybe is left out and maybe_null is written as null; both forms must read back as an absent
  // optional.
  auto back2 = FromBson<Sample>(ToBson(absent));
  ASSERT_TRUE(back2.ok());
  EXPECT_FALSE(back2->maybe.has_value());
  EXPECT_FALSE(back2->maybe_null.has_value());  // stored as null
  EXPECT_FALSE(back2->opt_inner.has_value());
}

TEST(CodecTest, RoundTripKeepsEveryKind) {
  Sample s;
  s.id = mongo::ObjectId::Generate();
  s.name = "n";
  s.count = 3;
  s.big = 4;
  s.ratio = 0.25;
  s.flag = true;
  s.when = Time::FromUnixMillis(1700000000123);
  // The first element fits 32 bits and the second, 34359738368, does not, so the list must come
  // back intact across both sizes.
  s.list = {1, int64_t{1} << 35};
  s.labels = {{"a", "b"}};
  s.inner.w = 9;
  // The same number 1 is stored under three types, so the lookups at the end can tell whether a
  // type was changed on the way.
  s.any = {{"i32", Value(int32_t{1})}, {"i64", Value(int64_t{1})}, {"d", Value(1.0)},
           {"nested", Value(ValueMap{{"list", Value(ValueList{Value("x"), Value(true)})}})}};
  auto back = FromBson<Sample>(ToBson(s));
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(back->id, s.id);
  EXPECT_EQ(back->name, "n");
  EXPECT_EQ(back->ratio, 0.25);
  EXPECT_TRUE(back->flag);
  EXPECT_EQ(back->when, s.when);
  EXPECT_EQ(back->list, s.list);
  EXPECT_EQ(back->labels, s.labels);
  EXPECT_EQ(back->inner.w, std::optional<int64_t>(9));
  EXPECT_EQ(back->any, s.any);
  // The three numbers stay apart by their stored type.
  EXPECT_NE(Lookup<int32_t>(back->any, "i32"), nullptr);
  // Lookup gives null when the key holds another type, even if the number would fit the one asked
  // for.
  EXPECT_EQ(Lookup<int32_t>(back->any, "i64"), nullptr);
  EXPECT_NE(Lookup<int64_t>(back->any, "i64"), nullptr);
  EXPECT_EQ(Lookup<int32_t>(back->any, "d"), nullptr);
}

// Conversions are accepted when nothing is lost: the double 5.0 reads into an integer member, an
// int32 into a 64-bit one and an int64 into a double. Null leaves name empty, and unknown keys are
// skipped inside nested records too.
TEST(CodecTest, ReadingIgnoresUnknownKeysAcceptsNullAndWidensNumbers) {
  auto back = FromBson<Sample>(Json(R"({"stray": [1, 2], "name": null, "count": 5.0,
      "big": {"$numberInt": "6"}, "ratio": {"$numberLong": "2"}, "_id": {"$oid": "0123456789abcdef01234567"},
      "inner": {"w": {"$numberInt": "3"}, "other": "x"}})"));
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(back->name, "");
  EXPECT_EQ(back->count, 5);
  EXPECT_EQ(back->big, 6);
  EXPECT_EQ(back->ratio, 2.0);
  EXPECT_EQ(back->id.ToHex(), "0123456789abcdef01234567");
  EXPECT_EQ(back->inner.w, std::optional<int64_t>(3));
}

// Errors carry a dotted path built from keys and list positions, so "list.1" is the second
// element. A double with a fraction such as 7.5 is refused for count, while a whole one such as
// 5.0 is accepted elsewhere in these tests.
TEST(CodecTest, WrongTypesFailNamingTheKeyPath) {
  struct Case {
    const char* doc;
    const char* want_in_message;
  };
  const Case cases[] = {
      {R"({"count": "7"})", "count: expected an integer, got string"},
      {R"({"count": 7.5})", "count: double 7.5"},
      {R"({"flag": 1})", "flag: expected a boolean"},
      {R"({"when": "2024-01-01"})", "when: expected a date"},
      {R"({"inner": {"w": "x"}})", "inner.w: expected an integer"},
      {R"({"list": [1, "x"]})", "list.1: expected an integer"},
      {R"({"labels": {"a": 1}})", "labels.a: expected a string"},
      {R"({"inner": 5})", "inner: expected a document"},
  };
  for (const Case& c : cases) {
    auto back = FromBson<Sample>(Json(c.doc));
    ASSERT_FALSE(back.ok()) << c.doc;
    EXPECT_EQ(back.status().code(), absl::StatusCode::kInvalidArgument);
    // Looks for a substring, so an expected text may stop before the part that names the type
    // found.
    EXPECT_NE(back.status().message().find(c.want_in_message), std::string_view::npos)
        << back.status();
  }
}

// The id is set here on purpose, to show that it is dropped: MongoDB does not let an update change
// _id. Omitted keys are absent from $set, so a count of 0 leaves the stored count as it was
// instead of resetting it.
TEST(CodecTest, SetUpdateLeavesIdOutAndKeepsOmitRules) {
  Sample s;
  s.id = mongo::ObjectId::Generate();
  s.name = "x";
  EXPECT_EQ(ToSetUpdate(s), Json(R"({"$set": {"name": "x", "alwaysFlag": false,
      "alwaysWhen": {"$date": {"$numberLong": "-62135596800000"}}, "maybeNull": null,
      "inner": {}}})"));
}

TEST(CodecTest, KeyOfNamesTheStoredKey) {
  // The BSON key is expected here, not displayName, the JSON key of the same member.
  EXPECT_EQ(KeyOf(&Sample::name), "name");
  EXPECT_EQ(KeyOf(&Sample::big), "big");
  EXPECT_EQ(KeyOf(&Sample::id), "_id");
}

TEST(JsonCodecTest, UsesJsonKeysAndOmitRules) {
  Sample s;
  s.name = "n";
  s.count = 2;
  s.when = Time::FromUnixMillis(1000);
  // An empty string that is present still appears in the JSON, whereas an absent maybe would be
  // left out.
  s.maybe = "";
  nlohmann::json j = ToJson(s);
  EXPECT_EQ(j, nlohmann::json::parse(R"({"displayName": "n", "count": 2,
      "alwaysFlag": false, "when": "1970-01-01T00:00:01Z",
      "alwaysWhen": "0001-01-01T00:00:00Z", "maybe": "", "maybeNull": null, "inner": {}})"));
  auto back = FromJson<Sample>(j);
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(back->name, "n");
  EXPECT_EQ(back->when, s.when);
  EXPECT_EQ(back->maybe, std::optional<std::string>(""));
}

// Compares dumped text because equality of plain nlohmann::json objects cannot show key order. The
// JSON type is passed down to nested records and list elements, so ordered_json keeps width before
// height at each level, while the default type sorts the keys.
TEST(JsonCodecTest, OrderedFormsKeepTableOrderAtEveryLevel) {
  Shown s{.title = "t", .size = {.width = 1, .height = 2}, .sizes = {{.width = 3, .height = 4}}};
  EXPECT_EQ(ToJson<nlohmann::ordered_json>(s).dump(),
            R"({"title":"t","size":{"width":1,"height":2},"sizes":[{"width":3,"height":4}]})");
  EXPECT_EQ(ToJson(s).dump(),
            R"({"size":{"height":2,"width":1},"sizes":[{"height":4,"width":3}],"title":"t"})");
}

TEST(JsonCodecTest, AnswersAddFieldsUnderTheirJsonKeysWithTheirOmitRules) {
  Sample s;
  s.name = "n";
  s.count = 2;
  s.maybe = "";
  s.labels = {{"b", "2"}, {"a", "1"}};
  // count is already present, so its value is replaced but its place is kept: it stays second,
  // ahead of displayName, although name comes earlier in the table.
  nlohmann::ordered_json all = {{"own", 1}, {"count", "replaced"}};
  PutJsonFields(all, s);
  EXPECT_EQ(all.dump(),
            R"({"own":1,"count":2,"displayName":"n","alwaysFlag":false,)"
            R"("alwaysWhen":"0001-01-01T00:00:00Z","maybe":"","maybeNull":null,)"
            R"("labels":{"a":"1","b":"2"},"inner":{}})");

  nlohmann::ordered_json some = {{"own", 1}};
  // The order of the template arguments decides the order of the keys. ratio is 0 and flagged to
  // be omitted, so it is named here but adds nothing.
  PutJsonMembers<&Sample::maybe_null, &Sample::ratio, &Sample::name, &Sample::maybe>(some, s);
  EXPECT_EQ(some.dump(), R"({"own":1,"maybeNull":null,"displayName":"n","maybe":""})");
}

TEST(JsonCodecTest, StrictTypes) {
  EXPECT_FALSE(FromJson<Sample>(nlohmann::json::parse(R"({"count": 1.5})")).ok());
  EXPECT_FALSE(FromJson<Sample>(nlohmann::json::parse(R"({"count": "1"})")).ok());
  // A record can be read only from an object, so an array fails before any field is looked at.
  EXPECT_FALSE(FromJson<Sample>(nlohmann::json::parse(R"([1])")).ok());
  auto ok = FromJson<Sample>(nlohmann::json::parse(R"({"count": null, "unknown": 1})"));
  EXPECT_TRUE(ok.ok());
}

// 5000000000 exceeds 2147483647 and so becomes int64, while 1 and -3 fit int32. The final
// comparison holds after narrowing because nlohmann compares integers by value, not by signedness
// or width.
TEST(ValueTest, JsonNumbersBecomeTheNarrowestInteger) {
  Value v = Value::FromJson(nlohmann::json::parse(R"({"a": 1, "b": 5000000000, "c": 1.5,
      "d": [true, null, "s"], "e": -3})"));
  const ValueMap* m = v.Get<ValueMap>();
  ASSERT_NE(m, nullptr);
  EXPECT_NE(Lookup<int32_t>(*m, "a"), nullptr);
  EXPECT_NE(Lookup<int64_t>(*m, "b"), nullptr);
  EXPECT_NE(Lookup<double>(*m, "c"), nullptr);
  EXPECT_NE(Lookup<int32_t>(*m, "e"), nullptr);
  EXPECT_EQ(v.ToJson(), nlohmann::json::parse(R"({"a": 1, "b": 5000000000, "c": 1.5,
      "d": [true, null, "s"], "e": -3})"));
}

// Binary and decimal values have no type of their own in Value. They come back to BSON unchanged,
// but their JSON form is null, so a trip through JSON would lose them.
TEST(ValueTest, OpaqueTypesRoundTripThroughBson) {
  mongo::Doc doc = Json(R"({"bin": {"$binary": {"base64": "AAE=", "subType": "00"}},
                            "dec": {"$numberDecimal": "1.5"}})");
  ValueMap m = ValueMapFromDoc(doc);
  EXPECT_EQ(ToDoc(m), doc);
  EXPECT_TRUE(m["bin"].Is<OpaqueBson>());
  EXPECT_TRUE(m["bin"].ToJson().is_null());
}

}  // namespace
}  // namespace kavrel::mongodb::codec
