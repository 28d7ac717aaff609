// sidecar: runs beside one Stable Diffusion web UI and lends it to the broker.
//
//   sidecar -broker 127.0.0.1:60041 -webui http://127.0.0.1:60040 -checkpoint x.safetensors
//
// Flags are Go-style (-flag value, -flag=value, a bare switch means true). The broker token and the
// push gateway password may come from the environment (SIDECAR_BROKER_TOKEN,
// SIDECAR_GATEWAY_PASSWORD) instead of the command line, where any user can read them; neither is
// ever logged. Exit status: 1 after a stop (signal or failed health check), 2 for a bad command
// line or an empty broker / web UI address, 0 for -h.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <gflags/gflags.h>

#include "imagegen/pkg/env/env.h"
#include "imagegen/pkg/log/log.h"
#include "imagegen/pkg/monitor/monitor.h"
#include "imagegen/pkg/monitor/sidecar_metrics.h"
#include "imagegen/pkg/program/flags.h"
#include "imagegen/pkg/program/stop_signals.h"
#include "imagegen/pkg/sidecar/config.h"
#include "imagegen/pkg/sidecar/context.h"
#include "imagegen/pkg/sidecar/program.h"

DEFINE_string(name, "", "the sidecar's name (default: node_<NODE_IP>_pod_<POD_NAME>)");
DEFINE_string(broker, "127.0.0.1:60041", "the broker addr");
DEFINE_bool(brokerTLS, false, "connect to the broker over TLS");
DEFINE_string(brokerToken, "",
              "the broker authentication token (or env SIDECAR_BROKER_TOKEN)");
DEFINE_bool(brokerTokenPlaintext, false,
            "send the broker token without TLS (to a loopback broker address only)");
DEFINE_string(webui, "http://127.0.0.1:60040", "the webui host addr");
DEFINE_string(checkpoint, "realisticVisionV51_v51VAE.safetensors", "checkpoint");
DEFINE_string(vae, "Automatic", "vae");
DEFINE_bool(pushMetrics, false, "whether push metrics to prometheus gateway");
DEFINE_bool(stopWebuiWhenCheckHealthFailed, true, "whether stop webui when check health failed");
DEFINE_string(gateway, "", "the prometheus gateway");
DEFINE_string(gatewayUser, "", "the prometheus user");
DEFINE_string(gatewayPassword, "", "the prometheus password (or env SIDECAR_GATEWAY_PASSWORD)");

namespace {

using imagegen::sidecar::Context;
using imagegen::sidecar::ContextPtr;

// Reads the configuration file into a map with lower-case keys; only `supportModels` is used.
std::map<std::string, std::string> ReadConfig() {
  std::map<std::string, std::string> config;
  if (absl::Status read = imagegen::sidecar::ReadSidecarConfig(
          imagegen::sidecar::kSidecarConfigPath, &config);
      read.ok()) {
    std::printf("===============ConfigFile:%s.yaml=============\n", "application");
    std::fflush(stdout);
  } else {
    ILOG_ERROR("Failed to read config file: {}", std::string(read.message()));
  }
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  // Process initialisation: environment, logger, metrics, configuration file.
  imagegen::env::Load();
  imagegen::log::ProcessLogger();
  imagegen::monitor::SidecarMetrics();
  const std::map<std::string, std::string> config = ReadConfig();

  const imagegen::program::GoFlags flags("sidecar", __FILE__);
  flags.Parse(argc, argv);
  const std::string broker_token =
      imagegen::env::SecretFromEnv(FLAGS_brokerToken, "SIDECAR_BROKER_TOKEN");
  const std::string gateway_password =
      imagegen::env::SecretFromEnv(FLAGS_gatewayPassword, "SIDECAR_GATEWAY_PASSWORD");
  ILOG_INFO("Arguments:: broker:{}, brokerTLS:{}, checkpoint:{}, webui:{}", FLAGS_broker,
            FLAGS_brokerTLS, FLAGS_checkpoint, FLAGS_webui);
  if (FLAGS_broker.empty() || FLAGS_webui.empty()) {
    // A sidecar without a broker or a web UI can do nothing: a misconfiguration, not a success.
    std::fprintf(stderr, "sidecar: -broker and -webui must not be empty\n");
    flags.PrintUsage();
    return 2;
  }

  // Signals are taken by the watcher alone; blocked before any other thread exists so no thread
  // dies of them. After the first one they stay blocked: later signals change nothing.
  const imagegen::program::StopSignals signals;

  ContextPtr root = Context::Background();
  std::unique_ptr<imagegen::monitor::MetricsPusher> pusher;
  if (FLAGS_pushMetrics) {
    imagegen::monitor::SetGatewaySettings({FLAGS_gateway, FLAGS_gatewayUser, gateway_password});
    pusher = imagegen::monitor::StartMetricsPusher(imagegen::monitor::JobName("sd-sidecar"),
                                                   root->StopToken());
  }
  signals.WatchDetached([root] {
    ILOG_WARN("System interrupt signal received, ready to stop sidecar");
    root->Cancel();
  });

  imagegen::sidecar::ProgramConfig program;
  program.webui = FLAGS_webui;
  program.checkpoint = FLAGS_checkpoint;
  program.vae = FLAGS_vae;
  program.stop_webui_when_check_health_failed = FLAGS_stopWebuiWhenCheckHealthFailed;
  program.sidecar.name = FLAGS_name;
  program.sidecar.broker = FLAGS_broker;
  program.sidecar.broker_tls = FLAGS_brokerTLS;
  program.sidecar.broker_token = broker_token;
  program.sidecar.broker_token_plaintext = FLAGS_brokerTokenPlaintext;
  auto support = config.find("supportmodels");
  program.sidecar.support_models = support == config.end() ? "" : support->second;

  switch (imagegen::sidecar::RunSidecarProgram(program, root)) {
    case imagegen::sidecar::ProgramEnd::kCancelledWhileWaiting:
      ILOG_FATAL("{}", root->Err());
    case imagegen::sidecar::ProgramEnd::kStopped:
      ILOG_FATAL("Sidecar stopped");
  }
  return 1;
}
