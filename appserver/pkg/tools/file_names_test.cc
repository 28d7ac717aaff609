#include "appserver/pkg/tools/file_names.h"

#include <gtest/gtest.h>

namespace kavrel::tools {
namespace {

TEST(FileBaseName, KeepsTheLastPathElement) {
  struct Case {
    const char* filename;
    const char* base;
  };
  const Case cases[] = {
      {"c.png", "c.png"},      {"a/b/c.png", "c.png"}, {"dir/a \"b\".PNG", "a \"b\".PNG"},
      {"../../evil", "evil"},  {"dir/", ""},           {"", ""},
      {"a\\b.png", "a\\b.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileBaseName(c.filename), c.base) << c.filename;
}

}  // namespace
}  // namespace kavrel::tools
