#include "appserver/pkg/agent/playground/model_sync.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "appserver/pkg/agent/playground/internal/test_config.h"
#include "appserver/pkg/agent/playground/queries.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "standins/gpu/gpu_standin.h"

namespace kavrel::playground {
namespace {

using ::testing::ElementsAre;
using nlohmann::json;
using standins::gpu::GpuStandin;
using standins::gpu::Mode;
using standins::gpu::Route;
using testing::ReaderWith;

// Keeps the order of the list, so ElementsAre on the result checks order as well as content.
std::vector<std::string> Ids(const auto& list) {
  std::vector<std::string> out;
  for (const auto& e : *list) out.push_back(e->id);
  return out;
}

class ModelSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GpuStandin::Options o;
    // One path is Windows-style and one uses "/", so both separators are covered by the base-name
    // checks.
    o.models = {"C:\\sd\\models\\Stable-diffusion\\realistic.safetensors", "/srv/models/anime.ckpt"};
    o.vaes = {"vae-ft-mse.safetensors"};
    o.loras = {{"/srv/models/Lora/detail.safetensors", "http://img/detail.png"}};
    // Far longer than the 1000 ms total limit set below, so a hanging route is ended by the
    // client's timeout and not by a late answer.
    o.hang_time = std::chrono::seconds(10);
    gpu_ = GpuStandin::Start(o).value();
    ASSERT_TRUE(InitFromConfig(ReaderWith(
                    {{"gpuservice.endpoint", gpu_->BaseUrl()},
                     {"playground.loras", json::array({{{"id", "cfg-lora"}, {"value", "cfg"}}})},
                     {"playground.vaes", json::array({{{"id", "cfg-vae"}, {"value", "cfg"}}})}}))
                    .ok());
    SetRemoteCallTimeouts({std::chrono::milliseconds(500), std::chrono::milliseconds(1000)});
  }
  // The limits are shared by the whole process; without this reset the short ones would carry over
  // into later tests.
  void TearDown() override { SetRemoteCallTimeouts({}); }

  std::unique_ptr<GpuStandin> gpu_;
};

TEST_F(ModelSyncTest, ReplacesAllThreeListsWithBaseNames) {
  ASSERT_TRUE(SyncModelsFromGpuService(gpu_->BaseUrl()).ok());
  EXPECT_THAT(Ids(Checkpoints.Load()), ElementsAre("realistic.safetensors", "anime.ckpt"));
  auto ckpt = GetCheckpoint("realistic.safetensors");
  ASSERT_NE(ckpt, nullptr);
  EXPECT_EQ(ckpt->name, "realistic.safetensors");
  EXPECT_EQ(ckpt->value, "realistic.safetensors");
  EXPECT_TRUE(ckpt->is_commercial);

  ASSERT_EQ(LoraConfigs.Load()->size(), 1u);
  auto lora = GetLora("detail.safetensors");
  ASSERT_NE(lora, nullptr);
  EXPECT_EQ(lora->author, "Unknown");
  EXPECT_EQ(lora->weight, 1.0);
  EXPECT_EQ(lora->image, "http://img/detail.png");
  EXPECT_EQ(GetLora("cfg-lora"), nullptr) << "configured LoRAs are replaced";

  EXPECT_THAT(Ids(SdVaes.Load()), ElementsAre("vae-ft-mse.safetensors", "None", "Automatic"));
}

TEST_F(ModelSyncTest, EmptyAnswersGiveNoneEntries) {
  // Only the two lists that gain fixed entries are emptied; the LoRA answer keeps its one item.
  gpu_->SetModels({});
  gpu_->SetVaes({});
  ASSERT_TRUE(SyncModelsFromGpuService(gpu_->BaseUrl()).ok());
  EXPECT_THAT(Ids(Checkpoints.Load()), ElementsAre("None"));
  EXPECT_TRUE(Checkpoints.Load()->at(0)->is_commercial);
  EXPECT_THAT(Ids(SdVaes.Load()), ElementsAre("None", "Automatic"));
}

// An answer that cannot be decoded keeps that list and the ones synced after it as they were.
TEST_F(ModelSyncTest, FailureMatrix) {
  struct Case {
    const char* name;
    Route route;
    Mode mode;
    bool checkpoints_new, loras_new, vaes_new;
  };
  // The flags follow the decode order: checkpoints, LoRAs, VAEs. The VAE route shows the two kinds
  // of failure side by side: an undecodable answer leaves the other two lists new, while a hanging
  // one changes none, since nothing is published until all answers are in.
  const Case cases[] = {
      {"models html", Route::kModels, Mode::kHtml, false, false, false},
      {"models wrong types", Route::kModels, Mode::kWrongTypes, false, false, false},
      {"loras html", Route::kLoras, Mode::kHtml, true, false, false},
      {"loras wrong types", Route::kLoras, Mode::kWrongTypes, true, false, false},
      {"vaes html", Route::kVaes, Mode::kHtml, true, true, false},
      {"vaes wrong types", Route::kVaes, Mode::kWrongTypes, true, true, false},
      {"vaes hang", Route::kVaes, Mode::kHang, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases have already published lists, so each case has to load the configured state
    // again before it can tell "kept" from "replaced".
    ASSERT_TRUE(InitFromConfig(ReaderWith(
                    {{"gpuservice.endpoint", gpu_->BaseUrl()},
                     {"playground.loras", json::array({{{"id", "cfg-lora"}, {"value", "cfg"}}})},
                     {"playground.vaes", json::array({{{"id", "cfg-vae"}, {"value", "cfg"}}})}}))
                    .ok());
    gpu_->SetMode(Route::kModels, Mode::kNormal);
    gpu_->SetMode(Route::kLoras, Mode::kNormal);
    gpu_->SetMode(Route::kVaes, Mode::kNormal);
    gpu_->SetMode(c.route, c.mode);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(SyncModelsFromGpuService(gpu_->BaseUrl()).ok());
    // Five seconds lies between the 1 s client limit and the 10 s hang, so passing shows that the
    // timeout took effect.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    // The configuration brings no checkpoints, hence 0 when the list was kept.
    EXPECT_EQ(Checkpoints.Load()->size(), c.checkpoints_new ? 2u : 0u);
    EXPECT_EQ(GetCheckpoint("anime.ckpt") != nullptr, c.checkpoints_new);
    EXPECT_THAT(Ids(LoraConfigs.Load()),
                c.loras_new ? ElementsAre("detail.safetensors") : ElementsAre("cfg-lora"));
    EXPECT_EQ(GetLora("cfg-lora") != nullptr, !c.loras_new) << "index follows its list";
    if (c.vaes_new) {
      EXPECT_EQ(SdVaes.Load()->size(), 3u);
    } else {
      EXPECT_THAT(Ids(SdVaes.Load()), ElementsAre("cfg-vae"));
    }
  }
}

TEST_F(ModelSyncTest, NoAnswerChangesNothing) {
  // A successful sync comes first, so the sizes checked below (2, 1 and 3) differ from the
  // configured state and prove that synced contents survive.
  ASSERT_TRUE(SyncModelsFromGpuService(gpu_->BaseUrl()).ok());
  const std::string url = gpu_->BaseUrl();
  gpu_->Stop();
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(SyncModelsFromGpuService(url).ok());
  // Only the prefix and the line end are compared, because the text between them comes from the
  // failed request.
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(printed.starts_with("Error occured : ")) << printed;
  EXPECT_TRUE(printed.ends_with("\n")) << printed;
  EXPECT_EQ(Checkpoints.Load()->size(), 2u);
  EXPECT_EQ(LoraConfigs.Load()->size(), 1u);
  EXPECT_EQ(SdVaes.Load()->size(), 3u);
  // The start-up entry point never stops the program.
  InitModelsFromDisk();
}

// Looks for partly built lists by size. Checkpoints may number 0 (configured), 2 (fixture) or 3
// (set below); VAEs 1 (configured), or 1 or 2 from the service plus the two fixed choices, so 3 or
// 4. Any other size counts as bad.
TEST_F(ModelSyncTest, ConcurrentSyncsAndReadersSeeWholeLists) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto list = Checkpoints.Load();
      if (!(list->empty() || list->size() == 2 || list->size() == 3)) ++bad;
      auto vaes = SdVaes.Load();
      if (!(vaes->size() == 1 || vaes->size() == 3 || vaes->size() == 4)) ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        // Only the first writer changes the answers; the other three keep syncing, so old and new
        // contents are published in competition.
        if (i == 0) {
          gpu_->SetModels({k % 2 ? "a.ckpt" : "b.ckpt", "c.ckpt", "d.ckpt"});
          gpu_->SetVaes({"v1", "v2"});
        }
        SyncModelsFromGpuService(gpu_->BaseUrl()).IgnoreError();
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after all writers have finished, so the reader keeps checking during every
  // publication.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(WindowsBaseName, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"C:\\sd\\models\\a.safetensors", "a.safetensors"},
      {"/srv/models/b.ckpt", "b.ckpt"},
      {"C:/mixed\\style/c.ckpt", "c.ckpt"},
      {"models\\d.ckpt\\", "d.ckpt"},
      {"e.ckpt", "e.ckpt"},
      {"C:f.ckpt", "f.ckpt"},
      {"\\\\server\\share\\g.ckpt", "g.ckpt"},
      {"", "."},
      {"C:\\", "\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsBaseName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kavrel::playground
