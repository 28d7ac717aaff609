/*
 * Loads the message files and checks that no language lacks a text for an id in the key table.
 */
#include "appserver/biz/i18n/i18n.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

namespace kavrel::i18n {
namespace {

TEST(MessageFiles, EveryLanguageDefinesEveryKey) {
  // Without the variable the path is relative, so the test must run from the source root.
  const char* src = std::getenv("KAVREL_SOURCE_DIR");
  auto bundle =
      translation::I18nBundle::Load(std::string(src == nullptr ? "." : src) + "/resources/i18n");
  ASSERT_TRUE(bundle.ok()) << bundle.status();
  // The set drops repeats, so an id listed twice makes the sizes differ.
  std::set<std::string_view> unique(kAllMessageKeys.begin(), kAllMessageKeys.end());
  EXPECT_EQ(unique.size(), kAllMessageKeys.size());
  for (const auto& file : translation::kLanguageFiles) {
    for (ReturnMessageKey key : kAllMessageKeys) {
      auto text = (*bundle)->Find(file.language, key);
      EXPECT_TRUE(text.has_value() && !text->empty()) << file.tag << " lacks " << key;
    }
  }
}

}  // namespace
}  // namespace kavrel::i18n
