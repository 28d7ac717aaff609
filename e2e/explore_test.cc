// The explorer's schedules: a seed always draws the same steps, so a failing seed replays; a kept
// subset of steps is the same steps in the same order, so a shrunk schedule replays too.
#include "e2e/explore.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kavrel::e2e::explore {
namespace {

std::string Text(const Schedule& s) {
  std::string out;
  for (const Step& step : s.steps) out += Describe(step) + "\n";
  return out;
}

TEST(ExploreScheduleTest, ASeedDrawsTheSameStepsEveryTime) {
  EXPECT_EQ(Text(DrawSchedule(7, 40)), Text(DrawSchedule(7, 40)));
  EXPECT_NE(Text(DrawSchedule(7, 40)), Text(DrawSchedule(8, 40)));
  // A longer schedule of the same seed starts with the shorter one.
  EXPECT_EQ(Text(DrawSchedule(7, 40)).rfind(Text(DrawSchedule(7, 10)), 0), 0u);
}

TEST(ExploreScheduleTest, SeedsDrawBothUsersActionsAndFaults) {
  std::set<Op> ops;
  std::set<int> users;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    for (const Step& s : DrawSchedule(seed, 20).steps) {
      ops.insert(s.op);
      users.insert(s.user);
    }
  }
  EXPECT_EQ(users, (std::set<int>{0, 1}));
  for (Op op : {Op::kExecute, Op::kSuspend, Op::kDeleteTask, Op::kCreateBatch, Op::kKillRestart,
                Op::kMongoTransient, Op::kWebuiHang, Op::kSlowStore}) {
    EXPECT_TRUE(ops.count(op)) << static_cast<int>(op);
  }
}

TEST(ExploreScheduleTest, KeepingStepsKeepsThemInOrderWithTheirIndexes) {
  const Schedule full = DrawSchedule(11, 12);
  const Schedule kept = Keep(full, {1, 4, 9, 99});  // 99: past the end, dropped
  ASSERT_EQ(kept.steps.size(), 3u);
  EXPECT_EQ(kept.kept, (std::vector<int>{1, 4, 9}));
  EXPECT_EQ(kept.seed, 11u);
  for (size_t i = 0; i < kept.steps.size(); ++i) {
    EXPECT_EQ(Describe(kept.steps[i]), Describe(full.steps[kept.kept[i]]));
  }
}

}  // namespace
}  // namespace kavrel::e2e::explore
