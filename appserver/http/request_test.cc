/*
 * Checks target splitting, percent-decoding, form lookups, response headers and the multipart
 * reader on small literal inputs. The query cases go through both FindQueryValue and ParseQuery,
 * so a change to one that breaks their agreement shows up here. The multipart tests share Body,
 * which writes a two-part form around a given boundary; the refusal cases reuse it with content
 * types that do not fit.
 */
#include "appserver/http/request.h"

#include <gtest/gtest.h>

#include "appserver/http/multipart.h"

namespace kavrel::http {
namespace {

TEST(HttpRequest, SplitsTargetAndDecodesPathAndQuery) {
  // "%2B" must come out as a plus, not a blank: plus signs are turned into blanks in the raw text,
  // before the escape yields one.
  Request r("GET", "/api/a%20b?taskId=1%2B2&x&lang=zh+CN&taskId=9", {{"Accept-Language", "ko"}}, "");
  EXPECT_EQ(r.path(), "/api/a b");
  EXPECT_EQ(r.raw_query(), "taskId=1%2B2&x&lang=zh+CN&taskId=9");
  EXPECT_EQ(r.Query("taskId"), "1+2");  // first value wins
  EXPECT_EQ(r.Query("x"), "");
  EXPECT_EQ(r.Query("missing"), std::nullopt);
  // A GET request has no form body to consult, so FormValue answers from the query.
  EXPECT_EQ(r.FormValue("lang"), "zh CN");
  EXPECT_EQ(r.Header("accept-language"), "ko");
  EXPECT_EQ(r.Header("Kavrel-Language"), "");
}

TEST(HttpRequest, FormBodyValuesComeBeforeTheQuery) {
  Request form("POST", "/x?lang=en", {{"Content-Type", "application/x-www-form-urlencoded"}},
               "lang=ko");
  EXPECT_EQ(form.FormValue("lang"), "ko");
  // Same body text as above, but the JSON media type keeps FormValue from reading it as pairs.
  Request json("POST", "/x?lang=en", {{"Content-Type", "application/json"}}, "lang=ko");
  EXPECT_EQ(json.FormValue("lang"), "en");
}

TEST(HttpRequest, FindQueryValueAnswersWhatTheFullSplitHolds) {
  struct Case {
    const char* query;
    const char* key;
    std::optional<std::string> want;
  };
  // The less obvious rows: an escaped "=" belongs to the name, a longer name such as "langx" is no
  // match, and in "&&=&" only the piece with "=" counts as an empty key.
  const Case cases[] = {
      {"lang=ko", "lang", "ko"},
      {"a&b=&lang=zh+CN&lang=en", "lang", "zh CN"},
      {"a&lang", "lang", ""},
      {"l%61ng=%6bo", "lang", "ko"},
      {"a+b=1", "a b", "1"},
      {"a%3Db=c", "a=b", "c"},
      {"langx=1&xlang=2&lang=3", "lang", "3"},
      {"lang=a%zz%4", "lang", "a%zz%4"},
      {"&&=&", "", ""},
      {"", "lang", std::nullopt},
      {"la%ng=1", "la%ng", "1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindQueryValue(c.query, c.key), c.want) << c.query << " / " << c.key;
    // Takes the first matching pair of the full split and stays nullopt without one, so absent and
    // empty are told apart.
    std::optional<std::string> split;
    for (const auto& [k, v] : ParseQuery(c.query)) {
      if (k == c.key) {
        split = v;
        break;
      }
    }
    EXPECT_EQ(split, c.want) << c.query << " / " << c.key;
  }
}

TEST(HttpUrlDecode, KeepsMalformedEscapes) {
  EXPECT_EQ(UrlDecode("%zz%4", false), "%zz%4");
  // Without plus_as_space the "+" survives while "%41" still becomes "A".
  EXPECT_EQ(UrlDecode("a+b%41", false), "a+bA");
  EXPECT_EQ(UrlDecode("a+b%41", true), "a bA");
}

TEST(HttpResponse, HeadersReplaceOrAdd) {
  Response r;
  r.SetHeader("Content-Type", "a");
  r.SetHeader("content-type", "b");
  r.AddHeader("Set-Cookie", "x=1");
  r.AddHeader("Set-Cookie", "y=2");
  EXPECT_EQ(r.Header("CONTENT-TYPE"), "b");
  // One Content-Type, since the second SetHeader replaced the first despite its case, plus two
  // cookies make 3.
  EXPECT_EQ(r.headers().size(), 3u);
}

std::string Body(std::string_view boundary) {
  std::string b = "--" + std::string(boundary) + "\r\n";
  b += "Content-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n";
  b += "--" + std::string(boundary) + "\r\n";
  b += "Content-Disposition: form-data; name=\"image\"; filename=\"dir/a \\\"b\\\".PNG\"\r\n";
  b += "Content-Type: image/png\r\n\r\n";
  // The 26 bytes are 4 for the "\x89PNG" start, 2 for the line break, 18 for the dashed text and 2
  // for the last line break. The dashed line looks like a delimiter but must stay content.
  b += std::string("\x89PNG\r\n--not-the-boundary\r\n", 26);
  // This line break belongs to the delimiter. The one before it is the file's own and must survive
  // parsing.
  b += "\r\n--" + std::string(boundary) + "--\r\n";
  return b;
}

TEST(HttpMultipart, ParsesValuesAndFiles) {
  // The boundary is quoted in the header but bare in the body, so the reader has to strip the
  // quotes.
  Request r("POST", "/up", {{"Content-Type", "multipart/form-data; boundary=\"XyZ\""}}, Body("XyZ"));
  auto parts = ParseMultipartForm(r);
  ASSERT_TRUE(parts.ok()) << parts.status();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "note");
  EXPECT_EQ((*parts)[0].content, "hello");
  EXPECT_EQ(FindFormFile(*parts, "note"), nullptr);  // a value, not a file
  const FormPart* file = FindFormFile(*parts, "image");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "dir/a \"b\".PNG");
  EXPECT_EQ(file->content_type, "image/png");
  EXPECT_EQ(file->content, std::string("\x89PNG\r\n--not-the-boundary\r\n", 26));
}

TEST(HttpMultipart, RefusesWhatIsNotAForm) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
  };
  // In order: another media type, no boundary parameter, a boundary the body does not use, no
  // closing boundary, and no body at all.
  const Case cases[] = {
      {"json", "application/json", "{}"},
      {"no boundary", "multipart/form-data", Body("a")},
      {"other boundary", "multipart/form-data; boundary=b", Body("a")},
      {"unterminated", "multipart/form-data; boundary=a", "--a\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nabc"},
      {"empty", "multipart/form-data; boundary=a", ""},
  };
  for (const Case& c : cases) {
    Request r("POST", "/up", {{"Content-Type", c.content_type}}, c.body);
    EXPECT_FALSE(ParseMultipartForm(r).ok()) << c.name;
  }
}

}  // namespace
}  // namespace kavrel::http
