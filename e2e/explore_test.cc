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
                Op::kMongoTransient, Op::kWebuiHang, Op::kSlowStore, Op::kSaveOtherCategory}) {
    EXPECT_TRUE(ops.count(op)) << static_cast<int>(op);
  }
}

// Kinds of steps added after seeds were kept come between the steps those seeds drew: without
// them, the seeds of e2e/explore_seeds.txt replay exactly the schedules that found their faults.
TEST(ExploreScheduleTest, KeptSeedsStillDrawTheStepsThatFoundTheirFaults) {
  auto first_kinds = [](uint64_t seed) {
    std::string out;
    for (const Step& step : DrawSchedule(seed, 20).steps) {
      if (step.op != Op::kSaveOtherCategory) out += Describe(step) + "\n";
    }
    return out;
  };
  EXPECT_EQ(first_kinds(101), R"(delete-task u1 a=42540 b=35748
replicate u0 a=5911 b=41695
suspend u0 a=97711 b=10562
execute u1 a=33710 b=73783
upscale u1 a=85678 b=89886
create-category-task u0 a=42723 b=13479
kill-restart u0 a=70972 b=95381
delete-task u1 a=6204 b=44921
delete-task u1 a=69811 b=55619
kill-restart u0 a=58162 b=30043
rename-task u1 a=24859 b=33347
execute u0 a=65782 b=89376
kill-restart u1 a=76720 b=29304
create-category-task u1 a=2086 b=53881
execute u0 a=94021 b=66374
star u0 a=76869 b=19249
create-category-task u0 a=44754 b=78078
create-playground-task u0 a=12123 b=22891
store-heal u1 a=63537 b=82979
suspend u0 a=51884 b=33326
)");
  EXPECT_EQ(first_kinds(111), R"(delete-task u0 a=48806 b=44295
create-batch u1 a=70937 b=50084
execute u0 a=61849 b=10269
create-category-task u1 a=48432 b=67674
execute u0 a=8227 b=87877
mongo-heal u1 a=9879 b=65713
wait u0 a=89186 b=44609
slow-store u1 a=52424 b=16105
wait u0 a=46367 b=19445
kill-restart u0 a=25272 b=46628
delete-task u0 a=76733 b=54087
execute u0 a=76074 b=98142
webui-hang u0 a=21468 b=57103
execute u1 a=60003 b=7598
delete-task u0 a=76177 b=83979
create-batch u1 a=33520 b=66751
create-batch u1 a=83639 b=97656
execute u1 a=4482 b=15396
create-batch u0 a=18011 b=740
delete-task u1 a=80214 b=99628
)");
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
