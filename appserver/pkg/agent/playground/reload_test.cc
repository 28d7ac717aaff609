/*
 * Runs RefreshConfig and ReloadConfig against a small HTTP server inside the test process and
 * checks the resulting catalogues through the ordinary lookups. The fixture starts a new server
 * for each test, scripts its three list bodies and points sd.webui.endpoint at it. Tests then
 * change a body, hang or delay a route, or stop the server, reload, and compare both the
 * catalogues and the captured standard output. Two further tests cover the option value lookups
 * and BaseName. Catalogues and timeouts belong to the whole process, so the fixture sets the
 * former up again and restores the latter around each test.
 */
#include "appserver/pkg/agent/playground/reload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "appserver/pkg/agent/playground/catalogue.h"
#include "appserver/pkg/agent/playground/internal/test_config.h"
#include "appserver/pkg/agent/playground/option_values.h"
#include "appserver/pkg/agent/playground/queries.h"

namespace kavrel::playground {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Served as a successful answer, so it is the JSON parser and not the HTTP call that rejects it.
constexpr char kHtml[] = "<html><body>502 Bad Gateway</body></html>";

// A web UI answering the six catalogue routes from scripted bodies.
class CatalogueWebui {
 public:
  CatalogueWebui() {
    for (const char* route : {"/sdapi/v1/sd-models", "/sdapi/v1/sd-vae", "/sdapi/v1/loras"}) {
      // Capturing the pointer is enough: the routes are string literals and outlive the loop and
      // the handlers.
      server_.Get(route, [this, route](const httplib::Request&, httplib::Response& res) {
        // Counted before mu_ is taken, so a request waiting for the lock is seen too.
        int now = ++in_flight_;
        int seen = max_in_flight_.load();
        // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends
        // once `now` is stored or another thread has recorded a value at least as high.
        while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
        }
        std::unique_lock<std::mutex> lock(mu_);
        // Waiting releases mu_, so other routes and the setters keep working while this one hangs.
        // Only Stop() ends the wait.
        if (hang_route_ == route) cv_.wait(lock, [this] { return stopping_; });
        if (delay_ms_ > 0) {
          // A timed wait instead of a sleep lets Stop() cut the delay short.
          cv_.wait_for(lock, std::chrono::milliseconds(delay_ms_), [this] { return stopping_; });
        }
        res.set_content(bodies_[route], "application/json");
        // Lowered before the handler returns and the answer is sent, so a client that sends its
        // requests one after another is never counted twice.
        --in_flight_;
      });
    }
    for (const char* route : {"/sdapi/v1/refresh-checkpoints", "/sdapi/v1/refresh-vae",
                              "/sdapi/v1/refresh-loras"}) {
      server_.Post(route, [this, route](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu_);
        refreshes_.push_back(route);
        res.status = 500;  // the status is not looked at
        res.set_content(std::string("refreshed ") + route, "text/plain");
      });
    }
    // The system picks a free port, which avoids clashes between test runs. Binding before the
    // thread starts means Base() has the real port at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The constructor then waits until the server is running, so neither a request nor Stop()
    // meets one that is still starting.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~CatalogueWebui() { Stop(); }
  // Wakes the waiting handlers before stopping the server, since the join would otherwise wait on
  // a hung one. A second call is harmless because joinable() is false by then; the destructor
  // relies on this when a test has already stopped the server.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Set(const std::string& route, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    bodies_[route] = std::move(body);
  }
  void Hang(const std::string& route) {
    std::lock_guard<std::mutex> lock(mu_);
    hang_route_ = route;
  }
  void Delay(int ms) {
    std::lock_guard<std::mutex> lock(mu_);
    delay_ms_ = ms;
  }
  std::vector<std::string> Refreshes() {
    std::lock_guard<std::mutex> lock(mu_);
    return refreshes_;
  }
  int MaxInFlight() const { return max_in_flight_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards stopping_, the scripted bodies, the hang and delay settings and refreshes_, which the
  // test and the server threads share. The two counters are atomic because they are also used
  // without it.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::string> bodies_;
  std::string hang_route_;
  int delay_ms_ = 0;
  std::vector<std::string> refreshes_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

// One path of each style, to show that both are cut to the file name. The doubled backslashes are
// JSON escapes, as a raw string does no unescaping. The second model lacks the hash keys, which is
// allowed.
constexpr char kModels[] = R"([
  {"title": "a.safetensors [1]", "model_name": "a", "hash": "1", "sha256": "11",
   "filename": "/models/Stable-diffusion/a.safetensors", "config": null},
  {"title": "b", "model_name": "b", "filename": "C:\\sd\\models\\b.ckpt", "config": {"x": 1}}
])";
// "metadata" is an object under a key the parser does not know and must not cause an error. The
// second entry has nothing but a name.
constexpr char kLoras[] = R"([{"name": "silk", "alias": "silk", "path": "/l/silk.safetensors",
                               "metadata": {}}, {"name": "studio"}])";
constexpr char kVaes[] = R"([{"model_name": "vae-ft-mse.safetensors", "filename": "/v/x"}])";

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    webui_.Set("/sdapi/v1/sd-models", kModels);
    webui_.Set("/sdapi/v1/loras", kLoras);
    webui_.Set("/sdapi/v1/sd-vae", kVaes);
    // Runs after the server is up because the endpoint contains its port. The configured VAE is
    // there to be displaced by a reload.
    ASSERT_TRUE(InitFromConfig(testing::ReaderWith({
        {"sd.webui.endpoint", webui_.Base()},
        {"playground.control_mode_map", {{"Balanced", "Balanced"}, {"My prompt is more important",
                                                                    "My prompt is more important"}}},
        {"playground.resize_mode_map", {{"crop and resize", "Crop and Resize"}}},
        {"playground.vaes", {{{"id", "configured"}, {"name", "configured"}, {"value", "cfg.vae"}}}},
    })).ok());
  }
  // Puts the default limits back, so the 200 ms set by one test does not reach the next.
  void TearDown() override { SetRemoteCallTimeouts({}); }

  std::string Reload() {
    ::testing::internal::CaptureStdout();
    ReloadConfig();
    return ::testing::internal::GetCapturedStdout();
  }

  CatalogueWebui webui_;
};

TEST_F(ReloadTest, ReplacesTheThreeCataloguesFromTheWebui) {
  // Confirms that the configured VAE resolves beforehand; otherwise its absence after the reload
  // would prove nothing.
  EXPECT_EQ(GetSdVAEValue("configured"), "cfg.vae");
  const std::string out = Reload();
  EXPECT_THAT(out, HasSubstr("reload lora config here\nsilk\n"));
  EXPECT_THAT(out, HasSubstr("reload lora config here\nstudio\n"));

  // Ids are the file names, extension kept, from either kind of path.
  ASSERT_NE(GetCheckpoint("a.safetensors"), nullptr);
  EXPECT_EQ(GetCheckpoint("a.safetensors")->value, "a.safetensors");
  EXPECT_TRUE(GetCheckpoint("a.safetensors")->is_commercial);
  ASSERT_NE(GetCheckpoint("b.ckpt"), nullptr);
  // "a" is the web UI's model_name, which does not become an id.
  EXPECT_EQ(GetCheckpoint("a"), nullptr);

  EXPECT_EQ(GetSdLoraValue("silk"), "silk");
  EXPECT_EQ(GetLora("silk")->author, "Unknown");
  EXPECT_EQ(GetLora("silk")->weight, 1.0);
  EXPECT_EQ(GetSdLoraValue("unknown"), "");

  // Configured VAEs disappear; "None" and "Automatic" follow the web UI's.
  EXPECT_EQ(GetSdVAEValue("configured"), "");
  EXPECT_EQ(GetSdVAEValue("vae-ft-mse.safetensors"), "vae-ft-mse.safetensors");
  auto vaes = SdVaes.Load();
  // One VAE from the web UI plus the two fixed entries.
  ASSERT_EQ(vaes->size(), 3u);
  EXPECT_EQ((*vaes)[1]->id, "None");
  EXPECT_EQ((*vaes)[2]->id, "Automatic");
}

TEST_F(ReloadTest, EmptyAnswers) {
  webui_.Set("/sdapi/v1/sd-models", "[]");
  // A null body counts as an empty list, just as "[]" does, so the two fixed VAEs are all that
  // remains.
  webui_.Set("/sdapi/v1/sd-vae", "null");
  Reload();
  EXPECT_TRUE(CheckpointMap.Load()->empty());
  EXPECT_EQ(GetSdVAEValue("Automatic"), "Automatic");
  EXPECT_EQ(SdVaes.Load()->size(), 2u);
}

TEST_F(ReloadTest, AFailedStepKeepsItsCatalogueAndTheOnesAfterIt) {
  Reload();  // catalogue A
  webui_.Set("/sdapi/v1/sd-models", R"([{"filename": "/m/new.safetensors"}])");
  webui_.Set("/sdapi/v1/loras", kHtml);
  webui_.Set("/sdapi/v1/sd-vae", R"([{"model_name": "new.vae"}])");
  std::string out = Reload();
  EXPECT_THAT(out, HasSubstr("Error occured : "));
  EXPECT_NE(GetCheckpoint("new.safetensors"), nullptr) << "checkpoints come first and stay replaced";
  // "silk" is left from the first reload. The VAE answer was valid, but it comes after the failed
  // LoRA step and is not applied.
  EXPECT_EQ(GetSdLoraValue("silk"), "silk");
  EXPECT_EQ(GetSdVAEValue("new.vae"), "");

  // Now the first step fails, so the valid LoRA answer below goes unused and new.safetensors
  // remains from the reload before.
  webui_.Set("/sdapi/v1/sd-models", kHtml);
  webui_.Set("/sdapi/v1/loras", R"([{"name": "other"}])");
  out = Reload();
  EXPECT_THAT(out, HasSubstr("Error occured : [json.exception.parse_error"));
  EXPECT_NE(GetCheckpoint("new.safetensors"), nullptr);
  EXPECT_EQ(GetSdLoraValue("other"), "");

  // A value of the wrong type spoils the whole answer.
  webui_.Set("/sdapi/v1/sd-models", R"([{"filename": 12345}])");
  out = Reload();
  EXPECT_THAT(out, HasSubstr("cannot unmarshal number into Go struct field Model.filename"));
  EXPECT_NE(GetCheckpoint("new.safetensors"), nullptr);
}

TEST_F(ReloadTest, AFailedRequestChangesNothing) {
  Reload();
  webui_.Set("/sdapi/v1/sd-models", R"([{"filename": "/m/new.safetensors"}])");
  // The total limit is the one meant to expire: the server accepts the connection at once, but the
  // hung route never answers within 200 ms.
  SetRemoteCallTimeouts({.connect = std::chrono::milliseconds(1000),
                         .total = std::chrono::milliseconds(200)});
  webui_.Hang("/sdapi/v1/sd-vae");
  std::string out = Reload();
  EXPECT_THAT(out, HasSubstr("Error occured : "));
  EXPECT_EQ(GetCheckpoint("new.safetensors"), nullptr) << "the models answer arrived but is unused";
  EXPECT_NE(GetCheckpoint("a.safetensors"), nullptr);
}

TEST_F(ReloadTest, ReloadsRunOneAtATime) {
  // Keeps each request open long enough for overlapping reloads to show up as a count of two or
  // more. Without the delay they could miss each other by chance.
  webui_.Delay(30);
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([] { ReloadConfig(); });
  // All threads are joined before the capture ends, so no reload prints outside it.
  for (auto& t : threads) t.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(webui_.MaxInFlight(), 1);
}

TEST_F(ReloadTest, RefreshPostsThreeRoutesAndStopsAtTheFirstFailure) {
  ::testing::internal::CaptureStdout();
  RefreshConfig();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(webui_.Refreshes(),
            (std::vector<std::string>{"/sdapi/v1/refresh-checkpoints", "/sdapi/v1/refresh-vae",
                                      "/sdapi/v1/refresh-loras"}));
  EXPECT_THAT(out, HasSubstr("Response from " + webui_.Base() +
                             "/sdapi/v1/refresh-vae:\nrefreshed /sdapi/v1/refresh-vae\n"));

  // With the server gone the first POST cannot connect, so the later routes must not show up in
  // the output. Base() still works, as the port number is kept.
  webui_.Stop();
  ::testing::internal::CaptureStdout();
  RefreshConfig();
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Error: Post \"" + webui_.Base() + "/sdapi/v1/refresh-checkpoints\""));
  EXPECT_THAT(out, Not(HasSubstr("refresh-vae")));
}

TEST_F(ReloadTest, OptionValueLookups) {
  EXPECT_EQ(GetSdSdInpaintingMaskInvertValue("inpaintNotMasked"), 1);
  // An unknown key gives 0, which the caller cannot tell from an option whose value is 0.
  EXPECT_EQ(GetSdSdInpaintingMaskInvertValue("whatever"), 0);
  EXPECT_EQ(GetSdInpaintingFillValue("baseOnOrign"), 1);
  EXPECT_EQ(GetSdInpaintingFillValue("freedomStyle"), 3);
  EXPECT_EQ(GetSdInpaintingFillValue("FreedomStyle"), 0) << "the tables are case-sensitive";
  EXPECT_EQ(GetSdInpaintFullResValue("onlyMasked"), 1);
  EXPECT_EQ(GetControlModeValue("Balanced"), "Balanced");
  // Unlike the fill tables above, the configured control modes match without regard to case, and
  // the answer has the configured spelling.
  EXPECT_EQ(GetControlModeValue("MY PROMPT IS MORE IMPORTANT"), "My prompt is more important");
  EXPECT_EQ(GetControlModeValue("unknown"), "");
  // The configured key is "crop and resize"; the answer is its value, not the key.
  EXPECT_EQ(GetControlResizeValue("Crop and Resize"), "Crop and Resize");
  EXPECT_EQ(GetADetailerModelValue(""), "");
  EXPECT_EQ(GetADetailerModelValue("hand_yolov8n.pt"), "hand_yolov8n.pt");
  EXPECT_EQ(GetHostedVae("anything"), nullptr) << "no hosted folder configured";
}

TEST(BaseName, PathsOfEitherStyle) {
  EXPECT_EQ(internal::BaseName("/a/b/c.safetensors"), "c.safetensors");
  EXPECT_EQ(internal::BaseName("C:\\x\\y.ckpt"), "y.ckpt");
  // An empty path gives "." and not an empty string, which is also what a model without a filename
  // gets.
  EXPECT_EQ(internal::BaseName(""), ".");
  EXPECT_EQ(internal::BaseName("plain"), "plain");
  EXPECT_EQ(internal::BaseName("dir/"), "dir");
}

}  // namespace
}  // namespace kavrel::playground
