/*
 * Checks the random step between task numbers without a database: constant for bounds up to 1,
 * spread over the whole range for a larger one.
 */
#include "appserver/pkg/id_seq/id_seq.h"

#include <gtest/gtest.h>

#include <set>

namespace kavrel::id_seq {
namespace {

TEST(TaskNumberStepTest, StaysWithinOneToTheBound) {
  for (int64_t bound : {-3, 0, 1}) {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(TaskNumberStep(bound), 1) << bound;
  }
  std::set<int64_t> seen;
  // With even odds, 2000 draws miss a given step with probability 0.9^2000, practically zero.
  for (int i = 0; i < 2000; ++i) {
    const int64_t step = TaskNumberStep(10);
    ASSERT_GE(step, 1);
    ASSERT_LE(step, 10);
    seen.insert(step);
  }
  EXPECT_EQ(seen.size(), 10u);  // every step from 1 to 10 occurs
}

}  // namespace
}  // namespace kavrel::id_seq
