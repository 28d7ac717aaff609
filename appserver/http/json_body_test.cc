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

}  // namespace
}  // namespace kavrel::http
