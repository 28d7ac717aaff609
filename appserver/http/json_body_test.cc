// ParseJsonObject refuses bodies too deep or too wide before reading them, and answers for every
// other body what nlohmann's own parser makes of it, down to the kind of each number, including
// the texts its fast reader hands back to that parser.
#include "appserver/http/json_body.h"

#include <gtest/gtest.h>

#include <string>

namespace kavrel::http {
namespace {

// {"a":[0,0,...]} with `n` elements: n + 1 values with the object's member.
std::string ArrayOf(size_t n) {
  std::string body = R"({"a":[)";
  for (size_t i = 0; i < n; ++i) body += i == 0 ? "0" : ",0";
  return body + "]}";
}

TEST(HttpJsonBody, RefusesTooManyValuesBeforeParsing) {
  EXPECT_TRUE(ParseJsonObject(ArrayOf(kMaxJsonValues - 1)).ok());
  absl::StatusOr<nlohmann::json> over = ParseJsonObject(ArrayOf(kMaxJsonValues));
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.status().message().find("values"), std::string::npos) << over.status();

  // Millions of empty arrays: refused, as are empty objects in place of them.
  std::string wide = R"({"a":[)";
  while (wide.size() < (size_t{8} << 20)) wide += "[],";
  wide += "[]]}";
  EXPECT_FALSE(ParseJsonObject(wide).ok());
  std::string objects = R"({"a":[)";
  for (size_t i = 0; i <= kMaxJsonValues; ++i) objects += "{},";
  objects += "{}]}";
  EXPECT_FALSE(ParseJsonObject(objects).ok());
}

TEST(HttpJsonBody, CountsNoBracketOrCommaInsideTexts) {
  // A mask as a data URL is one value, however long, and may hold any character escaped.
  std::string text(size_t{4} << 20, ',');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = '[';
  const std::string body = R"({"taskId":"t","mask":"data:image/png;base64,\"\\)" + text + R"("})";
  absl::StatusOr<nlohmann::json> parsed = ParseJsonObject(body);
  ASSERT_TRUE(parsed.ok()) << parsed.status();
  EXPECT_EQ((*parsed)["mask"].get<std::string>().size(), text.size() + 24);
}

TEST(HttpJsonBody, RefusesDeepNestingAndWhatIsNoObject) {
  const std::string deep = R"({"a":)" + std::string(kMaxJsonDepth, '[') +
                           std::string(kMaxJsonDepth, ']') + "}";
  EXPECT_FALSE(ParseJsonObject(deep).ok());
  for (const char* bad : {"", "[]", "1", "{", "{\"a\":}"}) {
    EXPECT_FALSE(ParseJsonObject(bad).ok()) << bad;
  }
  EXPECT_TRUE(ParseJsonObject(R"({"a":[[{"b":[]}]],"c":"]}"})").ok());
}

using nlohmann::json;

std::string Nested(int depth) {
  return R"({"a":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(ParseJsonObject, ReadsWhatNlohmannReads) {
  const std::string accepted[] = {
      R"({"agentName":"product","batchCount":"4","page":1,"sdCfgScale":7.5,"x":null,"b":true})",
      R"({"a":[1,-2,{"b":[]},"c"],"o":{}})",
      R"({"zero":0,"negative":-9223372036854775808,"big":18446744073709551615})",
      R"({"above_64_bits":18446744073709551616,"below":-9223372036854775809})",
      R"({"float":1E2,"tiny":1e-400,"negative_tiny":-1e-400,"minus_zero":-0.0})",
      R"({"a":1,"a":2})",
      R"({"nul":"\u0000","pair":"\ud83d\ude00","raw":"é ✓ \u00e9","slash":"\/"})",
      " \t\r\n{\"a\":1} \n",
      "\xEF\xBB\xBF{\"bom\":1}",
      std::string("{\"a\":1}\0 anything after a NUL", 30),
      std::string("{\"a\":1} \0[[[", 12),
      Nested(kMaxJsonDepth),
  };
  for (const std::string& body : accepted) {
    absl::StatusOr<json> got = ParseJsonObject(body);
    ASSERT_TRUE(got.ok()) << body << ": " << got.status();
    const json want = json::parse(body);
    EXPECT_EQ(*got, want) << body;
    // Equal numbers of different kinds compare equal: the kinds are compared too.
    EXPECT_EQ(got->dump(), want.dump()) << body;
    for (const auto& [key, value] : want.items()) {
      EXPECT_EQ(got->at(key).type(), value.type()) << body << " at " << key;
    }
  }
  EXPECT_EQ(ParseJsonObject(R"({"a":1,"a":2})")->at("a"), 2) << "the last of a repeated key";
  EXPECT_TRUE(ParseJsonObject(R"({"n":18446744073709551616})")->at("n").is_number_float());
  EXPECT_TRUE(ParseJsonObject(R"({"n":0})")->at("n").is_number_unsigned());
  EXPECT_FALSE(ParseJsonObject(R"({"n":-1})")->at("n").is_number_unsigned());
  // The one kind that differs: nlohmann keeps "-0" signed, the same zero to every reader.
  EXPECT_EQ(ParseJsonObject(R"({"n":-0})")->at("n"), 0);
}

TEST(ParseJsonObject, RefusesWhatNlohmannRefuses) {
  struct Case {
    std::string body;
    std::string message;  // a part of the error
  };
  const Case refused[] = {
      {"", "EOF"},
      {"   ", "malformed"},
      {"\xEF\xBB\xBF", "malformed"},
      {std::string("\0{}", 3), "malformed"},
      {R"({"a":1}x)", "malformed"},
      {R"({"a":1,})", "malformed"},
      {R"({"a":01})", "malformed"},
      {R"({"a":1e400})", "malformed"},
      {R"({"a":18446744073709551616,"b":})", "malformed"},
      {R"({"a":NaN})", "malformed"},
      {R"({"a":"\ud800"})", "malformed"},
      {R"({"a":"\udc00"})", "malformed"},
      {"{\"a\":\"x\x01y\"}", "malformed"},
      {"{\"a\":\"\xff\"}", "malformed"},
      {"{\"a\":\"\xed\xa0\x80\"}", "malformed"},
      {std::string("{\"a\":\"x\0\"}", 10), "malformed"},
      {"[1,2]", "expected a JSON object, got array"},
      {R"("text")", "expected a JSON object, got string"},
      {"7", "expected a JSON object, got number"},
      {Nested(kMaxJsonDepth + 1), "nested deeper than"},
      {R"({"a":18446744073709551616,"b":)" + Nested(kMaxJsonDepth) + "}", "nested deeper than"},
      {std::string("{}\0", 3) + Nested(kMaxJsonDepth + 1), "nested deeper than"},
  };
  for (const Case& c : refused) {
    absl::StatusOr<json> got = ParseJsonObject(c.body);
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.status().code(), absl::StatusCode::kInvalidArgument) << c.body;
    EXPECT_NE(got.status().message().find(c.message), std::string::npos)
        << c.body << ": " << got.status();
  }
}

TEST(ParseJsonObject, ReadsLargeBodiesWhole) {
  const std::string prompt(size_t{4} << 20, 'p');
  const std::string mask(size_t{2} << 20, 'm');
  const std::string body =
      R"({"posPrompt":")" + prompt + R"(","mask":")" + mask + R"(","list":[1,2,3]})";
  absl::StatusOr<json> got = ParseJsonObject(body);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->at("posPrompt"), prompt);
  EXPECT_EQ(got->at("mask"), mask);
  EXPECT_EQ(got->at("list"), json::array({1, 2, 3}));
}

}  // namespace
}  // namespace kavrel::http
