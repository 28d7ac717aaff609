/*
 * Exercises translation lookup at three levels: a Localizer over an in-memory bundle, bundles
 * loaded from TOML files in a temporary directory, and the process-wide bundle filled from the
 * resource folder. The first level needs no disk and no initialisation; the last needs InitFromDir
 * to succeed before NewRequestLocalizer is asked for texts. Start-up failure is checked in a death
 * test, because Init ends the process.
 */
#include "appserver/internal/translation/translation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "appserver/biz/i18n/i18n.h"

namespace kavrel::translation {
namespace {

// ResSuccess is in all three languages and OnlyEnglish just in English, so a test can tell a
// direct hit from the fallback.
std::unique_ptr<I18nBundle> TestBundle() {
  return I18nBundle::FromMessages({
      {Language::kEnglish, {{"ResSuccess", "Success"}, {"OnlyEnglish", "english only"}}},
      {Language::kSimplifiedChinese, {{"ResSuccess", "成功"}}},
      {Language::kKorean, {{"ResSuccess", "성공"}}},
  });
}

TEST(Localizer, ChoosesLanguageFromFormValueThenHeaders) {
  auto bundle = TestBundle();
  struct Case {
    std::string name;
    std::string lang, kavrel_language, accept_language;
    Language want;
  };
  // In the weights case the order tried is fr (0.9), zh (0.8), ko (0.5): fr matches no bundle
  // language, so zh decides although ko is written before it.
  const Case cases[] = {
      {"form value wins over Accept-Language", "ko", "", "zh-CN", Language::kKorean},
      {"Kavrel-Language wins over Accept-Language", "", "zh-CN", "ko", Language::kSimplifiedChinese},
      {"unsupported language gets English", "", "", "fr", Language::kEnglish},
      {"nothing at all gets English", "", "", "", Language::kEnglish},
      {"unparsable form value falls back to the header", "!!not a tag!!", "", "ko-KR",
       Language::kKorean},
      {"plain zh is Simplified Chinese", "", "", "zh", Language::kSimplifiedChinese},
      {"en-US is English", "", "", "en-US", Language::kEnglish},
      {"weights order the tags", "", "", "fr;q=0.9, ko;q=0.5, zh;q=0.8",
       Language::kSimplifiedChinese},
      {"unmatched tags are skipped", "", "", "fr-FR, de, ko", Language::kKorean},
      {"traditional Chinese is not matched", "", "", "zh-TW, ko", Language::kKorean},
      {"underscore form", "zh_CN", "", "", Language::kSimplifiedChinese},
      {"zero weight leaves a tag out", "", "", "ko;q=0, zh", Language::kSimplifiedChinese},
  };
  for (const auto& c : cases) {
    // An empty Kavrel-Language gives way to Accept-Language here, because Localizer takes an
    // already chosen header value.
    std::string header = c.kavrel_language.empty() ? c.accept_language : c.kavrel_language;
    Localizer localizer(bundle.get(), {c.lang, header});
    EXPECT_EQ(localizer.language(), c.want) << c.name;
  }
}

TEST(Localizer, FallsBackToEnglishThenToTheId) {
  auto bundle = TestBundle();
  Localizer korean(bundle.get(), {"ko", ""});
  EXPECT_EQ(korean.Localize("ResSuccess"), "성공");
  EXPECT_EQ(korean.Localize("OnlyEnglish"), "english only");
  EXPECT_EQ(korean.Localize("ResFail"), "ResFail");
  EXPECT_EQ(i18n::GetMessage(&korean, "ResSuccess"), "성공");
  EXPECT_EQ(i18n::GetMessage(nullptr, "ResSuccess"), "ResSuccess");
}

TEST(I18nBundle, MissingOrMalformedFileIsAnError) {
  auto dir = std::filesystem::temp_directory_path() / ("kavrel-i18n-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "en");
  std::filesystem::create_directories(dir / "zh");
  std::ofstream(dir / "en/active.en.toml") << "ResSuccess = \"Success\"\n[Table]\nother = \"t\"\n";
  // The en file loads, then zh is the first one missing; ko is missing too, but loading stops
  // before it, so the message names the zh file.
  auto missing = I18nBundle::Load(dir.string());
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(std::string(missing.status().message()), testing::HasSubstr("active.zh-CN.toml"));

  // The temporary stream closes at the end of the statement, so the text is written out before
  // Load reads it.
  std::ofstream(dir / "zh/active.zh-CN.toml") << "ResSuccess = \"unclosed\n";
  std::filesystem::create_directories(dir / "ko");
  std::ofstream(dir / "ko/active.ko.toml") << "ResSuccess = \"성공\"\n";
  EXPECT_FALSE(I18nBundle::Load(dir.string()).ok());

  std::ofstream(dir / "zh/active.zh-CN.toml") << "ResSuccess = \"成功\"\n";
  auto loaded = I18nBundle::Load(dir.string());
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  EXPECT_EQ((*loaded)->Find(Language::kEnglish, "Table").value_or(""), "t");
  std::filesystem::remove_all(dir);
}

TEST(I18nBundleDeathTest, InitStopsWhenAFileIsMissing) {
  ::setenv("I18N_DIR", "/nonexistent-kavrel-i18n", 1);
  // The statement runs in a child process, so the exit with status 1 does not end the test
  // program.
  EXPECT_EXIT(Init(), testing::ExitedWithCode(1), "");
  ::unsetenv("I18N_DIR");
}

TEST(I18nBundle, RequestLocalizerUsesTheProcessBundle) {
  const char* src = std::getenv("KAVREL_SOURCE_DIR");
  ASSERT_TRUE(InitFromDir(std::string(src == nullptr ? "." : src) + "/resources/i18n").ok());
  EXPECT_EQ(NewRequestLocalizer("", "ko", "zh-CN")->Localize("ResSuccess"), "성공");
  EXPECT_EQ(NewRequestLocalizer("", "", "zh-CN")->Localize("ResSuccess"), "成功");
  EXPECT_EQ(NewRequestLocalizer("", "", "")->Localize("ResSuccess"), "Success");
}

}  // namespace
}  // namespace kavrel::translation
