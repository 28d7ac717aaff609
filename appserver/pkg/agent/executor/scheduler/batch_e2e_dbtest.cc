// A batch task from creation to "finished" through the scheduler's real jobs: the balance
// strategy, the dispatcher with the preprocess handler (against the web UI stand-in), the unit
// executor and the finisher. Only the image inference itself is scripted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "appserver/pkg/agent/executor/finisher/finisher.h"
#include "appserver/pkg/agent/executor/inference/unit_executor.h"
#include "appserver/pkg/agent/executor/preprocess/handler.h"
#include "appserver/pkg/agent/executor/preprocess/payload.h"
#include "appserver/pkg/agent/executor/scheduler/batch_scheduler.h"
#include "appserver/pkg/agent/executor/scheduler/batch_testing.h"
#include "appserver/pkg/agent/executor/testing/world.h"
#include "appserver/pkg/agent/playground/catalogue.h"
#include "appserver/pkg/async_task/dispatcher.h"
#include "appserver/pkg/dependent_resource/resource_load.h"
#include "appserver/pkg/id_seq/id_seq.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/nsfw/nsfw.h"
#include "standins/webui/webui_standin.h"

namespace kavrel::executor {
namespace {

using mongo::Doc;
using mongo::ObjectId;
using namespace std::chrono_literals;

// Tests the condition every 20 ms and once more after the limit, so a change during the last sleep
// still counts.
bool Eventually(const std::function<bool()>& p, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return p();
}

// Generates an image for every unit but one, and notes what each run was given.
class ScriptedInference : public sd::ImageInferer {
 public:
  // Takes the hex id of the unit that is to fail.
  explicit ScriptedInference(std::string failing_unit) : failing_unit_(std::move(failing_unit)) {}

  // Stands in for the image run of one unit; `biz_id` is the unit's hex id, by which the test
  // later looks up the run. It reports progress as it goes and then returns either an error or one
  // fixed image.
  sd::InferenceResult Txt2ImgInfer(std::string_view biz_id, const model::AgentTaskExecution& e,
                                   int64_t, const sd::ProgressCallback& cb,
                                   const ContextPtr&) const override {
    {
      // Several executor workers call this at once, so the map is guarded. The block ends the lock
      // before the progress callbacks run, which keeps outside code from running under it.
      std::lock_guard lock(mu_);
      // This value remains if the execution arrives without a stored payload key, options or
      // checkpoint, so a unit run before its preprocessing would show up in the final comparison.
      std::string checkpoint = "unprepared";
      if (e.inference_params_cos_key.has_value() && e.webui_inference_options.has_value()) {
        auto it = e.webui_inference_options->sd_webui_options.find("checkpoint");
        if (it != e.webui_inference_options->sd_webui_options.end()) checkpoint = it->second;
      }
      runs_[std::string(biz_id)] = checkpoint;
    }
    cb({.stage = sd::InferenceStage::kStartInferring});
    sd::InferenceResult r{.sidecar = "sidecar-1"};
    // Returns after the start was reported but before "done", as an inference that breaks off
    // midway would.
    if (biz_id == failing_unit_) {
      r.error = sd::RetryableError{"the web UI refused the request", false};
      return r;
    }
    cb({.stage = sd::InferenceStage::kDone});
    r.response = sd::SdImg2ImgResponse{.original_images = {"http://o/1.png"},
                                       .final_images = {"http://o/1.png"},
                                       .debug = R"({"seed":1})",
                                       .rt = 1};
    return r;
  }
  // Both ways of making an image are recorded alike, so the test does not depend on which one the
  // executor picks.
  sd::InferenceResult Img2ImgInfer(std::string_view biz_id, const model::AgentTaskExecution& e,
                                   int64_t idx, const sd::ProgressCallback& cb,
                                   const ContextPtr& ctx) const override {
    return Txt2ImgInfer(biz_id, e, idx, cb, ctx);
  }

  // Returns a copy made under the lock, so the caller can read it while workers are still running.
  std::map<std::string, std::string> Runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::string failing_unit_;
  mutable std::mutex mu_;
  // Mutable, like its mutex, because the inference methods are const and still have to record
  // their runs.
  mutable std::map<std::string, std::string> runs_;
};

// Started on first use and never destroyed, so its address stays valid for the whole test program.
standins::webui::WebuiStandin& Webui() {
  static auto* webui = standins::webui::WebuiStandin::Start({}).value().release();
  return *webui;
}

TEST(BatchEndToEndTest, ARunBatchIsReleasedExecutedAndFinishedWithExactCounters) {
  standins::webui::WebuiStandin& webui = Webui();
  testing::SetUpWorld(
      "batch_e2e",
      "playground:\n"
      "  control_mode_map:\n"
      "    Balanced: Balanced\n"
      "  resize_mode_map:\n"
      "    Just Resize: Just Resize\n",
      [&](configs::ConfigStore& store) { store.SetBuiltin("sd.webui.endpoint", webui.BaseUrl()); });
  playground::Init(configs::Loaded());
  preprocess::InitSettings();
  preprocess::SetSwitchesForTest({.seed = false, .hires = false});
  nsfw::Init();
  id_seq::Init();
  dependent_resource::Init("db", configs::Loaded().scheduler.off_peak);

  // Two checkpoints x one sampler x two prompt variants, two images each: 4 executions, 8
  // units, more than the owner's 3 executions in flight at once.
  const std::vector<std::string> checkpoints = {"realisticVisionV51_v51VAE.safetensors",
                                                "majicmixRealistic_v7.safetensors"};
  testing::BatchRun run =
      testing::CreateAndRunBatch(
          {.strategy = "balance",
           .checkpoints = checkpoints,
           .samplers = {"DPM++2MKarras"},
           .prompt = "a {red|blue} bottle",
           .images = 2,
           .power = 1000,
           .playground =
               model::PlaygroundParams{.sd_sampling_steps = "20",
                                       .sd_width_and_height = {.width = 64, .height = 64}}})
          .value();
  ASSERT_EQ(run.execution_ids.size(), 4u);
  auto units = mongodb::FindAllAs<model::AgentTaskExecutionUnit>(
                   mongo::Background(), mongodb::MainDB().agent_task_execution_unit,
                   {{"taskId", run.task_id}}, {.sort = Doc{{"_id", 1}}})
                   .value();
  ASSERT_EQ(units.size(), 8u);
  // The second image of the third split fails for good.
  std::string failing;
  for (const auto& u : units) {
    // `idx` counts from 1, so 2 is the second image; `execution_ids[2]` is the third split.
    if (u.execution_id == run.execution_ids[2] && u.idx == 2) failing = u.id.ToHex();
  }
  // Declared before the executor, which keeps a plain pointer to it, and therefore destroyed after
  // it.
  ScriptedInference inference(failing);

  // One context for all four jobs, so a single cancel ends them together.
  const ContextPtr ctx = Context::WithCancel(Context::Background());
  async_task::Dispatcher dispatcher({.query_error_pause = 20ms, .idle_pause = 20ms});
  dispatcher.AddHandler(preprocess::NewPreProcessAsyncTaskHandler());
  inference::TaskUnitExecutor executor({.workers = 4, .idle_pause = 20ms, .inferer = &inference});
  FinishTaskExecutionExecutor finisher({.idle_pause = 20ms});
  // No pause after a release and short idle pauses keep the test quick. The fourth split has to
  // wait for the run limit, so the balance loop must come back for it in a later pass.
  auto balance = NewBalanceScheduler({.after_publish = 0ms, .idle_pause = 20ms});
  ASSERT_TRUE(dispatcher.Start(ctx).ok());
  ASSERT_TRUE(finisher.Start(ctx).ok());
  ASSERT_TRUE(executor.Start(ctx).ok());
  ASSERT_TRUE(balance->Start(ctx).ok());

  const bool finished = Eventually([&] {
    auto b = testing::ReadBatchTask(run.batch.id);
    return b.ok() && b->status == "finished";
  });
  // The loops run until the context is cancelled, so a Join before this line would wait forever.
  // The result is asserted after the joins because a failed assertion returns at once, and the
  // jobs' objects would then go away with threads still at work.
  ctx->Cancel();
  balance->Join();
  executor.Join();
  finisher.Join();
  dispatcher.Join();
  ASSERT_TRUE(finished);

  const model::AgentBatchTask batch = testing::ReadBatchTask(run.batch.id).value();
  // Eight units with one failure: 7 + 1 = 8, with nothing left over as suspended.
  EXPECT_EQ(batch.total_count, 8);
  EXPECT_EQ(batch.success_count, 7);
  EXPECT_EQ(batch.failed_count, 1);
  EXPECT_EQ(batch.suspend_count, 0);
  for (size_t i = 0; i < batch.split_params.size(); ++i) {
    const model::AgentBatchTaskSplitParam& s = batch.split_params[i];
    EXPECT_EQ(s.status, "finished") << i;
    // The split at index 2 has one image of each outcome, the others two successes. A failed unit
    // does not fail its execution: even that split's execution must end as "Success".
    EXPECT_EQ(s.success_count, i == 2 ? 1 : 2) << i;
    EXPECT_EQ(s.failed_count, i == 2 ? 1 : 0) << i;
    EXPECT_EQ(testing::ReadExecution(ObjectId::FromHex(s.execution_id).value())->status, "Success");
  }
  // Every unit ran once, prepared with its split's checkpoint.
  std::map<std::string, std::string> runs = inference.Runs();
  ASSERT_EQ(runs.size(), 8u);
  for (const auto& u : units) {
    // The position of the unit's execution in the list of splits.
    const size_t split = static_cast<size_t>(
        std::find(run.execution_ids.begin(), run.execution_ids.end(), u.execution_id) -
        run.execution_ids.begin());
    // Checkpoints vary slowest in the list of splits: 0 and 1 give 0 / 2 = 1 / 2 = 0, the first
    // checkpoint, while 2 and 3 give 1, the second.
    EXPECT_EQ(runs[u.id.ToHex()], checkpoints[split / 2]) << u.id.ToHex();
    // Power is booked per unit: the failed one gets its charge cancelled, while its sibling in the
    // same split is still charged.
    EXPECT_EQ(testing::PowerStatus("GenerateImage", u.id.ToHex()).value(),
              u.id.ToHex() == failing ? "Cancelled" : "Consumed");
  }
}

}  // namespace
}  // namespace kavrel::executor
