// MetricsRegistry and the metrics endpoint of `web` and `scheduler`.
//
// MetricsRegistry() is the one registry of the process; every package that defines metrics adds
// them to it at its own initialisation, with MetricsConstLabels() (empty) as constant labels:
//
//   auto& gauge = prometheus::BuildGauge()
//                     .Name("ai_backend_example")
//                     .Labels(kavrel::metrics::MetricsConstLabels())
//                     .Register(kavrel::metrics::MetricsRegistry());
//
// What is served at "/metrics" is that registry plus two collectors the process holds from the
// start: the standard process metrics (CPU time, resident and virtual memory, open and maximum
// file descriptors, start time) and runtime statistics (threads, heap in use).
//
// Thread-safety: metrics may be updated from any thread while the endpoint collects them.
#pragma once

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "prometheus/collectable.h"
#include "prometheus/labels.h"
#include "prometheus/registry.h"

namespace prometheus {
class Exposer;
}

namespace kavrel::metrics {

prometheus::Registry& MetricsRegistry();
const prometheus::Labels& MetricsConstLabels();

// Everything the endpoint serves: MetricsRegistry() plus the process and runtime collectors.
std::shared_ptr<prometheus::Collectable> MetricsGatherer();

// The served text (Prometheus text format) of MetricsGatherer().
std::string SerializeMetrics();

// A running endpoint; stops when destroyed.
class MetricsServer {
 public:
  // Listens on `bind_address` ("0.0.0.0:3000"; port 0 picks a free port) and serves
  // MetricsGatherer() at "/metrics"; every other path answers 404.
  static absl::StatusOr<std::unique_ptr<MetricsServer>> Start(const std::string& bind_address);
  ~MetricsServer();
  int port() const { return port_; }

 private:
  MetricsServer(std::unique_ptr<prometheus::Exposer> exposer, int port);
  std::unique_ptr<prometheus::Exposer> exposer_;
  int port_;
};

// Serves the metrics on `host` (an IPv4 address; empty: every interface) at `port` and does not return
// while the server runs. Logs "Metrics Server started at %v " with the address ("127.0.0.1:3000",
// ":3000" on every interface); when listening fails it logs "error occurred while starting
// prometheus metrics server, err:%v" and returns. Callers run it in a thread of its own when
// their metrics port is greater than 0.
void StartMetricsServer(const std::string& host, int port);

}  // namespace kavrel::metrics
