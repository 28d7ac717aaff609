// The sidecar program's life after its command line is parsed: wait for a healthy web UI, then
// the health monitor, the checkpoint refresher and the restart loop around the broker session.
//
//   ContextPtr root = Context::Background();
//   // the signal watcher calls root->Cancel()
//   switch (RunSidecarProgram(config, root)) {
//     case ProgramEnd::kCancelledWhileWaiting: ILOG_FATAL("{}", root->Err());
//     case ProgramEnd::kStopped: ILOG_FATAL("Sidecar stopped");
//   }
//
// It returns only after `root` is cancelled (by the caller's signal watcher, or by the health
// monitor after a failed health check when `stop_webui_when_check_health_failed`): at once while
// still waiting for the web UI, otherwise one restart delay after the session failed.
#pragma once

#include <chrono>
#include <string>

#include "imagegen/pkg/sidecar/context.h"
#include "imagegen/pkg/sidecar/sidecar.h"
#include "imagegen/pkg/sidecar/webui_client.h"

namespace imagegen::sidecar {

struct ProgramConfig {
  SidecarOptions sidecar;  // an empty name means BuildDefaultName()
  std::string webui;       // base URL
  std::string checkpoint;  // options applied before the first attachment
  std::string vae;
  bool stop_webui_when_check_health_failed = true;
};

// The production values; tests shorten them.
struct ProgramTimings {
  BackgroundTimings background;
  std::chrono::milliseconds restart_delay{3000};     // between a failed session and the next dial
  std::chrono::milliseconds stop_delay{3000};        // from cancellation to the end
  std::chrono::milliseconds shutdown_timeout{3000};  // limit of the web UI stop call
};

enum class ProgramEnd {
  kCancelledWhileWaiting,  // cancelled before the web UI was ever healthy
  kStopped,                // cancelled while serving; the stop delay has passed
};

ProgramEnd RunSidecarProgram(const ProgramConfig& config, const ContextPtr& root,
                             const ProgramTimings& timings = {});

// "node_<NODE_IP>_pod_<POD_NAME>", each empty value as "unknown"; "unknown" when both are empty.
std::string BuildDefaultName(const std::string& node_ip, const std::string& pod_name);
std::string BuildDefaultName();  // from the process environment

}  // namespace imagegen::sidecar
