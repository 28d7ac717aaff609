/*
 * Checks the JSON helpers against small hand-written values. Number and text output is compared as
 * exact strings through a table whose row names appear in failure messages, while lookups, parsing
 * and copying are checked call by call. The Put writers are checked together by dumping one object
 * that all three have written to.
 */
#include "appserver/pkg/tools/json_tools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavrel::tools {
namespace {

using json = nlohmann::json;

TEST(EncodeJson, NumbersAndTextsAsStoredPayloadsNeedThem) {
  struct Case {
    const char* name;
    json value;
    std::string want;
  };
  // The rows sit on both sides of each format switch: 1e-7 and 1e-6, 1e20 and 1e21.
  // -9007199254740993 is -(2^53 + 1), which no double can hold, so it would change if integers
  // were written through double; 18446744073709551615 does not fit int64_t. The bad UTF-8 literal
  // is split because "\xffb" would read the b as another hex digit.
  const Case cases[] = {
      {"whole double", 7.0, "7"},
      {"fraction", 0.75, "0.75"},
      {"shortest", 1.2, "1.2"},
      {"negative zero", -0.0, "-0"},
      {"large whole", 1e20, "100000000000000000000"},
      {"exponent from 1e21", 1e21, "1e+21"},
      {"tiny", 1e-7, "1e-7"},
      {"just above tiny", 1e-6, "0.000001"},
      {"int64", int64_t{-9007199254740993}, "-9007199254740993"},
      {"unsigned", uint64_t{18446744073709551615u}, "18446744073709551615"},
      {"escapes", "a\"b\\c\nd\te\x01", R"("a\"b\\c\nd\te\u0001")"},
      {"unicode kept", "图片 <lora:x:1>", "\"图片 <lora:x:1>\""},
      {"bad utf-8", std::string("a\xff" "b"), "\"a\\ufffdb\""},
      {"object keys sorted", json{{"b", 1}, {"a", {1, nullptr, true}}}, R"({"a":[1,null,true],"b":1})"},
  };
  for (const Case& c : cases) {
    auto text = EncodeJson(c.value);
    // Must stop the test here, since the next line dereferences the result, which needs an ok
    // status.
    ASSERT_TRUE(text.ok()) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
  }
  // The NaN sits inside an object, so its error has to travel up through the container.
  EXPECT_FALSE(EncodeJson(json{{"x", std::nan("")}}).ok());
  EXPECT_FALSE(EncodeJson(std::numeric_limits<double>::infinity()).ok());
}

TEST(RecurseFetchValue, MissingOrNullStepsGiveTheDefault) {
  const json def = json::array();
  const std::vector<std::string> path = {"alwayson_scripts", "controlnet", "args"};
  EXPECT_EQ(RecurseFetchValue(json::object(), path, def), def);
  EXPECT_EQ(RecurseFetchValue(json{{"alwayson_scripts", {{"controlnet", nullptr}}}}, path, def), def);
  EXPECT_EQ(RecurseFetchValue(json{{"alwayson_scripts", {{"controlnet", "x"}}}}, path, def), def);
  EXPECT_EQ(RecurseFetchValue(json{{"alwayson_scripts", {{"controlnet", {{"args", {1, 2}}}}}}}, path, def),
            json({1, 2}));
  EXPECT_EQ(RecurseFetchValue(json{{"a", 1}}, {}, def), nullptr);
}

TEST(ReflectGetCascadedField, WalksObjectsOnly) {
  const json payload = {{"alwayson_scripts", {{"controlnet", {{"args", {{{"enabled", true}}}}}}}}};
  const json* args = ReflectGetCascadedField(&payload, "alwayson_scripts.controlnet.args");
  ASSERT_NE(args, nullptr);
  EXPECT_TRUE(args->is_array());
  // Here the walk reaches controlnet, and the last step, args, is asked of a list.
  const json list_instead = {{"alwayson_scripts", {{"controlnet", {1, 2}}}}};
  EXPECT_EQ(ReflectGetCascadedField(&list_instead, "alwayson_scripts.controlnet.args"), nullptr);
  const json null_object = {{"alwayson_scripts", nullptr}};
  EXPECT_EQ(ReflectGetCascadedField(&null_object, "alwayson_scripts.controlnet"), nullptr);
  EXPECT_EQ(ReflectGetFieldValue(nullptr, "x"), nullptr);
}

TEST(ParseStringJSON, ObjectsNullAndErrors) {
  auto obj = ParseStringJSON(R"({"seed": 1234.9})");
  ASSERT_TRUE(obj.ok());
  ASSERT_TRUE(obj->has_value());
  EXPECT_EQ((**obj)["seed"], 1234.9);
  auto null = ParseStringJSON("null");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null->has_value());
  EXPECT_FALSE(ParseStringJSON("[1]").ok());
  EXPECT_FALSE(ParseStringJSON("{").ok());
  EXPECT_FALSE(ParseStringJSON("").ok());
}

TEST(Copy, SharesNothingAndTurnsNumbersIntoDoubles) {
  json original = {{"steps", 30}, {"list", {1, "a", {{"n", int64_t{5}}}}}, {"f", 0.5}};
  auto copy = Copy(original);
  ASSERT_TRUE(copy.ok());
  // nlohmann::json compares integers and floats by value, so 30 equals 30.0; the type checks below
  // are what show the conversion.
  EXPECT_EQ(*copy, original);  // same values
  EXPECT_TRUE((*copy)["steps"].is_number_float());
  EXPECT_TRUE((*copy)["list"][2]["n"].is_number_float());
  (*copy)["list"][1] = "changed";
  EXPECT_EQ(original["list"][1], "a");
  EXPECT_FALSE(Copy(json{{"x", std::nan("")}}).ok());
}

// A value present but empty in another sense (an optional holding "" or 0) is kept: only what
// each writer calls empty is left out, and the rest keep their order.
TEST(PutWriters, LeaveOutEmptyFieldsOnly) {
  // ordered_json keeps insertion order, where nlohmann::json would sort the keys, so the dumped
  // text also shows the order of the calls.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  PutText(j, "noText", "");
  PutText(j, "text", "x");
  PutOptional(j, "noNumber", std::optional<int64_t>());
  PutOptional(j, "zero", std::optional<int64_t>(0));
  PutOptional(j, "emptyText", std::optional<std::string>(""));
  PutTrue(j, "no", false);
  PutTrue(j, "yes", true);
  EXPECT_EQ(j.dump(), R"({"text":"x","zero":0,"emptyText":"","yes":true})");
}

}  // namespace
}  // namespace kavrel::tools
