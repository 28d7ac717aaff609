/*
 * Loads translated messages from TOML files and picks the language of a request from its language
 * preferences. Load fills a bundle with one message map per language, and InitFromDir puts it in
 * the process-wide slot. A Localizer parses its preferences with ParseAcceptLanguage, takes the
 * first tag that MatchTag accepts, and looks texts up in the bundle. Init has to run before
 * localizers are made, since they keep a plain pointer to the bundle in the slot.
 */
#include "appserver/internal/translation/translation.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "appserver/internal/log/log.h"
#include "toml++/toml.h"

namespace kavrel::translation {
namespace {

// Empty input counts as false in these three helpers, as all_of alone would accept it.
bool IsAlpha(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return absl::ascii_isalpha(c); });
}
bool IsAlnum(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return absl::ascii_isalnum(c); });
}
bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return absl::ascii_isdigit(c); });
}

// Splits a language tag into lower-cased subtags; nullopt when it is not a well-formed tag.
std::optional<std::vector<std::string>> SplitTag(std::string_view tag) {
  if (tag == "*") return std::vector<std::string>{"*"};
  std::vector<std::string> parts;
  for (absl::string_view p : absl::StrSplit(absl::string_view(tag.data(), tag.size()),
                                            absl::ByAnyChar("-_"))) {
    std::string_view part(p.data(), p.size());
    // Subtags hold 1 to 8 letters or digits; a doubled or trailing separator, as in "en--US",
    // leaves an empty one and rejects the tag.
    if (part.size() > 8 || !IsAlnum(part)) return std::nullopt;
    parts.push_back(absl::AsciiStrToLower(p));
  }
  if (parts.empty()) return std::nullopt;
  const std::string& first = parts.front();
  // A single letter is allowed in front only for these two prefixes; otherwise the first subtag
  // needs at least two letters, so "e-US" and "12" are rejected.
  bool private_use = first == "x" || first == "i";
  if (!private_use && (!IsAlpha(first) || first.size() < 2)) return std::nullopt;
  return parts;
}

std::unique_ptr<I18nBundle>& BundleSlot() {
  // Starts with an empty bundle, so Bundle() can be used before any load and lookups then fall
  // back to the id.
  static auto* slot = new std::unique_ptr<I18nBundle>(I18nBundle::FromMessages({}));
  return *slot;
}

}  // namespace

absl::StatusOr<std::unique_ptr<I18nBundle>> I18nBundle::Load(const std::string& dir) {
  std::map<Language, std::map<std::string, std::string>> messages;
  for (const LanguageFile& file : kLanguageFiles) {
    // The two parts are joined as they are, so one of them has to bring the separator.
    std::string path = dir + std::string(file.path);
    toml::table table;
    try {
      table = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
      std::string text(e.description());
      if (e.source().path) text = *e.source().path + ": " + text;
      return absl::InvalidArgumentError(text);
    }
    // Files of the same language share one map, in which a later file replaces messages with the
    // same id.
    auto& target = messages[file.language];
    for (auto&& [key, node] : table) {
      std::string id(key.str());
      if (auto text = node.value<std::string>()) {
        target[id] = *text;
      } else if (const toml::table* entry = node.as_table()) {
        // A message table supplies its "other" form; without a text there the id is left out and
        // no error is raised.
        if (auto other = (*entry)["other"].value<std::string>()) target[id] = *other;
      } else {
        return absl::InvalidArgumentError(path + ": message " + id + " is neither a text nor a table");
      }
    }
  }
  return FromMessages(std::move(messages));
}

std::unique_ptr<I18nBundle> I18nBundle::FromMessages(
    std::map<Language, std::map<std::string, std::string>> messages) {
  auto bundle = std::unique_ptr<I18nBundle>(new I18nBundle());
  for (auto& [language, texts] : messages) {
    auto& target = bundle->messages_[static_cast<size_t>(language)];
    for (auto& [id, text] : texts) target.emplace(id, std::move(text));
  }
  return bundle;
}

std::optional<std::string_view> I18nBundle::Find(Language language, std::string_view id) const {
  const auto& texts = messages_[static_cast<size_t>(language)];
  auto it = texts.find(id);
  if (it == texts.end()) return std::nullopt;
  // The view points into the bundle and is valid only as long as the bundle lives.
  return std::string_view(it->second);
}

// Returns the tags by falling weight: "ko;q=0.5, en" gives en, then ko, because a missing weight
// counts as 1. One malformed tag or weight rejects the whole value, while empty items between
// commas are skipped.
absl::StatusOr<std::vector<std::string>> ParseAcceptLanguage(std::string_view value) {
  struct Weighted {
    std::string tag;
    double q;
  };
  std::vector<Weighted> entries;
  absl::string_view all = absl::StripAsciiWhitespace(absl::string_view(value.data(), value.size()));
  if (all.empty()) return absl::InvalidArgumentError("empty language value");
  for (absl::string_view item : absl::StrSplit(all, ',')) {
    item = absl::StripAsciiWhitespace(item);
    if (item.empty()) continue;
    std::vector<absl::string_view> parts = absl::StrSplit(item, ';');
    absl::string_view tag = absl::StripAsciiWhitespace(parts[0]);
    if (!SplitTag(std::string_view(tag.data(), tag.size()))) {
      return absl::InvalidArgumentError("language: tag is not well-formed");
    }
    double q = 1;
    for (size_t i = 1; i < parts.size(); ++i) {
      absl::string_view param = absl::StripAsciiWhitespace(parts[i]);
      if (!absl::ConsumePrefix(&param, "q=") && !absl::ConsumePrefix(&param, "Q=")) {
        return absl::InvalidArgumentError("language: invalid weight");
      }
      if (!absl::SimpleAtod(param, &q) || q < 0 || q > 1) {
        return absl::InvalidArgumentError("language: invalid weight");
      }
    }
    // A weight of 0 means the language is not wanted, so the tag is dropped; if no other is left,
    // the result is an error.
    if (q > 0) entries.push_back({std::string(tag), q});
  }
  if (entries.empty()) return absl::InvalidArgumentError("no language tag");
  // The stable sort keeps tags of equal weight in the order they were written.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Weighted& a, const Weighted& b) { return a.q > b.q; });
  std::vector<std::string> tags;
  for (auto& e : entries) tags.push_back(std::move(e.tag));
  return tags;
}

// Maps a tag to a supported language by its first subtag, so "en-GB" is English. A well-formed tag
// without a match, "*" included, gives nullopt, and the Localizer goes on to the next one.
std::optional<Language> MatchTag(std::string_view tag) {
  auto parts = SplitTag(tag);
  if (!parts) return std::nullopt;
  const std::string& base = parts->front();
  if (base == "en") return Language::kEnglish;
  if (base == "ko") return Language::kKorean;
  if (base == "zh" || base == "cmn") {
    std::string script;
    std::string region;
    for (size_t i = 1; i < parts->size(); ++i) {
      const std::string& p = (*parts)[i];
      // A script has four letters and counts only before a region; a region has two letters or
      // three digits. "zh-Hant-TW" gives hant and tw, in lower case from SplitTag.
      if (p.size() == 4 && IsAlpha(p) && script.empty() && region.empty()) {
        script = p;
      } else if ((p.size() == 2 && IsAlpha(p)) || (p.size() == 3 && IsDigits(p))) {
        if (region.empty()) region = p;
      }
    }
    if (script == "hant") return std::nullopt;
    // Without a script these regions imply traditional characters, which have no match here. A
    // stated script wins: "zh-TW" gives nullopt, "zh-Hans-TW" simplified Chinese.
    if (script.empty() && (region == "tw" || region == "hk" || region == "mo")) {
      return std::nullopt;
    }
    return Language::kSimplifiedChinese;
  }
  return std::nullopt;
}

Localizer::Localizer(const I18nBundle* bundle, const std::vector<std::string>& preferences)
    : bundle_(bundle), language_(Language::kEnglish) {
  for (const std::string& entry : preferences) {
    absl::StatusOr<std::vector<std::string>> tags = ParseAcceptLanguage(entry);
    // An empty or malformed entry is passed over, so a missing form value lets the header decide.
    if (!tags.ok()) continue;
    for (const std::string& tag : *tags) {
      if (std::optional<Language> match = MatchTag(tag)) {
        language_ = *match;
        // The first match ends the search, so any match in an earlier entry beats a higher weight
        // in a later one. If nothing matches, English stays.
        return;
      }
    }
  }
}

std::string Localizer::Localize(std::string_view id) const {
  if (bundle_ != nullptr) {
    // Tries the chosen language, then English, and at last returns the id itself, so a caller gets
    // some text even for an unknown message.
    if (auto text = bundle_->Find(language_, id)) return std::string(*text);
    if (auto text = bundle_->Find(Language::kEnglish, id)) return std::string(*text);
  }
  return std::string(id);
}

absl::Status InitFromDir(const std::string& dir) {
  absl::StatusOr<std::unique_ptr<I18nBundle>> bundle = I18nBundle::Load(dir);
  if (!bundle.ok()) return bundle.status();
  // Reached only after a full load, so a failure leaves the current bundle in place. The
  // assignment destroys the previous bundle, and localizers built on it must no longer be in use.
  BundleSlot() = *std::move(bundle);
  return absl::OkStatus();
}

void Init() {
  const char* env = std::getenv("I18N_DIR");
  std::string dir = (env == nullptr || *env == '\0') ? "resources/i18n" : env;
  absl::Status status = InitFromDir(dir);
  // Ends the process, so the program does not go on without its messages.
  if (!status.ok()) log::Fatalf("%v", status);
}

const I18nBundle& Bundle() { return *BundleSlot(); }

std::shared_ptr<const Localizer> NewRequestLocalizer(std::string_view lang_form_value,
                                                     std::string_view kavrel_language_header,
                                                     std::string_view accept_language_header) {
  // The own header replaces Accept-Language whenever it is not empty, even if none of its tags
  // match; the two are not combined.
  std::string header(kavrel_language_header.empty() ? accept_language_header
                                                    : kavrel_language_header);
  return std::make_shared<const Localizer>(
      &Bundle(), std::vector<std::string>{std::string(lang_form_value), std::move(header)});
}

}  // namespace kavrel::translation
