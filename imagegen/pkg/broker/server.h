// The broker's gRPC server: both services (Broker.Attach for sidecars, SdApi for clients) on one
// plaintext port, sharing one request pool manager, one timer queue and one executor.
//
//   BrokerServerOptions options;
//   options.listen_address = "0.0.0.0:8080";
//   options.pools = *BuildResPoolMap(configs, div_method);
//   options.tokens = std::make_unique<TokenChecker>(attach_token, std::move(table));  // or null
//   options.metrics = metrics.get();
//   auto server = BrokerServer::Start(std::move(options));
//   ...
//   (*server)->Shutdown();   // at once: every connection closed, every call and session ended
//
// Server settings: receive limit 31457280 bytes; keepalive ping after 5 s without activity,
// connection closed when unanswered within 3 s; no limit on connection idle time or age; at most
// 1000 calls at once on one connection (kMaxConcurrentStreams); gRPC's memory for all connections
// (received messages included, for as long as a call holds its request) bounded by a quota of
// 2 GiB (kServerMemoryQuotaBytes): above it gRPC cancels calls, sidecar sessions among them, to
// get memory back, which beats the whole broker being killed for want of memory.
//
// Thread-safety: Shutdown and Wait may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "absl/status/statusor.h"
#include "base/mutex.h"
#include "imagegen/pkg/broker/executor.h"
#include "imagegen/pkg/broker/metrics.h"
#include "imagegen/pkg/broker/request_pool.h"
#include "imagegen/pkg/broker/res_pool.h"
#include "imagegen/pkg/broker/runtime.h"
#include "imagegen/pkg/broker/sdapi_server.h"
#include "imagegen/pkg/broker/session.h"
#include "imagegen/pkg/broker/timer_queue.h"
#include "imagegen/pkg/broker/tokens.h"

namespace imagegen::broker {

inline constexpr int kMaxReceiveMessageBytes = 31457280;
// Well above what the broker is built to hold: 200 waiting requests of 4 MiB (800 MiB) and
// sidecar replies of up to 30 MiB in flight.
inline constexpr int64_t kServerMemoryQuotaBytes = int64_t{2} << 30;
// Clients use one connection for all their calls: the scheduler runs 100 inference workers on
// one, and hundreds of calls may wait on it. A client over the limit waits for a free stream.
inline constexpr int kMaxConcurrentStreams = 1000;

struct BrokerServerOptions {
  std::string listen_address = "0.0.0.0:8080";
  ResPoolMap pools;
  std::unique_ptr<TokenChecker> tokens;  // null: no token checks
  BrokerMetrics* metrics = nullptr;      // required; outlives the server
  BrokerTimings timings;
};

class BrokerServer {
 public:
  // Binds and starts serving. Fails when the address cannot be listened on, with the reason
  // ("listen tcp :8080: bind: address already in use").
  static absl::StatusOr<std::unique_ptr<BrokerServer>> Start(BrokerServerOptions options);
  ~BrokerServer();

  int port() const { return port_; }
  // Stops at once: every connection is closed and every running call and session ends; nothing is
  // drained. Idempotent.
  void Shutdown() ABSL_LOCKS_EXCLUDED(shutdown_mu_);
  // Blocks until the server has stopped.
  void Wait();

  RequestPoolManager& manager() { return *manager_; }
  const ResPoolMap& pools() const { return options_.pools; }
  SdApiService& sdapi() { return *sdapi_; }

 private:
  BrokerServer() = default;

  // Destruction (see the destructor): the server goes first (no more reactions; its Wait needs the
  // executor and the timers to finish the calls' chains), then the executor stops taking work, the
  // timer thread ends, and the state they used goes last.
  BrokerServerOptions options_;
  std::unique_ptr<RequestPoolManager> manager_;
  std::unique_ptr<Executor> executor_;
  std::unique_ptr<TimerQueue> timers_;
  std::unique_ptr<BrokerService> broker_;
  std::unique_ptr<SdApiService> sdapi_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  kavrel::Mutex shutdown_mu_;
  bool shut_down_ ABSL_GUARDED_BY(shutdown_mu_) = false;
};

}  // namespace imagegen::broker
