// The task services against the MongoDB stand-in: create, save, run, delete, rename, lookups.
#include "appserver/pkg/agent/agent_task_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "absl/time/time.h"
#include "appserver/pkg/agent/agent_batch_task_service.h"
#include "appserver/pkg/id_seq/id_seq.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/model/accounts.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/testing/test_store.h"
#include "appserver/pkg/power/power.h"
#include "appserver/pkg/power/pricing.h"

namespace kavrel::agent {
namespace {

using mongo::Doc;
using mongo::ObjectId;
using mongodb::codec::Time;
using ::testing::ElementsAre;

// Each test starts by installing the test database and drawing a random user id, then drives the
// services through their public calls. The helpers put in power, tasks and runs, and read the
// results back straight from the collections, so deleted documents stay visible where the
// service's own lookups would hide them. Tests that count a collection without a filter rely on it
// holding nothing but what the test itself wrote.
class AgentTaskServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = &mongodb::testing::InstallTestMainDB("agent_task");
    id_seq::Init();
    uid_ = ObjectId::Generate().ToHex();
  }

  // Adds one more package for the test's user; packages add up, so a test can top up a balance
  // that was too small. A failure is recorded and the test goes on with a default id.
  ObjectId AddPower(int64_t balance) {
    absl::StatusOr<ObjectId> id = mongodb::testing::AddPowerPackage(*db_, uid_, balance);
    EXPECT_TRUE(id.ok()) << id.status();
    return id.value_or(ObjectId());
  }
  // The user's active power with open reservations already taken off: after a run of four images
  // it is lower by four prices, although nothing has been confirmed yet. A failed read gives -1,
  // which cannot pass for an empty balance.
  int64_t Balance() {
    auto total = power::UserPowerService().GetGetActiveUserPowerAmount(mongo::Background(), uid_);
    EXPECT_TRUE(total.ok());
    return total.value_or(-1);
  }

  // Only the batch count varies, so tests can compute the price of an image from the same
  // parameters the task stores. The mask fields are set so that a later save has something to keep
  // or drop.
  static model::AgentRequestParams Params(int64_t batch) {
    return {.param_type = "template", .batch_count = batch, .image = "a.png",
            .mask_base64 = "data:mask", .mask_type = "rgba"};
  }

  // Leaves the agent version empty and gives no task name, so the service fills in both. A failed
  // creation is recorded and answered with an empty id, which a following run rejects as
  // malformed.
  std::string CreateTask(model::AgentRequestParams params) {
    auto created = AgentTaskService().CreateTask(
        mongo::Background(), {.params = std::move(params), .uid = uid_, .task_prefix = "T",
                              .agent_name = "model", .source = "workspase"});
    EXPECT_TRUE(created.ok()) << created.status();
    return created.ok() ? created->task_id : "";
  }

  // Hands back the result unchecked, because several tests expect a refusal. No max_runs is set,
  // so the run limit plays no part in these tests.
  absl::StatusOr<RunTaskResult> Run(const std::string& task_id,
                                    const std::string& next_status = "PreProcess") {
    return AgentTaskService().RunTask(mongo::Background(),
                                      {.task_id = task_id, .agent_name = "model",
                                       .agent_version = "v1.0", .source = "workspase",
                                       .next_status = next_status});
  }

  // An empty filter counts the whole collection, deleted documents included. A failed count gives
  // -1, which equals none of the expected numbers.
  int64_t Count(const mongo::Collection& c, const Doc& filter = Doc()) {
    auto n = c.CountDocuments(mongo::Background(), filter);
    EXPECT_TRUE(n.ok()) << n.status();
    return n.value_or(-1);
  }
  // Reads by `_id` alone, without the service's filter on deletion, so a task can still be
  // inspected after DeleteTask. The id must be well formed and the task must exist, else value()
  // ends the test program.
  model::AgentTask Task(const std::string& id) {
    return mongodb::FindOneAs<model::AgentTask>(mongo::Background(), db_->agent_task,
                                                {{"_id", ObjectId::FromHex(id).value()}})
        .value();
  }
  // Sorted by idx, so position i holds image i + 1 on each read; the deletion test relies on this
  // when it compares units before and after by position. Deleted units are returned too, unless
  // the filter excludes them.
  std::vector<model::AgentTaskExecutionUnit> Units(const Doc& filter) {
    return mongodb::FindAllAs<model::AgentTaskExecutionUnit>(
               mongo::Background(), db_->agent_task_execution_unit, filter,
               {.sort = Doc{{"idx", 1}}})
        .value();
  }
  // Finds the power record through bizId, which holds the unit's id as hexadecimal text. A failed
  // lookup and a missing record both read "none", so neither can pass for a real status.
  std::string RecordStatus(const ObjectId& unit) {
    auto doc = db_->user_power_usage_record.FindOne(mongo::Background(), {{"bizId", unit.ToHex()}});
    return doc.ok() && doc->has_value() ? (*doc)->GetUtf8("status").value() : "none";
  }

  mongodb::KavrelMongoDB* db_ = nullptr;
  std::string uid_;
};

// Covers both ways to a name: without task_name it is made of prefix and drawn number, so number 7
// would give "T7"; an explicit empty task_name leaves the task unnamed.
TEST_F(AgentTaskServiceTest, CreateNamesAndNumbersTasks) {
  auto a = AgentTaskService().CreateTask(mongo::Background(),
                                         {.params = Params(4), .uid = uid_, .task_prefix = "T",
                                          .agent_name = "model", .source = "workspase",
                                          .segment_status = "Pending"});
  ASSERT_TRUE(a.ok()) << a.status();
  auto b = AgentTaskService().CreateTask(mongo::Background(),
                                         {.params = Params(4), .uid = uid_, .agent_name = "model",
                                          .task_name = "", .source = "workspase"});
  ASSERT_TRUE(b.ok()) << b.status();
  EXPECT_EQ(b->task_number, a->task_number + 1);  // task.idStepLen unset: step 1

  model::AgentTask task = Task(a->task_id);
  EXPECT_EQ(task.name, "T" + std::to_string(a->task_number));
  EXPECT_EQ(task.number, a->task_number);
  EXPECT_EQ(task.agent_version, "v1.0");
  EXPECT_EQ(task.task_source, "workspase");
  EXPECT_EQ(task.segment_status, "Pending");
  // A task that has never run already has a last run time. Creation stamps all three times with
  // one value, so they compare equal exactly.
  EXPECT_EQ(task.last_run_time, task.create_time);
  EXPECT_EQ(task.update_time, task.create_time);
  EXPECT_EQ(task.request_params->batch_count, 4);
  // The raw document is read here because a decoded task would not tell a missing name from an
  // empty one. RenameTask differs: it stores an empty name as a field.
  auto unnamed = db_->agent_task.FindOne(mongo::Background(),
                                         {{"_id", ObjectId::FromHex(b->task_id).value()}});
  EXPECT_FALSE((*unnamed)->Has("name"));
  EXPECT_FALSE((*unnamed)->GetBool("isDeleted").value());

  // The first request lacks params and the second lacks source; either gap alone must be refused.
  for (CreateTaskRequest incomplete :
       {CreateTaskRequest{.uid = uid_, .source = "workspase"},
        CreateTaskRequest{.params = Params(1), .uid = uid_}}) {
    EXPECT_TRUE(absl::IsInvalidArgument(
        AgentTaskService().CreateTask(mongo::Background(), incomplete).status()));
  }
}

TEST_F(AgentTaskServiceTest, RunStoresExecutionUnitsReservationsAndThePreprocessTask) {
  AddPower(1000);
  const std::string task_id = CreateTask(Params(4));
  // Kept from before the run, to show afterwards which of the task's times the run moved.
  const model::AgentTask before = Task(task_id);
  const int64_t price = power::CalculatePower(Params(4));

  auto run = Run(task_id);
  ASSERT_TRUE(run.ok()) << run.status();
  EXPECT_EQ(run->task_id, task_id);
  EXPECT_EQ(run->power, price);
  EXPECT_TRUE(run->execution_ids.empty());

  auto execution = AgentTaskService().GetExecution(mongo::Background(), run->execution_id);
  ASSERT_TRUE(execution.ok()) << execution.status();
  EXPECT_EQ(execution->execute_seq, 1);
  EXPECT_EQ(execution->status, "PreProcess");
  EXPECT_EQ(execution->task_id, task_id);
  EXPECT_EQ(execution->uid, uid_);
  EXPECT_EQ(execution->request_params->mask_base64, "data:mask");

  std::vector<model::AgentTaskExecutionUnit> units = Units({{"executionId", run->execution_id}});
  ASSERT_EQ(units.size(), 4u);
  for (size_t i = 0; i < units.size(); ++i) {
    // idx counts from 1, so four images are numbered 1 to 4.
    EXPECT_EQ(units[i].idx, static_cast<int64_t>(i + 1));
    EXPECT_EQ(units[i].status, "PreProcess");
    EXPECT_EQ(units[i].create_time, execution->create_time);
    EXPECT_EQ(units[i].task_id, task_id);
    // The reservation is tied to the unit, not to the execution: one record per image, found by
    // the unit's id and holding the price of that one image. This is what lets a deletion refund
    // images one by one.
    auto record = mongodb::FindOneAs<model::UserPowerUsageRecord>(
        mongo::Background(), db_->user_power_usage_record, {{"bizId", units[i].id.ToHex()}});
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->status, "PreConsume");
    EXPECT_EQ(record->amount, price);
    EXPECT_EQ(record->biz_type, "GenerateImage");
    EXPECT_EQ(record->description, "生成图片1张(" + before.name + ")");
  }
  EXPECT_EQ(Balance(), 1000 - 4 * price);

  // The queued task's `_id` is its type joined to the execution id. As `_id` is unique in a
  // collection, an execution can have just one task of this type queued.
  auto queued = mongodb::FindOneAs<model::AsyncTask>(
      mongo::Background(), db_->async_task,
      {{"_id", "AgentTaskExecution_PreProcess_" + run->execution_id}});
  ASSERT_TRUE(queued.ok()) << queued.status();
  EXPECT_EQ(queued->status, "Pending");
  EXPECT_EQ(queued->max_retry, 3);
  EXPECT_EQ(queued->biz_id, run->execution_id);

  model::AgentTask after = Task(task_id);
  EXPECT_EQ(after.create_time, before.create_time);
  // The last run time may be taken a moment after the execution's creation time, hence "at least"
  // and not "equal". updateTime must stay, because a run is not an edit of the task.
  EXPECT_GE(after.last_run_time, execution->create_time);
  EXPECT_EQ(after.update_time, before.update_time);

  auto second = Run(task_id);
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_EQ(AgentTaskService().GetExecution(mongo::Background(), second->execution_id)->execute_seq,
            2);
}

TEST_F(AgentTaskServiceTest, ARunThatFailsLeavesNothingBehind) {
  const int64_t price = power::CalculatePower(Params(4));
  // A balance of zero would prove less: with two of the four images covered, the refusal can come
  // after some reservations were already written, and these must disappear as well.
  AddPower(2 * price);  // covers two of four images
  const std::string task_id = CreateTask(Params(4));
  const model::AgentTask before = Task(task_id);

  auto run = Run(task_id);
  EXPECT_TRUE(power::IsInsufficientBalance(run.status())) << run.status();
  EXPECT_EQ(Count(db_->agent_task_execution), 0);
  EXPECT_EQ(Count(db_->agent_task_execution_unit), 0);
  EXPECT_EQ(Count(db_->user_power_usage_record), 0);
  EXPECT_EQ(Count(db_->async_task), 0);
  EXPECT_EQ(Task(task_id).last_run_time, before.last_run_time);
  EXPECT_EQ(Balance(), 2 * price);
  // The execution number is drawn inside the run's transaction, so a failed run gives it back. The
  // task number of CreateTask is different: it is drawn outside and stays used.
  auto seq = id_seq::DefaultIdSeqService().CurrentId(mongo::Background(),
                                                     id_seq::ExecutionSeqNamespace(task_id));
  EXPECT_EQ(seq.value(), 1);  // the namespace is still unused

  // The two packages together hold 4 * price, exactly what the four images cost, so the same task
  // can now run, and it gets number 1.
  AddPower(2 * price);
  auto retried = Run(task_id);
  ASSERT_TRUE(retried.ok()) << retried.status();
  EXPECT_EQ(AgentTaskService().GetExecution(mongo::Background(), retried->execution_id)->execute_seq,
            1);
}

TEST_F(AgentTaskServiceTest, ConcurrentRunsOfOneTaskGetDistinctNumbers) {
  AddPower(1000);
  const std::string task_id = CreateTask(Params(1));
  // Each thread writes its own slot and the slots are read only after both joins, so no lock is
  // needed. The error values stand until a run has answered.
  absl::StatusOr<RunTaskResult> results[2] = {absl::UnknownError(""), absl::UnknownError("")};
  std::thread a([&] { results[0] = Run(task_id); });
  std::thread b([&] { results[1] = Run(task_id); });
  a.join();
  b.join();
  // Which thread gets number 1 is not fixed, so the numbers are compared as a set. Two equal
  // numbers would collapse into one entry and fail the comparison.
  std::set<int64_t> seqs;
  for (auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.status();
    seqs.insert(
        AgentTaskService().GetExecution(mongo::Background(), r->execution_id)->execute_seq);
  }
  EXPECT_EQ(seqs, (std::set<int64_t>{1, 2}));
  // Both runs write the task's number sequence, so one may conflict and be executed again. Two
  // units and two queued tasks show that such a repeat leaves no extra documents behind.
  EXPECT_EQ(Count(db_->agent_task_execution_unit), 2);
  EXPECT_EQ(Count(db_->async_task), 2);
}

TEST_F(AgentTaskServiceTest, NextStatusDecidesTheStatusAndTheQueuedTask) {
  AddPower(1000);
  // An empty queued_type means that the run must queue nothing.
  struct Case {
    std::string next_status;
    int64_t batch;
    std::optional<std::string> queued_type;
  };
  // The rows cover a status that queues nothing, an empty status, the two statuses that queue a
  // task, and a batch count of zero. With zero images the execution is stored without units, yet
  // its preprocess task is still queued.
  for (const Case& c : {Case{"Pending", 1, std::nullopt}, Case{"", 1, std::nullopt},
                        Case{"Segmenting", 1, "AgentTaskExecution_Segmenting"},
                        Case{"PreProcess", 0, "AgentTaskExecution_PreProcess"}}) {
    SCOPED_TRACE(c.next_status + "/" + std::to_string(c.batch));
    const std::string task_id = CreateTask(Params(c.batch));
    auto run = Run(task_id, c.next_status);
    ASSERT_TRUE(run.ok()) << run.status();
    // The result reports the price of one image rather than the total, so it is the same
    // calculation even when the run has no images.
    EXPECT_EQ(run->power, power::CalculatePower(Params(c.batch)));
    auto doc = db_->agent_task_execution.FindOne(
        mongo::Background(), {{"_id", ObjectId::FromHex(run->execution_id).value()}});
    ASSERT_TRUE(doc.ok() && doc->has_value());
    // An empty next_status must leave the field out altogether, which only the raw document can
    // show.
    if (c.next_status.empty()) {
      EXPECT_FALSE((*doc)->Has("status"));
    } else {
      EXPECT_EQ((*doc)->GetUtf8("status").value(), c.next_status);
    }
    EXPECT_EQ(Count(db_->agent_task_execution_unit, {{"executionId", run->execution_id}}),
              c.batch);
    // Counting by bizId first catches a queued task of any type for this execution; the lookup by
    // `_id` then pins down the type.
    EXPECT_EQ(Count(db_->async_task, {{"bizId", run->execution_id}}), c.queued_type ? 1 : 0);
    if (c.queued_type) {
      EXPECT_EQ(Count(db_->async_task, {{"_id", *c.queued_type + "_" + run->execution_id}}), 1);
    }
  }
}

TEST_F(AgentTaskServiceTest, RunOfADeletedOrMalformedTaskWritesNothing) {
  // With enough power available, a refusal below can only come from the task id and not from the
  // balance.
  AddPower(1000);
  const std::string task_id = CreateTask(Params(2));
  ASSERT_TRUE(AgentTaskService().DeleteTask(mongo::Background(), Task(task_id)).ok());
  EXPECT_TRUE(IsNoDocuments(Run(task_id).status()));
  EXPECT_TRUE(absl::IsInvalidArgument(Run("not-an-id").status()));
  EXPECT_EQ(Count(db_->agent_task_execution), 0);
  EXPECT_EQ(Count(db_->async_task), 0);
}

TEST_F(AgentTaskServiceTest, SaveKeepsTheStoredMaskUnlessFromOpenApi) {
  const std::string task_id = CreateTask(Params(1));
  const ObjectId id = ObjectId::FromHex(task_id).value();
  model::AgentRequestParams changed{.param_type = "prompt", .batch_count = 2,
                                    .mask_base64 = "data:other", .mask_type = "rgb"};
  // The stored time is moved back a day because dates are kept in milliseconds: a save right after
  // the creation could otherwise carry the same time and fail the "greater than" check.
  const Time old = Time::Now().Add(-absl::Hours(24));
  ASSERT_TRUE(db_->agent_task
                  .UpdateOne(mongo::Background(), {{"_id", id}}, {{"$set", Doc{{"updateTime", old}}}})
                  .ok());
  // No source is given, which counts as "not openapi". The request brings a mask of its own,
  // "data:other", and it must lose to the stored "data:mask" while the other parameters are
  // replaced.
  ASSERT_TRUE(AgentTaskService()
                  .SaveTask(mongo::Background(), {.task_id = id, .params = changed}, "")
                  .ok());
  model::AgentTask saved = Task(task_id);
  EXPECT_EQ(saved.request_params->param_type, "prompt");
  EXPECT_EQ(saved.request_params->batch_count, 2);
  EXPECT_EQ(saved.request_params->mask_base64, "data:mask");
  EXPECT_EQ(saved.request_params->mask_type, "rgba");
  EXPECT_GT(saved.update_time, old);

  // From "openapi" the parameters are replaced as a whole, so a request without a mask removes the
  // stored one.
  model::AgentRequestParams no_mask{.param_type = "prompt", .batch_count = 3};
  ASSERT_TRUE(AgentTaskService()
                  .SaveTask(mongo::Background(),
                            {.task_id = id, .params = no_mask, .source = "openapi"}, "")
                  .ok());
  saved = Task(task_id);
  EXPECT_EQ(saved.request_params->batch_count, 3);
  EXPECT_FALSE(saved.request_params->mask_base64.has_value());

  // On a deleted task the two sources part ways. The ordinary save first reads the task to keep
  // its mask and returns that read's error; the "openapi" save skips the read, its update matches
  // nothing, and that is no error.
  ASSERT_TRUE(AgentTaskService().DeleteTask(mongo::Background(), saved).ok());
  EXPECT_TRUE(IsNoDocuments(
      AgentTaskService().SaveTask(mongo::Background(), {.task_id = id, .params = changed}, "")));
  EXPECT_TRUE(AgentTaskService()
                  .SaveTask(mongo::Background(),
                            {.task_id = id, .params = changed, .source = "openapi"}, "")
                  .ok());
  // The count is still 3 from the earlier save, not the 2 just sent, so the successful answer
  // above wrote nothing.
  EXPECT_EQ(Task(task_id).request_params->batch_count, 3);
}

// Deleting a task gives back the power of exactly the units that had not finished: those still
// waiting, and those running (failed at once, as no job runs a deleted unit again). Units that
// ended or were suspended are settled already.
TEST_F(AgentTaskServiceTest, DeleteMarksEverythingAndRefundsUnfinishedUnitsOnce) {
  const int64_t price = power::CalculatePower(Params(3));
  // Two runs of three images reserve six prices, and the balance has to cover them for both runs
  // to succeed.
  AddPower(1000);
  const std::string task_id = CreateTask(Params(3));
  auto first = Run(task_id);
  auto second = Run(task_id);
  ASSERT_TRUE(first.ok() && second.ok());
  std::vector<model::AgentTaskExecutionUnit> a = Units({{"executionId", first->execution_id}});
  std::vector<model::AgentTaskExecutionUnit> b = Units({{"executionId", second->execution_id}});
  // Writes a unit's fields directly, past the services, so no power moves with the status. Where a
  // case needs its reservation settled, the test makes the matching confirm or cancel call itself.
  auto set_unit = [&](const ObjectId& id, const Doc& set) {
    ASSERT_TRUE(db_->agent_task_execution_unit
                    .UpdateOne(mongo::Background(), {{"_id", id}}, {{"$set", set}})
                    .ok());
  };
  // a[0] PreProcess, a[1] Pending, a[2] waitingSchedule: refunded.
  set_unit(a[1].id, {{"status", "Pending"}});
  set_unit(a[2].id, {{"status", "waitingSchedule"}});
  // b[0] Running (between two runs, or left so by a stopped scheduler): failed and refunded.
  // b[1] Success: confirmed.
  set_unit(b[0].id, {{"status", "Running"}});
  set_unit(b[1].id, {{"status", "Success"}});
  ASSERT_TRUE(power::UserPowerService()
                  .ConfirmConsumeUserPower(mongo::Background(), {"GenerateImage", b[1].id.ToHex()})
                  .ok());
  // b[2] suspended: deleted and refunded already.
  set_unit(b[2].id, {{"isDeleted", true}});
  ASSERT_TRUE(power::UserPowerService()
                  .CancelConsumeUserPower(mongo::Background(), {"GenerateImage", b[2].id.ToHex()})
                  .ok());
  // One star belongs to a run of this task and the other to an unrelated execution, so the test
  // can tell marking by execution id from marking every star.
  model::MyStar star;
  star.id = ObjectId::Generate();
  star.execution_id = first->execution_id;
  model::MyStar other_star;
  other_star.id = ObjectId::Generate();
  other_star.execution_id = ObjectId::Generate().ToHex();
  ASSERT_TRUE(db_->my_star.InsertOne(mongo::Background(), mongodb::codec::ToBson(star)).ok());
  ASSERT_TRUE(db_->my_star.InsertOne(mongo::Background(), mongodb::codec::ToBson(other_star)).ok());
  // At this point six prices were reserved and one was given back for b[2], which leaves 1000 - 5
  // * price.
  const int64_t before = Balance();

  ASSERT_TRUE(AgentTaskService().DeleteTask(mongo::Background(), Task(task_id)).ok());
  // Three waiting units and the running one come back, which makes 1000 - price: only the
  // successful b[1] stays paid. Refunding b[2] a second time would show here as one price too
  // much.
  EXPECT_EQ(Balance(), before + 4 * price);
  for (const auto& u : a) EXPECT_EQ(RecordStatus(u.id), "Cancelled");
  EXPECT_EQ(RecordStatus(b[0].id), "Cancelled");
  EXPECT_EQ(RecordStatus(b[1].id), "Consumed");
  EXPECT_EQ(RecordStatus(b[2].id), "Cancelled");
  std::vector<model::AgentTaskExecutionUnit> b_after = Units({{"executionId", second->execution_id}});
  EXPECT_EQ(b_after[0].status, "Failed");  // a late success of its run no longer applies
  EXPECT_EQ(b_after[1].status, "Success");
  for (const auto& u : Units({{"executionId", first->execution_id}})) {
    EXPECT_NE(u.status, "Failed") << "waiting units keep their status, as suspended ones do";
  }

  const model::AgentTask task = Task(task_id);
  EXPECT_TRUE(task.is_deleted);
  // Filtering by the task's own updateTime checks that the executions carry the very same stamp,
  // not merely a recent one. The same goes for the units below, where the six include b[2], which
  // was deleted earlier and is stamped anew.
  EXPECT_EQ(Count(db_->agent_task_execution, {{"taskId", task_id}, {"isDeleted", true},
                                              {"updateTime", task.update_time}}),
            2);
  EXPECT_EQ(Count(db_->agent_task_execution_unit, {{"taskId", task_id}, {"isDeleted", true},
                                                   {"updateTime", task.update_time}}),
            6);
  EXPECT_EQ(Count(db_->my_star, {{"isDeleted", true}}), 1);
  EXPECT_EQ(Count(db_->my_star, {{"_id", other_star.id}, {"isDeleted", true}}), 0);

  // Again: succeeds, stamps every document anew, refunds nothing more.
  const Time old = Time::Now().Add(-absl::Hours(24));
  // Moves the times of the first deletion back a day, so that the stamps of the second one are
  // certain to differ from them.
  const Doc stamp_old{{"$set", Doc{{"updateTime", old}}}};
  ASSERT_TRUE(db_->agent_task.UpdateOne(mongo::Background(), {{"_id", task.id}}, stamp_old).ok());
  ASSERT_TRUE(db_->agent_task_execution.UpdateMany(mongo::Background(), {{"taskId", task_id}}, stamp_old).ok());
  ASSERT_TRUE(
      db_->agent_task_execution_unit.UpdateMany(mongo::Background(), {{"taskId", task_id}}, stamp_old).ok());
  // The task passed in is already marked deleted; the deletion goes by its `_id` and does not stop
  // at that mark.
  ASSERT_TRUE(AgentTaskService().DeleteTask(mongo::Background(), task).ok());
  EXPECT_EQ(Balance(), before + 4 * price);
  const model::AgentTask again = Task(task_id);
  EXPECT_GT(again.update_time, old);
  EXPECT_EQ(Count(db_->agent_task_execution, {{"taskId", task_id}, {"updateTime", again.update_time}}), 2);
  EXPECT_EQ(Count(db_->agent_task_execution_unit, {{"taskId", task_id}, {"updateTime", again.update_time}}),
            6);
}

// A task that never ran has no execution ids to look for stars by. The star of an unrelated
// execution must stay unmarked, so an empty list of ids has to mean no star and not every star.
TEST_F(AgentTaskServiceTest, DeleteWithoutExecutionsTouchesNoStar) {
  const std::string task_id = CreateTask(Params(1));
  model::MyStar star;
  star.id = ObjectId::Generate();
  star.execution_id = ObjectId::Generate().ToHex();
  ASSERT_TRUE(db_->my_star.InsertOne(mongo::Background(), mongodb::codec::ToBson(star)).ok());
  ASSERT_TRUE(AgentTaskService().DeleteTask(mongo::Background(), Task(task_id)).ok());
  EXPECT_TRUE(Task(task_id).is_deleted);
  EXPECT_EQ(Count(db_->my_star, {{"isDeleted", true}}), 0);
}

TEST_F(AgentTaskServiceTest, RenameAndLastRunTime) {
  const std::string task_id = CreateTask(Params(1));
  const ObjectId id = ObjectId::FromHex(task_id).value();
  ASSERT_TRUE(AgentTaskService().RenameTask(mongo::Background(), {.task_id = id, .name = ""}).ok());
  // Reading the text from the raw document fails if the field is missing, so this proves that an
  // empty name is stored as such.
  auto doc = db_->agent_task.FindOne(mongo::Background(), {{"_id", id}});
  EXPECT_EQ((*doc)->GetUtf8("name").value(), "");

  model::AgentTask task = Task(task_id);
  ASSERT_TRUE(AgentTaskService().DeleteTask(mongo::Background(), task).ok());
  // A rename of a deleted task, like one of an unknown id, succeeds without changing anything: the
  // update's filter finds no document, so the name stays empty.
  ASSERT_TRUE(AgentTaskService().RenameTask(mongo::Background(), {.task_id = id, .name = "x"}).ok());
  EXPECT_EQ(Task(task_id).name, "");
  EXPECT_TRUE(AgentTaskService()
                  .RenameTask(mongo::Background(), {.task_id = ObjectId::Generate(), .name = "x"})
                  .ok());

  // Stamping the last run time of a deleted task still sets it; updateTime stays.
  const Time old = Time::Now().Add(-absl::Hours(24));
  ASSERT_TRUE(db_->agent_task
                  .UpdateOne(mongo::Background(), {{"_id", id}}, {{"$set", Doc{{"lastRunTime", old}}}})
                  .ok());
  // Taken after the deletion, which moved updateTime itself, so the comparison below isolates the
  // effect of stamping the last run time.
  const model::AgentTask deleted = Task(task_id);
  ASSERT_TRUE(AgentTaskService().UpdateLastRunTimeByTaskId(mongo::Background(), task_id).ok());
  EXPECT_GT(Task(task_id).last_run_time, old);
  EXPECT_EQ(Task(task_id).update_time, deleted.update_time);
  EXPECT_TRUE(absl::IsInvalidArgument(
      AgentTaskService().UpdateLastRunTimeByTaskId(mongo::Background(), "xyz")));
}

TEST_F(AgentTaskServiceTest, LookupsAnswerNotFoundForDeletedAndParseErrorsForMalformedIds) {
  AddPower(1000);
  const std::string task_id = CreateTask(Params(2));
  auto run = Run(task_id);
  ASSERT_TRUE(run.ok());
  const AgentTaskServiceImpl& svc = AgentTaskService();
  const mongo::Ctx bg = mongo::Background();

  EXPECT_TRUE(svc.GetTask(bg, task_id).ok());
  EXPECT_EQ(svc.GetTaskByNumber(bg, Task(task_id).number)->id.ToHex(), task_id);
  auto seg = svc.GetTaskSegStatus(bg, task_id);
  ASSERT_TRUE(seg.ok());
  EXPECT_EQ(seg->segment_status, "");
  // Asks for the status alone. MongoDB adds `_id` to an inclusion unless told otherwise, which is
  // why the unit ids can be used in the lookups below.
  std::vector<model::AgentTaskExecutionUnit> units =
      svc.GetTaskExecutionUnits(bg, run->execution_id, Doc{{"status", 1}}).value();
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].status, "PreProcess");
  EXPECT_EQ(units[0].execution_id, "");  // projected away
  // The list lookup answers an unknown execution with an empty list, where the single-document
  // lookups give the no-document error.
  EXPECT_TRUE(svc.GetTaskExecutionUnits(bg, ObjectId::Generate().ToHex())->empty());
  EXPECT_TRUE(svc.GetExecutionUnit(bg, units[0].id.ToHex()).ok());
  EXPECT_TRUE(svc.GetTaskExecutionUnit(bg, units[0].id.ToHex()).ok());
  EXPECT_EQ(svc.CountTask(bg, {{"uid", uid_}}).value(), 1);
  EXPECT_EQ(svc.CountExecutions(bg, {{"taskId", task_id}}).value(), 1);

  // Deleting the task also hides its execution and units from the ordinary lookups; only the
  // variant that includes deleted documents still finds the execution.
  ASSERT_TRUE(svc.DeleteTask(bg, Task(task_id)).ok());
  EXPECT_TRUE(IsNoDocuments(svc.GetTask(bg, task_id).status()));
  EXPECT_TRUE(IsNoDocuments(svc.GetExecution(bg, run->execution_id).status()));
  EXPECT_TRUE(IsNoDocuments(svc.GetTaskExecution(bg, run->execution_id).status()));
  EXPECT_TRUE(svc.GetTaskExecutionWithDeleted(bg, run->execution_id).ok());
  EXPECT_TRUE(IsNoDocuments(svc.GetExecutionUnit(bg, units[0].id.ToHex()).status()));
  EXPECT_TRUE(svc.GetTaskExecutionUnits(bg, run->execution_id)->empty());

  // Covers an empty id, one that is too short, one of letters that are not hexadecimal, and one of
  // 26 valid digits, two more than an id has.
  for (const char* bad : {"", "123", "zzzzzzzzzzzzzzzzzzzzzzzz", "0123456789abcdef0123456789"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(absl::IsInvalidArgument(svc.GetTask(bg, bad).status()));
    EXPECT_TRUE(absl::IsInvalidArgument(svc.GetExecution(bg, bad).status()));
    EXPECT_TRUE(absl::IsInvalidArgument(svc.GetTaskExecution(bg, bad).status()));
    EXPECT_TRUE(absl::IsInvalidArgument(svc.GetTaskExecutionWithDeleted(bg, bad).status()));
    EXPECT_TRUE(absl::IsInvalidArgument(svc.GetExecutionUnit(bg, bad).status()));
    EXPECT_TRUE(absl::IsInvalidArgument(svc.GetTaskExecutionUnit(bg, bad).status()));
    EXPECT_TRUE(absl::IsInvalidArgument(svc.GetTaskSegStatus(bg, bad).status()));
  }
}

TEST_F(AgentTaskServiceTest, BatchTaskLookupAndRouting) {
  const AgentBatchTaskServiceImpl& batch = AgentBatchTaskService();
  // An empty id means "no batch task" and gives success without a value. A malformed id is an
  // error, and so is the id of a deleted batch task.
  auto none = batch.GetAgentBatchTaskById(mongo::Background(), "");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(absl::IsInvalidArgument(batch.GetAgentBatchTaskById(mongo::Background(), "x").status()));

  model::AgentBatchTask live{.id = ObjectId::Generate(), .uid = uid_, .total_count = 8};
  model::AgentBatchTask gone{.id = ObjectId::Generate(), .is_deleted = true};
  ASSERT_TRUE(db_->agent_batch_task.InsertOne(mongo::Background(), mongodb::codec::ToBson(live)).ok());
  ASSERT_TRUE(db_->agent_batch_task.InsertOne(mongo::Background(), mongodb::codec::ToBson(gone)).ok());
  auto found = batch.GetAgentBatchTaskById(mongo::Background(), live.id.ToHex());
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->total_count, 8);
  EXPECT_TRUE(IsNoDocuments(batch.GetAgentBatchTaskById(mongo::Background(), gone.id.ToHex()).status()));

  // Compares addresses, so the router must hand out the package-level instances themselves. The
  // casts bring both sides to the same base type.
  EXPECT_EQ(&AgentServiceRouter().Route(true), static_cast<const AgentInterface*>(&batch));
  EXPECT_EQ(&AgentServiceRouter().Route(false),
            static_cast<const AgentInterface*>(&AgentTaskService()));
}

// MongoDB's failCommand fail point, limited to a client of this test's own.
class AgentTaskServiceFailPointTest : public AgentTaskServiceTest {
 protected:
  // Replaces the base set-up instead of extending it, because the database has to be installed
  // with an application name. The name is random and the fail point is bound to it, so other
  // clients of the same server are not hit.
  void SetUp() override {
    app_ = "agent-fp-" + ObjectId::Generate().ToHex();
    db_ = &mongodb::testing::InstallTestMainDB("agentfp", app_);
    id_seq::Init();
    uid_ = ObjectId::Generate().ToHex();
  }
  // A test that ends early leaves no fail point behind.
  void TearDown() override { FailPointOff(); }

  // Fails this client's `command` with `code` (and `label`): once, or, with `skip`, every time
  // after the first `skip` ones.
  void Fail(const std::string& command, int code, const std::string& label, std::optional<int> skip) {
    // The server applies the failure only to connections that carry this application name. The
    // label is added only when given, since it decides how the client treats the error.
    Doc data{{"failCommands", mongo::Array{command}}, {"errorCode", code}, {"appName", app_}};
    if (!label.empty()) data.Concat(Doc{{"errorLabels", mongo::Array{label}}});
    // Fail points are set through the admin database. With "times" 1 the failure is used up after
    // one hit; with "skip" it stays active until it is turned off.
    auto configured = db_->pool().GetDatabase("admin").RunCommand(
        mongo::Background(),
        Doc{{"configureFailPoint", "failCommand"},
            {"mode", skip ? Doc{{"skip", *skip}} : Doc{{"times", 1}}},
            {"data", data}});
    ASSERT_TRUE(configured.ok()) << configured.status();
  }
  // Turns the fail point off; how often it fired.
  int64_t FailPointOff() {
    auto off = db_->pool().GetDatabase("admin").RunCommand(
        mongo::Background(), Doc{{"configureFailPoint", "failCommand"}, {"mode", "off"}});
    EXPECT_TRUE(off.ok()) << off.status();
    // A missing answer or count gives -1, so it cannot be taken for "never fired".
    return off.ok() ? off->GetInt64("count").value_or(-1) : -1;
  }

  std::string app_;
};

// A commit that fails with a write conflict runs the whole run again: one execution numbered 1,
// its units, one reservation each and one queued task, as if nothing had failed.
TEST_F(AgentTaskServiceFailPointTest, ARunRetriedAfterAWriteConflictWritesOnce) {
  AddPower(1000);
  const int64_t price = power::CalculatePower(Params(4));
  const std::string task_id = CreateTask(Params(4));
  // Armed after the task exists, so that the single failure falls on the run. The label marks the
  // transaction as one to repeat from its start, and the second commit then goes through.
  Fail("commitTransaction", 112, "TransientTransactionError", std::nullopt);
  auto run = Run(task_id);
  ASSERT_TRUE(run.ok()) << run.status();
  EXPECT_EQ(FailPointOff(), 1) << "the first commit failed";
  EXPECT_EQ(Count(db_->agent_task_execution), 1);
  EXPECT_EQ(AgentTaskService().GetExecution(mongo::Background(), run->execution_id)->execute_seq, 1);
  EXPECT_EQ(Count(db_->agent_task_execution_unit, {{"executionId", run->execution_id}}), 4);
  EXPECT_EQ(Count(db_->user_power_usage_record, {{"status", "PreConsume"}}), 4);
  EXPECT_EQ(Count(db_->async_task), 1);
  // Reservations surviving from the failed first attempt would leave 1000 - 8 * price here.
  EXPECT_EQ(Balance(), 1000 - 4 * price);
  // The number was drawn once: the next run gets 2.
  auto next = Run(task_id);
  ASSERT_TRUE(next.ok()) << next.status();
  EXPECT_EQ(AgentTaskService().GetExecution(mongo::Background(), next->execution_id)->execute_seq, 2);
}

// The same for a deletion: everything marked once, every open reservation refunded once.
TEST_F(AgentTaskServiceFailPointTest, ADeletionRetriedAfterAWriteConflictRefundsOnce) {
  AddPower(1000);
  const std::string task_id = CreateTask(Params(4));
  ASSERT_TRUE(Run(task_id).ok());
  // Set after the run, so the failing commit is the deletion's.
  Fail("commitTransaction", 112, "TransientTransactionError", std::nullopt);
  ASSERT_TRUE(AgentTaskService().DeleteTask(mongo::Background(), Task(task_id)).ok());
  EXPECT_EQ(FailPointOff(), 1) << "the first commit failed";
  // The balance is back at exactly its starting amount; refunds applied by both attempts would
  // push it above 1000.
  EXPECT_EQ(Balance(), 1000);
  EXPECT_EQ(Count(db_->user_power_usage_record, {{"status", "Cancelled"}}), 4);
  EXPECT_EQ(Count(db_->agent_task_execution_unit, {{"isDeleted", true}}), 4);
  EXPECT_TRUE(Task(task_id).is_deleted);
}

// A failure while the units are marked leaves the task, its executions, its units and their
// reservations as they were.
TEST_F(AgentTaskServiceFailPointTest, AFailureWhileMarkingUnitsLeavesTheTaskUnmarked) {
  AddPower(1000);
  const std::string task_id = CreateTask(Params(2));
  ASSERT_TRUE(Run(task_id).ok());
  const int64_t balance = Balance();
  // The deletion's updates in order: the task, its executions, its running units, all its units.
  Fail("update", 8, "", /*skip=*/3);
  // Three updates pass and the fourth fails. The error carries no label that calls for a repeat,
  // so the deletion reports it, and the single hit confirms that it was not tried again.
  EXPECT_FALSE(AgentTaskService().DeleteTask(mongo::Background(), Task(task_id)).ok());
  EXPECT_EQ(FailPointOff(), 1);
  // The updates of the task and its executions had already succeeded inside the transaction, so
  // finding them unmarked shows that they were rolled back together with the refunds.
  EXPECT_FALSE(Task(task_id).is_deleted);
  EXPECT_EQ(Count(db_->agent_task_execution, {{"isDeleted", true}}), 0);
  EXPECT_EQ(Count(db_->agent_task_execution_unit, {{"isDeleted", true}}), 0);
  EXPECT_EQ(Count(db_->user_power_usage_record, {{"status", "PreConsume"}}), 2);
  EXPECT_EQ(Balance(), balance);
}

}  // namespace
}  // namespace kavrel::agent
