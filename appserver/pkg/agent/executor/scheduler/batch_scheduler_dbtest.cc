// The batch strategies against the MongoDB stand-in: publishing within run limits, the narrow
// conditional writes, roll-back, the off-peak resource check and the loops' pauses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <typeinfo>

#include "appserver/pkg/agent/executor/scheduler/batch_scheduler.h"
#include "appserver/pkg/agent/executor/scheduler/batch_testing.h"
#include "appserver/pkg/agent/executor/suspend/suspend_cleaner.h"
#include "appserver/pkg/agent/executor/testing/world.h"
#include "appserver/pkg/dependent_resource/resource_load.h"
#include "appserver/pkg/id_seq/id_seq.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/mongodb/mongodb.h"

namespace kavrel::executor {
namespace {

using mongo::Doc;
using mongo::ObjectId;
using testing::BatchRun;
using testing::CreateAndRunBatch;
using ::testing::ElementsAre;
using testing::ReadBatchTask;
using testing::SetFields;

// Passed as `after_publish` and as the cleaner's pause. A pass under the balance or immediate
// policy would otherwise sleep 1 s after each published split, so three published splits would
// cost 3 s.
constexpr std::chrono::milliseconds kNoPause{0};

// The helpers read the stored documents again instead of trusting a `BatchRun`, because the tests
// keep that copy as a deliberately old read. They unwrap results without checking them, so a
// missing document ends the test program rather than failing one expectation.
class BatchSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SetUpWorld("batch_scheduler");
    id_seq::Init();
    dependent_resource::Init("db", configs::Loaded().scheduler.off_peak);
  }
  // Runs after the test body has returned, when a FakeLoad local to that body is already
  // destroyed. Initialising again without a load function keeps later code from calling through
  // the dangling pointer that its lambda captured.
  void TearDown() override { dependent_resource::Init("db", configs::Loaded().scheduler.off_peak); }

  mongodb::KavrelMongoDB& db() { return mongodb::MainDB(); }

  // Names "c1" to "cn". A batch gets one split per checkpoint, so Checkpoints(5) leads to five
  // splits and five executions, in that order.
  static std::vector<std::string> Checkpoints(int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back("c" + std::to_string(i));
    return out;
  }
  // Only the id of `b` is used; the statuses come from the stored batch task, in split order.
  std::vector<std::string> SplitStatuses(const model::AgentBatchTask& b) {
    const model::AgentBatchTask stored = ReadBatchTask(b.id).value();
    std::vector<std::string> out;
    for (const auto& s : stored.split_params) out.push_back(s.status);
    return out;
  }
  // The lookup also has to find deleted executions, since a later test reads `is_deleted` through
  // the same ReadExecution.
  std::string ExecutionStatus(const std::string& id) {
    return testing::ReadExecution(ObjectId::FromHex(id).value())->status;
  }
  // Sorted by `idx`, so position 0 of the result is the unit with idx 1. There is no filter on
  // `isDeleted`: suspended units stay in the list, which lets a test show that their status was
  // left alone.
  std::vector<std::string> UnitStatuses(const std::string& execution_id) {
    auto units = mongodb::FindAllAs<model::AgentTaskExecutionUnit>(
                     mongo::Background(), db().agent_task_execution_unit,
                     {{"executionId", execution_id}}, {.sort = Doc{{"idx", 1}}})
                     .value();
    std::vector<std::string> out;
    for (const auto& u : units) out.push_back(u.status);
    return out;
  }
  // The task's _id is built from the execution id, so an execution can have at most one preprocess
  // task. A missing task and a task with another status, retry count or `biz_id` both answer
  // false.
  bool Queued(const std::string& execution_id) {
    auto task = mongodb::FindOneAs<model::AsyncTask>(
        mongo::Background(), db().async_task,
        {{"_id", "AgentTaskExecution_PreProcess_" + execution_id}});
    return task.ok() && task->status == "Pending" && task->max_retry == 3 &&
           task->biz_id == execution_id;
  }
  // Counts the whole collection without a filter, so tasks that a test inserts by hand are
  // included.
  int64_t QueuedCount() {
    return db().async_task.CountDocuments(mongo::Background(), Doc()).value();
  }
  // Takes an execution out of the owner's run limit by changing its status alone; its units stay
  // as they are. A failed ASSERT leaves just this helper, and the calling test carries on.
  void Finish(const std::string& execution_id) {
    ASSERT_TRUE(SetFields(db().agent_task_execution,
                          {{"_id", ObjectId::FromHex(execution_id).value()}},
                          {{"status", "Success"}})
                    .ok());
  }
};

TEST_F(BatchSchedulerTest, BalancePublishesInOrderWithinTheRunLimit) {
  // No plan: the owner may have 3 executions in flight.
  BatchRun run = CreateAndRunBatch({.checkpoints = Checkpoints(5), .images = 2}).value();
  // RunPass is called directly throughout, so a test decides when a pass happens and no loop
  // thread is involved.
  auto balance = NewBalanceScheduler({.after_publish = kNoPause});
  const ContextPtr ctx = Context::Background();

  // The limit is asked before each split: with 0, 1 and 2 executions in flight the first three
  // splits pass, and at 3 the fourth is refused, which ends the pass for this batch task.
  EXPECT_EQ(balance->RunPass(ctx).value(), 3);
  EXPECT_THAT(SplitStatuses(run.batch),
              ElementsAre("published", "published", "published", "init", "init"));
  EXPECT_EQ(ReadBatchTask(run.batch.id)->status, "scheduling");
  for (int i = 0; i < 5; ++i) {
    const std::string& e = run.execution_ids[i];
    const bool released = i < 3;
    EXPECT_EQ(Queued(e), released) << i;
    EXPECT_EQ(ExecutionStatus(e), released ? "PreProcess" : "waitingSchedule") << i;
    EXPECT_THAT(UnitStatuses(e), ::testing::Each(released ? "PreProcess" : "waitingSchedule")) << i;
  }

  // At the limit nothing more is released until an execution leaves the flight.
  EXPECT_EQ(balance->RunPass(ctx).value(), 0);
  // Two executions remain in flight, so there is room for exactly one more: the next pass
  // publishes the fourth split and reaches 3 again. The fifth is still "init", hence "scheduling"
  // and not yet "scheduleDone".
  Finish(run.execution_ids[0]);
  EXPECT_EQ(balance->RunPass(ctx).value(), 1);
  EXPECT_EQ(ReadBatchTask(run.batch.id)->status, "scheduling");
  Finish(run.execution_ids[1]);
  EXPECT_EQ(balance->RunPass(ctx).value(), 1);
  EXPECT_EQ(ReadBatchTask(run.batch.id)->status, "scheduleDone");
  EXPECT_THAT(SplitStatuses(run.batch), ::testing::Each("published"));
  // A batch task that is done is no longer visited.
  Finish(run.execution_ids[2]);
  EXPECT_EQ(balance->RunPass(ctx).value(), 0);
  // One task per split: the repeated passes queued nothing twice.
  EXPECT_EQ(QueuedCount(), 5);
}

TEST_F(BatchSchedulerTest, APassSkipsPublishedSplitsAndOtherStrategies) {
  BatchRun run = CreateAndRunBatch({.checkpoints = Checkpoints(2)}).value();
  BatchRun off_peak = CreateAndRunBatch({.strategy = "offPeak"}).value();
  BatchRun deleted = CreateAndRunBatch({}).value();
  // Marks the first split as published without touching its execution. The pass has to go by the
  // split's status, so that execution must still be "waitingSchedule" afterwards although it was
  // never really released.
  ASSERT_TRUE(SetFields(db().agent_batch_task, {{"_id", run.batch.id}},
                        {{"splitParams.0.status", "published"}})
                  .ok());
  ASSERT_TRUE(
      SetFields(db().agent_batch_task, {{"_id", deleted.batch.id}}, {{"isDeleted", true}}).ok());

  // One publish is enough for "scheduleDone" here, because the second split was the last one still
  // "init".
  EXPECT_EQ(
      NewBalanceScheduler({.after_publish = kNoPause})->RunPass(Context::Background()).value(), 1);
  EXPECT_EQ(ExecutionStatus(run.execution_ids[0]), "waitingSchedule");
  EXPECT_EQ(ExecutionStatus(run.execution_ids[1]), "PreProcess");
  EXPECT_EQ(ReadBatchTask(run.batch.id)->status, "scheduleDone");
  EXPECT_EQ(ReadBatchTask(off_peak.batch.id)->status, "waitingSchedule");
  EXPECT_EQ(ReadBatchTask(deleted.batch.id)->status, "waitingSchedule");
}

// Each case changes the database after `run.batch` was read, then publishes from that old read.
// The conditions of the writes therefore have to notice the change, since the copy in memory still
// looks publishable.
TEST_F(BatchSchedulerTest, AFailedPublishRollsEverythingBack) {
  struct Case {
    const char* name;
    std::function<void(const BatchRun&)> meanwhile;
    const char* split_status;  // as stored afterwards
  } cases[] = {
      {"the batch update finds the batch task finished",
       [&](const BatchRun& r) {
         ASSERT_TRUE(
             SetFields(db().agent_batch_task, {{"_id", r.batch.id}}, {{"status", "finished"}})
                 .ok());
       },
       "init"},
      {"the split was published meanwhile",
       [&](const BatchRun& r) {
         ASSERT_TRUE(SetFields(db().agent_batch_task, {{"_id", r.batch.id}},
                               {{"splitParams.0.status", "published"}})
                         .ok());
       },
       "published"},
      {"the batch task was deleted meanwhile",
       [&](const BatchRun& r) {
         ASSERT_TRUE(
             SetFields(db().agent_batch_task, {{"_id", r.batch.id}}, {{"isDeleted", true}}).ok());
       },
       "init"},
      {"the preprocess task exists already",
       [&](const BatchRun& r) {
         // Occupies the _id that the publish wants to insert, so the insert fails on the duplicate
         // key. The batch task itself is unchanged in this case, which shows that a failure in the
         // queue also leaves the split "init".
         ASSERT_TRUE(db().async_task
                         .InsertOne(mongo::Background(),
                                    {{"_id", "AgentTaskExecution_PreProcess_" + r.execution_ids[0]},
                                     {"status", "Error"}})
                         .ok());
       },
       "init"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchRun run = CreateAndRunBatch({.checkpoints = Checkpoints(2)}).value();
    c.meanwhile(run);
    // Taken after `meanwhile`, because the last case adds a queue document of its own that must
    // not be mistaken for a publish.
    const int64_t queued_before = QueuedCount();
    // `run.batch` is the read from before the change.
    EXPECT_FALSE(PublishSplit(run.batch, 0).ok());
    EXPECT_EQ(QueuedCount(), queued_before);
    EXPECT_EQ(ExecutionStatus(run.execution_ids[0]), "waitingSchedule");
    EXPECT_THAT(UnitStatuses(run.execution_ids[0]), ::testing::Each("waitingSchedule"));
    auto stored = ReadBatchTask(run.batch.id).value();
    EXPECT_EQ(stored.split_params[0].status, c.split_status);
    // Publishing split 0 while split 1 is "init" would have written "scheduling". The status that
    // remains depends on the case, for example "finished" in the first, so only the absence of
    // that write is checked.
    EXPECT_NE(stored.status, "scheduling");
  }
}

// Units and executions that have moved on are skipped without failing the publish: an update that
// finds nothing to move is not an error here, unlike a batch task or split that no longer meets
// its condition.
TEST_F(BatchSchedulerTest, PublishingMovesOnlyWhatIsStillWaiting) {
  BatchRun run = CreateAndRunBatch({.checkpoints = Checkpoints(2), .images = 3}).value();
  const std::string& first = run.execution_ids[0];
  // Unit 1 suspended by the user; unit 2 already moved on by someone else.
  ASSERT_TRUE(SetFields(db().agent_task_execution_unit, {{"executionId", first}, {"idx", 1}},
                        {{"isDeleted", true}})
                  .ok());
  ASSERT_TRUE(SetFields(db().agent_task_execution_unit, {{"executionId", first}, {"idx", 2}},
                        {{"status", "Failed"}})
                  .ok());
  // The second execution has already ended.
  Finish(run.execution_ids[1]);

  ASSERT_TRUE(PublishSplit(run.batch, 0).ok());
  EXPECT_EQ(ExecutionStatus(first), "PreProcess");
  // By idx: the suspended unit keeps its old status, the failed one is not revived, and only the
  // live waiting unit moves.
  EXPECT_THAT(UnitStatuses(first), ElementsAre("waitingSchedule", "Failed", "PreProcess"));
  // `run.batch` still shows split 0 as "init", since PublishSplit takes it as const. The batch
  // task must nevertheless reach "scheduleDone" with this second publish.
  ASSERT_TRUE(PublishSplit(run.batch, 1).ok());
  EXPECT_EQ(ExecutionStatus(run.execution_ids[1]), "Success");
  EXPECT_EQ(ReadBatchTask(run.batch.id)->status, "scheduleDone");
  EXPECT_THAT(SplitStatuses(run.batch), ElementsAre("published", "published"));
}

TEST_F(BatchSchedulerTest, ASuspensionDuringSchedulingIsCountedOnce) {
  BatchRun run = CreateAndRunBatch({.checkpoints = Checkpoints(2), .images = 2}).value();
  model::AgentBatchTask stale = run.batch;  // read before the suspension
  // The user suspends one unit of the first split; the cleaner records it.
  ASSERT_TRUE(SetFields(db().agent_task_execution_unit,
                        {{"executionId", run.execution_ids[0]}, {"idx", 2}}, {{"isDeleted", true}})
                  .ok());
  SuspendCleanExecutor cleaner(SuspendCleanerOptions{.pause = kNoPause});
  ASSERT_TRUE(cleaner.TryCleanTaskExecutions().ok());
  // The cleaner has stored a count of 1 while `stale` still holds the count from before. Writing
  // the stale document back whole would lose that suspension.
  ASSERT_EQ(ReadBatchTask(run.batch.id)->suspend_count, 1);

  // Publishing from the stale read leaves the recorded suspension alone.
  BalanceSchedulerExecutor policy(kNoPause);
  // SchedulerCommon keeps a reference to the policy, so `policy` is a named local that outlives
  // it. Both splits are published: the first still has one live unit, so its execution is not
  // gone.
  EXPECT_EQ(SchedulerCommon(policy).DoPublish(stale, Context::Background()), 2);
  model::AgentBatchTask after = ReadBatchTask(run.batch.id).value();
  EXPECT_EQ(after.suspend_count, 1);
  EXPECT_EQ(after.split_params[0].suspend_count, 1);
  EXPECT_EQ(after.split_params[0].status, "published");
  EXPECT_EQ(after.status, "scheduleDone");

  // The cleaner sees the published execution again and adds nothing.
  ASSERT_TRUE(cleaner.TryCleanTaskExecutions().ok());
  after = ReadBatchTask(run.batch.id).value();
  EXPECT_EQ(after.suspend_count, 1);
  EXPECT_EQ(after.split_params[0].suspend_count, 1);
  EXPECT_EQ(after.split_params[0].status, "published");
  // The suspended unit, idx 2, was not moved along with its execution, and the cleaner's second
  // visit did not change that either.
  EXPECT_THAT(UnitStatuses(run.execution_ids[0]), ElementsAre("PreProcess", "waitingSchedule"));
}

// A broker load report answering every queue alike.
struct FakeLoad {
  // Atomic because a loop begun with Start calls the load function on its own thread, while the
  // test sets and reads these values on another.
  std::atomic<int64_t> idle{0};
  std::atomic<int> calls{0};
  // The returned function captures `this`, so the FakeLoad must stay alive for as long as
  // dependent_resource may call it.
  dependent_resource::LoadFunction Function() {
    return [this](const ContextPtr&) -> absl::StatusOr<::broker::LoadReply> {
      // Counting the calls lets a test tell a refusal that asked the broker from one that never
      // got that far.
      ++calls;
      ::broker::LoadReply r;
      (*r.mutable_queueidlesidecarnum())["free"] = idle.load();
      (*r.mutable_queuependingreqnum())["free"] = 0;
      return r;
    };
  }
};

TEST_F(BatchSchedulerTest, OffPeakReleasesOneSplitPerPassWhenTheBrokerHasRoom) {
  FakeLoad load;
  dependent_resource::Init("webui", configs::Loaded().scheduler.off_peak, load.Function());
  BatchRun a =
      CreateAndRunBatch({.strategy = "offPeak", .checkpoints = Checkpoints(2), .images = 2})
          .value();
  BatchRun b =
      CreateAndRunBatch({.strategy = "offPeak", .checkpoints = Checkpoints(2), .images = 2})
          .value();
  auto off_peak = NewOffPeakScheduler();
  const ContextPtr ctx = Context::Background();

  // Refused with 1 idle sidecar for 2 images, accepted with 2 for 2: equality is enough. The call
  // count is checked as well, because a pass that stopped before the resource check would also
  // answer 0.
  load.idle = 1;  // fewer idle sidecars than the split's 2 images
  EXPECT_EQ(off_peak->RunPass(ctx).value(), 0);
  EXPECT_GT(load.calls.load(), 0);
  load.idle = 2;
  EXPECT_EQ(off_peak->RunPass(ctx).value(), 1);
  EXPECT_THAT(SplitStatuses(a.batch), ElementsAre("published", "init"));
  EXPECT_THAT(SplitStatuses(b.batch), ElementsAre("init", "init"));
  // The first pass that found room took a's first split; this one and the next take a's second and
  // b's first, so three tasks are queued and b's second split is left over.
  EXPECT_EQ(off_peak->RunPass(ctx).value(), 1);
  EXPECT_EQ(off_peak->RunPass(ctx).value(), 1);
  EXPECT_EQ(QueuedCount(), 3);

  // A split whose execution is gone is never released.
  ASSERT_TRUE(SetFields(db().agent_task_execution,
                        {{"_id", ObjectId::FromHex(b.execution_ids[1]).value()}},
                        {{"isDeleted", true}})
                  .ok());
  EXPECT_EQ(off_peak->RunPass(ctx).value(), 0);
  // The idle count is still 2, enough for this split, so the refusal comes from the execution that
  // can't be read and not from a lack of room.
  EXPECT_FALSE(CheckResourceEnough(b.batch.split_params[1], ctx));
}

// A split whose execution is gone (the user suspended all of its units and the cleaner deleted
// it) counts as done: the splits after it are released as usual and the batch task gets to its
// end, instead of waiting for ever with the later splits' power taken.
TEST_F(BatchSchedulerTest, ASplitWhoseExecutionIsGoneCountsAsDone) {
  FakeLoad load;
  // Enough for all 3 x 2 units, so the resource check is never the reason that a split stays
  // behind.
  load.idle = 8;
  dependent_resource::Init("webui", configs::Loaded().scheduler.off_peak, load.Function());
  BatchRun run =
      CreateAndRunBatch({.strategy = "offPeak", .checkpoints = Checkpoints(3), .images = 2}).value();
  SuspendCleanExecutor cleaner(SuspendCleanerOptions{.pause = kNoPause});
  // Suspends the units first and then runs the cleaner, which deletes an execution once none of
  // its units is live. The last assertion makes sure of that, as the rest of the test depends on
  // the execution being gone.
  auto suspend_all = [&](const std::string& execution_id) {
    ASSERT_TRUE(db().agent_task_execution_unit
                    .UpdateMany(mongo::Background(), {{"executionId", execution_id}},
                                {{"$set", Doc{{"isDeleted", true}}}})
                    .ok());
    ASSERT_TRUE(cleaner.TryCleanTaskExecutions().ok());
    ASSERT_TRUE(testing::ReadExecution(ObjectId::FromHex(execution_id).value())->is_deleted);
  };
  suspend_all(run.execution_ids[0]);
  auto off_peak = NewOffPeakScheduler();
  const ContextPtr ctx = Context::Background();

  // A single pass handles two splits: the first is set "finished", which does not count as a
  // publish and does not end the pass, then the second is published and the off-peak policy stops
  // before the third.
  EXPECT_EQ(off_peak->RunPass(ctx).value(), 1);
  EXPECT_THAT(SplitStatuses(run.batch), ElementsAre("finished", "published", "init"));
  EXPECT_FALSE(Queued(run.execution_ids[0]));
  EXPECT_TRUE(Queued(run.execution_ids[1]));
  EXPECT_EQ(ReadBatchTask(run.batch.id)->status, "scheduling");

  // The last split gone: the batch task is done being scheduled without another publish.
  suspend_all(run.execution_ids[2]);
  // Retiring the last split is the only work of this pass, so it answers 0 and still changes the
  // batch task's status.
  EXPECT_EQ(off_peak->RunPass(ctx).value(), 0);
  EXPECT_THAT(SplitStatuses(run.batch), ElementsAre("finished", "published", "finished"));
  const model::AgentBatchTask after = ReadBatchTask(run.batch.id).value();
  EXPECT_EQ(after.status, "scheduleDone");
  // Two executions suspended with 2 units each make 4. Retiring their splits must not add to what
  // the cleaner has already counted.
  EXPECT_EQ(after.suspend_count, 4);
  EXPECT_EQ(QueuedCount(), 1);
}

TEST_F(BatchSchedulerTest, PoliciesAnswerAsTheirStrategySays) {
  FakeLoad load;
  dependent_resource::Init("webui", configs::Loaded().scheduler.off_peak, load.Function());
  BatchRun run = CreateAndRunBatch({.images = 1}).value();
  const model::AgentBatchTaskSplitParam& split = run.batch.split_params[0];
  const ContextPtr ctx = Context::Background();
  struct Case {
    const char* name;
    // A reference, since SchedulerExecutor is abstract; the policies below are therefore declared
    // before the table and outlive it.
    const SchedulerExecutor& policy;
    bool check_without_room;
    bool check_with_room;
    bool need_break;
  };
  const BalanceSchedulerExecutor balance;
  const ImmediateSchedulerExecutor immediate;
  const OffPeakSchedulerExecutor off_peak;
  const BalanceSchedulerNormalExecutor normal;
  const BalanceSchedulerSafetyNetExecutor safety_net;
  const Case cases[] = {
      {"balance", balance, true, true, false},      {"immediate", immediate, true, true, false},
      {"offPeak", off_peak, false, true, true},     {"normal", normal, false, true, true},
      {"safety net", safety_net, true, true, true},
  };
  for (const Case& c : cases) {
    // The split has one image, so 0 idle sidecars is too few and 1 is just enough. Policies that
    // skip the resource check answer true both times.
    load.idle = 0;
    EXPECT_EQ(c.policy.CheckBefore(split, ctx), c.check_without_room) << c.name;
    load.idle = 1;
    EXPECT_EQ(c.policy.CheckBefore(split, ctx), c.check_with_room) << c.name;
    EXPECT_EQ(c.policy.NeedBreak(), c.need_break) << c.name;
  }
  // The package's wrappers exist for all five, each around its own policy.
  struct Wrapper {
    const char* name;
    const SchedulerCommon& common;
    // The exact type is compared because some policies derive from others: a dynamic_cast to
    // BalanceSchedulerExecutor would also accept the immediate one.
    const std::type_info& policy;
  };
  const Wrapper wrappers[] = {
      {"balance", BalanceSchedulerCommon(), typeid(BalanceSchedulerExecutor)},
      {"immediate", ImmediateSchedulerCommon(), typeid(ImmediateSchedulerExecutor)},
      {"offPeak", OffPeakSchedulerCommon(), typeid(OffPeakSchedulerExecutor)},
      {"normal", BalanceSchedulerNormalCommon(), typeid(BalanceSchedulerNormalExecutor)},
      {"safety net", BalanceSchedulerSafetyNetCommon(), typeid(BalanceSchedulerSafetyNetExecutor)},
  };
  for (const Wrapper& w : wrappers) {
    // Seen through a reference to a polymorphic base, typeid gives the type of the object behind
    // it and not SchedulerExecutor.
    const SchedulerExecutor& policy = w.common.policy();
    EXPECT_TRUE(typeid(policy) == w.policy) << w.name << " wraps " << typeid(policy).name();
  }
  // The immediate loop serves only "immediate" batch tasks.
  BatchRun urgent =
      CreateAndRunBatch({.strategy = "immediate", .checkpoints = Checkpoints(2)}).value();
  EXPECT_EQ(NewImmediateScheduler({.after_publish = kNoPause})->RunPass(ctx).value(), 2);
  EXPECT_EQ(ReadBatchTask(urgent.batch.id)->status, "scheduleDone");
  EXPECT_EQ(ReadBatchTask(run.batch.id)->status, "waitingSchedule");
}

TEST_F(BatchSchedulerTest, LoopsWaitFirstPauseWhenIdleAndStopOnCancellation) {
  // Defaults.
  EXPECT_EQ(NewOffPeakScheduler()->setup().initial_wait, std::chrono::seconds(10));
  EXPECT_EQ(NewOffPeakScheduler()->setup().limit, 50);
  EXPECT_TRUE(NewOffPeakScheduler()->setup().stop_after_first_publish);
  // Bound by const reference because the elements of an initializer list are const and a
  // unique_ptr can't be copied out of it.
  for (const auto& loop : {NewBalanceScheduler(), NewImmediateScheduler()}) {
    EXPECT_EQ(loop->setup().initial_wait, std::chrono::milliseconds(0));
    EXPECT_EQ(loop->setup().limit, 0);
    EXPECT_FALSE(loop->setup().stop_after_first_publish);
    EXPECT_EQ(loop->setup().idle_pause, std::chrono::seconds(1));
  }

  FakeLoad load;
  load.idle = 8;
  dependent_resource::Init("webui", configs::Loaded().scheduler.off_peak, load.Function());
  CreateAndRunBatch({.strategy = "offPeak", .checkpoints = Checkpoints(3)}).value();

  // Every pause the loop takes, with the number of splits released by then; the third ends it.
  struct Pause {
    std::chrono::milliseconds length;
    int64_t released;
  };
  // The wait function runs on the loop's thread and refers to `mu` and `pauses`. Both are declared
  // before `off_peak`, so they are destroyed after its destructor has joined that thread.
  std::mutex mu;
  std::vector<Pause> pauses;
  ContextPtr ctx = Context::WithCancel(Context::Background());
  // Replaces the real waiting, so no time passes. Its answer tells the loop whether the context
  // has ended: false for the first two pauses, true for the third, where it cancels the context
  // itself.
  auto off_peak =
      NewOffPeakScheduler({.wait = [&](const ContextPtr& c, std::chrono::milliseconds d) {
        std::lock_guard lock(mu);
        pauses.push_back({d, QueuedCount()});
        if (pauses.size() == 3) c->Cancel();
        return c->Done();
      }});
  ASSERT_TRUE(off_peak->Start(ctx).ok());
  off_peak->Join();  // returns once the third pause has cancelled the loop
  // The vector is read without the lock from here on, because Join has ended the thread that wrote
  // to it.
  ASSERT_EQ(pauses.size(), 3u);
  EXPECT_EQ(pauses[0].length, std::chrono::seconds(10));  // before the first pass
  EXPECT_EQ(pauses[0].released, 0);
  // Three passes released one split each without pausing; then idle passes pause.
  EXPECT_EQ(pauses[1].length, std::chrono::seconds(1));
  // All three splits were released between the first and the second pause, so a pass that
  // publishes goes straight on to the next one. The fourth pass finds nothing and causes this
  // pause.
  EXPECT_EQ(pauses[1].released, 3);
  EXPECT_EQ(pauses[2].length, std::chrono::seconds(1));

  // A loop with real pauses stops at once when cancelled, also during its first wait.
  auto waiting = NewOffPeakScheduler({.initial_wait = std::chrono::hours(1)});
  ContextPtr stop = Context::WithCancel(Context::Background());
  ASSERT_TRUE(waiting->Start(stop).ok());
  // With a wait of an hour, Join returns promptly only if the cancellation ends the wait. It has
  // to come before Join and before the loop's destructor, which waits for the thread too.
  stop->Cancel();
  waiting->Join();
  // The balance loop has no initial wait and there is no balance batch task here, so its first
  // pass publishes nothing and leads to the hour's idle pause. The cancellation may arrive before
  // or during that pause; Join must return in both cases.
  auto idle = NewBalanceScheduler({.idle_pause = std::chrono::hours(1)});
  ContextPtr stop_idle = Context::WithCancel(Context::Background());
  ASSERT_TRUE(idle->Start(stop_idle).ok());
  stop_idle->Cancel();
  idle->Join();
}

}  // namespace
}  // namespace kavrel::executor
