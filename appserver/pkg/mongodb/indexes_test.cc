/*
 * Checks the declared indexes against each other and against the README under KAVREL_SOURCE_DIR,
 * so a new index has to be documented there too.
 */
#include "appserver/pkg/mongodb/indexes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace kavrel::mongodb {
namespace {

TEST(IndexesTest, EachDeclaredOnceAndListedForOperators) {
  const char* source = std::getenv("KAVREL_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream in(std::string(source) + "/README.md");
  std::stringstream readme;
  readme << in.rdbuf();
  std::set<std::string> seen;
  for (const IndexDeclaration& index : DeclaredIndexes()) {
    // The same index name may occur in two collections, so the pair is compared.
    const std::string name = std::string(index.collection) + "." + index.Name();
    EXPECT_TRUE(seen.insert(name).second) << name << " declared twice";
    // The backquotes keep a name from matching inside a longer one.
    EXPECT_NE(readme.str().find("`" + index.Name() + "`"), std::string::npos)
        << index.Name() << " is missing from the README's list of indexes";
    ASSERT_FALSE(index.keys.empty());
  }
}

}  // namespace
}  // namespace kavrel::mongodb
