// End to end: units in MongoDB -> unit executor -> SdClient -> the real `broker` program -> the
// real `sidecar` program -> the web UI stand-in, with images stored in the file-store stand-in
// and executions finished by the finisher. Also the fault runs (a sidecar killed mid-generation,
// the broker restarted mid-run) and bad input, where every unit must end in exactly one final
// state with its power settled exactly once.
#include <httplib.h>

#include "appserver/pkg/agent/executor/finisher/finisher.h"
#include "appserver/pkg/agent/executor/inference/unit_executor.h"
#include "appserver/pkg/agent/executor/testing/programs.h"
#include "appserver/pkg/agent/executor/testing/world.h"
#include "appserver/pkg/fileserver/fileserver.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/tools/tools.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "standins/webui/webui_standin.h"

namespace kavrel::inference {
namespace {

using executor::testing::BrokerProcess;
using executor::testing::CountPowerRecords;
using executor::testing::ReadExecution;
using executor::testing::ReadUnit;
using executor::testing::SeededRun;
using executor::testing::SidecarProcess;
using mongo::Doc;
using standins::webui::WebuiStandin;

bool Eventually(const std::function<bool()>& p, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return p();
}

class InferenceEndToEndTest : public ::testing::Test {
 public:
  void SetUp() override {
    world_ = &executor::testing::SetUpWorld("inference_e2e");
    broker_ = BrokerProcess::Start().value();
    client_ = imagegen::client::NewSdClient(broker_.Address(), false, "").value();
    service_ = std::make_unique<sd::SdImg2ImgService>(
        client_.get(), &fileserver::InferenceParamsFileServer(), &fileserver::Text2ImgFileServer(),
        &fileserver::Img2ImgFileServer(), sd::SdImageServiceOptions{.seed_rule = true});
  }
  void TearDown() override {
    ctx_->Cancel();
    if (executor_) executor_->Join();
    finisher_.Join();
  }

  WebuiStandin* AddWebui(std::chrono::milliseconds generation) {
    webuis_.push_back(WebuiStandin::Start({.generation_time = generation}).value());
    return webuis_.back().get();
  }
  void AddSidecar(const std::string& name, WebuiStandin* webui) {
    sidecars_.push_back(SidecarProcess::Start(name, broker_.Address(), webui->BaseUrl()).value());
  }
  void WaitForSidecars(int n) {
    ASSERT_TRUE(executor::testing::WaitForIdleSidecars(*client_, "default", n, std::chrono::seconds(60)));
  }
  void StartJobs(std::chrono::milliseconds retry_backoff = std::chrono::milliseconds(50)) {
    executor_ = std::make_unique<TaskUnitExecutor>(UnitExecutorOptions{
        .workers = 8, .idle_pause = std::chrono::milliseconds(20), .inferer = service_.get(),
        .retry_backoff = retry_backoff});
    ASSERT_TRUE(executor_->Start(ctx_).ok());
    ASSERT_TRUE(finisher_.Start(ctx_).ok());
  }

  static bool AllFinal(const std::vector<SeededRun>& runs) {
    for (const SeededRun& run : runs) {
      for (const auto& u : run.units) {
        auto read = ReadUnit(u.id);
        if (!read.ok() || (read->status != "Success" && read->status != "Failed")) return false;
      }
    }
    return true;
  }
  // Every unit ended in exactly one final state, with exactly one matching power settlement.
  static void ExpectSettled(const std::vector<SeededRun>& runs) {
    for (const SeededRun& run : runs) {
      for (const auto& u : run.units) {
        SCOPED_TRACE(u.id.ToHex());
        auto read = ReadUnit(u.id).value();
        const std::string settled = read.status == "Success" ? "Consumed" : "Cancelled";
        EXPECT_EQ(CountPowerRecords("GenerateImage", u.id.ToHex(), settled), 1) << read.status;
        EXPECT_EQ(CountPowerRecords("GenerateImage", u.id.ToHex(), "PreConsume"), 0);
        EXPECT_EQ(CountPowerRecords("GenerateImage", u.id.ToHex(),
                                    settled == "Consumed" ? "Cancelled" : "Consumed"),
                  0);
      }
    }
  }
  static void ExpectExecutionsFinished(const std::vector<SeededRun>& runs) {
    for (const SeededRun& run : runs) {
      EXPECT_TRUE(Eventually([&] { return ReadExecution(run.execution.id)->status == "Success"; },
                             std::chrono::seconds(20)));
    }
  }
  // The stored bytes behind a result URL.
  std::optional<std::string> StoredFile(const std::string& url) {
    const std::string origin = tools::AddCdnPrefix("");
    if (url.rfind(origin, 0) != 0) return std::nullopt;
    return world_->files->GetFile(url.substr(origin.size()));
  }

  executor::testing::World* world_ = nullptr;
  BrokerProcess broker_;
  std::unique_ptr<imagegen::client::SdClient> client_;
  std::unique_ptr<sd::SdImg2ImgService> service_;
  std::vector<std::unique_ptr<WebuiStandin>> webuis_;
  std::vector<SidecarProcess> sidecars_;
  ContextPtr ctx_ = Context::WithCancel(Context::Background());
  std::unique_ptr<TaskUnitExecutor> executor_;
  executor::FinishTaskExecutionExecutor finisher_{{.idle_pause = std::chrono::milliseconds(50)}};
};

TEST_F(InferenceEndToEndTest, UnitsGetImagesFromTheWebuiThroughBrokerAndSidecar) {
  WebuiStandin* webui = AddWebui(std::chrono::milliseconds(2300));
  AddSidecar("sidecar-e2e-1", webui);
  AddSidecar("sidecar-e2e-2", AddWebui(std::chrono::milliseconds(200)));
  WaitForSidecars(2);
  std::vector<SeededRun> runs;
  runs.push_back(executor::testing::SeedRun({.units = 2, .agent_name = "text2image", .param_type = "Text2Image"}).value());
  runs.push_back(executor::testing::SeedRun({.units = 2}).value());
  StartJobs();
  ASSERT_TRUE(Eventually([&] { return AllFinal(runs); }, std::chrono::seconds(120)));
  ExpectSettled(runs);
  ExpectExecutionsFinished(runs);
  bool progressed = false;
  for (const SeededRun& run : runs) {
    for (const auto& u : run.units) {
      auto read = ReadUnit(u.id).value();
      EXPECT_EQ(read.status, "Success");
      EXPECT_EQ(read.retry_time, 0);
      ASSERT_EQ(read.results.size(), 1u);
      const std::string& image = read.results[0].final_image;
      EXPECT_THAT(image, ::testing::HasSubstr(run.execution.request_params->param_type == "Text2Image"
                                                  ? "/nativefile/output/txt2img/"
                                                  : "/nativefile/output/img2img/"));
      std::optional<std::string> bytes = StoredFile(image);
      ASSERT_TRUE(bytes) << image;
      EXPECT_EQ(bytes->substr(1, 3), "PNG");
      progressed = progressed || read.progress > 0;
      auto doc = executor::testing::ReadDoc(mongodb::MainDB().agent_task_execution_unit, Doc{{"_id", u.id}}).value();
      EXPECT_THAT(doc.GetUtf8("sdApiEndpoint").value(), ::testing::StartsWith("sidecar-e2e-"));
    }
  }
  // The slow web UI reports progress at least once (every 2 s) during its 2.3 s generations.
  EXPECT_TRUE(progressed);
  // Unit 1 of each execution is sent with subseed_strength 0 (the seed rule).
  EXPECT_THAT(webuis_[0]->GetCounters().last_generate_body + webuis_[1]->GetCounters().last_generate_body,
              ::testing::HasSubstr("\"subseed\":-1"));
  // A text-to-image task gets its first image as its picture.
  EXPECT_TRUE(executor::testing::ReadTask(runs[0].task.id)->request_params->image.has_value());
}

TEST_F(InferenceEndToEndTest, ASidecarKilledMidGenerationLeavesEveryUnitSettledOnce) {
  WebuiStandin* doomed = AddWebui(std::chrono::milliseconds(4000));
  WebuiStandin* survivor = AddWebui(std::chrono::milliseconds(4000));
  AddSidecar("sidecar-doomed", doomed);
  AddSidecar("sidecar-survivor", survivor);
  WaitForSidecars(2);
  std::vector<SeededRun> runs;
  runs.push_back(executor::testing::SeedRun({.units = 3}).value());
  StartJobs();
  // Both are generating: kill the first one in the middle of its work.
  ASSERT_TRUE(Eventually([&] {
    return doomed->GetCounters().img2img >= 1 && survivor->GetCounters().img2img >= 1;
  }, std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  sidecars_[0].Kill();
  ASSERT_TRUE(Eventually([&] { return AllFinal(runs); }, std::chrono::seconds(120)));
  ExpectSettled(runs);
  ExpectExecutionsFinished(runs);
  int retried = 0;
  for (const auto& u : runs[0].units) {
    auto read = ReadUnit(u.id).value();
    EXPECT_EQ(read.status, "Success");
    retried += read.retry_time > 0 ? 1 : 0;
  }
  EXPECT_EQ(retried, 1);
}

TEST_F(InferenceEndToEndTest, ABrokerRestartedMidRunLeavesEveryUnitSettledOnce) {
  WebuiStandin* webui = AddWebui(std::chrono::milliseconds(2000));
  AddSidecar("sidecar-restart", webui);
  WaitForSidecars(1);
  std::vector<SeededRun> runs;
  runs.push_back(executor::testing::SeedRun({.units = 3}).value());
  // The production back-off: five runs span about ten seconds, longer than the broker is away.
  StartJobs(std::chrono::milliseconds(1000));
  ASSERT_TRUE(Eventually([&] { return webui->GetCounters().img2img >= 1; }, std::chrono::seconds(60)));
  ASSERT_TRUE(broker_.Restart().ok());
  ASSERT_TRUE(Eventually([&] { return AllFinal(runs); }, std::chrono::seconds(120)));
  ExpectSettled(runs);
  ExpectExecutionsFinished(runs);
  // The unit in flight when the broker went away was run again, and none ran out of runs.
  int retried = 0;
  for (const auto& u : runs[0].units) {
    auto read = ReadUnit(u.id).value();
    retried += read.retry_time > 0 ? 1 : 0;
    EXPECT_EQ(read.status, "Success") << read.error_msg;
  }
  EXPECT_GE(retried, 1);
}

TEST_F(InferenceEndToEndTest, BadInputIsRetriedOrFailedAndSettledOnce) {
  WebuiStandin* webui = AddWebui(std::chrono::milliseconds(100));
  AddSidecar("sidecar-bad-input", webui);
  WaitForSidecars(1);
  StartJobs();
  struct Case {
    std::string name;
    std::function<void(SeededRun&)> arrange;
    std::string status;
    int64_t retry_time;
    std::string error;
  };
  std::vector<Case> cases = {
      {"bad base64 from the sidecar",
       [&](SeededRun&) {
         webui->UpdateFaults([](standins::webui::Faults& f) {
           f.generate_answer = R"({"images":["!!not base64!!"],"parameters":{},"info":"{}"})";
         });
       },
       "Failed", 1, "illegal base64"},
      {"the web UI rejects the request",
       [&](SeededRun&) { webui->UpdateFaults([](standins::webui::Faults& f) { f.generate_status = 500; }); },
       "Failed", 1, ""},
      {"a missing stored payload",
       [&](SeededRun& run) {
         ASSERT_TRUE(mongodb::MainDB()
                         .agent_task_execution
                         .UpdateOne(mongo::Background(), Doc{{"_id", run.execution.id}},
                                    Doc{{"$set", Doc{{"inferenceParamsCosKey", "nativestorage/output/inference_params/gone"}}}})
                         .ok());
       },
       "Failed", 4, "request failed with status: 404"},
      {"a web UI that hangs until interrupted",
       [&](SeededRun&) {
         webui->UpdateFaults([](standins::webui::Faults& f) { f.generate_hang = true; });
       },
       "Success", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webui->SetFaults({});
    // Seeded in "waitingSchedule" so that nothing runs before the case is arranged.
    SeededRun run = executor::testing::SeedRun({.units = 1, .unit_status = "waitingSchedule"}).value();
    c.arrange(run);
    ASSERT_TRUE(mongodb::MainDB()
                    .agent_task_execution_unit
                    .UpdateOne(mongo::Background(), Doc{{"_id", run.units[0].id}},
                               Doc{{"$set", Doc{{"status", "Pending"}}}})
                    .ok());
    if (c.name == "a web UI that hangs until interrupted") {
      ASSERT_TRUE(Eventually([&] { return ReadUnit(run.units[0].id)->status == "Running"; },
                             std::chrono::seconds(30)));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(ReadUnit(run.units[0].id)->status, "Running");
      httplib::Client(webui->BaseUrl()).Post("/sdapi/v1/interrupt");
    }
    ASSERT_TRUE(Eventually([&] { return AllFinal({run}); }, std::chrono::seconds(60)));
    ASSERT_TRUE(Eventually([&] { return ReadUnit(run.units[0].id)->retry_time == c.retry_time; },
                           std::chrono::seconds(10)));
    auto read = ReadUnit(run.units[0].id).value();
    EXPECT_EQ(read.status, c.status);
    EXPECT_THAT(read.error_msg, ::testing::HasSubstr(c.error));
    ExpectSettled({run});
  }
}

}  // namespace
}  // namespace kavrel::inference
