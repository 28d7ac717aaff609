/*
 * Checks the two text helpers of the execution view, SeedOf and ProgressText, on look-alike keys
 * and boundary values, without a store.
 */
#include <gtest/gtest.h>

#include "appserver/biz/agent/task_execution.h"

namespace kavrel::biz {
namespace {

TEST(BizExecutionView, FirstSeedKeyWithDigits) {
  struct Case {
    const char* debug;
    const char* seed;
  };
  // A quoted number such as "seed":"12" gives nothing, because only blanks may stand between the
  // colon and the digits.
  const Case cases[] = {
      {R"({"prompt":"x","seed":1234,"steps":20})", "1234"},
      {R"({"seed" :  99 })", "99"},
      {R"({"seed": 1, "seed": 2})", "1"},
      {R"({"all_seeds":[5],"subseed":7})", ""},
      {R"({"seed":"12"})", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SeedOf(c.debug), c.seed) << c.debug;
}

TEST(BizExecutionView, TwoDecimalsAndNeverDone) {
  EXPECT_EQ(ProgressText(0), "0.00");
  EXPECT_EQ(ProgressText(0.5), "0.50");
  EXPECT_EQ(ProgressText(0.126), "0.13");
  EXPECT_EQ(ProgressText(1.0), "0.99");
  EXPECT_EQ(ProgressText(3), "0.99");
}

}  // namespace
}  // namespace kavrel::biz
