// SdWebuiClient: the sidecar's only way to its Stable Diffusion web UI. A small HTTP JSON client
// bound to the web UI's base URL: generation (txt2img, img2img), interrupt and progress,
// ControlNet detect, interrogate, options switching with a read-back check, health probes,
// checkpoint rescans and the stop call; plus the two background tasks built on them (health
// checker, checkpoint refresher).
//
//   SdWebuiClient webui("http://127.0.0.1:60040", {{"checkpoint", ck}, {"vae", "Automatic"}});
//   auto response = webui.Txt2Img(payload, ctx);   // any status; the caller checks it
//   absl::Status s = webui.SwitchOptions(&options, ctx);
//
// Every request: URL = host + path (nothing escaped or normalised), header
// "Content-Type: application/json", the caller's context and an overall limit of 180 seconds.
// Success is status 200 exactly; failures are errors whose message is the system's text, e.g.
// "unexpected http response code:404 while doing sd-webui-api interrupt request". Nothing is
// retried. Timed calls observe the sidecar histograms with label `sidecar` = SidecarName().
//
// Thread-safety: the calls may run concurrently (the session, its progress task, the health
// checker and the refresher share one client). CurrentOptions()/SetCurrentOptions() belong to the
// attach loop's task only; SetSidecarName() is called before any other task starts.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "base/clock.h"
#include "imagegen/pkg/sidecar/context.h"
#include "imagegen/pkg/sidecar/format.h"
#include "imagegen/pkg/sidecar/health_channel.h"
#include "imagegen/pkg/sidecar/http_call.h"

namespace imagegen::sidecar {

struct SdProgressRawResponse {
  double progress = 0;
  double eta_relative = 0;
  std::string state_json = "{}";  // the "state" object as JSON text
  std::string current_image;
  std::string textinfo;
};

struct SdControlnetDetectResponse {
  std::vector<std::string> images;
  std::string info;
};

struct SdInterrogateResponse {
  std::string caption;
};

// Periods and limits of the background tasks; the defaults are the production values, tests
// shorten them, and tests about a period set its pace with a manual clock.
struct BackgroundTimings {
  std::chrono::milliseconds health_period{3000};
  std::chrono::milliseconds health_timeout{15000};
  std::chrono::milliseconds refresh_period{60000};
  std::chrono::milliseconds refresh_timeout{5000};
  // Where the periods are read (the limits are real time); outlives the tasks.
  const kavrel::Clock* clock = &kavrel::SteadyClock();
};

// A running background task; joined on destruction (cancel its context first, or it waits).
class BackgroundTask {
 public:
  explicit BackgroundTask(std::thread thread) : thread_(std::move(thread)) {}
  BackgroundTask(BackgroundTask&&) = default;
  BackgroundTask& operator=(BackgroundTask&&) = default;
  ~BackgroundTask() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

class SdWebuiClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{180000};

  SdWebuiClient(std::string host, OptionsMap options,
                std::chrono::milliseconds timeout = kDefaultTimeout);

  // Called once, in the calling thread, when the answer's status line and headers have arrived and
  // before its body is read: the moment the web UI has answered. It must not block.
  using AnsweredCallback = std::function<void(long status)>;

  // Generation: POST /sdapi/v1/txt2img or /img2img with `payload` unchanged. Returns the answer
  // whatever its status; its body is read whole (HttpResponse::read_error tells a broken body).
  // `answered` (optional) marks the arrival of the headers, which may come long before the end
  // of a large body; a returned answer has always called it.
  // Errors: "do sd-webui txt2img request error,<reason>" when no answer came.
  absl::StatusOr<HttpResponse> Txt2Img(std::string_view payload, const ContextPtr& ctx,
                                       const AnsweredCallback& answered = {});
  absl::StatusOr<HttpResponse> Img2Img(std::string_view payload, const ContextPtr& ctx,
                                       const AnsweredCallback& answered = {});

  absl::Status Interrupt(const ContextPtr& ctx);
  absl::StatusOr<SdProgressRawResponse> Progress(bool skip_current_image, const ContextPtr& ctx);
  absl::StatusOr<SdControlnetDetectResponse> ControlnetDetect(const std::string& module,
                                                               const std::string& image,
                                                               int32_t processor_res,
                                                               int32_t threshold_a,
                                                               int32_t threshold_b,
                                                               const ContextPtr& ctx);
  absl::StatusOr<SdInterrogateResponse> Interrogate(const std::string& model,
                                                    const std::string& image,
                                                    const ContextPtr& ctx);

  // Applies checkpoint, VAE and CLIP skip from `options` (null: nothing to do) and verifies them by
  // reading the options back: the checkpoint by prefix, the VAE exactly, CLIP skip by the
  // read-back number's integer part. Keys with empty (or, for CLIP skip, non-integer) values are
  // not sent; when nothing is to be sent no request is made. A failed POST is not followed by GET.
  absl::Status SwitchOptions(const OptionsMap* options, const ContextPtr& ctx);

  // GET /sdapi/v1/progress; healthy means status 200, whatever the body.
  absl::Status HealthCheck(bool skip_current_image, const ContextPtr& ctx);
  absl::Status RefreshCheckpoints(const ContextPtr& ctx);
  absl::Status ShutdownWebuiServer(const ContextPtr& ctx);

  // Every health_period (first one period after the call) runs HealthCheck under a
  // health_timeout limit and hands the verdict over on `healthy`; ends with `ctx`.
  [[nodiscard]] BackgroundTask StartHealthChecker(ContextPtr ctx, HealthChannel& healthy,
                                                  BackgroundTimings timings = {});
  // Every refresh_period (first one period after the call) runs RefreshCheckpoints under a
  // refresh_timeout limit; failures are only logged. Ends with `ctx`.
  [[nodiscard]] BackgroundTask StartConfigRefresher(ContextPtr ctx, BackgroundTimings timings = {});

  const std::string& Host() const { return host_; }
  const OptionsMap& CurrentOptions() const { return options_; }
  void SetCurrentOptions(OptionsMap options) { options_ = std::move(options); }
  const std::string& SidecarName() const { return sidecar_; }
  void SetSidecarName(std::string name) { sidecar_ = std::move(name); }
  void Close() {}  // holds nothing that needs releasing

 private:
  absl::StatusOr<HttpResponse> Generate(bool img2img, std::string_view payload,
                                        const ContextPtr& ctx, const AnsweredCallback& answered);
  HttpRequest Request(bool post, std::string_view path, std::string_view body = {}) const;

  const std::chrono::milliseconds timeout_;
  OptionsMap options_;
  const std::string host_;
  std::string sidecar_;
};

}  // namespace imagegen::sidecar
