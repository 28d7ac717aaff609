// Message translation of `web`: the message bundle read from three TOML files at start-up, and the
// per-request localizer that picks English, Simplified Chinese or Korean.
//
// Files, under I18N_DIR (empty or unset: "resources/i18n"), loaded in this order:
//   en/active.en.toml, zh/active.zh-CN.toml, ko/active.ko.toml
// Each maps message ids to texts, either as `Id = "text"` or as a table `[Id]` with `other = "text"`.
//
// Per request (the HTTP layer's language middleware):
//   auto localizer = kavrel::translation::NewRequestLocalizer(form_lang, kavrel_language, accept);
//   // store it in the request context under kLocalizerKey ("localizer"); then
//   std::string text = kavrel::i18n::GetMessage(localizer.get(), "ResSuccess");
//
// Language choice: each preference entry is parsed as an Accept-Language value (tags with optional
// ";q=" weights, highest weight first); an entry that does not parse contributes nothing. The first
// tag that matches a bundle language decides: "en-*" English, "zh" / "zh-CN" / "zh-Hans-*"
// Simplified Chinese (Traditional Chinese tags do not match), "ko-*" Korean. No match: English.
//
// Thread-safety: the bundle is filled once during initialisation and only read afterwards; a
// localizer is immutable and may be shared.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace kavrel::translation {

enum class Language { kEnglish = 0, kSimplifiedChinese = 1, kKorean = 2 };

inline constexpr std::string_view kLocalizerKey = "localizer";

// The bundle languages' tags and files, in load order.
struct LanguageFile {
  Language language;
  std::string_view tag;
  std::string_view path;  // appended to the folder
};
inline constexpr std::array<LanguageFile, 3> kLanguageFiles = {{
    {Language::kEnglish, "en", "/en/active.en.toml"},
    {Language::kSimplifiedChinese, "zh-CN", "/zh/active.zh-CN.toml"},
    {Language::kKorean, "ko", "/ko/active.ko.toml"},
}};

class I18nBundle {
 public:
  // Reads the three files from `dir`; the first missing or unparsable file is the error, with the
  // reader's text as message.
  static absl::StatusOr<std::unique_ptr<I18nBundle>> Load(const std::string& dir);
  // A bundle from texts given in memory; for tests.
  static std::unique_ptr<I18nBundle> FromMessages(
      std::map<Language, std::map<std::string, std::string>> messages);

  // The text of `id` in `language`, if that file defines it.
  std::optional<std::string_view> Find(Language language, std::string_view id) const;

 private:
  std::array<std::map<std::string, std::string, std::less<>>, 3> messages_;
};

// The tags of one Accept-Language value in order of weight (stable for equal weights); tags with
// weight 0 are left out. An error when the value does not parse (an empty value included).
absl::StatusOr<std::vector<std::string>> ParseAcceptLanguage(std::string_view value);

// The bundle language that `tag` matches well enough, if any.
std::optional<Language> MatchTag(std::string_view tag);

class Localizer {
 public:
  // `preferences` in order: form value "lang", then the header value.
  Localizer(const I18nBundle* bundle, const std::vector<std::string>& preferences);

  Language language() const { return language_; }
  // The text in the chosen language, else in English, else the id itself.
  std::string Localize(std::string_view id) const;

 private:
  const I18nBundle* bundle_;
  Language language_;
};

// Process-wide bundle: loads it from I18N_DIR. On failure the process logs the reader's error at
// fatal level and ends with status 1, before the HTTP server starts.
void Init();
// The same, returning the error instead of stopping; for tests and tools.
absl::Status InitFromDir(const std::string& dir);
// The process bundle (empty until Init).
const I18nBundle& Bundle();

// The language middleware's work for one request: preferences [form value "lang", header
// Kavrel-Language or, when that is empty, header Accept-Language] over the process bundle.
std::shared_ptr<const Localizer> NewRequestLocalizer(std::string_view lang_form_value,
                                                     std::string_view kavrel_language_header,
                                                     std::string_view accept_language_header);

}  // namespace kavrel::translation
