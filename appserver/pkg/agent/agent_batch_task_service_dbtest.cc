// The batch-task service against the MongoDB stand-in: splits, create, save, run, delete, and
// the refusals that must leave nothing behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/time/time.h"
#include "appserver/pkg/agent/agent_batch_task_service.h"
#include "appserver/pkg/id_seq/id_seq.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/model/accounts.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/testing/test_store.h"
#include "appserver/pkg/power/power.h"

namespace kavrel::agent {
namespace {

using mongo::Doc;
using mongo::ObjectId;
using mongodb::codec::Time;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Flattens each split to "checkpoint/sampler/prompt/status", so one matcher can check values and
// order together. Execution ids and counts are left out, which is why the tests check those on
// their own.
std::vector<std::string> Combos(const std::vector<model::AgentBatchTaskSplitParam>& splits) {
  std::vector<std::string> out;
  for (const auto& s : splits) {
    out.push_back(s.sd_checkpoint + "/" + s.sd_sampling_method + "/" + s.pos_prompt + "/" +
                  s.status);
  }
  return out;
}

// The prompt is optional because an absent prompt and a present one without text give different
// results: the first makes no splits, the second still makes one.
power::BatchAgentTaskParam SplitInput(std::optional<std::string> prompt,
                                      std::vector<std::string> checkpoints,
                                      std::vector<std::string> samplers) {
  power::BatchAgentTaskParam p;
  p.pos_prompt = std::move(prompt);
  p.batch_task = true;
  p.sd_checkpoints = std::move(checkpoints);
  p.sd_sampling_methods = std::move(samplers);
  return p;
}

// Two checkpoints, two samplers and two prompt variants give 2 x 2 x 2 = 8 splits. The order is
// part of the contract, since a run returns its execution ids by split position.
TEST(GetSplitParamTest, CheckpointVariesSlowestAndPromptFastest) {
  auto splits = GetSplitParam(SplitInput("a {red|blue} car", {"c1", "c2"}, {"m1", "m2"}));
  ASSERT_TRUE(splits.ok()) << splits.status();
  EXPECT_THAT(Combos(*splits),
              ElementsAre("c1/m1/a red car/init", "c1/m1/a blue car/init", "c1/m2/a red car/init",
                          "c1/m2/a blue car/init", "c2/m1/a red car/init", "c2/m1/a blue car/init",
                          "c2/m2/a red car/init", "c2/m2/a blue car/init"));
  // A split has no execution until a run creates one and writes its id back.
  for (const auto& s : *splits) EXPECT_TRUE(s.execution_id.empty());

  // The splits are a product of three lists, so leaving out one factor gives zero splits. That is
  // a success with an empty result, not an error, and callers must expect it.
  struct Case {
    const char* name;
    power::BatchAgentTaskParam param;
  } none[] = {
      {"no prompt", SplitInput(std::nullopt, {"c"}, {"m"})},
      {"no checkpoints", SplitInput("p", {}, {"m"})},
      {"no samplers", SplitInput("p", {"c"}, {})},
  };
  for (const Case& c : none) {
    auto got = GetSplitParam(c.param);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_TRUE(got->empty()) << c.name;
  }
  // A prompt that is present but has no text counts as one variant, hence the two slashes side by
  // side in the expected string.
  auto plain = GetSplitParam(SplitInput("", {"c"}, {"m"}));
  EXPECT_THAT(Combos(*plain), ElementsAre("c/m//init"));
}

// Drives the services through Create and Run, then checks the outcome by reading documents
// straight from the database instead of trusting the returned values alone. Task, BatchOf and
// Count apply no filter for deleted documents of their own, so they also see what a delete leaves
// behind. SetBatch puts a batch into states that the service calls here would not produce.
class BatchTaskServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = &mongodb::testing::InstallTestMainDB("agent_batch");
    id_seq::Init();
    // A fresh user id for each test ties the power package, the tasks and the balance to that test
    // alone.
    uid_ = ObjectId::Generate().ToHex();
  }

  // A fatal assertion leaves only the function it stands in, so after a failure here the calling
  // test goes on without the package.
  void AddPower(int64_t balance) {
    ASSERT_TRUE(mongodb::testing::AddPowerPackage(*db_, uid_, balance).ok());
  }
  int64_t Balance() {
    // A failed read gives -1, which no test expects, so it cannot pass for an empty balance.
    return power::UserPowerService()
        .GetGetActiveUserPowerAmount(mongo::Background(), uid_)
        .value_or(-1);
  }

  // A playground text-to-image task of `images` images per run: price 5 per image.
  static model::AgentRequestParams Params(int64_t images) {
    model::AgentRequestParams p;
    p.param_type = "Text2Image";
    p.batch_count = images;
    // Two prompt variants double the number of splits. After a run each execution must carry one
    // resolved variant, not this template.
    p.pos_prompt = "a {red|blue} car";
    p.mask_base64 = "data:stored-mask";
    p.mask_type = "rgba";
    // These names differ from the checkpoints and sampler in Batch, so a run that kept the task's
    // own values instead of the split's would be noticed.
    p.playground_params =
        model::PlaygroundParams{.sd_checkpoint = "task-ckpt", .sd_sampling_method = "task-sampler"};
    return p;
  }
  // With one sampler and two prompt variants, each checkpoint gives two splits: the default two
  // checkpoints make four, and a single one makes two.
  static power::BatchAgentTaskParam Batch(std::string strategy,
                                          std::vector<std::string> checkpoints = {"c1", "c2"}) {
    return {.pos_prompt = "a {red|blue} car",
            .batch_task = true,
            .schedule_strategy = std::move(strategy),
            .sd_checkpoints = std::move(checkpoints),
            .sd_sampling_methods = {"m1"}};
  }

  // Both parameter sets are optional so that the refusal tests can leave either of them out.
  absl::StatusOr<CreateTaskResult> Create(std::optional<model::AgentRequestParams> params,
                                          std::optional<power::BatchAgentTaskParam> batch) {
    return AgentBatchTaskService().CreateTask(mongo::Background(),
                                              {.params = std::move(params),
                                               .uid = uid_,
                                               .task_prefix = "B",
                                               .agent_name = "text2image",
                                               .source = "workspase",
                                               .batch_agent_task_param = std::move(batch)});
  }
  // With the defaults a task has 4 splits of 2 images, so a run makes 8 units; at the off-peak
  // price of 3 each it holds 24 power.
  std::string CreateOk(int64_t images = 2, const std::string& strategy = "offPeak",
                       std::vector<std::string> checkpoints = {"c1", "c2"}) {
    auto made = Create(Params(images), Batch(strategy, std::move(checkpoints)));
    // A fatal assertion needs a function that returns void, so this one only records the failure
    // and the caller gets an empty id.
    EXPECT_TRUE(made.ok()) << made.status();
    return made.ok() ? made->task_id : "";
  }
  absl::StatusOr<RunTaskResult> Run(const std::string& task_id) {
    return AgentBatchTaskService().RunTask(mongo::Background(), {.task_id = task_id,
                                                                 .agent_name = "text2image",
                                                                 .agent_version = "v1.0",
                                                                 .source = "workspase",
                                                                 .callback_url = "http://cb",
                                                                 .api_key_id = 0});
  }

  // Reads the stored task anew on each call, so a copy taken before a run or save does not follow
  // later changes. A task that cannot be read ends in value() instead of coming back as a default
  // object.
  model::AgentTask Task(const std::string& id) {
    return mongodb::FindOneAs<model::AgentTask>(mongo::Background(), db_->agent_task,
                                                {{"_id", ObjectId::FromHex(id).value()}})
        .value();
  }
  // Follows the batch id stored in the task, which costs two reads and needs an id that parses. It
  // does not work for a plain task, or once the stored batch id points elsewhere.
  model::AgentBatchTask BatchOf(const std::string& task_id) {
    return mongodb::FindOneAs<model::AgentBatchTask>(
               mongo::Background(), db_->agent_batch_task,
               {{"_id", ObjectId::FromHex(Task(task_id).batch_id).value()}})
        .value();
  }
  // Writes past the service and changes only the fields named in `set`; dotted keys reach into
  // single splits.
  void SetBatch(const std::string& task_id, const Doc& set) {
    auto r = db_->agent_batch_task.UpdateOne(
        mongo::Background(), {{"_id", ObjectId::FromHex(Task(task_id).batch_id).value()}},
        Doc{{"$set", set}});
    // Checks the matched count, not the modified one, because setting a value the batch already
    // has matches a document without changing it. That happens when a batch just run is set to
    // "waitingSchedule" again.
    ASSERT_TRUE(r.ok() && r->matched_count == 1);
  }
  // An error becomes -1, so an expected count of zero cannot be met by a failed query.
  int64_t Count(const mongo::Collection& c, const Doc& filter = Doc()) {
    return c.CountDocuments(mongo::Background(), filter).value_or(-1);
  }
  // Everything a run writes, to compare before and after a refused one.
  std::vector<int64_t> Footprint() {
    // The sequence counters are not part of this list, so a test that cares whether a number was
    // drawn has to count them separately.
    return {Count(db_->agent_task_execution), Count(db_->agent_task_execution_unit),
            Count(db_->user_power_usage_record), Count(db_->async_task), Balance()};
  }

  // Not owned; SetUp points it at the installed test database before a test body runs.
  mongodb::KavrelMongoDB* db_ = nullptr;
  std::string uid_;
};

TEST_F(BatchTaskServiceTest, CreateStoresTheTaskAndItsBatchWithSplitsAndTotal) {
  auto made = Create(Params(2), Batch(""));
  ASSERT_TRUE(made.ok()) << made.status();
  model::AgentTask task = Task(made->task_id);
  EXPECT_EQ(task.name, "B" + std::to_string(made->task_number));
  EXPECT_EQ(task.agent_version, "v1.0");
  EXPECT_EQ(task.task_source, "workspase");
  // A task that has never run carries its creation time here, which gives it a place in listings
  // sorted by the last run.
  EXPECT_EQ(task.last_run_time, task.create_time);
  ASSERT_FALSE(task.batch_id.empty());

  model::AgentBatchTask batch = BatchOf(made->task_id);
  // The link goes both ways: the task holds the batch id and the batch holds the task id.
  EXPECT_EQ(batch.task_id, made->task_id);
  EXPECT_EQ(batch.uid, uid_);
  EXPECT_EQ(batch.status, "init");
  EXPECT_EQ(batch.schedule_strategy, "balance");  // the default for an empty strategy
  // The total counts images, not splits: 2 checkpoints x 1 sampler x 2 prompts = 4 splits, times 2
  // images per run.
  EXPECT_EQ(batch.total_count, 4 * 2);
  EXPECT_THAT(Combos(batch.split_params),
              ElementsAre("c1/m1/a red car/init", "c1/m1/a blue car/init", "c2/m1/a red car/init",
                          "c2/m1/a blue car/init"));
  EXPECT_EQ(batch.request_params->pos_prompt, "a {red|blue} car");
  // Equal times show that task and batch are stamped with the same moment, not with two readings
  // of the clock.
  EXPECT_EQ(batch.create_time, task.create_time);

  // Without samplers: the default is stored but makes no split.
  power::BatchAgentTaskParam no_sampler = Batch("balance");
  no_sampler.sd_sampling_methods.clear();
  auto bare = Create(Params(2), no_sampler);
  ASSERT_TRUE(bare.ok()) << bare.status();
  model::AgentBatchTask empty = BatchOf(bare->task_id);
  EXPECT_THAT(empty.request_params->sd_sampling_methods, ElementsAre("Eulera"));
  EXPECT_TRUE(empty.split_params.empty());
  // Zero splits times two images is zero, although the stored parameters now name a sampler.
  EXPECT_EQ(empty.total_count, 0);
}

TEST_F(BatchTaskServiceTest, CreateRefusesBadInputAndWritesNothing) {
  power::BatchAgentTaskParam huge = Batch("balance");
  // The optional must hold a string before the loop can append to it. Four groups of eight
  // alternatives multiply to 8 x 8 x 8 x 8.
  huge.pos_prompt = std::string();
  for (int i = 0; i < 4; ++i) *huge.pos_prompt += "{a|b|c|d|e|f|g|h}";  // 4096 variants
  struct Case {
    const char* name;
    std::optional<model::AgentRequestParams> params;
    std::optional<power::BatchAgentTaskParam> batch;
    absl::StatusCode code;
  } cases[] = {
      {"no params", std::nullopt, Batch("balance"), absl::StatusCode::kInvalidArgument},
      {"no batch params", Params(2), std::nullopt, absl::StatusCode::kInvalidArgument},
      {"unknown strategy", Params(2), Batch("asap"), absl::StatusCode::kInvalidArgument},
      {"too many prompt variants", Params(2), huge, absl::StatusCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Create(c.params, c.batch).status().code(), c.code) << c.name;
  }
  // Counting once after all the cases is enough, because a document left by one of them would
  // still be there.
  EXPECT_EQ(Count(db_->agent_task), 0);
  EXPECT_EQ(Count(db_->agent_batch_task), 0);
  // No sequence document exists either, so a refused create does not use up a task number.
  EXPECT_EQ(Count(db_->id_seq), 0);
}

// Follows one run through the batch, its executions, their units and the power records, which must
// all agree with each other.
TEST_F(BatchTaskServiceTest, RunMakesOneWaitingExecutionPerSplitAtTheStrategyPrice) {
  AddPower(1000);
  const std::string task_id = CreateOk(/*images=*/2, "offPeak");
  auto run = Run(task_id);
  ASSERT_TRUE(run.ok()) << run.status();
  // Text-to-image costs 5 an image; off-peak halves it, rounded up.
  EXPECT_EQ(run->power, 3);
  EXPECT_EQ(run->task_id, task_id);
  ASSERT_EQ(run->execution_ids.size(), 4u);
  // A batch run answers with the list of ids; the field for a single execution stays empty.
  EXPECT_TRUE(run->execution_id.empty());

  model::AgentBatchTask batch = BatchOf(task_id);
  EXPECT_EQ(batch.status, "waitingSchedule");
  EXPECT_EQ(batch.total_count, 8);
  // Split i, returned id i and sequence number i + 1 belong together, so a change in the order of
  // the splits would show up here.
  for (size_t i = 0; i < 4; ++i) {
    const model::AgentBatchTaskSplitParam& split = batch.split_params[i];
    EXPECT_EQ(split.execution_id, run->execution_ids[i]);
    // Only the batch, the executions and the units move to "waitingSchedule"; the split itself
    // stays at "init".
    EXPECT_EQ(split.status, "init");
    auto e = mongodb::FindOneAs<model::AgentTaskExecution>(
                 mongo::Background(), db_->agent_task_execution,
                 {{"_id", ObjectId::FromHex(split.execution_id).value()}})
                 .value();
    EXPECT_EQ(e.status, "waitingSchedule");
    EXPECT_EQ(e.execute_seq, static_cast<int64_t>(i + 1));
    EXPECT_EQ(e.batch_id, batch.id.ToHex());
    EXPECT_EQ(e.callback_url, "http://cb");
    // The execution carries the split's own values: "a red car" instead of the "a {red|blue} car"
    // template, and "c1" instead of "task-ckpt". The mask is not varied by splits and comes over
    // from the task unchanged.
    EXPECT_EQ(e.request_params->pos_prompt, split.pos_prompt);
    EXPECT_EQ(e.request_params->playground_params->sd_checkpoint, split.sd_checkpoint);
    EXPECT_EQ(e.request_params->playground_params->sd_sampling_method, "m1");
    EXPECT_EQ(e.request_params->mask_base64, "data:stored-mask");
    auto units = mongodb::FindAllAs<model::AgentTaskExecutionUnit>(
                     mongo::Background(), db_->agent_task_execution_unit,
                     {{"executionId", split.execution_id}}, {.sort = Doc{{"idx", 1}}})
                     .value();
    ASSERT_EQ(units.size(), 2u);
    for (const auto& u : units) {
      EXPECT_EQ(u.status, "waitingSchedule");
      // Each unit has its own usage record, found by the unit's id, so the power of one unit can
      // be given back without touching the others.
      auto record = mongodb::FindOneAs<model::UserPowerUsageRecord>(
          mongo::Background(), db_->user_power_usage_record, {{"bizId", u.id.ToHex()}});
      ASSERT_TRUE(record.ok());
      EXPECT_EQ(record->amount, 3);
      EXPECT_EQ(record->status, "PreConsume");
    }
  }
  // Rounding is done per image: 2.5 becomes 3, so 8 images hold 24 power and leave 976. Rounding
  // only the sum would have given 20.
  EXPECT_EQ(Balance(), 1000 - 8 * 3);
  EXPECT_EQ(Count(db_->async_task), 0);  // the strategies publish later
}

TEST_F(BatchTaskServiceTest, RunOrSaveWhileSchedulingIsRefusedAndHoldsNothing) {
  AddPower(1000);
  const std::string task_id = CreateOk();
  ASSERT_TRUE(Run(task_id).ok());
  // In each of these three states the batch still has a run under way, so a second run or a save
  // would pull the splits from under it.
  for (const char* status : {"waitingSchedule", "scheduling", "scheduleDone"}) {
    SetBatch(task_id, Doc{{"status", status}});
    // Taken anew in each round, after the first run has already written its executions and holds,
    // so only the refused call can make a difference.
    const std::vector<int64_t> before = Footprint();
    auto again = Run(task_id);
    EXPECT_TRUE(absl::IsFailedPrecondition(again.status())) << status << ": " << again.status();
    EXPECT_EQ(Footprint(), before) << status;
    const model::AgentBatchTask kept = BatchOf(task_id);
    // The save carries another checkpoint and three images instead of two, so a partial write to
    // either the batch or the task would be visible.
    absl::Status saved =
        AgentBatchTaskService().SaveTask(mongo::Background(),
                                         {.task_id = ObjectId::FromHex(task_id).value(),
                                          .params = Params(3),
                                          .batch_agent_task_param = Batch("balance", {"c9"})},
                                         "");
    EXPECT_TRUE(absl::IsFailedPrecondition(saved)) << status << ": " << saved;
    EXPECT_EQ(Combos(BatchOf(task_id).split_params), Combos(kept.split_params)) << status;
    // The parameters live in the task as well as in the batch, so the task must be checked too for
    // a half-done save.
    EXPECT_EQ(Task(task_id).request_params->batch_count, 2) << status;
  }
}

TEST_F(BatchTaskServiceTest, RunAfterFinishedStartsTheSplitsAndCountersOver) {
  AddPower(1000);
  const std::string task_id = CreateOk();
  auto first = Run(task_id);
  ASSERT_TRUE(first.ok());
  // As the finisher leaves a batch: every split finished with its counts.
  Doc finished{
      {"status", "finished"}, {"successCount", 7}, {"failedCount", 1}, {"suspendCount", 0}};
  // Keys such as "splitParams.0.status" change single fields inside the array. The numbers add up
  // with the batch: 1 + 2 + 2 + 2 = 7 successes and one failure.
  for (int i = 0; i < 4; ++i) {
    const std::string key = "splitParams." + std::to_string(i);
    finished.AppendUtf8(key + ".status", "finished");
    finished.AppendInt32(key + ".successCount", i == 0 ? 1 : 2);
    finished.AppendInt32(key + ".failedCount", i == 0 ? 1 : 0);
  }
  SetBatch(task_id, finished);

  auto second = Run(task_id);
  ASSERT_TRUE(second.ok()) << second.status();
  model::AgentBatchTask batch = BatchOf(task_id);
  EXPECT_EQ(batch.status, "waitingSchedule");
  // The finished batch had 7 successes and 1 failure. Without the reset, the new run would start
  // counting from there against a total of 8.
  EXPECT_EQ(batch.success_count + batch.failed_count + batch.suspend_count, 0);
  EXPECT_EQ(batch.total_count, 8);
  for (size_t i = 0; i < 4; ++i) {
    const auto& split = batch.split_params[i];
    EXPECT_EQ(split.status, "init");
    EXPECT_EQ(split.execution_id, second->execution_ids[i]);
    // A new run creates new executions instead of reusing the old ones, so the splits must point
    // at the new ids.
    EXPECT_NE(split.execution_id, first->execution_ids[i]);
    EXPECT_EQ(split.success_count + split.failed_count + split.suspend_count, 0);
  }
  // Zero counts of a split are left out, as when it was made.
  auto raw = db_->agent_batch_task.FindOne(mongo::Background(), {{"_id", batch.id}});
  auto splits = (*raw)->GetArray("splitParams");
  ASSERT_TRUE(splits.ok());
  // Checked on the raw document, because the model would read a missing count and a stored zero
  // alike.
  EXPECT_THAT(splits->ToJson(), ::testing::Not(HasSubstr("Count")));
}

TEST_F(BatchTaskServiceTest, RefusedRunsWriteNothingAndHoldNoPower) {
  // Enough for every run tried below (8 images at most), so none of the refusals can come from a
  // low balance.
  AddPower(1000);
  // A plain task has no batch task.
  const std::string plain =
      AgentTaskService()
          .CreateTask(
              mongo::Background(),
              {.params = Params(2), .uid = uid_, .agent_name = "text2image", .source = "workspase"})
          ->task_id;
  // Create replaces a missing strategy with "balance", so the only way to a batch without one goes
  // through a save.
  const std::string no_strategy = CreateOk();
  ASSERT_TRUE(AgentBatchTaskService()
                  .SaveTask(mongo::Background(),
                            {.task_id = ObjectId::FromHex(no_strategy).value(),
                             .params = Params(2),
                             .batch_agent_task_param = Batch("")},
                            "")
                  .ok());
  EXPECT_EQ(BatchOf(no_strategy).schedule_strategy, "");  // stored as the save carried it
  const std::string unknown = CreateOk();
  // Create and save both refuse an unknown strategy, so it is written directly to reach the check
  // made by the run.
  SetBatch(unknown, Doc{{"scheduleStrategy", "asap"}});
  // The new batch id parses but belongs to no document, which leads to "not found" instead of an
  // invalid argument.
  const std::string missing_batch = CreateOk();
  ASSERT_TRUE(db_->agent_task
                  .UpdateOne(mongo::Background(),
                             {{"_id", ObjectId::FromHex(missing_batch).value()}},
                             Doc{{"$set", Doc{{"batchId", ObjectId::Generate().ToHex()}}}})
                  .ok());
  // Create accepts a task without playground parameters. The run needs them to put in each split's
  // checkpoint and sampler, so the refusal comes only there.
  model::AgentRequestParams no_playground = Params(2);
  no_playground.playground_params.reset();
  auto without = Create(no_playground, Batch("balance"));
  ASSERT_TRUE(without.ok());

  struct Case {
    const char* name;
    std::string task_id;
    absl::StatusCode code;
    const char* text;
  } cases[] = {
      {"plain task", plain, absl::StatusCode::kFailedPrecondition, "task has no batch task"},
      {"no strategy", no_strategy, absl::StatusCode::kFailedPrecondition, "no schedule strategy"},
      {"unknown strategy", unknown, absl::StatusCode::kInvalidArgument,
       "unknown schedule strategy"},
      {"missing batch task", missing_batch, absl::StatusCode::kNotFound, ""},
      {"no playground params", without->task_id, absl::StatusCode::kFailedPrecondition,
       "no playground params"},
      {"malformed task id", "xyz", absl::StatusCode::kInvalidArgument, ""},
  };
  // Taken after all the tasks are set up, so the comparison covers the refused runs alone.
  const std::vector<int64_t> before = Footprint();
  for (const Case& c : cases) {
    auto run = Run(c.task_id);
    EXPECT_EQ(run.status().code(), c.code) << c.name << ": " << run.status();
    EXPECT_THAT(std::string(run.status().message()), HasSubstr(c.text)) << c.name;
  }
  EXPECT_EQ(Footprint(), before);
  // No run succeeds in this test, so no execution sequence may exist: a refused run must not use
  // up a number.
  EXPECT_EQ(Count(db_->id_seq, {{"_id", Doc{{"$regex", "^img2img_task_execution_seq_"}}}}), 0);
}

// A run holds power for all of its images or for none. It needs 8 x 3 = 24 and the user has 21, so
// seven images could be paid for and still nothing may remain.
TEST_F(BatchTaskServiceTest, ARunThePowerDoesNotCoverLeavesNothing) {
  AddPower(3 * 7);  // 7 of 8 images at 3
  const std::string task_id = CreateOk();
  const std::vector<int64_t> before = Footprint();
  auto run = Run(task_id);
  EXPECT_TRUE(power::IsInsufficientBalance(run.status())) << run.status();
  EXPECT_EQ(Footprint(), before);
  model::AgentBatchTask batch = BatchOf(task_id);
  // The batch stays at "init" and its splits have no execution ids, so nothing in it points at an
  // execution of the failed run.
  EXPECT_EQ(batch.status, "init");
  for (const auto& s : batch.split_params) EXPECT_TRUE(s.execution_id.empty());
}

// Without checkpoints there are no splits, hence nothing that could later move the batch on.
TEST_F(BatchTaskServiceTest, ARunWithoutSplitsCreatesNothingAndEndsFinished) {
  AddPower(100);
  const std::string task_id = CreateOk(2, "balance", /*checkpoints=*/{});
  auto run = Run(task_id);
  ASSERT_TRUE(run.ok()) << run.status();
  EXPECT_TRUE(run->execution_ids.empty());
  EXPECT_EQ(Count(db_->agent_task_execution), 0);
  // A batch left at "waitingSchedule" would refuse further saves and runs, as the scheduling test
  // shows, so an empty run has to end here.
  EXPECT_EQ(BatchOf(task_id).status, "finished");
  EXPECT_EQ(Balance(), 100);
  // And it can be saved and run again.
  EXPECT_TRUE(AgentBatchTaskService()
                  .SaveTask(mongo::Background(),
                            {.task_id = ObjectId::FromHex(task_id).value(),
                             .params = Params(1),
                             .batch_agent_task_param = Batch("balance", {"c1"})},
                            "")
                  .ok());
  auto again = Run(task_id);
  ASSERT_TRUE(again.ok()) << again.status();
  // One checkpoint, one sampler and two prompt variants make two executions.
  EXPECT_EQ(again->execution_ids.size(), 2u);
}

TEST_F(BatchTaskServiceTest, SaveReplacesParametersSplitsAndTotalKeepingTheMask) {
  const std::string task_id = CreateOk();
  // "finished" lets the save through, and the counts are set so that their reset can be seen.
  SetBatch(task_id, Doc{{"status", "finished"}, {"successCount", 3}, {"suspendCount", 1}});
  model::AgentRequestParams params = Params(3);
  // Differs from the stored mask, to tell apart a save that keeps the old one from a save that
  // takes the new one.
  params.mask_base64 = "data:other-mask";
  params.pos_prompt = "a boat";
  ASSERT_TRUE(AgentBatchTaskService()
                  .SaveTask(mongo::Background(),
                            {.task_id = ObjectId::FromHex(task_id).value(),
                             .params = params,
                             .batch_agent_task_param = Batch("immediate", {"c9"})},
                            "")
                  .ok());
  model::AgentTask task = Task(task_id);
  EXPECT_EQ(task.request_params->mask_base64, "data:stored-mask");
  EXPECT_EQ(task.request_params->batch_count, 3);
  model::AgentBatchTask batch = BatchOf(task_id);
  EXPECT_EQ(batch.schedule_strategy, "immediate");
  // The splits come from the batch parameters' prompt, the stored prompt from the task's.
  EXPECT_THAT(Combos(batch.split_params),
              ElementsAre("c9/m1/a red car/init", "c9/m1/a blue car/init"));
  EXPECT_EQ(batch.request_params->pos_prompt, "a boat");
  // One checkpoint x one sampler x two prompts = 2 splits, times the new 3 images.
  EXPECT_EQ(batch.total_count, 2 * 3);
  EXPECT_EQ(batch.success_count + batch.suspend_count, 0);

  // From the open API the mask is stored as sent; an unknown strategy is refused.
  ASSERT_TRUE(AgentBatchTaskService()
                  .SaveTask(mongo::Background(),
                            {.task_id = ObjectId::FromHex(task_id).value(),
                             .params = params,
                             .source = "openapi",
                             .batch_agent_task_param = Batch("balance")},
                            "")
                  .ok());
  EXPECT_EQ(Task(task_id).request_params->mask_base64, "data:other-mask");
  EXPECT_TRUE(absl::IsInvalidArgument(
      AgentBatchTaskService().SaveTask(mongo::Background(),
                                       {.task_id = ObjectId::FromHex(task_id).value(),
                                        .params = params,
                                        .batch_agent_task_param = Batch("asap")},
                                       "")));
  // Still the strategy of the save before, so the refused one did not change it.
  EXPECT_EQ(BatchOf(task_id).schedule_strategy, "balance");
}

// A batch that is waiting has taken power for units that will not run once it is deleted, so
// deleting must give that power back.
TEST_F(BatchTaskServiceTest, DeleteMarksTheBatchDeletedAndRefundsWaitingUnits) {
  AddPower(1000);
  const std::string task_id = CreateOk();
  ASSERT_TRUE(Run(task_id).ok());
  const model::AgentTask task = Task(task_id);
  ASSERT_TRUE(AgentBatchTaskService().DeleteTask(mongo::Background(), task).ok());
  // The service's lookup treats a deleted batch as missing, although the document is only marked.
  EXPECT_TRUE(IsNoDocuments(
      AgentBatchTaskService().GetAgentBatchTaskById(mongo::Background(), task.batch_id).status()));
  EXPECT_EQ(Count(db_->agent_task_execution, {{"isDeleted", false}}), 0);
  // One cancelled record per unit, 4 splits x 2 images; their 8 x 3 = 24 power brings 976 back to
  // 1000.
  EXPECT_EQ(Count(db_->user_power_usage_record, {{"status", "Cancelled"}}), 8);
  EXPECT_EQ(Balance(), 1000);

  // A task whose batch id does not parse is still deleted.
  model::AgentTask odd = task;
  // Only this copy gets the bad id; the stored task keeps its own and is already deleted, so this
  // also repeats a delete.
  odd.batch_id = "not-an-id";
  EXPECT_TRUE(AgentBatchTaskService().DeleteTask(mongo::Background(), odd).ok());
}

// The web API deletes every task through the single-task service: a batch task's batch task goes
// with it in the same transaction, or the strategies would go on scheduling it for ever.
TEST_F(BatchTaskServiceTest, DeletingThroughTheSingleTaskServiceDeletesTheBatchTask) {
  AddPower(1000);
  const std::string task_id = CreateOk();
  ASSERT_TRUE(Run(task_id).ok());
  ASSERT_TRUE(AgentTaskService().DeleteTask(mongo::Background(), Task(task_id)).ok());
  // Read without a filter on the deleted mark, so the batch can still be found after the delete.
  const model::AgentBatchTask batch = BatchOf(task_id);
  EXPECT_TRUE(batch.is_deleted);
  // The same update time in both documents shows that one delete stamped them together.
  EXPECT_EQ(batch.update_time, Task(task_id).update_time);
  EXPECT_EQ(Balance(), 1000);
}

}  // namespace
}  // namespace kavrel::agent
