// scheduler: the background jobs. Start-up reads the configuration, starts logging, runs the
// start-up steps, registers the jobs on the job host and runs it with metrics on 127.0.0.1:3001
// (-metricsHost, -metricsPort); it stops on SIGINT or SIGTERM, stops the jobs, runs the shutdown hooks and exits
// with status 1 after logging the stop.
#include <gflags/gflags.h>

#include <string>

#include "appserver/cmd/scheduler/jobs.h"
#include "appserver/cmd/scheduler/scheduler.h"
#include "appserver/cmd/web/init/init.h"
#include "appserver/pkg/agent/sd/inference.h"
#include "appserver/internal/log/log.h"
#include "appserver/internal/shutdown/shutdown.h"
#include "appserver/pkg/agent/waiting_gauges.h"
#include "appserver/pkg/async_task/dispatcher.h"
#include "appserver/pkg/concurrency/wakeup.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/dependent_resource/resource_load.h"
#include "base/context.h"

DEFINE_int32(metricsPort, kavrel::init::kSchedulerMetricsPort,
             "the port of the metrics endpoint; 0 or less serves none");
DEFINE_string(metricsHost, "127.0.0.1",
              "the IPv4 address the metrics endpoint listens on; empty: every interface");

int main(int argc, char** argv) {
  using namespace kavrel;
  // Before any thread exists, so that every thread leaves the stop signals to the host.
  shutdown::BlockStopSignals();
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  const configs::Settings& settings = init::InitProcess(init::Program::kScheduler);
  // The shared start-up sequence; MongoDB that cannot be reached stops the process there.
  init::InitStartup(settings);
  // The broker client of the unit executor.
  sd::Init(settings);
  // The resource check of the batch strategies: the database-based one.
  dependent_resource::Init("db", settings.scheduler.off_peak);
  // The waiting-task gauges that both programs expose.
  agent::RegisterWaitingTaskGauges();
  // The jobs wake each other when one makes work for another; `scheduler.wakeups: false` leaves
  // every job to its poll alone (the baseline the latency benchmark compares against).
  const bool wakeups = settings.scheduler.wakeups;
  concurrency::SetWakeupsEnabled(wakeups);
  log::Infof("job wake-ups %v", wakeups ? "on" : "off");
  // The asynchronous-task dispatcher hears of the records that `web` writes from a MongoDB change
  // stream, which rings its bells; `scheduler.watchWrites: false` (or no wake-ups) leaves it to
  // its poll.
  const bool watch = wakeups && settings.scheduler.watch_writes;
  if (watch) async_task::AsyncTaskDispatcher().Watch();
  log::Infof("async task watch %v", watch ? "on" : "off");

  scheduler::Scheduler host;
  host.With(scheduler::WithMetricsPort(FLAGS_metricsPort))
      .With(scheduler::WithMetricsHost(FLAGS_metricsHost))
      .Configure(scheduler::RegisterJobs);
  absl::Status stopped = host.Start(Context::Background());
  log::Fatalf("%v", std::string(stopped.message()));
}
