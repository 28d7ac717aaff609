// The suspend cleaner against the test MongoDB.
#include "appserver/pkg/agent/executor/suspend/suspend_cleaner.h"

#include "appserver/pkg/agent/executor/finisher/finisher.h"
#include "appserver/pkg/agent/executor/testing/world.h"
#include "appserver/pkg/agent/playground/catalogue.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "gtest/gtest.h"

namespace kavrel::executor {
namespace {

using mongo::Doc;
using mongo::ObjectId;
using testing::ReadBatch;
using testing::ReadExecution;
using testing::SeededRun;
using testing::SeedRun;

// The tests share one pattern: MakeBatch seeds the documents, Suspend marks units deleted, one or
// more cleaner passes run, and the stored documents are read back. The copies held in Batch and
// SeededRun are snapshots from the seeding and do not follow what a pass writes, so expectations
// go through BatchDoc, ReadExecution or ReadTask.
class SuspendCleanerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SetUpWorld("suspend_cleaner");
    // The task reset is expected to put this value into playground_params->sd_vae;
    // FourOfFourSuspendedDeletesTheExecutionAndResetsTheTaskWhenNoneIsLeft compares against the
    // same literal, so change both together.
    playground::DefaultVae = "Automatic";
  }

  // Suspends the first `n` units by setting isDeleted and leaves their status as it was, so a
  // suspended unit still reads "Pending". `n` must not exceed units.size(), as the index is not
  // checked. A failing ASSERT_TRUE returns from this helper but not from the calling test, which
  // goes on with the failure recorded.
  static void Suspend(const std::vector<model::AgentTaskExecutionUnit>& units, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(mongodb::MainDB()
                      .agent_task_execution_unit
                      .UpdateOne(mongo::Background(), Doc{{"_id", units[i].id}},
                                 Doc{{"$set", Doc{{"isDeleted", true}}}})
                      .ok());
    }
  }
  // A task of a batch with one run of `units` units per entry of `splits`; the other splits of
  // `finished_splits` already counted their units as succeeded.
  struct Batch {
    ObjectId id;
    // runs[i] belongs to split i, the entry that the tests address as "splitParams.i" in the
    // stored batch task.
    std::vector<SeededRun> runs;
  };
  // Builds the state by hand instead of running the scheduler, so the counters must agree with
  // each other here. MakeBatch(3, 2, 2) gives one task with three executions, total_count 6 and
  // success_count 4; splits 0 and 1 are "finished" with 2 successes each, split 2 is "published"
  // with 0. The unit documents of finished splits stay "Pending"; their success shows in the
  // execution status and the counters.
  static Batch MakeBatch(int splits, int units, int finished_splits = 0) {
    // The id is chosen before the batch task exists, because the executions store its hex form,
    // while the batch task in turn needs their ids and is therefore inserted last.
    Batch batch{.id = ObjectId::Generate(), .runs = {}};
    std::string task_id;
    for (int i = 0; i < splits; ++i) {
      // task_id is empty in the first round, so SeedRun creates the task; later rounds pass that
      // task's id and add another execution to it. Without this hand-over every split would get a
      // task of its own, and "the task has another live execution" could not be set up.
      SeededRun run = SeedRun({.units = units, .execution_status = i < finished_splits ? "Success" : "Pending",
                               .batch_id = batch.id.ToHex(), .task_id = task_id}).value();
      task_id = run.task.id.ToHex();
      // An execution carries a copy of its task's request parameters.
      EXPECT_TRUE(mongodb::MainDB()
                      .agent_task_execution
                      .UpdateOne(mongo::Background(), Doc{{"_id", run.execution.id}},
                                 Doc{{"$set", Doc{{"requestParams.image", "nativefile/upload/a.png"},
                                                  {"requestParams.showimage", "nativefile/upload/a.png"}}}})
                      .ok());
      batch.runs.push_back(std::move(run));
    }
    // These values give a reset something visible to change: batchId and segmentStatus are
    // expected to be replaced and posPrompt to disappear, while both images are expected to stay.
    // posPrompt is written to the task alone, the images to the task and its executions.
    EXPECT_TRUE(mongodb::MainDB()
                    .agent_task.UpdateOne(mongo::Background(), Doc{{"_id", batch.runs[0].task.id}},
                                          Doc{{"$set", Doc{{"batchId", batch.id.ToHex()},
                                                           {"segmentStatus", "Pending"},
                                                           {"requestParams.image", "nativefile/upload/a.png"},
                                                           {"requestParams.showimage", "nativefile/upload/a.png"},
                                                           {"requestParams.posPrompt", "a bottle"}}}})
                    .ok());
    model::AgentBatchTask b;
    b.id = batch.id;
    b.task_id = task_id;
    b.total_count = splits * units;
    b.success_count = finished_splits * units;
    b.status = std::string(model::batch_status::kScheduleDone);
    for (int i = 0; i < splits; ++i) {
      b.split_params.push_back({.execution_id = batch.runs[i].execution.id.ToHex(),
                                .success_count = i < finished_splits ? units : 0,
                                .status = i < finished_splits ? "finished" : "published"});
    }
    EXPECT_TRUE(mongodb::MainDB().agent_batch_task.InsertOne(mongo::Background(), mongodb::codec::ToBson(b)).ok());
    return batch;
  }
  // Reads the raw document rather than the model, so that a test can tell a missing field from a
  // zero one with Has, and can still look at a batch task after it was marked deleted.
  static Doc BatchDoc(const ObjectId& id) {
    return testing::ReadDoc(mongodb::MainDB().agent_batch_task, Doc{{"_id", id}}).value();
  }

  SuspendCleanExecutor cleaner_{{.pause = std::chrono::milliseconds(10)}};
};

// A pass must be repeatable: the second one sees the same suspended unit and has to leave the
// count at 1 instead of adding to it. Three units of the split still wait, so neither the
// execution nor the batch task may be closed.
TEST_F(SuspendCleanerTest, OneOfFourSuspendedIsCountedOnceThenZero) {
  Batch batch = MakeBatch(2, 4);
  Suspend(batch.runs[0].units, 1);
  ASSERT_TRUE(cleaner_.TryCleanTaskExecutions().ok());
  Doc first = BatchDoc(batch.id);
  EXPECT_EQ(first.GetInt64("suspendCount").value(), 1);
  EXPECT_EQ(first.GetInt64("splitParams.0.suspendCount").value(), 1);
  // The untouched split must not even gain a zero counter, which shows that the update addresses
  // the one split.
  EXPECT_FALSE(first.Has("splitParams.1.suspendCount"));
  // Stored dates have millisecond resolution. Without this wait both passes could write the same
  // updateTime, and the strict comparison below would fail now and then.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(cleaner_.TryCleanTaskExecutions().ok());
  Doc second = BatchDoc(batch.id);
  EXPECT_EQ(second.GetInt64("suspendCount").value(), 1);
  EXPECT_GT(second.GetDateTimeMs("updateTime").value(), first.GetDateTimeMs("updateTime").value());
  EXPECT_FALSE(ReadExecution(batch.runs[0].execution.id)->is_deleted);
  EXPECT_EQ(BatchDoc(batch.id).GetUtf8("status").value(), "scheduleDone");
}

// The cases differ in the number of splits. With two, the second execution keeps the task and the
// batch task alive, and 4 of 8 units are accounted for. With one, all 4 of 4 are suspended, so the
// batch task is finished and deleted and the task goes back to an unstarted state, with an empty
// batch_id and closed segment statuses.
TEST_F(SuspendCleanerTest, FourOfFourSuspendedDeletesTheExecutionAndResetsTheTaskWhenNoneIsLeft) {
  struct Case {
    std::string name;
    int splits;
    bool task_reset;
  };
  for (const Case& c : std::vector<Case>{{"the task has another live execution", 2, false},
                                         {"the task has no live execution left", 1, true}}) {
    SCOPED_TRACE(c.name);
    Batch batch = MakeBatch(c.splits, 4);
    Suspend(batch.runs[0].units, 4);
    ASSERT_TRUE(cleaner_.TryCleanTaskExecutions().ok());
    EXPECT_TRUE(ReadExecution(batch.runs[0].execution.id)->is_deleted);
    Doc b = BatchDoc(batch.id);
    EXPECT_EQ(b.GetInt64("suspendCount").value(), 4);
    EXPECT_EQ(b.GetInt64("splitParams.0.suspendCount").value(), 4);
    EXPECT_EQ(b.GetBool("isDeleted").value(), c.task_reset);
    auto task = testing::ReadTask(batch.runs[0].task.id).value();
    if (c.task_reset) {
      EXPECT_EQ(task.batch_id, "");
      EXPECT_EQ(task.request_params->batch_count, 4);
      // The pointers are checked with ASSERT because the next lines dereference them; an EXPECT
      // would go on and read an absent value.
      ASSERT_TRUE(task.request_params->image && task.request_params->show_image);
      EXPECT_EQ(*task.request_params->image, "nativefile/upload/a.png");
      EXPECT_EQ(*task.request_params->show_image, "nativefile/upload/a.png");
      EXPECT_EQ(task.request_params->param_type, "prompt");
      EXPECT_FALSE(task.request_params->pos_prompt);
      ASSERT_TRUE(task.request_params->playground_params && task.request_params->playground_params->sd_vae);
      EXPECT_EQ(*task.request_params->playground_params->sd_vae, "Automatic");
      EXPECT_EQ(task.segment_status, "Closed");
      EXPECT_EQ(task.segment_body_status, "Closed");
      EXPECT_EQ(b.GetUtf8("status").value(), "finished");
    } else {
      EXPECT_EQ(task.batch_id, batch.id.ToHex());
      EXPECT_EQ(task.segment_status, "Pending");
    }
    // Gone from the selection: later passes write nothing more for it.
    ASSERT_TRUE(cleaner_.TryCleanTaskExecutions().ok());
    EXPECT_EQ(BatchDoc(batch.id).GetInt64("suspendCount").value(), 4);
  }
}

// The finisher's read of the units can be older than a suspension that the cleaner has counted
// since. Its lower count is not written back: otherwise the split would go down while the batch
// counter stays, the next pass would count the same suspension again, and the batch task would
// finish while a unit still waits.
TEST_F(SuspendCleanerTest, ASuspensionIsCountedOnceWhateverTheFinisherReadBefore) {
  // The order of calls is the point here: the counts are fixed first, then the unit is suspended
  // and counted by the cleaner, and then the finisher writes with the old counts. The cleaner pass
  // after that would raise suspendCount to 2 if the split had been set back to 0.
  Batch batch = MakeBatch(1, 4);
  const SeededRun& run = batch.runs[0];
  FinishTaskExecutionExecutor finisher({.idle_pause = std::chrono::milliseconds(10)});
  const ExecutionBrief brief{.id = run.execution.id, .task_id = run.execution.task_id,
                             .batch_id = batch.id.ToHex(), .status = "Pending", .batch_count = 4};
  // States what the finisher would have read before Suspend: four open units and no suspended one.
  const UnitCounts read_before_the_suspension{.open = 4};

  Suspend(run.units, 1);
  ASSERT_TRUE(cleaner_.TryCleanTaskExecutions().ok());
  EXPECT_TRUE(finisher.SyncBatchTask(brief, read_before_the_suspension).ok());
  ASSERT_TRUE(cleaner_.TryCleanTaskExecutions().ok());
  Doc b = BatchDoc(batch.id);
  EXPECT_EQ(b.GetInt64("suspendCount").value(), 1);
  EXPECT_EQ(b.GetInt64("splitParams.0.suspendCount").value(), 1);

  // Two of the other three succeed; one still waits, so the batch task is not finished.
  auto succeed = [](const model::AgentTaskExecutionUnit& u) {
    ASSERT_TRUE(mongodb::MainDB()
                    .agent_task_execution_unit
                    .UpdateOne(mongo::Background(), Doc{{"_id", u.id}}, Doc{{"$set", Doc{{"status", "Success"}}}})
                    .ok());
  };
  // units[0] is the suspended one, so successes are given to the units from index 1 on.
  succeed(run.units[1]);
  succeed(run.units[2]);
  ASSERT_TRUE(finisher.TryFinishTaskExecutions().ok());
  ASSERT_TRUE(cleaner_.TryCleanTaskExecutions().ok());
  b = BatchDoc(batch.id);
  // 2 succeeded and 1 suspended make 3 of 4, so the batch task has to stay open.
  EXPECT_EQ(b.GetInt64("successCount").value(), 2);
  EXPECT_EQ(b.GetInt64("suspendCount").value(), 1);
  EXPECT_EQ(b.GetUtf8("status").value(), "scheduleDone");

  succeed(run.units[3]);
  // The last success makes 3 + 1 = 4, the total count. Suspended units thus count towards
  // completion, and the finisher rather than the cleaner closes the batch task this time.
  ASSERT_EQ(finisher.TryFinishTaskExecutions().value(), 1);
  b = BatchDoc(batch.id);
  EXPECT_EQ(b.GetInt64("successCount").value(), 3);
  EXPECT_EQ(b.GetInt64("suspendCount").value(), 1);
  EXPECT_EQ(b.GetUtf8("status").value(), "finished");
}

// The total is 3 * 2 = 6 units. The 4 seeded successes and the 2 suspensions reach it, so the
// cleaner itself must set "finished"; no finisher runs in this test.
TEST_F(SuspendCleanerTest, TheLastSuspensionFinishesABatchWhoseOtherSplitsSucceeded) {
  Batch batch = MakeBatch(3, 2, /*finished_splits=*/2);
  Suspend(batch.runs[2].units, 2);
  ASSERT_TRUE(cleaner_.TryCleanTaskExecutions().ok());
  Doc b = BatchDoc(batch.id);
  EXPECT_EQ(b.GetUtf8("status").value(), "finished");
  EXPECT_EQ(b.GetInt64("suspendCount").value(), 2);
  EXPECT_EQ(b.GetInt64("successCount").value(), 4);
}

// A pass that stopped (a crash) after the batch update had marked the batch task deleted, before
// the execution was deleted: the next pass no longer finds the batch task, and still finishes the
// job instead of leaving the execution "Pending" for ever.
TEST_F(SuspendCleanerTest, APassStoppedAfterTheBatchUpdateIsFinishedByTheNextPass) {
  Batch batch = MakeBatch(1, 4);
  Suspend(batch.runs[0].units, 4);
  // Read back from the database because MakeBatch added the images to the stored execution after
  // SeedRun had returned its copy.
  const model::AgentTaskExecution execution = ReadExecution(batch.runs[0].execution.id).value();
  // What the stopped pass had written: the task reset, the batch task counted and deleted.
  ASSERT_TRUE(InitTask(execution).ok());
  ASSERT_TRUE(cleaner_.UpdateBatchTaskTotalCount(/*task_without_live_executions=*/true, 4, execution).ok());
  // Confirms the half-done state before the next pass: the batch task is written, the execution is
  // still live. If it were already deleted, the checks below would prove nothing about recovery.
  ASSERT_FALSE(ReadExecution(execution.id)->is_deleted);

  ASSERT_TRUE(cleaner_.TryCleanTaskExecutions().ok());
  EXPECT_TRUE(ReadExecution(execution.id)->is_deleted);
  Doc b = BatchDoc(batch.id);
  EXPECT_TRUE(b.GetBool("isDeleted").value());
  // Still 4 and not 8: the recovering pass must not add the suspensions a second time.
  EXPECT_EQ(b.GetInt64("suspendCount").value(), 4);
  EXPECT_EQ(b.GetUtf8("status").value(), "finished");
  EXPECT_EQ(testing::ReadTask(batch.runs[0].task.id)->batch_id, "");
}

// Without a batch id there is no counter to keep. The run with both units suspended loses its
// execution; the one with a unit left must not be written at all, which the unchanged update_time
// shows.
TEST_F(SuspendCleanerTest, ExecutionsWithoutABatch) {
  SeededRun all = SeedRun({.units = 2}).value();
  SeededRun some = SeedRun({.units = 2}).value();
  Suspend(all.units, 2);
  Suspend(some.units, 1);
  ASSERT_TRUE(cleaner_.TryCleanTaskExecutions().ok());
  EXPECT_TRUE(ReadExecution(all.execution.id)->is_deleted);
  auto untouched = ReadExecution(some.execution.id).value();
  EXPECT_FALSE(untouched.is_deleted);
  EXPECT_EQ(untouched.update_time, some.execution.update_time);
}

TEST_F(SuspendCleanerTest, ACounterChangedMeanwhileIsReadAgainNotLost) {
  Batch batch = MakeBatch(2, 2);
  Suspend(batch.runs[0].units, 2);
  // Counts the calls of the hook, and thereby the attempts at the batch update.
  int interference = 0;
  SuspendCleanExecutor racing({.before_batch_update_for_test = [&] {
    // Interferes with the first attempt alone. That attempt loses to the changed counter, and the
    // second reads the document again and succeeds, hence the 2 expected below.
    if (interference++ > 0) return;
    // The finisher counts the other split's units meanwhile.
    ASSERT_TRUE(mongodb::MainDB()
                    .agent_batch_task
                    .UpdateOne(mongo::Background(), Doc{{"_id", batch.id}},
                               Doc{{"$inc", Doc{{"successCount", 2}}},
                                   {"$set", Doc{{"splitParams.1.successCount", 2},
                                                {"splitParams.1.status", "finished"}}}})
                    .ok());
  }});
  ASSERT_TRUE(racing.TryCleanTaskExecutions().ok());
  EXPECT_EQ(interference, 2);
  Doc b = BatchDoc(batch.id);
  // Both writers' counts must survive: 2 suspended and 2 succeeded give the total of 4, so the
  // batch task is finished. A write based on the first read would miss the two successes.
  EXPECT_EQ(b.GetInt64("suspendCount").value(), 2);
  EXPECT_EQ(b.GetInt64("successCount").value(), 2);
  EXPECT_EQ(b.GetUtf8("status").value(), "finished");
  EXPECT_TRUE(ReadExecution(batch.runs[0].execution.id)->is_deleted);
}

TEST_F(SuspendCleanerTest, AFailedBatchUpdateLeavesTheExecutionForTheNextPass) {
  Batch batch = MakeBatch(2, 2);
  Suspend(batch.runs[0].units, 2);
  // Every attempt loses its race: the execution must stay selected.
  SuspendCleanExecutor losing({.batch_update_attempts = 2, .before_batch_update_for_test = [&] {
    ASSERT_TRUE(mongodb::MainDB()
                    .agent_batch_task.UpdateOne(mongo::Background(), Doc{{"_id", batch.id}},
                                                Doc{{"$inc", Doc{{"failedCount", 0}, {"successCount", 1}}}})
                    .ok());
  }});
  // The pass as a whole still reports OK; the lost update shows in the documents alone. The
  // execution must not be deleted before its suspensions are counted, or no later pass would
  // select it and the count would be lost.
  ASSERT_TRUE(losing.TryCleanTaskExecutions().ok());
  EXPECT_FALSE(ReadExecution(batch.runs[0].execution.id)->is_deleted);
  EXPECT_EQ(BatchDoc(batch.id).GetInt64("suspendCount").value(), 0);
  // The next pass completes it.
  ASSERT_TRUE(cleaner_.TryCleanTaskExecutions().ok());
  EXPECT_TRUE(ReadExecution(batch.runs[0].execution.id)->is_deleted);
  EXPECT_EQ(BatchDoc(batch.id).GetInt64("suspendCount").value(), 2);
}

}  // namespace
}  // namespace kavrel::executor
