// The scheduler's job host: starts the background jobs with one shared cancellation context,
// serves the metrics, waits for a stop signal and then stops the jobs.
//
//   scheduler::Scheduler host;
//   host.With(scheduler::WithMetricsPort(3001))
//       .Configure([](scheduler::Scheduler& s, const ContextPtr& jobs) { RegisterJobs(s); });
//   absl::Status stopped = host.Start(Context::Background());   // returns after SIGINT/SIGTERM
//   log::Fatalf("%v", stopped);                                  // "server Stopped"
//
// A job is a start function: it starts its own threads (which end promptly once the context it
// was given is cancelled) and returns at once. Start always returns an error: the first job's
// error, or "server Stopped" after an orderly stop.
//
// Thread-safety: build, configure and start from one thread; Start runs once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "base/context.h"

namespace kavrel::scheduler {

// `CustomJob`.
using CustomJob = std::function<absl::Status(const ContextPtr& ctx)>;

struct Options {
  static constexpr int kDefaultMetricsPort = 3000;
  // 0 or less: no metrics server.
  int metrics_port = kDefaultMetricsPort;
  // The metrics endpoint's address (IPv4); empty: every interface.
  std::string metrics_host = "127.0.0.1";
  // Waits for the stop signal and returns its number. Unset: SIGINT or SIGTERM, which the
  // program must have blocked in every thread before starting any (shutdown::BlockStopSignals).
  std::function<int()> wait_for_stop{};
  // Limit of the wait for the jobs' threads, and of the shutdown hooks.
  std::chrono::milliseconds shutdown_limit{10000};
};

using Option = std::function<void(Options&)>;
Option WithMetricsPort(int port);
Option WithMetricsHost(std::string host);

class Scheduler {
 public:
  using ConfigureFn = std::function<void(Scheduler& host, const ContextPtr& jobs_ctx)>;

  // `NewScheduler`: metrics port 3000, no jobs, no configure function.
  Scheduler();
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  Scheduler& With(const Option& option);
  // Appended to the job list; jobs start in the order added.
  Scheduler& AddCustomJob(CustomJob job);
  // A wait for a job's threads to end, run after the jobs' context has been cancelled; the host
  // waits for all of them at most `shutdown_limit` before it goes on stopping.
  Scheduler& AddStopWait(std::function<void()> wait);
  // Replaces any earlier configure function. It runs first in Start, with the jobs' context, and
  // registers the jobs.
  Scheduler& Configure(ConfigureFn fn);

  // Runs the host: configure function, jobs in order (the first error is returned at once and
  // nothing further starts), "Custom Scheduler started", the periodic runner, the metrics server
  // in a thread of its own, "Scheduler Server Started"; then waits for the stop signal, logs
  // "System interrupt signal received, ready to stop server", stops the periodic runner, cancels
  // the jobs' context and waits for the jobs' threads, runs the shutdown hooks, each wait within
  // the limit, logs "Scheduler Server Shutdownd" and returns "server Stopped" (kCancelled).
  absl::Status Start(const ContextPtr& ctx);

 private:
  Options options_;
  std::vector<CustomJob> custom_jobs_;
  std::vector<std::function<void()>> stop_waits_;
  ConfigureFn configure_fn_;
};

// The error Start returns after an orderly stop.
bool IsServerStopped(const absl::Status& status);

}  // namespace kavrel::scheduler
