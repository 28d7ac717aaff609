// Metrics of `broker` and `sidecar`: one registry that is pushed to a Prometheus push gateway,
// the constant labels every metric carries, and the pusher.
//
// Neither program serves metrics over HTTP. With `-pushMetrics` the program starts the pusher,
// which replaces the job's group at the gateway every 3 seconds; otherwise metrics only live in
// memory.
//
//   // process start, before any task exists:
//   auto& family = prometheus::BuildGauge().Name("sd_webui_broker_x").Help("")
//                      .Labels(imagegen::monitor::CommonLabels())
//                      .Register(imagegen::monitor::PushRegistry());
//   // after flag parsing:
//   imagegen::monitor::SetGatewaySettings({FLAGS_gateway, FLAGS_gatewayUser, password});
//   std::stop_source root;  // the program's root cancellation
//   std::unique_ptr<imagegen::monitor::MetricsPusher> pusher;
//   if (FLAGS_pushMetrics) {
//     pusher = imagegen::monitor::StartMetricsPusher(
//         imagegen::monitor::JobName("sd-broker"), root.get_token());
//   }
//   ...
//   root.request_stop();  // the pusher pushes once more, deletes the group and ends
//   pusher->Wait();       // optional: block until that final push and delete are done
//
// Thread-safety: PushRegistry(), CommonLabels() and GatewaySettings are written only during
// process start and read-only afterwards; the registry and its metrics may be updated from any
// thread while the pusher gathers them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "prometheus/labels.h"
#include "prometheus/registry.h"

namespace imagegen::monitor {

// The process's registry of pushed metrics; empty at start (no process or runtime metrics).
prometheus::Registry& PushRegistry();
std::shared_ptr<prometheus::Registry> PushRegistryPtr();

// {APP_ENV: env::AppEnv(), NODE_IP: env::NodeIp(), POD_IP: env::PodIp()}; empty values when unset.
const prometheus::Labels& CommonLabels();

// The push gateway: address ("host:port" or a URL; no scheme means plain HTTP) and basic-auth
// credentials, all empty by default. The password has no built-in value; it is never logged.
struct GatewaySettings {
  std::string address;
  std::string user;
  std::string password;
};

// Set once when the command line is parsed, before StartMetricsPusher.
void SetGatewaySettings(GatewaySettings settings);
GatewaySettings GetGatewaySettings();

// "<program>_<POD_NAME>", e.g. JobName("sd-sidecar") == "sd-sidecar_" when POD_NAME is unset.
std::string JobName(std::string_view program);

struct PusherOptions {
  static constexpr std::chrono::milliseconds kDefaultInterval{3000};
  // Time between pushes; the first push comes one interval after the start.
  std::chrono::milliseconds interval = kDefaultInterval;
  // Per-request limit, so a hanging gateway cannot hold the pusher (or the final push) for ever.
  std::chrono::milliseconds request_timeout{10000};
  // What is pushed; null means PushRegistryPtr().
  std::shared_ptr<prometheus::Registry> registry;
  // Where to push; unset means GetGatewaySettings() at the time of StartMetricsPusher. An empty
  // address makes every push fail (and be logged).
  std::optional<GatewaySettings> gateway;
};

// A running pusher. Pushes every interval until the stop token given to StartMetricsPusher is
// stopped or the object is destroyed; then pushes once more and deletes the job's group at the
// gateway (a failed delete is not reported). A failed push is logged as
//   "Error occurred while pushing metrics to gateway,jobName:<job>,<error>"
// and tried again at the next interval, for ever, with no growing delay.
class MetricsPusher {
 public:
  virtual ~MetricsPusher() = default;  // stops, then waits for the final push and delete
  // Blocks until the pusher has ended (after its stop token was stopped).
  virtual void Wait() = 0;
};

// Starts the pusher task and returns at once. At most one per process in production.
[[nodiscard]] std::unique_ptr<MetricsPusher> StartMetricsPusher(std::string job_name,
                                                                std::stop_token stop,
                                                                PusherOptions options = {});

// One push of `registry` to the job's group at the gateway (HTTP PUT, replacing the group), and
// one delete of the group. Used by the pusher; exposed for tests and tools. Errors never contain
// the password.
absl::Status PushOnce(const GatewaySettings& gateway, std::string_view job_name,
                      prometheus::Registry& registry,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds{10000});
absl::Status DeleteJob(const GatewaySettings& gateway, std::string_view job_name,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds{10000});

}  // namespace imagegen::monitor
