#include "imagegen/pkg/sidecar/program.h"

#include <thread>

#include "imagegen/pkg/env/env.h"
#include "imagegen/pkg/log/log.h"

namespace imagegen::sidecar {

std::string BuildDefaultName(const std::string& node_ip, const std::string& pod_name) {
  if (node_ip.empty() && pod_name.empty()) return "unknown";
  return "node_" + (node_ip.empty() ? std::string("unknown") : node_ip) + "_pod_" +
         (pod_name.empty() ? std::string("unknown") : pod_name);
}

std::string BuildDefaultName() { return BuildDefaultName(env::NodeIp(), env::PodName()); }

ProgramEnd RunSidecarProgram(const ProgramConfig& config, const ContextPtr& root,
                             const ProgramTimings& timings) {
  SdWebuiClient webui(config.webui, {{"checkpoint", config.checkpoint}, {"vae", config.vae}});
  HealthChannel healthy;
  BackgroundTask checker = webui.StartHealthChecker(root, healthy, timings.background);

  ILOG_INFO("Wait until webui is ready");
  for (;;) {
    std::optional<bool> verdict = healthy.Receive(root);
    if (!verdict) return ProgramEnd::kCancelledWhileWaiting;
    if (*verdict) break;
  }
  ILOG_INFO("Webui ready");

  // The health monitor takes every verdict from here on; one failure is enough to stop.
  std::thread monitor([&] {
    for (;;) {
      std::optional<bool> verdict = healthy.Receive(root);
      // A verdict already offered when the program was cancelled (after a stop, the checker's
      // next failure) is not acted on: it would stop the web UI a second time.
      if (!verdict || root->Done()) {
        ILOG_WARN("Webui health monitor stopped, {}", root->Err());
        return;
      }
      if (*verdict) continue;
      ILOG_ERROR("Webui health check failed");
      if (!config.stop_webui_when_check_health_failed) continue;
      ILOG_ERROR("Trying to shutdown webui server");
      // Its own limit: the root context is about to end and must not cut the stop call short.
      ContextPtr stop = Context::WithTimeout(Context::Background(), timings.shutdown_timeout);
      if (absl::Status s = webui.ShutdownWebuiServer(stop); !s.ok()) {
        ILOG_ERROR("Error occurred while shutting down webui,{}", s);
      }
      root->Cancel();
    }
  });
  BackgroundTask refresher = webui.StartConfigRefresher(root, timings.background);

  SidecarOptions options = config.sidecar;
  if (options.name.empty()) options.name = BuildDefaultName();
  Sidecar sidecar(options, webui);
  for (;;) {
    absl::Status err = sidecar.Start(root);
    ILOG_ERROR("Sidecar crashed, {}", err);
    if (root->Done()) {
      std::this_thread::sleep_for(timings.stop_delay);
      break;
    }
    ILOG_ERROR("Try recover after 3 seconds");
    root->WaitFor(timings.restart_delay);
  }
  monitor.join();
  return ProgramEnd::kStopped;
}

}  // namespace imagegen::sidecar
