#include "appserver/pkg/agent/playground/webui_lists.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "appserver/pkg/agent/playground/internal/test_config.h"
#include "appserver/pkg/agent/playground/queries.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kavrel::playground {
namespace {

using ::testing::ElementsAre;
using nlohmann::json;
using testing::ReaderWith;

// A scriptable web UI answering the three list routes, counting requests.
class ListsWebui {
 public:
  // Each handler counts its request before it answers, so a request the client gives up on is
  // still counted.
  ListsWebui() {
    server_.Get("/controlnet/model_list", [this](const auto&, auto& res) {
      ++controlnet_calls;
      std::lock_guard<std::mutex> lock(mu_);
      res.set_content(controlnet_body_, "application/json");
    });
    server_.Get("/sdapi/v1/latent-upscale-modes", [this](const auto&, auto& res) {
      ++latent_calls;
      res.set_content(R"js([{"name":"Latent"},{"name":"Latent (bicubic)"}])js", "application/json");
    });
    server_.Get("/sdapi/v1/upscalers", [this](const auto&, auto& res) {
      ++upscaler_calls;
      // Sleeps 1500 ms, longer than the fixture's 800 ms total timeout, so the client sees no
      // answer.
      if (hang_upscalers) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content(R"([{"name":"None","scale":4},{"name":"R-ESRGAN 4x+","model_name":"x"}])",
                      "application/json");
    });
    // The port is bound before the thread starts, so BaseUrl() is valid as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // listen_after_bind() blocks its thread until stop() is called, so the join has to come second.
  ~ListsWebui() {
    server_.stop();
    thread_.join();
  }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Handlers run on the server's own threads, so the body is swapped under the same mutex they
  // read it with.
  void SetControlNetBody(std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    controlnet_body_ = std::move(body);
  }

  // Atomic because the server's threads write the counters while the test thread reads them.
  std::atomic<int> controlnet_calls{0}, latent_calls{0}, upscaler_calls{0};
  std::atomic<bool> hang_upscalers{false};

 private:
  std::mutex mu_;
  std::string controlnet_body_ =
      R"({"model_list":["control_v11p_sd15_canny [d14c016b]","control_v11p_sd15_openpose [cab727d4]",
          "t2iadapter_canny-fp16 [f2e7f7cd]","control_v11e_sd15_softedge [a8575a2a]"]})";
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// An address where nothing listens (a privileged port no test process can hold).
std::string DeadUrl() { return "http://127.0.0.1:1"; }

class WebuiListsTest : public ::testing::Test {
 protected:
  void Use(const std::string& url) {
    ASSERT_TRUE(InitFromConfig(ReaderWith({{"sd.webui.endpoint", url}})).ok());
  }
  void SetUp() override {
    SetRemoteCallTimeouts({std::chrono::milliseconds(300), std::chrono::milliseconds(800)});
  }
  // The timeouts are shared by the whole process, so the shortened ones must not leak into later
  // tests.
  void TearDown() override { SetRemoteCallTimeouts({}); }
  ListsWebui webui_;
};

// Two fetches in all: the first call and the one with refresh set. The other calls filter the
// snapshot; "canny" matches two of the four names, and "depth" matches none and gives the "None"
// placeholder.
TEST_F(WebuiListsTest, FirstCallFetchesThenOnlyOnRefresh) {
  Use(webui_.BaseUrl());
  EXPECT_THAT(GetControlNetModels("openposeControl", false),
              ElementsAre("control_v11p_sd15_openpose [cab727d4]"));
  EXPECT_EQ(webui_.controlnet_calls, 1);
  EXPECT_THAT(GetControlNetModels("softEdgeControl", false),
              ElementsAre("control_v11e_sd15_softedge [a8575a2a]"));
  EXPECT_EQ(webui_.controlnet_calls, 1);
  GetControlNetModels("cannyControl", true);
  EXPECT_EQ(webui_.controlnet_calls, 2);
  EXPECT_THAT(GetControlNetModels("t2IAControl", false), ElementsAre("t2iadapter_canny-fp16 [f2e7f7cd]"));
  EXPECT_THAT(GetControlNetModels("cannyControl", false),
              ElementsAre("control_v11p_sd15_canny [d14c016b]", "t2iadapter_canny-fp16 [f2e7f7cd]"));
  EXPECT_EQ(GetControlNetModels("Control", false).size(), 4u) << "empty key selects all";
  EXPECT_THAT(GetControlNetModels("depthControl", false), ElementsAre("None"));
}

// The failed fetch leaves the needs-fetch flag set, which makes the second call fetch without
// refresh. The live server therefore counts exactly one request.
TEST_F(WebuiListsTest, WebuiDownAnswersNoneAndRetries) {
  Use(DeadUrl());
  EXPECT_THAT(GetControlNetModels("cannyControl", false), ElementsAre("None"));
  // Point at a live web UI: the flag is still set, so the next call fetches.
  ASSERT_TRUE(InitFromConfig(ReaderWith({{"sd.webui.endpoint", webui_.BaseUrl()}})).ok());
  EXPECT_EQ(GetControlNetModels("cannyControl", false).size(), 2u);
  EXPECT_EQ(webui_.controlnet_calls, 1);
}

// The HTML body fails to parse, so an empty list is published and the flag cleared. The second
// call is then answered with "None" without a request, and only refresh picks up the corrected
// body.
TEST_F(WebuiListsTest, HtmlAnswerEmptiesListUntilRefresh) {
  Use(webui_.BaseUrl());
  webui_.SetControlNetBody("<html><body>502 Bad Gateway</body></html>");
  EXPECT_THAT(GetControlNetModels("cannyControl", false), ElementsAre("None"));
  EXPECT_THAT(GetControlNetModels("cannyControl", false), ElementsAre("None"));
  EXPECT_EQ(webui_.controlnet_calls, 1) << "a malformed answer still clears the flag";
  webui_.SetControlNetBody(R"({"model_list":["control_canny"]})");
  EXPECT_THAT(GetControlNetModels("cannyControl", true), ElementsAre("control_canny"));
}

// The first caller holds the upscaler mutex for both requests; the other three then find the list
// filled and return. The expected choice also fixes the order, latent modes first. "None" here is
// a name from the upscaler answer, not the ControlNet placeholder.
TEST_F(WebuiListsTest, UpscalersFetchedOnceEvenWhenAskedConcurrently) {
  Use(webui_.BaseUrl());
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([] { GetHiresFixParams(); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(webui_.latent_calls, 1);
  EXPECT_EQ(webui_.upscaler_calls, 1);
  EXPECT_EQ(GetHiresFixParams()["sdHrUpscaler"]["choice"],
            json({"Latent", "Latent (bicubic)", "None", "R-ESRGAN 4x+"}));
  EXPECT_EQ(webui_.latent_calls, 1);
}

// Two latent names are enough to count as filled, so the second GetUpscalers() sends nothing and
// both counters stay at 1.
TEST_F(WebuiListsTest, LatentModesKeptWhenUpscalersGetNoAnswer) {
  Use(webui_.BaseUrl());
  webui_.hang_upscalers = true;
  GetUpscalers();
  EXPECT_THAT(*UpscalerNames.Load(), ElementsAre("Latent", "Latent (bicubic)"));
  GetUpscalers();
  EXPECT_EQ(webui_.latent_calls, 1);
  EXPECT_EQ(webui_.upscaler_calls, 1);
}

// With no first answer the list stays empty, so GetUpscalers() asks again once a live server is
// configured and collects 2 + 2 names.
TEST_F(WebuiListsTest, WebuiDownLeavesUpscalersEmptyAndRetries) {
  Use(DeadUrl());
  json params = GetHiresFixParams();
  EXPECT_EQ(params["sdHrUpscaler"]["choice"], json::array());
  EXPECT_TRUE(params["sdHrScale"].is_null());
  ASSERT_TRUE(InitFromConfig(ReaderWith({{"sd.webui.endpoint", webui_.BaseUrl()}})).ok());
  GetUpscalers();
  EXPECT_EQ(UpscalerNames.Load()->size(), 4u);
}

}  // namespace
}  // namespace kavrel::playground

#include "standins/webui/webui_standin.h"

namespace kavrel::playground {
namespace {

// Against the web UI stand-in the local run uses.
TEST(WebuiListsStandin, ControlNetModelsAndUpscalers) {
  auto webui = standins::webui::WebuiStandin::Start({}).value();
  ASSERT_TRUE(InitFromConfig(testing::ReaderWith({{"sd.webui.endpoint", webui->BaseUrl()}})).ok());
  EXPECT_THAT(GetControlNetModels("t2IAControl", false),
              ElementsAre("t2iadapter_canny-fp16 [f2e7f7cd]"));
  EXPECT_THAT(GetControlNetModels("depthControl", false),
              ElementsAre("control_v11f1p_sd15_depth [cfd03158]"));
  // The first name comes from the latent modes and the last from the upscaler answer, which shows
  // that the second list was appended to the first.
  GetUpscalers();
  auto names = UpscalerNames.Load();
  ASSERT_EQ(names->size(), 9u);
  EXPECT_EQ(names->front(), "Latent");
  EXPECT_EQ(names->back(), "ESRGAN_4x");
}

}  // namespace
}  // namespace kavrel::playground
