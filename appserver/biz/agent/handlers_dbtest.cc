// The category handlers, the limits and the suspension against the MongoDB stand-in.
#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"

#include "appserver/biz/agent/agent_handler.h"
#include "appserver/biz/codes/answer.h"
#include "appserver/biz/agent/create_task.h"
#include "appserver/biz/agent/suspend.h"
#include "appserver/biz/agent/task_execution.h"
#include "appserver/biz/agent/testing.h"
#include "appserver/pkg/id_seq/id_seq.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/power/power.h"

namespace kavrel::biz {
namespace {

using mongo::Doc;
using mongo::ObjectId;

// Each test uses its own random user, so task counts, the creation rate and the power balance
// start from nothing even where the store still holds other documents.
class BizHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = &testing::SetUpStoreAndCatalogue("biz_handlers");
    id_seq::Init();
    uid_ = ObjectId::Generate().ToHex();
  }

  // A complete "prompt" style request without a task id, which makes it a first save. Tests that
  // update set `task_id` on it.
  static schema::SaveAgentTaskRequest Save(std::string agent, std::string type) {
    schema::SaveAgentTaskRequest r;
    r.agent_name = std::move(agent);
    r.param_type = std::move(type);
    r.image = "/nativefile/upload/p.png";
    r.mask_base64 = "data:image/png;base64,MASK1";
    r.pos_prompt = "a coat";
    return r;
  }

  // Records a failure and returns an empty id. Each call counts towards the creation rate of the
  // test's user, so a test can make four tasks in quick succession and no more.
  std::string Create(const std::string& agent, const std::string& type = "prompt") {
    auto r = NewAgentHanlder(agent)->CreateTask(uid_, Save(agent, type), nullptr);
    EXPECT_TRUE(r.ok()) << r.status();
    return r.ok() ? r->task_id : "";
  }

  // For ids known to be stored; a missing task ends the test hard at `value()` instead of giving
  // an empty task.
  model::AgentTask Task(const std::string& id) {
    return mongodb::FindOneAs<model::AgentTask>(mongo::Background(), db_->agent_task,
                                                {{"_id", ObjectId::FromHex(id).value()}})
        .value();
  }

  int64_t Count(const mongo::Collection& c, const Doc& filter) {
    // A failed count gives -1, which no expectation in these tests asks for, so it cannot pass as
    // a real number.
    return c.CountDocuments(mongo::Background(), filter).value_or(-1);
  }

  int64_t Balance() {
    // As in Count, -1 marks a failed read and cannot be mistaken for an empty balance of 0.
    return power::UserPowerService().GetGetActiveUserPowerAmount(mongo::Background(), uid_).value_or(-1);
  }

  absl::StatusOr<schema::ExecuteAgentTaskResponse> Execute(const std::string& agent,
                                                           const std::string& task_id) {
    return NewAgentHanlder(agent)->ExecuteTask(
        uid_, {.task_id = task_id, .source = "workspase", .next_status = "PreProcess"});
  }

  // Stored executions of the task (or of nobody's task), for the limits.
  void AddExecutions(int n, const std::string& task_id, const std::string& status,
                     const std::string& source = "workspase", bool deleted = false) {
    // Writes the documents directly, filling just the fields the limits filter on. No units are
    // made and no power is spent.
    std::vector<Doc> docs;
    for (int i = 0; i < n; ++i) {
      model::AgentTaskExecution e;
      e.id = ObjectId::Generate();
      e.uid = uid_;
      e.task_id = task_id;
      e.status = status;
      e.source = source;
      e.is_deleted = deleted;
      docs.push_back(mongodb::codec::ToBson(e));
    }
    // A failed ASSERT leaves only this helper; the calling test goes on with its failure recorded.
    ASSERT_TRUE(db_->agent_task_execution.InsertMany(mongo::Background(), docs).ok());
  }

  mongodb::KavrelMongoDB* db_ = nullptr;
  std::string uid_;
};

// A create keeps only the basic parameters. The update then brings a new image, mask, batch count
// and prompt, of which just the image and the prompt are taken over.
TEST_F(BizHandlersTest, CreateStoresBasicParametersAndUpdateKeepsTheStoredMask) {
  auto made = NewAgentHanlder("model")->CreateTask(uid_, Save("model", "prompt"), nullptr);
  ASSERT_TRUE(made.ok());
  // Four units at 10 each.
  EXPECT_EQ(made->power, 40);
  EXPECT_EQ(made->show_image, "/nativefile/upload/p.png");
  model::AgentTask t = Task(made->task_id);
  EXPECT_EQ(t.task_source, "workspase");
  EXPECT_EQ(t.segment_status, "Pending");
  EXPECT_EQ(t.segment_body_status, "Closed");
  // With a null localizer the message key itself becomes the prefix; finding it at position 0
  // means that the name starts with it.
  EXPECT_EQ(t.name.rfind("GenImgTaskPrefix", 0), 0u) << t.name;
  EXPECT_EQ(t.request_params->batch_count, 4);
  EXPECT_EQ(t.request_params->mask_base64, "data:image/png;base64,MASK1");
  EXPECT_FALSE(t.request_params->pos_prompt.has_value()) << "create stores no prompt";

  schema::SaveAgentTaskRequest update = Save("model", "prompt");
  update.task_id = made->task_id;
  update.image = "/nativefile/upload/q.png";
  update.mask_base64 = "data:image/png;base64,OTHER";
  // Ignored for a category task: the stored count stays 4, which is also why the price stays 40.
  update.batch_count = "8";
  auto saved = NewAgentHanlder("model")->UpdateTask(uid_, update);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->task_id, made->task_id);
  EXPECT_EQ(saved->power, 40);
  EXPECT_EQ(saved->show_image, "/nativefile/upload/p.png") << "the first show image stays";
  t = Task(made->task_id);
  EXPECT_EQ(t.request_params->mask_base64, "data:image/png;base64,MASK1");
  EXPECT_EQ(t.request_params->image, "/nativefile/upload/q.png");
  EXPECT_EQ(t.request_params->pos_prompt, "a coat");
  EXPECT_EQ(t.request_params->batch_count, 4);
}

// A save names its category; a later save under another category's name would rewrite the task
// with that category's parameters, after which the task runs as neither. It is refused with 2002
// and changes nothing, whichever category it names; the task still runs as its own.
TEST_F(BizHandlersTest, ASaveNamingAnotherCategoryChangesNothing) {
  testing::AddPower(*db_, uid_, 1000);
  const std::string task = Create("product");
  schema::SaveAgentTaskRequest own = Save("product", "prompt");
  own.task_id = task;
  // Needed for the run at the end, because creating stores no prompt and the prompt check refuses
  // a task without one.
  ASSERT_TRUE(NewAgentHanlder("product")->UpdateTask(uid_, own).ok());
  // Reads the raw document instead of the model type, so that a change to any stored field shows
  // up in the comparison.
  auto stored = [&] {
    return db_->agent_task.FindOne(mongo::Background(), {{"_id", ObjectId::FromHex(task).value()}})
        .value()
        .value();
  };
  // Taken after the task's own save; every refused save has to leave exactly this document.
  const Doc before = stored();
  struct Other {
    std::string agent, type;
  };
  for (const Other& o : {Other{"text2image", "Text2Image"}, Other{"image2image", "Image2Image"},
                         Other{"replicate", "prompt"}, Other{"model", "prompt"},
                         Other{"toy", "prompt"}, Other{"accessory", "template"}}) {
    schema::SaveAgentTaskRequest other = Save(o.agent, o.type);
    other.task_id = task;
    other.pos_prompt = "something else";
    auto saved = NewAgentHanlder(o.agent)->UpdateTask(uid_, other);
    ASSERT_FALSE(saved.ok()) << o.agent;
    EXPECT_EQ(codes::AnswerCode(saved.status()), codes::ResParamError) << o.agent;
    // Compared inside the loop, so the handler that changed something is named.
    EXPECT_EQ(stored(), before) << o.agent << ": " << stored().ToJson();
  }
  // Another user's task still answers as it did: the owner is checked first.
  schema::SaveAgentTaskRequest theirs = Save("text2image", "Text2Image");
  theirs.task_id = task;
  auto denied = NewAgentHanlder("text2image")->UpdateTask(ObjectId::Generate().ToHex(), theirs);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(codes::AnswerCode(denied.status()), codes::ResDenial);

  auto ran = Execute("product", task);
  ASSERT_TRUE(ran.ok()) << ran.status();
  // Still the prompt of the task's own save, not the "something else" the refused saves carried.
  EXPECT_EQ(Task(task).request_params->pos_prompt, "a coat");
}

// Sends a "replicate" request through all six categories to pin both the starting states and which
// categories accept that type.
TEST_F(BizHandlersTest, FamiliesAndCategoryStates) {
  struct Case {
    std::string agent;
    std::string segment, body;
    bool replicate;
  };
  const Case cases[] = {{"accessory", "Pending", "Closed", false}, {"product", "Closed", "Pending", false},
                        {"toy", "Closed", "Pending", false},       {"children", "Pending", "Closed", true},
                        {"mannequin", "Pending", "Closed", true},  {"model", "Pending", "Closed", true}};
  // All six tasks belong to one user, more than the four the creation rate lets through at once.
  // Each round therefore ends by moving the creation times an hour back.
  for (const Case& c : cases) {
    schema::SaveAgentTaskRequest req = Save(c.agent, "replicate");
    req.replicate_from_task_no = 7;
    req.replicate_from_execute_seq = 2;
    auto made = NewAgentHanlder(c.agent)->CreateTask(uid_, req, nullptr);
    ASSERT_TRUE(made.ok()) << c.agent;
    model::AgentTask t = Task(made->task_id);
    EXPECT_EQ(t.segment_status, c.segment) << c.agent;
    EXPECT_EQ(t.segment_body_status, c.body) << c.agent;
    EXPECT_EQ(t.request_params->param_type, "replicate");
    // The source numbers are stored only where replicate is accepted, although `param_type` is
    // stored as sent in all six.
    EXPECT_EQ(t.request_params->replicate_from_task_no.has_value(), c.replicate) << c.agent;

    req.task_id = made->task_id;
    auto updated = NewAgentHanlder(c.agent)->UpdateTask(uid_, req);
    // Runs even when the update was refused. For accessory, product and toy the task still has the
    // type "replicate" from its creation, so the run is refused as well.
    auto ran = Execute(c.agent, made->task_id);
    if (c.replicate) {
      // The update passes without a source, but the run then asks for the replicated image and
      // answers the message for a missing one.
      ASSERT_TRUE(updated.ok()) << c.agent;  // no unit named: nothing to verify
      ASSERT_FALSE(ran.ok());
      EXPECT_EQ(codes::AnswerCode(ran.status()),
                (codes::ResultCodeEnum{"2002", i18n::kResReplicatedImageCanNotBeEmpty}));
    } else {
      ASSERT_FALSE(updated.ok()) << c.agent;
      EXPECT_EQ(codes::AnswerCode(updated.status()), codes::ResParamError);
      ASSERT_FALSE(ran.ok());
      EXPECT_EQ(codes::AnswerCode(ran.status()), codes::ResParamError);
    }
    // Wait out the creation window between categories.
    db_->agent_task.UpdateMany(mongo::Background(), Doc{{"uid", uid_}},
                               Doc{{"$set", Doc{{"createTime", std::chrono::system_clock::now() - std::chrono::hours(1)}}}})
        .IgnoreError();
  }
}

TEST_F(BizHandlersTest, ExecuteRunsOneExecutionAndReservesPower) {
  // Pays for one run of 40 and leaves 10, too little for a second.
  testing::AddPower(*db_, uid_, 50);
  const std::string task = Create("product");
  schema::SaveAgentTaskRequest update = Save("product", "prompt");
  update.task_id = task;
  // The update stores the prompt; without it the run would be refused before any power is
  // reserved.
  ASSERT_TRUE(NewAgentHanlder("product")->UpdateTask(uid_, update).ok());

  auto ran = Execute("product", task);
  ASSERT_TRUE(ran.ok()) << ran.status();
  EXPECT_EQ(ran->task_id, task);
  EXPECT_EQ(ran->power, 10);
  EXPECT_EQ(ran->power_balance_amount, 10);
  EXPECT_EQ(Count(db_->agent_task_execution, {{"taskId", task}}), 1);
  // One unit per image of the batch count of 4, all starting in the `next_status` the request
  // named.
  EXPECT_EQ(Count(db_->agent_task_execution_unit,
                  {{"executionId", ran->execution_id}, {"status", "PreProcess"}}),
            4);
  // The id of the follow-up job is made of the state and the execution id, so it can be looked up
  // without a query on its contents.
  EXPECT_EQ(Count(db_->async_task, {{"_id", "AgentTaskExecution_PreProcess_" + ran->execution_id}}), 1);
  EXPECT_EQ(Balance(), 10);

  // Ten left, forty needed: refused, nothing written.
  auto poor = Execute("product", task);
  ASSERT_FALSE(poor.ok());
  EXPECT_EQ(codes::AnswerCode(poor.status()), codes::ResInsufficientPowerError);
  // Still the one execution of the first run.
  EXPECT_EQ(Count(db_->agent_task_execution, {{"taskId", task}}), 1);
  EXPECT_EQ(Balance(), 10);
}

// Four ways in which a task id can fail, with different answers: another user's task is a denial,
// an unknown id means no such task, and a malformed or empty id is a parameter error.
TEST_F(BizHandlersTest, OwnerChecks) {
  const std::string task = Create("toy");
  auto other = NewAgentHanlder("toy")->ExecuteTask("someone else", {.task_id = task});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(codes::AnswerCode(other.status()), codes::ResDenial);
  // Well formed but never stored, unlike the malformed id below.
  auto missing = Execute("toy", ObjectId::Generate().ToHex());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(codes::AnswerCode(missing.status()), codes::NoTask());
  auto malformed = Execute("toy", "not-an-id");
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(codes::AnswerCode(malformed.status()), codes::ResParamError);
  schema::SaveAgentTaskRequest empty_id = Save("toy", "prompt");
  // Set but empty, which is refused just like an id that cannot be parsed.
  empty_id.task_id = "";
  auto update = NewAgentHanlder("toy")->UpdateTask(uid_, empty_id);
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(codes::AnswerCode(update.status()), codes::ResParamError);
}

TEST_F(BizHandlersTest, CreationRate) {
  // Four creations pass because the limit compares the tasks already stored: the fourth sees 3,
  // which is not more than 3. The fifth sees 4. All five have to fall within the three-second
  // window.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(Create("toy").empty()) << i;
  auto fifth = NewAgentHanlder("toy")->CreateTask(uid_, Save("toy", "prompt"), nullptr);
  ASSERT_FALSE(fifth.ok());
  EXPECT_EQ(codes::AnswerCode(fifth.status()), codes::RestrictedRequest);

  // Older tasks leave the window; deleted ones inside it still count.
  db_->agent_task.UpdateMany(mongo::Background(), Doc{{"uid", uid_}},
                             Doc{{"$set", Doc{{"createTime", std::chrono::system_clock::now() - std::chrono::hours(1)}, {"isDeleted", true}}}})
      .IgnoreError();
  // All the earlier tasks now lie outside the window, so four more fit again.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(Create("toy").empty()) << i;
  // This time the creation times stay as they are and only the deletion mark is set.
  db_->agent_task.UpdateMany(mongo::Background(), Doc{{"uid", uid_}}, Doc{{"$set", Doc{{"isDeleted", true}}}})
      .IgnoreError();
  // Refused, which shows that deleted tasks inside the window still count.
  EXPECT_FALSE(NewAgentHanlder("toy")->CreateTask(uid_, Save("toy", "prompt"), nullptr).ok());
}

TEST_F(BizHandlersTest, TeamPlansCreateTwelveAndMore) {
  model::UserPlan plan;
  plan.id = ObjectId::Generate();
  plan.user_id = uid_;
  plan.plan = "team";
  // This field decides the higher limit and is compared exactly with "Team"; the lower-case plan
  // name above plays no part in it.
  plan.level = "Team";
  // An hour to either side of now, so that the plan is active for the whole test.
  plan.effective_time = mongodb::codec::Time::Now().Add(-absl::Hours(1));
  plan.expired_time = mongodb::codec::Time::Now().Add(absl::Hours(1));
  plan.create_time = mongodb::codec::Time::Now();
  ASSERT_TRUE(db_->user_plan.InsertOne(mongo::Background(), mongodb::codec::ToBson(plan)).ok());
  // The thirteenth creation sees 12 stored tasks, which is not more than 12; the fourteenth sees
  // 13 and is refused.
  for (int i = 0; i < 13; ++i) EXPECT_FALSE(Create("toy").empty()) << i;
  EXPECT_FALSE(NewAgentHanlder("toy")->CreateTask(uid_, Save("toy", "prompt"), nullptr).ok());
}

TEST_F(BizHandlersTest, RunLimits) {
  // No such task is stored. The limits only count executions, so an id is enough.
  const std::string task = ObjectId::Generate().ToHex();
  // One below the limit of 200, and under another task id, because the open-run limit spans all
  // tasks of the user.
  AddExecutions(199, "elsewhere", "Pending");
  // This row and the next two add runs that must not count: one not yet scheduled, one of another
  // source, one deleted. If any of the three filters were missing, the count would be 204 and the
  // check below would fail.
  AddExecutions(5, "elsewhere", "waitingSchedule");
  AddExecutions(5, "elsewhere", "Running", "openapi");
  AddExecutions(5, "elsewhere", "Running", "workspase", /*deleted=*/true);
  EXPECT_TRUE(CheckExecuteLimit(uid_, task, "workspase", false).ok());
  // The 200th open run, in another of the three open states, so it also shows that "PreProcess"
  // counts.
  AddExecutions(1, "elsewhere", "PreProcess");
  EXPECT_EQ(codes::AnswerCode(CheckExecuteLimit(uid_, task, "workspase", false)),
            (codes::ResultCodeEnum{"2002", i18n::kResExceedPlanConcLimit}));
  EXPECT_TRUE(CheckExecuteLimit(uid_, task, "workspase", true).ok()) << "batch runs bypass";
  // The limit is held per source, and openapi has only five open runs.
  EXPECT_TRUE(CheckExecuteLimit(uid_, task, "openapi", false).ok());

  // From here on the source is openapi, because "workspase" is at its open-run limit and would be
  // refused before the limit of the task is looked at. Finished runs are not open but do count for
  // the task.
  AddExecutions(19, task, "Success", "openapi");
  // Would bring the count to 22 if deleted runs were included.
  AddExecutions(3, task, "Success", "openapi", /*deleted=*/true);
  EXPECT_TRUE(CheckExecuteLimit(uid_, task, "openapi", false).ok());
  // The twentieth live run uses up what a user without a plan is allowed.
  AddExecutions(1, task, "Success", "openapi");
  EXPECT_EQ(codes::AnswerCode(CheckExecuteLimit(uid_, task, "openapi", false)),
            (codes::ResultCodeEnum{"2001", i18n::kResExceedTaskExecLimit}));
}

// Runs sent at once each see the others' runs: the count that the limit compares and the run
// number are taken in one transaction, so however they interleave exactly the plan's 20 runs
// start, numbered 1 to 20, and the rest are refused without a trace.
TEST_F(BizHandlersTest, RunsSentAtOnceStopAtTheTasksLimit) {
  // Enough for all 26 runs, which would cost 1040, so no refusal can come from a lack of power.
  testing::AddPower(*db_, uid_, 10000);
  const std::string task = Create("product");
  schema::SaveAgentTaskRequest update = Save("product", "prompt");
  update.task_id = task;
  ASSERT_TRUE(NewAgentHanlder("product")->UpdateTask(uid_, update).ok());

  // Six more than the limit of 20, and far below the open-run limit of 200.
  constexpr int kRuns = 26;
  // One slot per thread. The vector is never resized and each thread writes only its own slot, so
  // no lock is needed.
  std::vector<std::optional<absl::StatusOr<schema::ExecuteAgentTaskResponse>>> answers(kRuns);
  // Holds every thread back until the last has arrived, so that the runs really overlap.
  std::latch start(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = Execute("product", task);
    });
  }
  // The answers may be read only after every thread has ended.
  for (std::thread& t : threads) t.join();
  int started = 0;
  for (const auto& a : answers) {
    if (a->ok()) {
      ++started;
      continue;
    }
    // Each refusal has to be the task's limit; an error from clashing transactions that reached
    // the caller would fail here.
    EXPECT_EQ(codes::AnswerCode(a->status()),
              (codes::ResultCodeEnum{"2001", i18n::kResExceedTaskExecLimit}));
  }
  EXPECT_EQ(started, 20);
  auto executions = mongodb::FindAllAs<model::AgentTaskExecution>(
                        mongo::Background(), db_->agent_task_execution, {{"taskId", task}},
                        {.sort = Doc{{"executeSeq", 1}}})
                        .value();
  ASSERT_EQ(executions.size(), 20u);
  // Sorted by run number, so matching 1 to 20 in turn rules out gaps and duplicates together.
  for (size_t i = 0; i < executions.size(); ++i) EXPECT_EQ(executions[i].execute_seq, i + 1);
  EXPECT_EQ(Count(db_->agent_task_execution_unit, {{"taskId", task}}), 20 * 4);
  // 10000 less 20 runs of 40 leaves 9200, so the refused runs kept no power.
  EXPECT_EQ(Balance(), 10000 - 20 * 40);
}

TEST_F(BizHandlersTest, SuspendRefundsOnlyWaitingUnits) {
  // Exactly the price of one run, so the balance is 0 afterwards and whatever the suspension gives
  // back can be read directly.
  testing::AddPower(*db_, uid_, 40);
  const std::string task = Create("mannequin");
  schema::SaveAgentTaskRequest update = Save("mannequin", "prompt");
  update.task_id = task;
  ASSERT_TRUE(NewAgentHanlder("mannequin")->UpdateTask(uid_, update).ok());
  auto ran = Execute("mannequin", task);
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(Balance(), 0);
  auto units = mongodb::FindAllAs<model::AgentTaskExecutionUnit>(
                   mongo::Background(), db_->agent_task_execution_unit, {{"taskId", task}},
                   {.sort = Doc{{"_id", 1}}})
                   .value();
  // ASSERT, because the lines below index into the list.
  ASSERT_EQ(units.size(), 4u);
  // One unit started, one is waiting for the broker, one is still being prepared.
  ASSERT_TRUE(db_->agent_task_execution_unit
                  .UpdateOne(mongo::Background(), {{"_id", units[0].id}}, {{"$set", Doc{{"status", "Running"}}}})
                  .ok());
  ASSERT_TRUE(db_->agent_task_execution_unit
                  .UpdateOne(mongo::Background(), {{"_id", units[1].id}}, {{"$set", Doc{{"status", "Pending"}}}})
                  .ok());

  // A denied suspension must not refund anything either, hence the balance check after it.
  auto denied = SuspendTaskService().SuspendTask(task, "another user");
  EXPECT_EQ(codes::AnswerCode(denied), codes::ResDenial);
  EXPECT_EQ(Balance(), 0);

  EXPECT_TRUE(SuspendTaskService().SuspendTask(task, uid_).ok());
  // Three units had not started, one "Pending" and two "PreProcess", and each gives back 10. The
  // running unit keeps its 10.
  EXPECT_EQ(Balance(), 30);
  // Refunded units are marked deleted, which is what keeps a second suspension from paying them
  // back again.
  EXPECT_EQ(Count(db_->agent_task_execution_unit, {{"taskId", task}, {"isDeleted", true}}), 3);
  EXPECT_EQ(Count(db_->agent_task_execution_unit,
                  {{"_id", units[0].id}, {"isDeleted", false}, {"status", "Running"}}),
            1);
  // Nothing is left to suspend the second time.
  EXPECT_TRUE(SuspendTaskService().SuspendTask(task, uid_).ok());
  // A second refund of the same units would show here as 60.
  EXPECT_EQ(Balance(), 30);

  EXPECT_EQ(codes::AnswerCode(SuspendTaskService().SuspendTask(ObjectId::Generate().ToHex(), uid_)),
            codes::NoTask());
  // A malformed id answers ResFail here, where running a task with such an id answers a parameter
  // error.
  EXPECT_EQ(codes::AnswerCode(SuspendTaskService().SuspendTask("bad", uid_)), codes::ResFail);
}

// The task lookup accepts an id in any letter case; every step after it goes by the stored id, so
// the task's runs are the same whichever spelling a request uses: one run-number sequence, one
// per-task limit, one suspension, one list of executions.
TEST_F(BizHandlersTest, ATaskIdInAnotherLetterCaseActsOnTheStoredTask) {
  testing::AddPower(*db_, uid_, 1000);
  const std::string task = Create("product");
  const std::string upper = absl::AsciiStrToUpper(task);
  // An id made only of digits would look the same in upper case and the test would prove nothing.
  ASSERT_NE(upper, task);
  schema::SaveAgentTaskRequest update = Save("product", "prompt");
  update.task_id = upper;
  auto saved = NewAgentHanlder("product")->UpdateTask(uid_, update);
  ASSERT_TRUE(saved.ok());
  // The answer carries the stored spelling, not the one sent.
  EXPECT_EQ(saved->task_id, task);

  auto first = Execute("product", upper);
  auto second = Execute("product", task);
  // Both have to succeed, since their values are read below.
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->task_id, task);
  // Searched by user and not by task id, so a run stored under the other spelling would be found
  // as well.
  auto executions = mongodb::FindAllAs<model::AgentTaskExecution>(
                        mongo::Background(), db_->agent_task_execution, {{"uid", uid_}},
                        {.sort = Doc{{"_id", 1}}})
                        .value();
  ASSERT_EQ(executions.size(), 2u);
  EXPECT_EQ(executions[0].execute_seq, 1);
  // The second run continues the numbering of the first; a sequence kept per spelling would give 1
  // again.
  EXPECT_EQ(executions[1].execute_seq, 2);
  for (const auto& e : executions) EXPECT_EQ(e.task_id, task);
  // Two runs of four units, all under the stored id.
  EXPECT_EQ(Count(db_->agent_task_execution_unit, {{"taskId", task}}), 8);

  // The list of executions shows both runs, by either spelling.
  for (const std::string& id : {task, upper}) {
    auto page = TaskExecutionService().TaskExecutions(uid_, id, 0, 1);
    ASSERT_TRUE(page.ok()) << id;
    EXPECT_EQ((*page)["list"].size(), 2u) << id;
  }

  // A suspension by either spelling gives back the power of both runs' waiting units.
  EXPECT_EQ(Balance(), 1000 - 80);
  EXPECT_TRUE(SuspendTaskService().SuspendTask(task, uid_).ok());
  // None of the eight units has started, so all 80 come back.
  EXPECT_EQ(Balance(), 1000);

  // The per-task limit (20 runs) counts the runs of both spellings.
  AddExecutions(18, task, "Success");
  auto over = Execute("product", upper);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(codes::AnswerCode(over.status()),
            (codes::ResultCodeEnum{"2001", i18n::kResExceedTaskExecLimit}));
}

}  // namespace
}  // namespace kavrel::biz
