// broker: the gRPC server between the clients that want images (SdApi) and the sidecars that
// make them (Broker.Attach).
//
//   broker -port 60041 -verifyToken=false
//
// Flags are Go-style (-flag value, -flag=value, a bare switch means true). The attach token and
// the push gateway password may come from the environment (BROKER_ATTACH_TOKEN,
// BROKER_GATEWAY_PASSWORD) instead of the command line, where any user of the machine can read
// them; neither is ever logged. Configuration: resources/configs/broker/application.yaml under
// the working directory (resource pools, token table).
//
// Exit status: 0 after SIGINT/SIGTERM and for -h; 2 for a bad command line; 1 when the
// configuration cannot be used (resource pools or token table) or the port cannot be opened.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>

#include <gflags/gflags.h>

#include "absl/strings/str_cat.h"
#include "imagegen/pkg/broker/async_log_sink.h"
#include "imagegen/pkg/broker/config.h"
#include "imagegen/pkg/broker/metrics.h"
#include "imagegen/pkg/broker/res_pool.h"
#include "imagegen/pkg/broker/server.h"
#include "imagegen/pkg/broker/tokens.h"
#include "imagegen/pkg/env/env.h"
#include "imagegen/pkg/log/log.h"
#include "imagegen/pkg/monitor/monitor.h"
#include "imagegen/pkg/program/flags.h"
#include "imagegen/pkg/program/stop_signals.h"

DEFINE_int32(port, 8080, "the port number to listen on");
DEFINE_bool(pushMetrics, false, "whether push metrics to prometheus gateway");
DEFINE_bool(verifyToken, true, "whether verify token");
DEFINE_string(attachToken, "", "attach token");
DEFINE_string(gateway, "", "the prometheus gateway");
DEFINE_string(gatewayUser, "", "the prometheus user");
DEFINE_string(gatewayPassword, "", "the prometheus password");

namespace {

using imagegen::broker::BrokerMetrics;
using imagegen::broker::BrokerServer;
using imagegen::broker::BrokerServerOptions;

// Set before serving starts: from then on log lines are written by a thread of their own.
std::shared_ptr<imagegen::broker::AsyncLogSink> async_log;

[[noreturn]] void ExitNow(int status) {
  if (async_log != nullptr) {
    async_log->Drain();
  }
  imagegen::log::ProcessLogger().flush();
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Process initialisation: logger, environment, common labels and registry, configuration file,
  // metrics, token table, command line.
  imagegen::log::ProcessLogger();
  imagegen::env::Load();
  imagegen::monitor::CommonLabels();
  imagegen::monitor::PushRegistry();

  const std::string config_path = std::string(imagegen::broker::kConfigDir) + "/" +
                                  std::string(imagegen::broker::kConfigName) + ".yaml";
  YAML::Node config;
  if (absl::StatusOr<YAML::Node> read = imagegen::broker::ReadConfigFile(config_path); read.ok()) {
    config = *read;
    std::printf("===============ConfigFile:%s.yaml=============\n", "application");
    std::fflush(stdout);
  } else {
    ILOG_ERROR("Failed to read config file: {}", read.status());
  }
  std::unique_ptr<BrokerMetrics> metrics = BrokerMetrics::Register(
      imagegen::monitor::PushRegistry(), imagegen::monitor::CommonLabels());

  absl::StatusOr<imagegen::broker::TokenTable> table =
      imagegen::broker::LoadTokenTable(imagegen::broker::FindKey(config, "tokens"));
  if (!table.ok()) {
    ILOG_ERROR("Error loading token table: {}", table.status());
    ExitNow(1);
  }

  imagegen::program::GoFlags("broker", __FILE__).Parse(argc, argv);
  const std::string attach_token =
      imagegen::env::SecretFromEnv(FLAGS_attachToken, "BROKER_ATTACH_TOKEN");
  // A client token handed over in the environment (the local edition makes one per run) joins the
  // table without a concurrency limit.
  if (std::string api_token = imagegen::env::SecretFromEnv("", "BROKER_API_TOKEN"); !api_token.empty()) {
    bool known = false;
    for (const auto& entry : *table) known = known || entry->value() == api_token;
    if (!known) {
      table->push_back(std::make_unique<imagegen::broker::Token>(std::move(api_token), 0, "environment"));
    }
  }
  const std::string gateway_password =
      imagegen::env::SecretFromEnv(FLAGS_gatewayPassword, "BROKER_GATEWAY_PASSWORD");

  // Start-up: resource pools and their slot tables.
  const YAML::Node res_pool_node = imagegen::broker::FindKey(config, "resPoolConfig");
  auto configs = imagegen::broker::DecodeResPoolConfig(res_pool_node);
  if (!configs.ok()) {
    // Not serving is a failure: the status says so, so a supervisor does not mistake it for a
    // deliberate stop.
    ILOG_ERROR("Error parse resPoolDivConfig: {}", imagegen::broker::NodeText(res_pool_node));
    ExitNow(1);
  }
  auto pools = imagegen::broker::BuildResPoolMap(
      *configs, imagegen::broker::NodeText(imagegen::broker::FindKey(config, "resPoolDivMethod")));
  if (!pools.ok()) {
    ILOG_ERROR("Error parse resPoolDivConfig: {}", pools.status());
    ExitNow(1);
  }
  for (const auto& [key, pool] : *pools) {
    ILOG_INFO("res pool map Key: {}, Value: {}", key, imagegen::broker::ResPoolText(*pool));
  }

  // Signals are taken by the watcher alone; blocked before any other thread exists.
  const imagegen::program::StopSignals signals;

  // While serving, a slow standard output must hold up no thread of the broker. Swapped in while
  // this is the only thread that logs.
  spdlog::logger& logger = imagegen::log::ProcessLogger();
  async_log = std::make_shared<imagegen::broker::AsyncLogSink>(logger.sinks());
  logger.sinks() = {async_log};

  BrokerServerOptions options;
  options.listen_address = absl::StrCat("[::]:", FLAGS_port);
  options.pools = *std::move(pools);
  options.metrics = metrics.get();
  if (FLAGS_verifyToken) {
    options.tokens =
        std::make_unique<imagegen::broker::TokenChecker>(attach_token, *std::move(table));
  }
  auto server = BrokerServer::Start(std::move(options));
  if (!server.ok()) {
    ILOG_FATAL("Error starting tcp listener,{}", server.status());
  }
  // Written only once the port is open: a broker that cannot listen says nothing more.
  if (FLAGS_verifyToken) {
    ILOG_INFO("Token verification enabled");
  }

  std::stop_source root;
  std::unique_ptr<imagegen::monitor::MetricsPusher> pusher;
  if (FLAGS_pushMetrics) {
    imagegen::monitor::SetGatewaySettings({FLAGS_gateway, FLAGS_gatewayUser, gateway_password});
    pusher = imagegen::monitor::StartMetricsPusher(imagegen::monitor::JobName("sd-broker"),
                                                   root.get_token());
  }

  BrokerServer* serving = server->get();
  signals.WatchDetached([serving, root]() mutable {
    ILOG_WARN("System interrupt signal received, ready to stop broker");
    serving->Shutdown();
    root.request_stop();
  });

  ILOG_INFO("Server listening at [::]:{}", serving->port());
  serving->Wait();
  // Stopped by the signal watcher. The pusher's last push is not waited for.
  ExitNow(0);
}
