// The playground and replicate handlers against the MongoDB stand-in.
#include <gtest/gtest.h>

#include <string>

#include "appserver/biz/agent/agent_handler.h"
#include "appserver/biz/codes/answer.h"
#include "appserver/biz/agent/testing.h"
#include "appserver/pkg/id_seq/id_seq.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/tools/tools.h"

namespace kavrel::biz {
namespace {

using mongo::Doc;
using mongo::ObjectId;
using mongodb::codec::Time;

// Runs the playground and replicate handlers through create, update and execute, then reads the
// stored tasks back to see what each call wrote. Each test starts from a fresh user with a power
// balance, and the handlers share nothing but the database behind db_, so a task made by one call
// is found by the next through its id. Where a replicate names a source result, that unit has to
// be inserted before the save. The loops over cases age the user's tasks at the start of each
// round, before saving again.
class PlaygroundReplicateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = &testing::SetUpStoreAndCatalogue("biz_playground");
    id_seq::Init();
    uid_ = ObjectId::Generate().ToHex();
    // The balance runs are paid from; the single run priced below costs 5, so 1000 covers it.
    testing::AddPower(*db_, uid_, 1000);
  }
  // Moves createTime of every task of this user back one hour, so tasks left by an earlier round
  // no longer count as just created. Other users' tasks are untouched, and a failed update is
  // ignored here.
  void AgeTasks() {
    db_->agent_task.UpdateMany(mongo::Background(), Doc{{"uid", uid_}},
                               Doc{{"$set", Doc{{"createTime", Time::Now().Add(-absl::Hours(1))}}}})
        .IgnoreError();
  }
  // Reads the task afresh from the store, so checks see what was written and not what the handler
  // answered. A malformed id or a missing task stops the test at value().
  model::AgentTask Task(const std::string& id) {
    return mongodb::FindOneAs<model::AgentTask>(mongo::Background(), db_->agent_task,
                                                {{"_id", ObjectId::FromHex(id).value()}})
        .value();
  }
  // A complete request for one run: the batch flag and task_id stay unset, so it serves a create
  // as it is and an update once task_id is filled. It is returned by value, so a test can change
  // its copy freely.
  static schema::SaveAgentTaskRequest Text2Image() {
    schema::SaveAgentTaskRequest r;
    r.agent_name = "text2image";
    r.param_type = "Text2Image";
    r.pos_prompt = "a car";
    r.sd_checkpoint = "ok";
    r.sd_sampling_method = "Eulera";
    r.sd_sampling_steps = "20";
    r.sd_restore_faces = 0;
    r.sd_cfg_scale = 7;
    r.sd_width_and_height = {.width = 512, .height = 512};
    r.batch_count = "1";
    return r;
  }
  // Builds a new handler per call, so whatever the run knows about the task comes from the store
  // and this request.
  absl::StatusOr<schema::ExecuteAgentTaskResponse> Execute(const std::string& agent,
                                                           const std::string& task) {
    return NewAgentHanlder(agent)->ExecuteTask(
        uid_, {.task_id = task, .source = "workspase", .next_status = "PreProcess"});
  }

  // Not owned: points at the store SetUpStoreAndCatalogue returns by reference.
  mongodb::KavrelMongoDB* db_ = nullptr;
  std::string uid_;
};

// The run is routed by the stored task and not by the request: a batch id alone would choose the
// batch service, but a stored sd_checkpoint overrides it.
TEST_F(PlaygroundReplicateTest, ABatchTaskNamingOneCheckpointRunsAsASingleRun) {
  schema::SaveAgentTaskRequest create = Text2Image();
  create.batch_task = true;
  create.sd_checkpoints = {"ok"};
  create.sd_sampling_methods = {"Eulera"};
  auto made = NewAgentHanlder("text2image")->CreateTask(uid_, create, nullptr);
  ASSERT_TRUE(made.ok()) << made.status();
  // rfind with position 0 is a starts-with test. The localizer is null, so the name begins with
  // the message key itself, and the batch flag chose that key.
  EXPECT_EQ(Task(made->task_id).name.rfind("GenBatchTaskPrefix", 0), 0u);
  ASSERT_FALSE(Task(made->task_id).batch_id.empty());

  // Saved as a single task with one checkpoint: still carries its batch id.
  schema::SaveAgentTaskRequest update = Text2Image();
  // The batch flag is unset in this copy, so the save goes to the single-task service while the
  // batch id from the creation stays on the task.
  update.task_id = made->task_id;
  auto saved = NewAgentHanlder("text2image")->UpdateTask(uid_, update);
  ASSERT_TRUE(saved.ok()) << saved.status();
  // With batch_count 1 the answer is the price of one run.
  EXPECT_EQ(saved->power, 5);
  auto ran = Execute("text2image", made->task_id);
  ASSERT_TRUE(ran.ok()) << ran.status();
  // A single execution_id with an empty execution_ids list tells a single run from a batch run.
  EXPECT_FALSE(ran->execution_id.empty());
  EXPECT_TRUE(ran->execution_ids.empty());
  EXPECT_EQ(ran->power, 5);

  // The image-to-image member refuses the other type, and a checkpoint that is hidden.
  schema::SaveAgentTaskRequest wrong = update;
  // Only the agent changes; param_type is still "Text2Image". The handler compares it before
  // saving, so the stored task keeps its checkpoint.
  wrong.agent_name = "image2image";
  auto refused = NewAgentHanlder("image2image")->UpdateTask(uid_, wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(codes::AnswerCode(refused.status()), codes::ResParamError);
  // The update accepts this checkpoint; the refusal comes from the parameter check in ExecuteTask,
  // before the limit check and before anything is run.
  update.sd_checkpoint = "hidden";
  ASSERT_TRUE(NewAgentHanlder("text2image")->UpdateTask(uid_, update).ok());
  auto hidden = Execute("text2image", made->task_id);
  ASSERT_FALSE(hidden.ok());
  // The message key is compared as well as the code, since other refusals share 2002. The outer
  // parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(codes::AnswerCode(hidden.status()),
            (codes::ResultCodeEnum{"2002", i18n::kResReselectCheckpoint}));
}

TEST_F(PlaygroundReplicateTest, ReplicateSourceFields) {
  // The source: a model task numbered 4242 with its first run.
  model::AgentTask source;
  source.id = ObjectId::Generate();
  source.number = 4242;
  source.uid = uid_;
  source.agent_name = "model";
  ASSERT_TRUE(db_->agent_task.InsertOne(mongo::Background(), mongodb::codec::ToBson(source)).ok());
  model::AgentTaskExecution run;
  run.id = ObjectId::Generate();
  // The run points to its task by the hex form of the id, while the request below names the same
  // pair by number 4242 and sequence 1.
  run.task_id = source.id.ToHex();
  run.agent_name = "model";
  run.execute_seq = 1;
  ASSERT_TRUE(db_->agent_task_execution.InsertOne(mongo::Background(), mongodb::codec::ToBson(run)).ok());

  // The replicated result: a finished unit of the same user.
  model::AgentTaskExecutionUnit result;
  result.id = ObjectId::Generate();
  // Owner, status and image must agree with the request below, or the save would be refused.
  result.uid = uid_;
  result.status = "Success";
  result.results = {{.final_image = "http://x/r.png"}};
  ASSERT_TRUE(db_->agent_task_execution_unit
                  .InsertOne(mongo::Background(), mongodb::codec::ToBson(result))
                  .ok());

  schema::SaveAgentTaskRequest req;
  req.agent_name = "replicate";
  req.param_type = "template";
  req.image = "/nativefile/upload/r.png";
  req.location_id = 3;
  req.replicate_from_task_no = 4242;
  req.replicate_from_execute_seq = 1;
  req.replicate_from_image = "http://x/r.png";
  req.replicate_from_unit_id = result.id.ToHex();
  req.replicate_from_task_agent_name = "model";
  auto made = NewAgentHanlder("replicate")->CreateTask(uid_, req, nullptr);
  ASSERT_TRUE(made.ok());
  model::AgentTask t = Task(made->task_id);
  EXPECT_EQ(t.segment_status, "Pending");
  EXPECT_EQ(t.segment_body_status, "Closed");
  EXPECT_EQ(t.request_params->location_id, 3) << "the type's fields at creation";
  EXPECT_EQ(t.request_params->replicate_from_image, "http://x/r.png");
  // show_image is still absent after the creation; the update further down is what fills it.
  EXPECT_FALSE(t.request_params->show_image.has_value());

  // An update without the replicate source removes it; "replicate" itself is no type here.
  req.task_id = made->task_id;
  // Both fields go together, because an image named without its unit is refused.
  req.replicate_from_image.reset();
  req.replicate_from_unit_id.reset();
  ASSERT_TRUE(NewAgentHanlder("replicate")->UpdateTask(uid_, req).ok());
  EXPECT_FALSE(Task(made->task_id).request_params->replicate_from_image.has_value());
  EXPECT_TRUE(Task(made->task_id).request_params->show_image.has_value());
  schema::SaveAgentTaskRequest own = req;
  own.param_type = "replicate";
  auto refused = NewAgentHanlder("replicate")->UpdateTask(uid_, own);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(codes::AnswerCode(refused.status()), codes::ResParamError);

  // A source task deleted meanwhile: 2002.
  ASSERT_TRUE(db_->agent_task.UpdateOne(mongo::Background(), Doc{{"_id", source.id}},
                                        Doc{{"$set", Doc{{"isDeleted", true}}}}).ok());
  auto ran = Execute("replicate", made->task_id);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(codes::AnswerCode(ran.status()), codes::ResParamError);
}

// A replicate task copies the source unit's options and prompts and downloads its image, so the
// source is checked when it is saved: a unit of the user's own, finished, whose results hold the
// image. Nothing is written for a refused save.
TEST_F(PlaygroundReplicateTest, ReplicateSourceMustBeTheUsersFinishedResult) {
  auto add_unit = [&](const std::string& uid, const std::string& status) {
    model::AgentTaskExecutionUnit unit;
    unit.id = ObjectId::Generate();
    unit.uid = uid;
    unit.status = status;
    // Every unit holds a flagged and an unflagged image, so a case can pick either without another
    // unit.
    unit.results = {{.is_nsfw = true, .final_image = "nativefile/text2img/flagged.png"},
                    {.final_image = "nativefile/text2img/r.png"}};
    // EXPECT and not ASSERT: a fatal assertion returns void, which a lambda returning a string
    // can't do.
    EXPECT_TRUE(db_->agent_task_execution_unit
                    .InsertOne(mongo::Background(), mongodb::codec::ToBson(unit))
                    .ok());
    return unit.id.ToHex();
  };
  const std::string mine = add_unit(uid_, "Success");
  const std::string theirs = add_unit(ObjectId::Generate().ToHex(), "Success");
  const std::string running = add_unit(uid_, "Running");
  struct Case {
    std::string name;
    std::optional<std::string> unit;
    std::optional<std::string> image;
    // Empty when both the creation and the update must succeed; otherwise the code both must
    // answer.
    std::optional<codes::ResultCodeEnum> refused;
  };
  // The accepted row must stay first, because the base task is built from cases[0]. Another user's
  // unit answers ResDenial, the other refusals ResParamError.
  const Case cases[] = {
      {"own finished result", mine, "nativefile/text2img/r.png", std::nullopt},
      {"another user's unit", theirs, "nativefile/text2img/r.png", codes::ResDenial},
      {"unfinished unit", running, "nativefile/text2img/r.png", codes::ResParamError},
      {"image not a result", mine, "http://169.254.169.254/latest/meta-data", codes::ResParamError},
      {"flagged result", mine, "nativefile/text2img/flagged.png", codes::ResParamError},
      {"no such unit", ObjectId::Generate().ToHex(), "nativefile/text2img/r.png",
       codes::ResParamError},
      {"image without a unit", std::nullopt, "http://evil.example.com/r.png", codes::ResParamError},
  };
  auto request = [](const Case& c) {
    schema::SaveAgentTaskRequest req;
    req.agent_name = "replicate";
    req.param_type = "prompt";
    req.image = "/nativefile/upload/r.png";
    req.pos_prompt = "a coat";
    req.replicate_from_task_no = 4242;
    req.replicate_from_execute_seq = 1;
    req.replicate_from_task_agent_name = "model";
    req.replicate_from_unit_id = c.unit;
    req.replicate_from_image = c.image;
    return req;
  };
  // An existing task whose source was sound, for the updates.
  auto base = NewAgentHanlder("replicate")->CreateTask(uid_, request(cases[0]), nullptr);
  ASSERT_TRUE(base.ok());
  const model::AgentTask before = Task(base->task_id);
  for (const Case& c : cases) {
    AgeTasks();
    // Counted before both saves, so one comparison afterwards shows that neither added a task.
    const int64_t tasks = db_->agent_task.CountDocuments(mongo::Background(), Doc{}).value_or(-1);
    auto made = NewAgentHanlder("replicate")->CreateTask(uid_, request(c), nullptr);
    schema::SaveAgentTaskRequest update = request(c);
    update.task_id = base->task_id;
    auto updated = NewAgentHanlder("replicate")->UpdateTask(uid_, update);
    if (!c.refused) {
      ASSERT_TRUE(made.ok()) << c.name;
      ASSERT_TRUE(updated.ok()) << c.name;
      // The accepted update writes the source the base task already has, so the snapshot in before
      // stays valid for the later rows.
      EXPECT_EQ(Task(made->task_id).request_params->replicate_from_unit_id, c.unit) << c.name;
      EXPECT_EQ(Task(made->task_id).request_params->replicate_from_image, c.image) << c.name;
      continue;
    }
    ASSERT_FALSE(made.ok()) << c.name;
    EXPECT_EQ(codes::AnswerCode(made.status()), *c.refused) << c.name;
    ASSERT_FALSE(updated.ok()) << c.name;
    EXPECT_EQ(codes::AnswerCode(updated.status()), *c.refused) << c.name;
    EXPECT_EQ(db_->agent_task.CountDocuments(mongo::Background(), Doc{}).value_or(-1), tasks)
        << c.name;
    // The count can't reveal an overwritten task, so the base task's source fields are compared
    // too.
    const model::AgentTask after = Task(base->task_id);
    EXPECT_EQ(after.request_params->replicate_from_unit_id,
              before.request_params->replicate_from_unit_id) << c.name;
    EXPECT_EQ(after.request_params->replicate_from_image,
              before.request_params->replicate_from_image) << c.name;
  }
}

// Every answer shows a stored result under the origin as a path ("/nativefile/..."); a replicate
// named by that path, or by the stored address itself, starts from the result. The same path
// under another host, a flagged result and an image the unit does not hold are refused.
TEST_F(PlaygroundReplicateTest, AReplicateNamesItsSourceAsTheAnswersShowIt) {
  // The origin results are stored under, as `web` sets it at start-up.
  auto store = configs::ConfigStore::FromYamlText("{}").value();
  configs::ApplyBuiltins(store.get());
  configs::ApplyNativeBuiltins(store.get(), "30000");
  configs::SetLoadedForTest(configs::LoadSettings(*store).value());
  const std::string shown = "/nativefile/output/txt2img/r.png";
  const std::string stored = tools::AddCdnPrefix(shown);
  // If the prefix changed nothing, the first two rows would be the same case.
  ASSERT_NE(stored, shown);
  model::AgentTaskExecutionUnit unit;
  unit.id = ObjectId::Generate();
  unit.uid = uid_;
  unit.status = "Success";
  unit.results = {{.is_nsfw = true, .final_image = tools::AddCdnPrefix("nativefile/output/txt2img/f.png")},
                  {.final_image = stored}};
  ASSERT_TRUE(db_->agent_task_execution_unit
                  .InsertOne(mongo::Background(), mongodb::codec::ToBson(unit))
                  .ok());
  struct Case {
    std::string name;
    std::string image;
    bool accepted;
  };
  const Case cases[] = {
      {"the address as answers show it", shown, true},
      {"the stored address", stored, true},
      {"the path without its leading slash", shown.substr(1), true},
      {"the same path under another host", "http://10.9.9.9" + shown, false},
      {"a flagged result as answers show it", "/nativefile/output/txt2img/f.png", false},
      {"another image", "/nativefile/output/txt2img/other.png", false},
  };
  for (const Case& c : cases) {
    AgeTasks();
    schema::SaveAgentTaskRequest req;
    req.agent_name = "replicate";
    req.param_type = "prompt";
    req.image = c.image;
    req.pos_prompt = "a coat";
    req.replicate_from_task_no = 4242;
    req.replicate_from_execute_seq = 1;
    req.replicate_from_task_agent_name = "model";
    req.replicate_from_unit_id = unit.id.ToHex();
    req.replicate_from_image = c.image;
    auto made = NewAgentHanlder("replicate")->CreateTask(uid_, req, nullptr);
    if (!c.accepted) {
      ASSERT_FALSE(made.ok()) << c.name;
      EXPECT_EQ(codes::AnswerCode(made.status()), codes::ResParamError) << c.name;
      continue;
    }
    ASSERT_TRUE(made.ok()) << c.name << ": " << made.status();
    // The task keeps the spelling of the request: the first row stores the bare path, not the
    // prefixed address.
    EXPECT_EQ(Task(made->task_id).request_params->replicate_from_image, c.image) << c.name;
    // The model category's own replicate type checks its source the same way.
    schema::SaveAgentTaskRequest own = req;
    own.agent_name = "model";
    own.param_type = "replicate";
    auto model_task = NewAgentHanlder("model")->CreateTask(uid_, own, nullptr);
    ASSERT_TRUE(model_task.ok()) << c.name;
    own.task_id = model_task->task_id;
    // The model task was created a moment ago, after this round's first ageing, so it is aged
    // before its update.
    AgeTasks();
    EXPECT_TRUE(NewAgentHanlder("model")->UpdateTask(uid_, own).ok()) << c.name;
  }
}

}  // namespace
}  // namespace kavrel::biz
