// web: the JSON API of the site. Start-up reads the configuration, starts logging, loads the
// message files, checks the prompt-suggestion address, runs the shared start-up steps and creates
// the broker client; then it serves the API (port 8080) with metrics on port 3000. It stops on
// SIGINT or SIGTERM: the listener closes at once, the shutdown hooks run, and the process exits
// with status 1 after logging why the server stopped, without waiting for running requests.
//
// Settings (defaults in brackets): web.host ["127.0.0.1"], web.port [8080], web.metricsHost
// ["127.0.0.1"; empty: every interface], web.metricsPort [3000]; the transport limits are listed
// in appserver/http/server/web_server.h and the fixed identity in
// appserver/http/middleware/middleware.h.
#include <string>
#include <thread>

#include "appserver/cmd/web/init/init.h"
#include "appserver/http/handlers/routes.h"
#include "appserver/http/server/web_server.h"
#include "appserver/internal/log/log.h"
#include "appserver/internal/shutdown/shutdown.h"
#include "appserver/pkg/agent/sd/inference.h"
#include "appserver/pkg/agent/waiting_gauges.h"
#include "appserver/pkg/configs/config_store.h"

namespace {

constexpr char kDefaultHost[] = "127.0.0.1";
constexpr int kDefaultPort = 8080;

// The value of `key`, or `fallback` when it is not set.
int IntSetting(const char* key, int fallback) {
  const kavrel::configs::ConfigStore& store = kavrel::configs::Store();
  return store.IsSet(key) ? store.GetInt(key) : fallback;
}

}  // namespace

int main() {
  using namespace kavrel;
  shutdown::BlockStopSignals();
  init::InitProcess(init::Program::kWeb);
  http::InitRoutes();
  init::InitStartup();
  sd::Init();
  // The waiting-task gauges that both programs expose.
  agent::RegisterWaitingTaskGauges();

  const configs::ConfigStore& store = configs::Store();
  std::unique_ptr<http::WebServer> server = http::NewWebServer();
  server->With(http::WithPort(IntSetting("web.port", kDefaultPort)))
      .With(http::WithMetricsPort(IntSetting("web.metricsPort", init::kWebMetricsPort)))
      // Metrics tell about the machine and its work: only this machine may read them unless a
      // deployment names the interface its collector reaches.
      .With(http::WithMetricsHost(store.IsSet("web.metricsHost") ? store.GetString("web.metricsHost")
                                                                 : kDefaultHost))
      // Every request acts as the one fixed user, so by default only this machine may ask.
      .With(http::WithHost(store.IsSet("web.host") ? store.GetString("web.host") : kDefaultHost));
  server->SetTransport(http::TransportSettings::FromConfig());
  http::SetupRouter(server->router());

  std::thread([s = server.get()] {
    shutdown::WaitForStopSignal();
    log::Warnf("System interrupt signal received, ready to stop server");
    s->Shutdown();
  }).detach();

  absl::Status stopped = server->Start();
  log::Fatalf("%v", std::string(stopped.message()));
}
