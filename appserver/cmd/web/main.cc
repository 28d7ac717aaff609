// web: the JSON API of the site. Start-up reads the configuration, starts logging, loads the
// message files, runs the shared start-up steps and serves metrics on port 3000; it stops on
// SIGINT or SIGTERM, runs the shutdown hooks and exits with status 1 after logging the stop.
#include <thread>

#include "appserver/cmd/web/init/init.h"
#include "appserver/internal/log/log.h"
#include "appserver/internal/metrics/metrics.h"
#include "appserver/internal/shutdown/shutdown.h"

int main() {
  using namespace kavrel;
  init::BlockStopSignals();
  init::InitProcess(init::Program::kWeb);
  init::InitStartup();

  std::thread([] { metrics::StartMetricsServer(init::kWebMetricsPort); }).detach();

  init::WaitForStopSignal();
  log::Warnf("System interrupt signal received, ready to stop server");
  shutdown::RunShutdownHooks();
  log::Infof("Web Server Shutdownd");
  log::Fatalf("%v", "http: Server closed");
}
