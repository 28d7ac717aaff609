// The finisher against the test MongoDB: finishing executions, cover pictures, batch counters.
#include "appserver/pkg/agent/executor/finisher/finisher.h"

#include "appserver/pkg/agent/executor/executor_tool.h"
#include "appserver/pkg/agent/executor/testing/world.h"
#include "appserver/pkg/agent/executor/wakeups.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "standins/testing/child_process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kavrel::executor {
namespace {

using mongo::Doc;
using mongo::ObjectId;
using testing::ReadBatch;
using testing::ReadExecution;
using testing::RunSetup;
using testing::SeededRun;
using testing::SeedRun;

class FinisherTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::SetUpWorld("finisher"); }

  static void SetUnit(const ObjectId& unit, const Doc& set) {
    ASSERT_TRUE(mongodb::MainDB()
                    .agent_task_execution_unit.UpdateOne(mongo::Background(), Doc{{"_id", unit}},
                                                         Doc{{"$set", set}})
                    .ok());
  }
  static void SetExecution(const ObjectId& id, const Doc& set) {
    ASSERT_TRUE(mongodb::MainDB()
                    .agent_task_execution.UpdateOne(mongo::Background(), Doc{{"_id", id}}, Doc{{"$set", set}})
                    .ok());
  }
  // A batch task in "scheduleDone" whose splits are the given runs' executions.
  static ObjectId MakeBatch(const std::vector<const SeededRun*>& runs, int64_t total) {
    model::AgentBatchTask b;
    b.id = ObjectId::Generate();
    b.total_count = total;
    b.status = std::string(model::batch_status::kScheduleDone);
    for (const SeededRun* r : runs) {
      b.split_params.push_back({.execution_id = r->execution.id.ToHex(),
                                .sd_checkpoint = "c",
                                .status = std::string(model::split_status::kPublished)});
    }
    EXPECT_TRUE(mongodb::MainDB().agent_batch_task.InsertOne(mongo::Background(), mongodb::codec::ToBson(b)).ok());
    return b.id;
  }
  static SeededRun SeedInBatch(int units, const std::string& batch_id) {
    return SeedRun({.units = units, .batch_id = batch_id}).value();
  }
  struct Counters {
    int64_t success, failed, suspend;
    std::string status;
    bool operator==(const Counters&) const = default;
  };
  static Counters BatchCounters(const ObjectId& id) {
    auto b = ReadBatch(id).value();
    return {b.success_count, b.failed_count, b.suspend_count, b.status};
  }

  FinishTaskExecutionExecutor finisher_{{.idle_pause = std::chrono::milliseconds(10)}};
};

TEST_F(FinisherTest, FinishesExecutionsWhoseLiveUnitsAreAllDone) {
  struct Case {
    std::string name;
    std::vector<std::string> units;  // status of each unit; "deleted" marks it suspended
    std::string execution_status;
    bool finished;
  };
  std::vector<Case> cases = {
      {"all succeeded", {"Success", "Success"}, "Running", true},
      {"all failed still ends Success", {"Failed", "Failed"}, "Running", true},
      {"one open", {"Success", "Running"}, "Running", false},
      {"pending units", {"Pending", "Pending"}, "Pending", false},
      {"a suspended unit does not count", {"Success", "deleted"}, "Running", true},
      {"all suspended while running", {"deleted", "deleted"}, "Running", true},
      {"all suspended while waiting: the cleaner's", {"deleted", "deleted"}, "Pending", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeededRun run = SeedRun({.units = static_cast<int>(c.units.size()),
                             .execution_status = c.execution_status}).value();
    for (size_t i = 0; i < c.units.size(); ++i) {
      if (c.units[i] == "deleted") {
        SetUnit(run.units[i].id, Doc{{"isDeleted", true}});
      } else {
        SetUnit(run.units[i].id, Doc{{"status", c.units[i]}});
      }
    }
    ExecutionBrief brief{.id = run.execution.id, .task_id = run.execution.task_id,
                         .status = c.execution_status, .batch_count = static_cast<int64_t>(c.units.size())};
    int64_t live = 0;
    UnitCounts counts;
    for (const std::string& s : c.units) {
      if (s == "deleted") continue;
      ++live;
      if (s == "Success") ++counts.succeeded; else if (s == "Failed") ++counts.failed; else ++counts.open;
    }
    absl::StatusOr<bool> done = finisher_.TryFinishExecution(brief, counts);
    ASSERT_TRUE(done.ok()) << done.status();
    EXPECT_EQ(*done, c.finished);
    EXPECT_EQ(ReadExecution(run.execution.id)->status, c.finished ? "Success" : c.execution_status);
  }
  // The same through whole passes: everything above is finished, and a second pass writes
  // nothing (so the loop pauses instead of spinning on the suspended waiting execution).
  absl::StatusOr<int> second = finisher_.TryFinishTaskExecutions();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 0);
}

TEST_F(FinisherTest, StripsBulkyRequestDataButKeepsPlaygroundControlNetMaps) {
  struct Case {
    std::string name;
    std::string param_type;
    bool has_controllers;
    bool keeps_maps;
  };
  for (const Case& c : std::vector<Case>{{"prompt with controllers", "prompt", true, false},
                                         {"playground text to image", "Text2Image", true, true},
                                         {"playground image to image", "Image2Image", true, true},
                                         {"prompt without controllers", "prompt", false, true}}) {
    SCOPED_TRACE(c.name);
    SeededRun run = SeedRun({.units = 1, .param_type = c.param_type, .execution_status = "Running"}).value();
    Doc set = *Doc::FromJson(R"({
        "inferenceParams": {"init_images": ["b64"], "mask": "m", "prompt": "p",
          "alwayson_scripts": {"controlnet": {"args": [{"image": "x", "enabled": true}, {"enabled": false}]}}},
        "replicateRequestParams": {"maskbase64": "data:image/png;base64,AAAA", "paramType": "replicate"}})");
    if (c.has_controllers) {
      set.Concat(*Doc::FromJson(R"({"requestParams.playgroundParams.sdControllerParams": [{"module": "canny"}]})"));
    }
    SetExecution(run.execution.id, set);
    SetUnit(run.units[0].id, Doc{{"status", "Success"}});
    ASSERT_TRUE(finisher_.TryFinishExecution({.id = run.execution.id, .task_id = run.execution.task_id,
                                              .status = "Running", .batch_count = 1},
                                             {.succeeded = 1})
                    .value());
    Doc e = testing::ReadDoc(mongodb::MainDB().agent_task_execution, Doc{{"_id", run.execution.id}}).value();
    EXPECT_EQ(e.GetUtf8("status").value(), "Success");
    EXPECT_FALSE(e.Has("inferenceParams.init_images"));
    EXPECT_FALSE(e.Has("inferenceParams.mask"));
    EXPECT_FALSE(e.Has("replicateRequestParams.maskbase64"));
    EXPECT_TRUE(e.Has("inferenceParams.prompt"));
    EXPECT_EQ(e.Has("inferenceParams.alwayson_scripts.controlnet.args.0.image"), c.keeps_maps);
  }
}

// An execution as the preprocess leaves it holds its web UI request in the file store, not under
// inferenceParams: with ControlNet units of a run that is no playground run it still finishes.
TEST_F(FinisherTest, AnExecutionWhoseRequestIsInTheFileStoreFinishes) {
  SeededRun run = SeedRun({.units = 1, .param_type = "prompt", .execution_status = "Running"}).value();
  ASSERT_TRUE(run.execution.inference_params_cos_key.has_value());
  SetExecution(run.execution.id,
               *Doc::FromJson(R"({"requestParams.playgroundParams.sdControllerParams": [{"module": "canny"}]})"));
  SetUnit(run.units[0].id, Doc{{"status", "Success"}});
  absl::StatusOr<bool> done = finisher_.TryFinishExecution(
      {.id = run.execution.id, .task_id = run.execution.task_id, .status = "Running", .batch_count = 1},
      {.succeeded = 1});
  ASSERT_TRUE(done.ok()) << done.status();
  EXPECT_TRUE(*done);
  Doc e = testing::ReadDoc(mongodb::MainDB().agent_task_execution, Doc{{"_id", run.execution.id}}).value();
  EXPECT_EQ(e.GetUtf8("status").value(), "Success");
  EXPECT_EQ(e.GetUtf8("inferenceParamsCosKey").value(), *run.execution.inference_params_cos_key);
  EXPECT_FALSE(e.Has("inferenceParams"));
}

TEST_F(FinisherTest, ATextToImageTaskGetsTheFirstUsableImage) {
  SeededRun run = SeedRun({.units = 2, .agent_name = "text2image", .param_type = "Text2Image",
                           .execution_status = "Running"}).value();
  SetUnit(run.units[0].id, *Doc::FromJson(R"({"status":"Success","results":[
      {"isNsfw":true,"nsfwImage":"http://o/nsfw.png","finalImage":"http://o/placeholder.png"},
      {"finalImage":""}]})"));
  SetUnit(run.units[1].id, *Doc::FromJson(R"({"status":"Success","results":[{"finalImage":"http://o/good.png"}]})"));
  ASSERT_TRUE(finisher_.TryFinishTaskExecutions().ok());
  auto task = testing::ReadTask(run.task.id).value();
  ASSERT_TRUE(task.request_params->image);
  EXPECT_EQ(*task.request_params->image, "http://o/good.png");

  // A task that has a picture keeps it.
  SeededRun again = SeedRun({.units = 1, .agent_name = "text2image", .param_type = "Text2Image",
                             .execution_status = "Running", .task_id = run.task.id.ToHex()}).value();
  SetUnit(again.units[0].id, *Doc::FromJson(R"({"status":"Success","results":[{"finalImage":"http://o/new.png"}]})"));
  ASSERT_TRUE(finisher_.TryFinishTaskExecutions().ok());
  EXPECT_EQ(*testing::ReadTask(run.task.id)->request_params->image, "http://o/good.png");
}

TEST_F(FinisherTest, BatchCountersGrowByDifferencesAndFinishOnTheLastPass) {
  ObjectId batch_id = ObjectId::Generate();
  SeededRun run = SeedInBatch(4, batch_id.ToHex());
  // Re-create the batch with the known id.
  model::AgentBatchTask b;
  b.id = batch_id;
  b.total_count = 4;
  b.status = std::string(model::batch_status::kScheduleDone);
  b.split_params.push_back({.execution_id = run.execution.id.ToHex(), .status = "published"});
  ASSERT_TRUE(mongodb::MainDB().agent_batch_task.InsertOne(mongo::Background(), mongodb::codec::ToBson(b)).ok());
  SetExecution(run.execution.id, Doc{{"status", "Running"}});

  SetUnit(run.units[0].id, Doc{{"status", "Success"}});
  ASSERT_EQ(finisher_.TryFinishTaskExecutions().value(), 0);
  EXPECT_EQ(BatchCounters(batch_id), (Counters{1, 0, 0, "scheduleDone"}));
  ASSERT_EQ(finisher_.TryFinishTaskExecutions().value(), 0);  // nothing new: nothing counted twice
  EXPECT_EQ(BatchCounters(batch_id), (Counters{1, 0, 0, "scheduleDone"}));

  SetUnit(run.units[1].id, Doc{{"status", "Failed"}});
  ASSERT_EQ(finisher_.TryFinishTaskExecutions().value(), 0);
  EXPECT_EQ(BatchCounters(batch_id), (Counters{1, 1, 0, "scheduleDone"}));

  SetUnit(run.units[2].id, Doc{{"status", "Success"}});
  SetUnit(run.units[3].id, Doc{{"status", "Success"}});
  ASSERT_EQ(finisher_.TryFinishTaskExecutions().value(), 1);
  EXPECT_EQ(BatchCounters(batch_id), (Counters{3, 1, 0, "finished"}));
  auto split = ReadBatch(batch_id)->split_params[0];
  EXPECT_EQ(split.success_count, 3);
  EXPECT_EQ(split.failed_count, 1);
  EXPECT_EQ(split.status, "finished");
  EXPECT_EQ(split.sd_checkpoint, "");
}

TEST_F(FinisherTest, ABatchOfTwoSplitsFinishesOnlyWhenBothAreCounted) {
  SeededRun first = SeedRun({.units = 2, .execution_status = "Running"}).value();
  SeededRun second = SeedRun({.units = 2, .execution_status = "Running"}).value();
  ObjectId batch_id = MakeBatch({&first, &second}, 4);
  SetExecution(first.execution.id, Doc{{"batchId", batch_id.ToHex()}});
  SetExecution(second.execution.id, Doc{{"batchId", batch_id.ToHex()}});

  SetUnit(first.units[0].id, Doc{{"status", "Success"}});
  SetUnit(second.units[0].id, Doc{{"status", "Success"}});
  ASSERT_TRUE(finisher_.TryFinishTaskExecutions().ok());
  EXPECT_EQ(BatchCounters(batch_id), (Counters{2, 0, 0, "scheduleDone"}));
  SetUnit(first.units[1].id, Doc{{"status", "Failed"}});
  ASSERT_TRUE(finisher_.TryFinishTaskExecutions().ok());
  EXPECT_EQ(BatchCounters(batch_id), (Counters{2, 1, 0, "scheduleDone"}));
  SetUnit(second.units[1].id, Doc{{"status", "Success"}});
  ASSERT_TRUE(finisher_.TryFinishTaskExecutions().ok());
  EXPECT_EQ(BatchCounters(batch_id), (Counters{3, 1, 0, "finished"}));
}

// The preprocess error-finishes a run without the finisher: that run is never selected again,
// so its split must be counted as it ends, or the batch task could never finish.
TEST_F(FinisherTest, ASplitWhosePreprocessFailedIsCountedAndTheBatchFinishes) {
  SeededRun failing =
      SeedRun({.units = 3, .execution_status = "PreProcess", .unit_status = "PreProcess"}).value();
  SeededRun second = SeedRun({.units = 2, .execution_status = "Running"}).value();
  ObjectId batch_id = MakeBatch({&failing, &second}, 5);
  SetExecution(failing.execution.id, Doc{{"batchId", batch_id.ToHex()}});
  SetExecution(second.execution.id, Doc{{"batchId", batch_id.ToHex()}});
  // The user suspended one unit before the preprocess failed.
  SetUnit(failing.units[2].id, Doc{{"isDeleted", true}});

  ASSERT_TRUE(ExecutorTool()
                  .ErrorFinishExecution(mongo::Background(), failing.execution.id,
                                        absl::InternalError("the product image cannot be read"))
                  .ok());
  EXPECT_EQ(BatchCounters(batch_id), (Counters{0, 2, 1, "scheduleDone"}));
  EXPECT_EQ(ReadBatch(batch_id)->split_params[0].status, "finished");

  SetUnit(second.units[0].id, Doc{{"status", "Success"}});
  SetUnit(second.units[1].id, Doc{{"status", "Success"}});
  ASSERT_TRUE(finisher_.TryFinishTaskExecutions().ok());
  EXPECT_EQ(BatchCounters(batch_id), (Counters{2, 2, 1, "finished"}));
}

TEST_F(FinisherTest, ACounterChangedMeanwhileIsReadAgainNotLost) {
  SeededRun mine = SeedRun({.units = 2, .execution_status = "Running"}).value();
  SeededRun other = SeedRun({.units = 2, .execution_status = "Pending"}).value();
  ObjectId batch_id = MakeBatch({&mine, &other}, 4);
  SetExecution(mine.execution.id, Doc{{"batchId", batch_id.ToHex()}});
  SetUnit(mine.units[0].id, Doc{{"status", "Success"}});
  SetUnit(mine.units[1].id, Doc{{"status", "Success"}});

  // Between the finisher's read and its update, the cleaner records a suspension of the other
  // split: the finisher's conditional update then matches nothing and must be repeated.
  int interference = 0;
  FinishTaskExecutionExecutor racing({.before_batch_update_for_test = [&] {
    if (interference++ > 0) return;
    ASSERT_TRUE(mongodb::MainDB()
                    .agent_batch_task
                    .UpdateOne(mongo::Background(), Doc{{"_id", batch_id}},
                               Doc{{"$inc", Doc{{"suspendCount", 2}}},
                                   {"$set", Doc{{"splitParams.1.suspendCount", 2}}}})
                    .ok());
  }});
  ASSERT_EQ(racing.TryFinishTaskExecutions().value(), 1);
  EXPECT_EQ(interference, 2);
  EXPECT_EQ(BatchCounters(batch_id), (Counters{2, 0, 2, "finished"}));
  EXPECT_EQ(ReadBatch(batch_id)->split_params[0].success_count, 2);
}

// A split's counts that cannot be written leave its execution open, so that the next pass counts
// it again; a finished execution is never looked at again and its counts would be lost for good.
TEST_F(FinisherTest, CountsThatCouldNotBeWrittenKeepTheExecutionForTheNextPass) {
  SeededRun run = SeedRun({.units = 2, .execution_status = "Running"}).value();
  ObjectId batch_id = MakeBatch({&run}, 2);
  SetExecution(run.execution.id, Doc{{"batchId", batch_id.ToHex()}});
  SetUnit(run.units[0].id, Doc{{"status", "Success"}});
  SetUnit(run.units[1].id, Doc{{"status", "Failed"}});
  // Every attempt loses its race: a counter moves between the read and the update (and back).
  int moves = 0;
  FinishTaskExecutionExecutor losing({.batch_update_attempts = 2, .before_batch_update_for_test = [&] {
    const int64_t step = moves++ % 2 == 0 ? 1 : -1;
    ASSERT_TRUE(mongodb::MainDB()
                    .agent_batch_task
                    .UpdateOne(mongo::Background(), Doc{{"_id", batch_id}},
                               Doc{{"$inc", Doc{{"suspendCount", step}}}})
                    .ok());
  }});
  ASSERT_EQ(losing.TryFinishTaskExecutions().value(), 0);
  EXPECT_EQ(moves, 2);
  EXPECT_EQ(ReadExecution(run.execution.id)->status, "Running");
  EXPECT_EQ(BatchCounters(batch_id), (Counters{0, 0, 0, "scheduleDone"}));

  ASSERT_EQ(finisher_.TryFinishTaskExecutions().value(), 1);
  EXPECT_EQ(ReadExecution(run.execution.id)->status, "Success");
  EXPECT_EQ(BatchCounters(batch_id), (Counters{1, 1, 0, "finished"}));

  // An execution whose batch task is gone (deleted with its task) has nothing to count and ends.
  SeededRun orphan = SeedRun({.units = 1, .execution_status = "Running"}).value();
  ObjectId gone = MakeBatch({&orphan}, 1);
  ASSERT_TRUE(mongodb::MainDB()
                  .agent_batch_task.UpdateOne(mongo::Background(), Doc{{"_id", gone}},
                                              Doc{{"$set", Doc{{"isDeleted", true}}}})
                  .ok());
  SetExecution(orphan.execution.id, Doc{{"batchId", gone.ToHex()}});
  SetUnit(orphan.units[0].id, Doc{{"status", "Success"}});
  ASSERT_EQ(finisher_.TryFinishTaskExecutions().value(), 1);
  EXPECT_EQ(ReadExecution(orphan.execution.id)->status, "Success");
}

// With an hour's poll, the idle loop finishes an execution only because the unit's finishing in
// this process rang its bell; afterwards it parks on the bell again instead of polling on.
TEST_F(FinisherTest, AUnitFinishedInThisProcessWakesTheIdleLoop) {
  concurrency::Wakeup& bell = SchedulerWakeups().units_finished;
  SeededRun run =
      SeedRun({.units = 1, .execution_status = "Running", .unit_status = "Running"}).value();
  auto ctx = Context::WithCancel(Context::Background());
  FinishTaskExecutionExecutor loop({.idle_pause = std::chrono::hours(1), .wakeup = &bell});
  ASSERT_TRUE(loop.Start(ctx).ok());
  // Parked after a pass that found the unit still running.
  ASSERT_TRUE(::kavrel::testing::Eventually([&] { return bell.Waiters() == 1; }));
  ASSERT_TRUE(ExecutorTool()
                  .SuccessFinishExecutionUnit(mongo::Background(), run.units[0].id, {}, std::nullopt)
                  .ok());
  EXPECT_TRUE(::kavrel::testing::Eventually(
      [&] { return ReadExecution(run.execution.id)->status == "Success"; },
      std::chrono::seconds(60)));
  EXPECT_TRUE(::kavrel::testing::Eventually([&] { return bell.Waiters() == 1; }));
  ctx->Cancel();
  loop.Join();
}

TEST_F(FinisherTest, TheLoopStopsPromptlyWhenCancelled) {
  auto ctx = Context::WithCancel(Context::Background());
  FinishTaskExecutionExecutor loop({.idle_pause = std::chrono::seconds(30)});
  ASSERT_TRUE(loop.Start(ctx).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  ctx->Cancel();
  loop.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kavrel::executor
