/*
 * Checks the expansion rules through a table of prompts with their exact results, then the two
 * limits with inputs far too large to expand. The table also holds CountGeneratedPrompts to the
 * length of each list.
 */
#include "appserver/pkg/tools/prompts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kavrel::tools {
namespace {

using Prompts = std::vector<std::string>;

TEST(GeneratePrompts, ExpandsInOptionOrderKeepingDuplicates) {
  struct Case {
    std::string name;
    std::optional<std::string> in;
    Prompts want;
  };
  const Case cases[] = {
      {"two groups", "a {red|blue} car {day|night}",
       {"a red car day", "a red car night", "a blue car day", "a blue car night"}},
      {"no braces", "plain prompt", {"plain prompt"}},
      {"close before open", "x}{y", {"x}{y"}},
      {"absent", std::nullopt, {}},
      {"empty", "", {""}},
      {"empty option", "{a||b}", {"a", "", "b"}},
      {"empty group", "{}", {""}},
      {"duplicates kept", "{a|a}", {"a", "a"}},
      {"first close ends the group", "{a{b|c}", {"a{b", "c"}},
      {"brace in option joins the rest", "{x{|y} z|w}", {"x z", "xw", "y z|w}"}},
  };
  for (const auto& c : cases) {
    auto got = GeneratePrompts(c.in);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.status();
    EXPECT_EQ(*got, c.want) << c.name;
    // An absent prompt has no text to pass to the counter.
    if (c.in) {
      EXPECT_EQ(CountGeneratedPrompts(*c.in).value(), c.want.size()) << c.name;
    }
  }
}

TEST(GeneratePrompts, RefusesMoreThanTheLimitBeforeExpanding) {
  std::string forty_groups;
  // Two options per group make 2^40 expansions, so this can finish only if the refusal comes
  // before any are built.
  for (int i = 0; i < 40; ++i) forty_groups += "{a|b} ";
  auto refused = GeneratePrompts(forty_groups);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(std::string(refused.status().message()), testing::HasSubstr("1000"));

  // 10 * 10 * 10 = 1000 is exactly the limit and passes; the extra group below doubles it to 2000.
  std::string at_limit = "{1|2|3|4|5|6|7|8|9|10}{1|2|3|4|5|6|7|8|9|10}{1|2|3|4|5|6|7|8|9|10}";
  auto ok = GeneratePrompts(at_limit);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 1000u);
  EXPECT_FALSE(GeneratePrompts(at_limit + "{a|b}").ok());

  // Many single-option groups: bounded, no deep recursion.
  std::string chain;
  // With one option per group the count stays at 1, so it is the group limit that refuses this.
  for (int i = 0; i < 100000; ++i) chain += "{a}";
  EXPECT_FALSE(GeneratePrompts(chain).ok());
  // A group with many options that each hold a "{".
  std::string wide = "{";
  // Each "x{" finds no "}" after the group and counts as 1, so the total passes 1000 at the 1001st
  // of 2001 options.
  for (int i = 0; i < 2000; ++i) wide += "x{|";
  wide += "y}";
  EXPECT_FALSE(CountGeneratedPrompts(wide).ok());
}

}  // namespace
}  // namespace kavrel::tools
