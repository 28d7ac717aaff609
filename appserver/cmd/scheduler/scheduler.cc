#include "appserver/cmd/scheduler/scheduler.h"

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "appserver/internal/log/log.h"
#include "appserver/internal/metrics/metrics.h"
#include "appserver/internal/shutdown/shutdown.h"

namespace kavrel::scheduler {
namespace {

constexpr char kServerStopped[] = "server Stopped";

// Runs the waits in a thread of their own, so that a job stuck in a call that ignores its context
// cannot hold the stop for longer than `limit`.
void AwaitJobsStopped(const std::vector<std::function<void()>>& waits,
                      std::chrono::milliseconds limit) {
  if (waits.empty()) return;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> stopped = done->get_future();
  std::thread([waits, done] {
    for (const auto& wait : waits) wait();
    done->set_value();
  }).detach();
  if (stopped.wait_for(limit) != std::future_status::ready) {
    log::Warnf("jobs did not stop within %vms", limit.count());
  }
}

}  // namespace

Option WithMetricsPort(int port) {
  return [port](Options& o) { o.metrics_port = port; };
}
Option WithMetricsHost(std::string host) {
  return [host = std::move(host)](Options& o) { o.metrics_host = host; };
}

bool IsServerStopped(const absl::Status& status) {
  return absl::IsCancelled(status) && status.message() == kServerStopped;
}

Scheduler::Scheduler() = default;
Scheduler::~Scheduler() = default;

Scheduler& Scheduler::With(const Option& option) {
  option(options_);
  return *this;
}

Scheduler& Scheduler::AddCustomJob(CustomJob job) {
  custom_jobs_.push_back(std::move(job));
  return *this;
}

Scheduler& Scheduler::AddStopWait(std::function<void()> wait) {
  stop_waits_.push_back(std::move(wait));
  return *this;
}

Scheduler& Scheduler::Configure(ConfigureFn fn) {
  configure_fn_ = std::move(fn);
  return *this;
}

absl::Status Scheduler::Start(const ContextPtr& ctx) {
  ContextPtr jobs = Context::WithCancel(ctx);
  // Whatever way Start returns, the jobs are told to stop.
  struct CancelOnReturn {
    ContextPtr ctx;
    ~CancelOnReturn() { ctx->Cancel(); }
  } cancel_on_return{jobs};

  if (configure_fn_) configure_fn_(*this, jobs);
  for (const CustomJob& job : custom_jobs_) {
    if (absl::Status started = job(jobs); !started.ok()) return started;
  }
  log::Infof("Custom Scheduler started");

  // No periodic job is registered in this program; the runner is kept only as a stage of the
  // start and the stop.
  log::Infof("cron scheduler started");

  if (options_.metrics_port > 0) {
    // The endpoint serves for as long as the process lives; the program ends right after a stop.
    std::thread([host = options_.metrics_host, port = options_.metrics_port] {
      metrics::StartMetricsServer(host, port);
    }).detach();
  }
  log::Infof("Scheduler Server Started");

  if (options_.wait_for_stop) {
    options_.wait_for_stop();
  } else {
    shutdown::WaitForStopSignal();
  }
  log::Warnf("System interrupt signal received, ready to stop server");
  log::Infof("cron scheduler stopped");
  jobs->Cancel();
  AwaitJobsStopped(stop_waits_, options_.shutdown_limit);
  shutdown::RunShutdownHooks(options_.shutdown_limit);
  log::Infof("Scheduler Server Shutdownd");
  return absl::CancelledError(kServerStopped);
}

}  // namespace kavrel::scheduler
