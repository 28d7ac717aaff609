// scheduler: the background jobs. Start-up reads the configuration, starts logging, runs the
// shared start-up steps and serves metrics on port 3001; it stops on SIGINT or SIGTERM, runs the
// shutdown hooks and exits with status 1 after logging the stop.
#include <thread>

#include "appserver/cmd/web/init/init.h"
#include "appserver/internal/log/log.h"
#include "appserver/internal/metrics/metrics.h"
#include "appserver/internal/shutdown/shutdown.h"

int main() {
  using namespace kavrel;
  init::BlockStopSignals();
  init::InitProcess(init::Program::kScheduler);
  init::InitStartup();

  std::thread([] { metrics::StartMetricsServer(init::kSchedulerMetricsPort); }).detach();
  log::Infof("Scheduler Server Started");

  init::WaitForStopSignal();
  log::Warnf("System interrupt signal received, ready to stop server");
  shutdown::RunShutdownHooks();
  log::Infof("Scheduler Server Shutdownd");
  log::Fatalf("%v", "server Stopped");
}
