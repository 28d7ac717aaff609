// The execution list view against the MongoDB stand-in.
#include <gtest/gtest.h>

#include "appserver/biz/agent/task_execution.h"
#include "appserver/biz/codes/answer.h"
#include "appserver/biz/agent/testing.h"
#include "appserver/pkg/configs/consts.h"

namespace kavrel::biz {
namespace {

using mongo::Doc;
using mongo::ObjectId;
using Json = nlohmann::ordered_json;

// Each test starts from its own database holding one plain task, owned by a freshly generated
// uid_. The helpers write documents straight into the collections and Page reads them back through
// the service, so the order of the Add calls is the order of creation that paging and queue
// positions are checked against.
class BizTaskExecutionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These values come back in the expectations: '?preview' ends the preview of a finished image,
    // and wait.png and fail.png stand in for units that have no image of their own.
    db_ = &testing::SetUpStoreAndCatalogue(
        "biz_executions",
        "cdn:\n  suffixPreview: '?preview'\ntaskStatusImage:\n  running: run.png\n  failed: "
        "fail.png\n  pending: wait.png\n");
    // Must follow the call above, which installs the settings that configs::Loaded() returns.
    consts::Init(configs::Loaded());
    uid_ = ObjectId::Generate().ToHex();
    task_ = AddTask("");
  }

  // An empty batch_id gives a plain task; otherwise the service reads the batch document of that
  // id for the summary.
  std::string AddTask(const std::string& batch_id) {
    model::AgentTask t;
    t.id = ObjectId::Generate();
    t.uid = uid_;
    t.name = "my task";
    t.number = 77;
    t.agent_name = "model";
    t.batch_id = batch_id;
    t.request_params = model::AgentRequestParams{.param_type = "template"};
    EXPECT_TRUE(db_->agent_task.InsertOne(mongo::Background(), mongodb::codec::ToBson(t)).ok());
    return t.id.ToHex();
  }

  model::AgentTaskExecution AddExecution(const std::string& task, const std::string& status,
                                         int64_t seq, model::AgentRequestParams params = {},
                                         const std::string& batch_id = "") {
    model::AgentTaskExecution e;
    e.id = ObjectId::Generate();
    e.uid = uid_;
    e.task_id = task;
    e.agent_name = "model";
    e.agent_version = "v1.0";
    e.execute_seq = seq;
    e.status = status;
    e.batch_id = batch_id;
    e.create_time = mongodb::codec::Time::Now();
    // Every execution stores a mask, set on the by-value copy of the caller's params, so that a
    // test can look for the marker text in the page.
    params.mask_base64 = "data:image/png;base64,SECRETMASK";
    e.request_params = params;
    EXPECT_TRUE(db_->agent_task_execution.InsertOne(mongo::Background(), mongodb::codec::ToBson(e)).ok());
    return e;
  }

  void AddUnit(const model::AgentTaskExecution& e, int idx, const std::string& status,
               std::function<void(model::AgentTaskExecutionUnit&)> edit = nullptr) {
    model::AgentTaskExecutionUnit u;
    u.id = ObjectId::Generate();
    u.uid = uid_;
    u.idx = idx;
    u.task_id = e.task_id;
    u.execution_id = e.id.ToHex();
    u.status = status;
    // `edit` runs after the defaults and can override any of them. Calling an empty std::function
    // would throw, hence the test.
    if (edit) edit(u);
    EXPECT_TRUE(db_->agent_task_execution_unit.InsertOne(mongo::Background(), mongodb::codec::ToBson(u)).ok());
  }

  Json Page(int64_t page, const std::string& task = "") {
    auto r = TaskExecutionService().TaskExecutions(uid_, task.empty() ? task_ : task, 0, page);
    EXPECT_TRUE(r.ok()) << r.status();
    return r.ok() ? *r : Json();
  }

  mongodb::KavrelMongoDB* db_ = nullptr;
  std::string uid_;
  std::string task_;
};

TEST_F(BizTaskExecutionsTest, PagesOfThirty) {
  Json empty = Page(1);
  EXPECT_TRUE(empty["list"].is_null());
  EXPECT_EQ(empty["isLastPage"], true);
  // Exactly 30 is the boundary: the page is full and yet the last, so fullness alone cannot mean
  // that more follows.
  for (int i = 1; i <= 30; ++i) AddExecution(task_, "Success", i);
  Json thirty = Page(1);
  EXPECT_EQ(thirty["list"].size(), 30u);
  EXPECT_EQ(thirty["isLastPage"], true);
  EXPECT_EQ(thirty["list"][0]["executeSeq"], 30) << "newest first";
  AddExecution(task_, "Success", 31);
  // Page 0 is read as page 1. With 31 executions it holds 31 down to 2, which leaves executeSeq 1
  // alone on page 2.
  Json first = Page(0);
  EXPECT_EQ(first["list"].size(), 30u);
  EXPECT_EQ(first["isLastPage"], false);
  EXPECT_EQ(first["list"][0]["executeSeq"], 31);
  Json second = Page(2);
  ASSERT_EQ(second["list"].size(), 1u);
  EXPECT_EQ(second["list"][0]["executeSeq"], 1);
  EXPECT_EQ(second["isLastPage"], true);
  EXPECT_FALSE(second.contains("batchStartAt"));
  EXPECT_EQ(second.dump().find("SECRETMASK"), std::string::npos) << "the mask is never read";
}

TEST_F(BizTaskExecutionsTest, StatesUnitsAndNames) {
  // The template is marked deleted, yet its name is still expected below: executions that used it
  // keep showing it.
  db_->locations.InsertOne(mongo::Background(), Doc{{"_id", int64_t{5}}, {"name", "Beach"}, {"isDeleted", 1}}).IgnoreError();
  db_->tags.InsertOne(mongo::Background(), Doc{{"_id", int64_t{1}}, {"name", "warm"}}).IgnoreError();
  db_->tags.InsertOne(mongo::Background(), Doc{{"_id", int64_t{2}}, {"name", "soft"}}).IgnoreError();
  // Location 5 and tags 1 and 2 exist, fashion model 99 does not, so its key is left out.
  // denoise_type 2 takes its name from the tags as well, giving "soft".
  model::AgentRequestParams params{.param_type = "template", .image = "a.png", .show_image = "",
                                   .pos_prompt = "", .denoise_type = 2, .location_id = 5,
                                   .fashion_model_id = 99, .tag_ids = {1, 2}};
  params.playground_params = model::PlaygroundParams{.sd_checkpoint = "ok", .sd_sampling_method = "Eulera"};
  auto done = AddExecution(task_, "Success", 1, params);
  AddUnit(done, 1, "Success", [](auto& u) {
    u.debug_info = R"({"seed": 4321})";
    // Two results make two list entries from one unit, with the same id. The blocked one keeps its
    // image, but its preview gets no suffix.
    u.results = {{.final_image = "r1.png", .is_star = true},
                 {.is_nsfw = true, .final_image = "nsfw.png"}};
  });
  AddUnit(done, 2, "Failed", [](auto& u) { u.show_error_msg = "系统错误"; });
  AddUnit(done, 3, "Running", [](auto& u) { u.progress = 1.2; });
  // A deleted unit adds no entry, so the count below is 4: two results of the first unit, then the
  // failed and the running one.
  AddUnit(done, 4, "Success", [](auto& u) { u.is_deleted = true; });
  // PreProcess is shown as Pending, for the execution and for its unit, and gets a queue position;
  // waitingSchedule is passed through unchanged and gets none.
  auto waiting = AddExecution(task_, "PreProcess", 2);
  AddUnit(waiting, 1, "PreProcess");
  AddExecution(task_, "waitingSchedule", 3);

  Json page = Page(1);
  ASSERT_EQ(page["list"].size(), 3u);
  EXPECT_EQ(page["list"][0]["status"], "waitingSchedule");
  EXPECT_FALSE(page["list"][0].contains("waitingCnt"));
  EXPECT_EQ(page["list"][1]["status"], "Pending");
  EXPECT_GE(page["list"][1]["waitingCnt"].get<int64_t>(), 1);
  // The id is copied from the page itself, so the comparison covers the rest of the entry: a
  // progress or seed key on a waiting unit would fail it.
  EXPECT_EQ(page["list"][1]["result"],
            Json::parse(R"([{"id":")" + page["list"][1]["result"][0]["id"].get<std::string>() +
                        R"(","status":"Pending","finalImage":"wait.png","previewImage":"wait.png"}])"));

  const Json& v = page["list"][2];
  EXPECT_EQ(v["executionId"], done.id.ToHex());
  EXPECT_EQ(v["taskName"], "my task");
  EXPECT_EQ(v["taskNumber"], 77);
  EXPECT_EQ(v["image"], "a.png");
  EXPECT_FALSE(v.contains("showImage")) << "an empty image text is left out";
  EXPECT_EQ(v["posPrompt"], "") << "a present optional text is written";
  EXPECT_EQ(v["locationName"], "Beach");
  EXPECT_EQ(v["denoiseName"], "soft");
  EXPECT_EQ(v["tagNames"], Json::parse(R"(["warm","soft"])"));
  EXPECT_FALSE(v.contains("fashionModelImage"));
  EXPECT_EQ(v["sdCheckpoint"], "ok name");
  EXPECT_EQ(v["sdSamplingMethod"], "Euler a");
  const Json& units = v["result"];
  ASSERT_EQ(units.size(), 4u) << units.dump();
  EXPECT_EQ(units[0]["finalImage"], "r1.png");
  EXPECT_EQ(units[0]["previewImage"], "r1.png?preview");
  EXPECT_EQ(units[0]["isStar"], true);
  EXPECT_EQ(units[0]["seed"], "4321");
  EXPECT_EQ(units[1]["id"], units[0]["id"]);
  EXPECT_EQ(units[1]["blocked"], true);
  EXPECT_EQ(units[1]["previewImage"], "nsfw.png");
  EXPECT_EQ(units[2]["status"], "Failed");
  EXPECT_EQ(units[2]["error"], "系统错误");
  EXPECT_EQ(units[2]["finalImage"], "fail.png");
  EXPECT_EQ(units[3]["status"], "Running");
  EXPECT_EQ(units[3]["progress"], "0.99");
}

TEST_F(BizTaskExecutionsTest, AnExecutionShowsItsParametersInThePagesOrder) {
  db_->tags.InsertOne(mongo::Background(), Doc{{"_id", int64_t{2}}, {"name", "soft"}}).IgnoreError();
  model::AgentRequestParams params{
      .param_type = "replicate", .image = "a.png", .show_image = "s.png",
      .text_description = "words", .pos_prompt = "p", .neg_prompt = "", .denoise_type = 2,
      .replicate_from_task_no = 70, .replicate_from_execute_seq = 3,
      .replicate_from_unit_id = "not shown", .replicate_from_image = "from.png"};
  params.playground_params = model::PlaygroundParams{.sd_checkpoint = "ok", .sd_sampling_method = "Eulera"};
  model::AgentTaskExecution e = AddExecution(task_, "Success", 1, params);
  Json v = Page(1)["list"][0];
  EXPECT_EQ(v["executionId"], e.id.ToHex());
  // These two differ from run to run. With them gone the dump can be compared as text, which pins
  // the key order because ordered_json keeps insertion order. No units were added, so no "result"
  // key is expected either, and replicate_from_unit_id must not appear.
  v.erase("executionId");
  v.erase("executionTime");
  EXPECT_EQ(v.dump(),
            R"({"agentName":"model","agentVersion":"v1.0","executeSeq":1,"image":"a.png",)"
            R"("showImage":"s.png","taskName":"my task","taskNumber":77,"status":"Success",)"
            R"("paramType":"replicate","textDescription":"words","posPrompt":"p","negPrompt":"",)"
            R"("denoiseName":"soft","sdCheckpoint":"ok name","sdSamplingMethod":"Euler a",)"
            R"("replicateFromTaskNo":70,"replicateFromExecuteSeq":3,"replicateFromImage":"from.png"})");
}

TEST_F(BizTaskExecutionsTest, QueuePositionsCountUnfinishedExecutionsOfEveryone) {
  const std::string other_task = ObjectId::Generate().ToHex();
  AddExecution(other_task, "Pending", 1);               // A
  auto b = AddExecution(task_, "Pending", 1);           // B: after A
  AddExecution(other_task, "Success", 2);               // finished: not counted
  AddExecution(other_task, "Running", 3);               // D
  auto e = AddExecution(task_, "PreProcess", 2);        // E: after A, B, D
  AddExecution(other_task, "Pending", 4);               // F, deleted below
  AddExecution(task_, "Running", 3);                    // H: running, no position of its own
  auto g = AddExecution(task_, "Pending", 4);           // G: after A, B, D, E, H
  // The filter needs the task id too, because G also has executeSeq 4. With F deleted, G counts A,
  // B, D, E and H, which is 5.
  db_->agent_task_execution.UpdateOne(mongo::Background(), Doc{{"executeSeq", int64_t{4}}, {"taskId", other_task}},
                                      Doc{{"$set", Doc{{"isDeleted", true}}}})
      .IgnoreError();
  Json page = Page(1);
  ASSERT_EQ(page["list"].size(), 4u);
  std::map<std::string, int64_t> positions;
  // H has no waitingCnt and is recorded as 0 here. Newest first, the page runs G, H, E, B, so H is
  // entry 1 below.
  for (const Json& v : page["list"]) positions[v["executionId"]] = v.value("waitingCnt", int64_t{0});
  EXPECT_EQ(positions[b.id.ToHex()], 1);
  EXPECT_EQ(positions[e.id.ToHex()], 3);
  EXPECT_EQ(positions[g.id.ToHex()], 5);
  EXPECT_EQ(page["list"][1]["status"], "Running");
  EXPECT_FALSE(page["list"][1].contains("waitingCnt"));
}

// With 0 ahead the shown value is raised to 1, the same number B gets in the test above with one
// execution ahead, so a 1 does not tell the two apart.
TEST_F(BizTaskExecutionsTest, TheOldestWaitingExecutionIsFirstInLine) {
  auto only = AddExecution(task_, "Pending", 1);
  EXPECT_EQ(Page(1)["list"][0]["waitingCnt"], 1) << "nothing ahead still shows 1";
  (void)only;
}

TEST_F(BizTaskExecutionsTest, OwnerAndMissingTasks) {
  auto other = TaskExecutionService().TaskExecutions("someone else", task_, 0, 1);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(codes::AnswerCode(other.status()), codes::ResDenial);
  auto missing = TaskExecutionService().TaskExecutions(uid_, ObjectId::Generate().ToHex(), 0, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(codes::AnswerCode(missing.status()), codes::NoTask());
  // "x" is no ObjectId and answers ResFail, whereas the generated id above is well formed and
  // merely matches no task.
  auto malformed = TaskExecutionService().TaskExecutions(uid_, "x", 0, 1);
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(codes::AnswerCode(malformed.status()), codes::ResFail);
}

TEST_F(BizTaskExecutionsTest, BatchTasksCarryASummary) {
  model::AgentBatchTask b;
  b.id = ObjectId::Generate();
  b.schedule_strategy = "offPeak";
  b.total_count = 6;
  b.success_count = 2;
  b.failed_count = 1;
  ASSERT_TRUE(db_->agent_batch_task.InsertOne(mongo::Background(), mongodb::codec::ToBson(b)).ok());
  const std::string task = AddTask(b.id.ToHex());
  // Without executions batchStartAt is -1. The progress counts successes and failures together: 2
  // + 1 = 3 of 6.
  Json none = Page(1, task);
  EXPECT_EQ(none["batchStartAt"], -1);
  EXPECT_EQ(none["executeSummary"], "空闲执行 执行进度：3/6 完成：2 失败：1");

  AddExecution(task, "Success", 1, {}, b.id.ToHex());
  AddExecution(task, "Success", 2);
  db_->agent_batch_task.UpdateOne(mongo::Background(), Doc{{"_id", b.id}},
                                  Doc{{"$set", Doc{{"suspendCount", int64_t{2}}, {"scheduleStrategy", "odd"}}}})
      .IgnoreError();
  // An unknown strategy has an empty label, hence the leading blank in the summary. The 2
  // suspended are listed at the end and do not count towards the 3/6.
  Json page = Page(1, task);
  EXPECT_EQ(page["batchStartAt"], 1);
  EXPECT_EQ(page["executeSummary"], " 执行进度：3/6 完成：2 失败：1 提前终止：2");

  db_->agent_batch_task.UpdateOne(mongo::Background(), Doc{{"_id", b.id}},
                                  Doc{{"$set", Doc{{"isDeleted", true}}}})
      .IgnoreError();
  // A deleted batch document fails the whole request; the list is not returned without its
  // summary.
  auto gone = TaskExecutionService().TaskExecutions(uid_, task, 0, 1);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(codes::AnswerCode(gone.status()), codes::ResFail);
}

}  // namespace
}  // namespace kavrel::biz
