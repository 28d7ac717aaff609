// The preprocess handler end to end through the dispatcher: a published execution becomes a
// stored payload with its options and moves to "Pending" with its live units; failing builds end,
// after the record's three attempts, in the error-finish with refunds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "appserver/pkg/agent/executor/preprocess/handler.h"
#include "appserver/pkg/agent/executor/preprocess/metrics.h"
#include "appserver/pkg/agent/executor/preprocess/preprocess_testing.h"
#include "appserver/pkg/async_task/dispatcher.h"
#include "appserver/pkg/async_task/publisher.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/mongodb/mongodb.h"

namespace kavrel::preprocess {
namespace {

using ::testing::HasSubstr;
using model::AgentRequestParams;
namespace t = ::kavrel::preprocess::testing;
namespace et = ::kavrel::executor::testing;

// Gives the sample count of the series whose first label equals `success`, or 0 if nothing has
// been observed for it yet. The histogram outlives a single test, so tests compare a count taken
// before with one taken after.
uint64_t Observed(const char* success) {
  for (const auto& family : PreprocessHistogram().Collect()) {
    for (const auto& m : family.metric) {
      if (!m.label.empty() && m.label[0].value == success) return m.histogram.sample_count;
    }
  }
  return 0;
}

// Polls every 20 ms for up to 20 seconds. The last call after the deadline catches a condition
// that came true during the final sleep.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Tests seed and publish first and start the dispatcher afterwards, so a handler never sees
// half-prepared data. TearDown stops the dispatcher even when a failed ASSERT leaves a test early.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { Prepare(false); }
  void TearDown() override { StopDispatcher(); }

  // Picture and mask are both 96x64, so they fit each other when cropping is on. A test that needs
  // cropping calls this a second time, which replaces the environment made by SetUp.
  void Prepare(bool crop) {
    env_ = &t::SetUp("preprocess_handler", crop);
    ASSERT_TRUE(t::SeedCatalogue().ok());
    show_path_ = t::PutPicture("show.png", t::Picture(96, 64, 1));
    mask_ = t::DataUrl(t::Picture(96, 64, 2, /*alpha=*/true));
  }

  // The short pauses keep the dispatcher from idling long between polls, so retries finish well
  // within WaitFor's limit.
  void StartDispatcher() {
    ctx_ = Context::WithCancel(Context::Background());
    dispatcher_ = std::make_unique<async_task::Dispatcher>(async_task::DispatcherOptions{
        .query_error_pause = std::chrono::milliseconds(100), .idle_pause = std::chrono::milliseconds(20)});
    dispatcher_->AddHandler(NewPreProcessAsyncTaskHandler());
    ASSERT_TRUE(dispatcher_->Start(ctx_).ok());
  }
  // Does nothing when no dispatcher is running, so a test may stop it early and leave TearDown to
  // call this again. Cancel comes before Join so that the work is told to end before it is waited
  // for.
  void StopDispatcher() {
    if (!dispatcher_) return;
    ctx_->Cancel();
    dispatcher_->Join();
    dispatcher_.reset();
  }

  // A valid baseline: the failure tests take it and remove or replace one field, so the expected
  // error can be traced to that field.
  AgentRequestParams PromptParams() {
    AgentRequestParams p;
    p.param_type = "prompt";
    p.show_image = show_path_;
    p.mask_base64 = mask_;
    p.pos_prompt = "a linen shirt";
    return p;
  }

  void Publish(const std::string& execution_id) {
    ASSERT_TRUE(async_task::PublishTask(mongo::Background(), model::async_task_type::kPreProcess,
                                        execution_id, std::nullopt,
                                        async_task::PublishOptions{.max_retry = 3})
                    .ok());
  }

  // The record's id is derived from the task type and the execution id, so it can be found without
  // keeping anything from Publish.
  absl::StatusOr<model::AsyncTask> Record(const std::string& execution_id) {
    return mongodb::FindOneAs<model::AsyncTask>(
        mongo::Background(), mongodb::MainDB().async_task,
        mongo::Doc{{"_id", async_task::AsyncTaskId(model::async_task_type::kPreProcess, execution_id)}});
  }

  // Waits until the record has reached `status`; false on time-out.
  bool AwaitRecord(const std::string& execution_id, std::string_view status) {
    // A record that cannot be read counts as not there yet, and polling goes on.
    return WaitFor([&] {
      auto r = Record(execution_id);
      return r.ok() && r->status == status;
    });
  }

  // The whole error path: three attempts, then the execution finished with `error` and every
  // live unit failed with its power given back.
  void ExpectErrorFinished(const et::SeededRun& run, const std::string& error) {
    const std::string id = run.execution.id.ToHex();
    ASSERT_TRUE(AwaitRecord(id, "Error")) << id;
    auto record = Record(id);
    EXPECT_EQ(record->retry_times, 3);
    // Read as a raw document because one caller passes an execution that cannot be decoded into
    // its model type.
    auto doc = et::ReadDoc(mongodb::MainDB().agent_task_execution, mongo::Doc{{"_id", run.execution.id}});
    ASSERT_TRUE(doc.ok());
    // An error-finished execution still carries the status "Success"; the failure shows in
    // errorMsg and in the units.
    EXPECT_EQ(doc->GetUtf8("status").value(), "Success");
    EXPECT_THAT(doc->GetUtf8("errorMsg").value(), HasSubstr(error));
    for (const auto& unit : run.units) {
      auto u = et::ReadUnit(unit.id);
      ASSERT_TRUE(u.ok());
      EXPECT_EQ(u->status, "Failed");
      EXPECT_EQ(et::PowerStatus("GenerateImage", unit.id.ToHex()).value(), "Cancelled");
    }
  }

  // Points to an environment returned by reference from t::SetUp; the fixture does not own it.
  t::Env* env_ = nullptr;
  std::string show_path_, mask_;
  ContextPtr ctx_;
  std::unique_ptr<async_task::Dispatcher> dispatcher_;
};

TEST_F(HandlerTest, ARunBecomesAStoredPayloadAndMovesToPending) {
  auto run = t::SeedPreprocessRun("model", PromptParams(), /*units=*/3);
  ASSERT_TRUE(run.ok());
  // Unit 3 was suspended meanwhile: deleted, still "PreProcess".
  ASSERT_TRUE(mongodb::MainDB().agent_task_execution_unit.UpdateOne(
      mongo::Background(), mongo::Doc{{"_id", run->units[2].id}},
      mongo::Doc{{"$set", mongo::Doc{{"isDeleted", true}}}}).ok());
  // Taken before the dispatcher starts, so exactly one new sample is expected at the end.
  const uint64_t ok_before = Observed("true");
  Publish(run->execution.id.ToHex());
  StartDispatcher();
  ASSERT_TRUE(AwaitRecord(run->execution.id.ToHex(), "Success"));

  auto e = et::ReadExecution(run->execution.id);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->status, "Pending");
  ASSERT_TRUE(e->inference_params_cos_key.has_value());
  EXPECT_EQ(*e->inference_params_cos_key,
            "nativestorage/output/inference_params/" + run->execution.id.ToHex() + ".inferenceParams");
  ASSERT_TRUE(e->webui_inference_options.has_value());
  EXPECT_EQ(e->webui_inference_options->queue, "free");
  auto stored = t::StoredResult(run->execution.id);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((*stored)["payload"]["prompt"], "a linen shirt");
  EXPECT_EQ(et::ReadUnit(run->units[0].id)->status, "Pending");
  EXPECT_EQ(et::ReadUnit(run->units[1].id)->status, "Pending");
  // Of three seeded units the deleted one keeps its status, because the units moved are those
  // GetTaskExecutionUnits returns, and it leaves deleted ones out.
  EXPECT_EQ(et::ReadUnit(run->units[2].id)->status, "PreProcess");
  EXPECT_EQ(Observed("true"), ok_before + 1);
}

// Without a show image Process fails the same way each time, so the retries cannot rescue the run.
TEST_F(HandlerTest, ThreeFailedAttemptsEndInTheErrorFinish) {
  AgentRequestParams p = PromptParams();
  p.show_image.reset();
  auto run = t::SeedPreprocessRun("model", p);
  ASSERT_TRUE(run.ok());
  const uint64_t failed_before = Observed("false");
  Publish(run->execution.id.ToHex());
  StartDispatcher();
  ExpectErrorFinished(*run, "populate Image error: showImage is nil");
  // Each failed attempt records its own sample: three attempts add 3, not 1.
  EXPECT_EQ(Observed("false"), failed_before + 3);
}

TEST_F(HandlerTest, AnExecutionNoLongerInPreProcessIsLeftAlone) {
  auto run = t::SeedPreprocessRun("model", PromptParams());
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(mongodb::MainDB().agent_task_execution.UpdateOne(
      mongo::Background(), mongo::Doc{{"_id", run->execution.id}},
      mongo::Doc{{"$set", mongo::Doc{{"status", "Pending"}}}}).ok());
  // The whole document is compared as JSON, so even a touched updateTime would fail the test.
  auto before = et::ReadDoc(mongodb::MainDB().agent_task_execution, mongo::Doc{{"_id", run->execution.id}});
  const uint64_t ok_before = Observed("true");
  const uint64_t failed_before = Observed("false");
  Publish(run->execution.id.ToHex());
  StartDispatcher();
  ASSERT_TRUE(AwaitRecord(run->execution.id.ToHex(), "Success"));
  auto after = et::ReadDoc(mongodb::MainDB().agent_task_execution, mongo::Doc{{"_id", run->execution.id}});
  EXPECT_EQ(before->ToJson(), after->ToJson());
  // The handler returns before FinishExecutionPreprocess, so the unit is not moved although its
  // execution is already "Pending".
  EXPECT_EQ(et::ReadUnit(run->units[0].id)->status, "PreProcess");
  EXPECT_EQ(Observed("true"), ok_before);
  EXPECT_EQ(Observed("false"), failed_before);
}

// The id is freshly generated and never stored. The handler reports the missing document as not
// retryable, so the record ends in "Error" with retry_times at 1 instead of 3.
TEST_F(HandlerTest, AMissingExecutionIsErrorFinishedAfterOneAttempt) {
  const std::string id = mongo::ObjectId::Generate().ToHex();
  Publish(id);
  StartDispatcher();
  ASSERT_TRUE(AwaitRecord(id, "Error"));
  EXPECT_EQ(Record(id)->retry_times, 1);
}

// Each case breaks a different part of the build, and the message of that part must reach errorMsg
// unchanged enough to be found there.
TEST_F(HandlerTest, BadInputEndsInThePartsErrorAndTheErrorFinish) {
  struct Case {
    const char* name;
    std::string agent;
    AgentRequestParams params;
    std::string error;
  };
  AgentRequestParams not_image = PromptParams();
  not_image.show_image = t::PutPicture("text.png", "not an image at all");
  AgentRequestParams no_mask = PromptParams();
  no_mask.mask_base64.reset();
  AgentRequestParams unknown_checkpoint;
  unknown_checkpoint.param_type = "Text2Image";
  unknown_checkpoint.playground_params = model::PlaygroundParams{};
  unknown_checkpoint.playground_params->sd_checkpoint = "no-such-model";
  unknown_checkpoint.playground_params->sd_sampling_method = "Eulera";
  unknown_checkpoint.playground_params->sd_sampling_steps = "20";
  // The copy keeps the unknown checkpoint too, yet the sampler's message is expected, so this case
  // also pins which of the two errors is reported.
  AgentRequestParams unknown_sampler = unknown_checkpoint;
  unknown_sampler.playground_params->sd_sampling_method = "no-such-sampler";
  const std::vector<Case> cases = {
      {"non-image download", "model", not_image, "图片不符合要求"},
      {"missing mask", "model", no_mask, "maskBase64 is nil"},
      {"unknown checkpoint", "text2image", unknown_checkpoint, "not supported checkPointId:no-such-model"},
      {"unknown sampler", "text2image", unknown_sampler, "sampling method not support:no-such-sampler"},
  };
  // Kept in the order of `cases`, so that index i pairs a run with its expected error.
  std::vector<et::SeededRun> runs;
  for (const Case& c : cases) {
    auto run = t::SeedPreprocessRun(c.agent, c.params);
    ASSERT_TRUE(run.ok()) << c.name;
    Publish(run->execution.id.ToHex());
    runs.push_back(*run);
  }
  // Values of the wrong type make the stored execution unreadable as one.
  auto unreadable = t::SeedPreprocessRun("model", PromptParams());
  ASSERT_TRUE(unreadable.ok());
  ASSERT_TRUE(mongodb::MainDB().agent_task_execution.UpdateOne(
      mongo::Background(), mongo::Doc{{"_id", unreadable->execution.id}},
      mongo::Doc{{"$set", mongo::Doc{{"requestParams.tagIds", "not a list"}}}}).ok());
  // Everything is published before the dispatcher starts, so one dispatcher works through the
  // good-to-read and unreadable executions together.
  Publish(unreadable->execution.id.ToHex());

  ::testing::internal::CaptureStdout();
  StartDispatcher();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ExpectErrorFinished(runs[i], cases[i].error);
  }
  SCOPED_TRACE("unreadable execution");
  // The decoding error names the field, and it arrives here as the cause handed to
  // ErrorFinishUnreadable. The units must be failed and refunded just as for a readable execution.
  ExpectErrorFinished(*unreadable, "tagIds");
  // Stopped before the capture ends, so that no handler is still logging to stdout at that point.
  StopDispatcher();
  ::testing::internal::GetCapturedStdout();
}

TEST_F(HandlerTest, AMaskOfAnotherSizeFailsTheCrop) {
  Prepare(/*crop=*/true);
  AgentRequestParams p = PromptParams();
  // A 5x5 mask against the 96x64 picture; with cropping on, the mismatch has to surface as an
  // error from the build.
  p.mask_base64 = t::DataUrl(t::Picture(5, 5, 3, /*alpha=*/true));
  auto run = t::SeedPreprocessRun("model", p);
  ASSERT_TRUE(run.ok());
  Publish(run->execution.id.ToHex());
  StartDispatcher();
  ExpectErrorFinished(*run, "invalid image size: 0x0");
}

// Calls the function directly, without a dispatcher or stored payload, to test the status filter
// alone.
TEST_F(HandlerTest, FinishExecutionPreprocessMovesOnlyWhatIsStillPreProcess) {
  auto run = t::SeedPreprocessRun("model", PromptParams(), /*units=*/3);
  ASSERT_TRUE(run.ok());
  // The second unit fails before the call, as if another writer had got there first. It must stay
  // "Failed" while the units on either side of it move to "Pending", which shows that a skipped
  // unit does not abort the transaction.
  ASSERT_TRUE(mongodb::MainDB().agent_task_execution_unit.UpdateOne(
      mongo::Background(), mongo::Doc{{"_id", run->units[1].id}},
      mongo::Doc{{"$set", mongo::Doc{{"status", "Failed"}}}}).ok());
  ASSERT_TRUE(FinishExecutionPreprocess(run->execution, Context::Background()).ok());
  EXPECT_EQ(et::ReadExecution(run->execution.id)->status, "Pending");
  EXPECT_EQ(et::ReadUnit(run->units[0].id)->status, "Pending");
  EXPECT_EQ(et::ReadUnit(run->units[1].id)->status, "Failed");
  EXPECT_EQ(et::ReadUnit(run->units[2].id)->status, "Pending");
}

}  // namespace
}  // namespace kavrel::preprocess
