// web: the JSON API of the site. Start-up reads the configuration, starts logging, loads the
// message files, checks the prompt-suggestion address, runs the shared start-up steps and creates
// the broker client; then it serves the API (port 8080) with metrics on port 3000. It stops on
// SIGINT or SIGTERM: the listener closes at once, the shutdown hooks run, and the process exits
// with status 1 after logging why the server stopped, without waiting for running requests.
//
// Settings: web.host, web.port, web.metricsHost (empty: every interface), web.metricsPort, the
// transport limits and the fixed identity (configs::WebSettings in appserver/pkg/configs/settings.h
// has them with their defaults).
#include <string>
#include <thread>

#include "appserver/cmd/web/init/init.h"
#include "appserver/http/handlers/routes.h"
#include "appserver/http/server/web_server.h"
#include "appserver/internal/log/log.h"
#include "appserver/internal/shutdown/shutdown.h"
#include "appserver/pkg/agent/sd/inference.h"
#include "appserver/pkg/agent/waiting_gauges.h"
#include "appserver/pkg/configs/settings.h"

int main() {
  using namespace kavrel;
  shutdown::BlockStopSignals();
  const configs::Settings& settings = init::InitProcess(init::Program::kWeb);
  http::InitRoutes(settings);
  init::InitStartup(settings);
  sd::Init(settings);
  // The waiting-task gauges that both programs expose.
  agent::RegisterWaitingTaskGauges();

  std::unique_ptr<http::WebServer> server = http::NewWebServer();
  server->With(http::WithPort(settings.web.port))
      .With(http::WithMetricsPort(settings.web.metrics_port))
      .With(http::WithMetricsHost(settings.web.metrics_host))
      .With(http::WithHost(settings.web.host));
  server->SetTransport(settings.web.transport);
  http::SetupRouter(server->router());

  std::thread([s = server.get()] {
    shutdown::WaitForStopSignal();
    log::Warnf("System interrupt signal received, ready to stop server");
    s->Shutdown();
  }).detach();

  absl::Status stopped = server->Start();
  log::Fatalf("%v", std::string(stopped.message()));
}
