/*
 * Checks the address, suffix, date, paging, masking, domain and parsing helpers against fixed
 * results. The ToolsTest fixture installs one small configuration in two places, as the package's
 * own settings through Init and as the process's loaded settings, because the helpers read from
 * both. It empties both again after each test. The tests outside the fixture either install empty
 * settings themselves or call a function that reads none.
 */
#include "appserver/pkg/tools/tools.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "appserver/pkg/configs/env.h"
#include "appserver/pkg/configs/settings.h"

namespace kavrel::tools {
namespace {

class ToolsTest : public testing::Test {
 protected:
  // The port variable is set first, so it is in place by the time env::Init runs. The YAML names
  // no cdn.domain; the origin in kOrigin has to come from what is applied after parsing.
  void SetUp() override {
    ::setenv("APP_PORT_NUM", "30000", 1);
    // Keeps whatever the configuration steps print out of the test output; the captured text is
    // dropped.
    testing::internal::CaptureStdout();
    auto store = configs::ConfigStore::FromYamlText(
        "site: {domain: kavrel.example}\n"
        "cdn: {suffix1024: _1024.png, suffix1280: _1280.png, suffix150: _150.png}\n");
    ASSERT_TRUE(store.ok());
    configs::ApplyNativeBuiltins(store->get(), "30000");
    configs::Settings settings = configs::LoadSettings(**store).value();
    env::Init(settings.site);
    testing::internal::GetCapturedStdout();
    // Reads from `settings`, so it has to come before the move on the next line.
    Init(settings.cdn, settings.image);
    configs::SetLoadedForTest(std::move(settings));
  }
  // Settings outlive a test within the process, so leaving them in place would let one test's
  // suffixes and domain reach the next.
  void TearDown() override {
    ::unsetenv("APP_PORT_NUM");
    configs::SetLoadedForTest({});
    Init({}, {});
  }
};

constexpr char kOrigin[] = "http://127.0.0.1:30000";

TEST_F(ToolsTest, AddressesUnderTheOrigin) {
  struct Case {
    std::string name, in, want;
  };
  const std::string o = kOrigin;
  // The empty address does not begin with a slash, so it takes the last branch of AddCdnPrefix and
  // yields the origin plus "/".
  const Case cases[] = {
      {"key with slash", "/nativefile/a.png", o + "/nativefile/a.png"},
      {"key without slash", "nativefile/a.png", o + "/nativefile/a.png"},
      {"https unchanged", "https://x/a.png", "https://x/a.png"},
      {"http unchanged", "http://x/a.png", "http://x/a.png"},
      {"empty", "", o + "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddCdnPrefix(c.in), c.want) << c.name;
}

TEST_F(ToolsTest, OriginPortFollowsAppPortNum) {
  auto store = configs::ConfigStore::FromYamlText("cdn: {domain: 'http://127.0.0.1:1234'}\n");
  configs::SetLoadedForTest(configs::LoadSettings(**store).value());
  ::setenv("APP_PORT_NUM", "8123", 1);
  testing::internal::CaptureStdout();
  // Run again after both changes: the fixture's SetUp already ran it with port 30000, and it takes
  // the site of the newly loaded settings. The configured 1234 must not survive in the result.
  env::Init(configs::Loaded().site);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(AddCdnPrefix("k.png"), "http://127.0.0.1:8123/k.png");
}

TEST_F(ToolsTest, NativeAddressesMoveToTheOrigin) {
  struct Case {
    std::string name, in, want;
  };
  const std::string o = kOrigin;
  const Case cases[] = {
      {"own origin", "http://127.0.0.1:30000/nativefile/upload/a.png",
       o + "/nativefile/upload/a.png"},
      {"other host through nativeimage", "http://cdn.other.com/x/y/nativeimage/b.png",
       o + "/nativefile/b.png"},
      {"https unchanged", "https://cdn.other.com/nativeimage/b.png",
       "https://cdn.other.com/nativeimage/b.png"},
      {"no native folder unchanged", "http://127.0.0.1:30000/nativestorage/a.json",
       "http://127.0.0.1:30000/nativestorage/a.json"},
      {"plain key unchanged", "nativefile/a.png", "nativefile/a.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChangeNativeCdnPrefix(c.in), c.want) << c.name;
}

TEST_F(ToolsTest, AStoredImageIsNamedAsAnswersShowIt) {
  struct Case {
    std::string name, stored, given;
    bool same;
  };
  const std::string o = kOrigin;
  const Case cases[] = {
      {"shown as a path", o + "/nativefile/output/a.png", "/nativefile/output/a.png", true},
      {"path without its slash", o + "/nativefile/output/a.png", "nativefile/output/a.png", true},
      {"as stored", o + "/nativefile/output/a.png", o + "/nativefile/output/a.png", true},
      {"stored under another host", "http://10.0.0.9/nativefile/output/a.png",
       "/nativefile/output/a.png", true},
      {"stored under another host, named as stored", "http://10.0.0.9/nativefile/output/a.png",
       "http://10.0.0.9/nativefile/output/a.png", true},
      {"stored as a key", "nativefile/output/a.png", "/nativefile/output/a.png", true},
      {"the path under another host", o + "/nativefile/output/a.png",
       "http://evil.example.com/nativefile/output/a.png", false},
      {"another image", o + "/nativefile/output/a.png", "/nativefile/output/b.png", false},
      {"empty", o + "/nativefile/output/a.png", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameStoredImage(c.stored, c.given), c.same) << c.name;
}

TEST_F(ToolsTest, NativeMatchStopsAtQuotesWhitespaceAndTheNextAddress) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"two addresses in JSON",
       R"({"a":"http://h1/nativefile/x.png","b":"http://h2/p/nativeimage/y.png"})",
       R"({"a":"/nativefile/x.png","b":"/nativefile/y.png"})"},
      {"never across a quote to a later folder",
       R"({"a":"http://h1/plain.png","b":"/nativefile/y.png"})",
       R"({"a":"http://h1/plain.png","b":"/nativefile/y.png"})"},
      {"never across whitespace", "http://h1/a b/nativefile/c", "http://h1/a b/nativefile/c"},
      {"never across another http://", "http://h1/q?u=http://h2/nativefile/c",
       "http://h1/q?u=/nativefile/c"},
      {"needs a host character", "http:///nativefile/c", "http:///nativefile/c"},
      {"shortest match", "http://h/nativefile/nativefile/c", "/nativefile/nativefile/c"},
      {"line break ends the address", "http://h/a\n/nativefile/c", "http://h/a\n/nativefile/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceNativeAddresses(c.in), c.want) << c.name;
  // A large body is scanned without trouble (no backtracking, no recursion).
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "\"http://h/" + std::to_string(i) + "/nativeimage/p.png\",";
  bool replaced = false;
  std::string out = ReplaceNativeAddresses(big, &replaced);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(out.find("http://"), std::string::npos);
}

TEST_F(ToolsTest, SuffixesDatesPagingMaskingDomains) {
  EXPECT_EQ(AddCdnImageSuffix("", "_150.png"), "");
  EXPECT_EQ(AddCdnImageSuffix("a", "_150.png"), "a_150.png");
  EXPECT_EQ(AddCdnImageSuffixByResolutionLimitation("a.png", 1024).value(), "a.png");
  EXPECT_EQ(GetResolutionLimitationSuffix("x_1024.png"), std::optional<std::string>("_1024.png"));
  EXPECT_EQ(GetResolutionLimitationSuffix("x_1280.png"), std::optional<std::string>("_1280.png"));
  EXPECT_EQ(GetResolutionLimitationSuffix("x.png"), std::nullopt);
  EXPECT_EQ(Suffix150(), "_150.png");

  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 stand for March 2024.
  struct tm t = {};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 18;
  t.tm_min = 5;
  t.tm_sec = 9;
  // A negative value makes mktime work out daylight saving itself. Both mktime and the formatter
  // use the local zone, so the expected texts do not depend on the machine's zone.
  t.tm_isdst = -1;
  absl::Time when = absl::FromTimeT(mktime(&t));
  EXPECT_EQ(FormatDateTime(when), "2024-03-07 18:05:09");
  EXPECT_EQ(FormatDate(when), "2024-03-07");
  EXPECT_EQ(FormatDate(absl::ToChronoTime(when)), "2024-03-07");

  EXPECT_EQ(CalculatePageOffset(3, 20), 40);
  // Page 0 gives a negative offset, which shows that the result is not clamped.
  EXPECT_EQ(CalculatePageOffset(0, 20), -20);

  EXPECT_EQ(MaskStr(""), "");
  EXPECT_EQ(MaskStr("13812345678"), "****5678");
  EXPECT_EQ(MaskStr("abc"), "****");

  EXPECT_TRUE(StringInSlice("a", {"b", "a"}));
  EXPECT_FALSE(StringInSlice("A", {"b", "a"}));

  EXPECT_EQ(GetRootDomain("a.b.c.d"), "c.d");
  EXPECT_EQ(GetRootDomain("localhost"), "kavrel.example");
  // Two labels are one too few to take the domain from the host, so the configured one is
  // returned.
  EXPECT_EQ(GetRootDomain("b.c"), "kavrel.example");
}

// Every text ends with the empty text, so the 1024 check already succeeds and the answer is an
// empty suffix, not nullopt.
TEST(ToolsUnset, EmptySuffixMatchesEveryAddress) {
  configs::SetLoadedForTest({});
  Init({}, {});
  EXPECT_EQ(GetResolutionLimitationSuffix("anything.png"), std::optional<std::string>(""));
}

TEST(Tools, ParseDecimal) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // The three 19-digit values sit on the limits: the largest and smallest int64_t parse, and one
  // above the largest is refused.
  for (const Case& c : std::vector<Case>{{"1", 1}, {"-1", -1}, {"+7", 7}, {"0", 0},
                                         {"", std::nullopt}, {"-", std::nullopt},
                                         {"1a", std::nullopt}, {" 1", std::nullopt},
                                         {"9223372036854775807", INT64_MAX},
                                         {"-9223372036854775808", INT64_MIN},
                                         {"9223372036854775808", std::nullopt},
                                         {"1e3", std::nullopt}}) {
    EXPECT_EQ(ParseDecimal(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace kavrel::tools
