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
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>

#include "absl/strings/str_cat.h"
#include "imagegen/pkg/broker/config.h"
#include "imagegen/pkg/broker/metrics.h"
#include "imagegen/pkg/broker/res_pool.h"
#include "imagegen/pkg/broker/server.h"
#include "imagegen/pkg/broker/tokens.h"
#include "imagegen/pkg/env/env.h"
#include "imagegen/pkg/log/log.h"
#include "imagegen/pkg/monitor/monitor.h"

DEFINE_int32(port, 8080, "the port number to listen on");
DEFINE_bool(pushMetrics, false, "whether push metrics to prometheus gateway");
DEFINE_bool(verifyToken, true, "whether verify token");
DEFINE_string(attachToken, "", "attach token (or env BROKER_ATTACH_TOKEN)");
DEFINE_string(gateway, "", "the prometheus gateway");
DEFINE_string(gatewayUser, "", "the prometheus user");
DEFINE_string(gatewayPassword, "", "the prometheus password (or env BROKER_GATEWAY_PASSWORD)");

namespace {

using imagegen::broker::BrokerMetrics;
using imagegen::broker::BrokerServer;
using imagegen::broker::BrokerServerOptions;

std::vector<gflags::CommandLineFlagInfo> OwnFlags() {
  std::vector<gflags::CommandLineFlagInfo> all, own;
  gflags::GetAllFlags(&all);
  for (const auto& flag : all) {
    if (flag.filename == __FILE__) own.push_back(flag);
  }
  std::sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return own;
}

void PrintUsage() {
  std::fprintf(stderr, "Usage of broker:\n");
  for (const auto& flag : OwnFlags()) {
    const bool is_bool = flag.type == "bool";
    const bool is_int = flag.type == "int32";
    std::fprintf(stderr, "  -%s%s\n    \t%s", flag.name.c_str(),
                 is_bool ? "" : (is_int ? " int" : " string"), flag.description.c_str());
    if (is_bool && flag.default_value == "true") {
      std::fprintf(stderr, " (default true)");
    } else if (is_int) {
      std::fprintf(stderr, " (default %s)", flag.default_value.c_str());
    } else if (!is_bool && !flag.default_value.empty()) {
      std::fprintf(stderr, " (default \"%s\")", flag.default_value.c_str());
    }
    std::fprintf(stderr, "\n");
  }
}

[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  PrintUsage();
  std::exit(2);
}

// Go's flag rules: flags until the first non-flag argument or "--"; "-x" and "--x" alike; a switch
// takes no separate value ("-verifyToken=false" turns it off).
void ParseFlags(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      UsageError("bad flag syntax: " + arg);
    }
    std::string name = body, value;
    bool has_value = false;
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      PrintUsage();
      std::exit(0);
    }
    gflags::CommandLineFlagInfo info;
    if (!gflags::GetCommandLineFlagInfo(name.c_str(), &info) || info.filename != __FILE__) {
      UsageError("flag provided but not defined: -" + name);
    }
    if (info.type == "bool") {
      if (!has_value) value = "true";
    } else if (!has_value) {
      if (i + 1 >= argc) UsageError("flag needs an argument: -" + name);
      value = argv[++i];
    }
    if (gflags::SetCommandLineOption(name.c_str(), value.c_str()).empty()) {
      UsageError("invalid value \"" + value + "\" for flag -" + name + ": parse error");
    }
  }
}

[[noreturn]] void ExitNow(int status) {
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

  ParseFlags(argc, argv);
  const std::string attach_token =
      imagegen::env::SecretFromEnv(FLAGS_attachToken, "BROKER_ATTACH_TOKEN");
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
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  BrokerServerOptions options;
  options.listen_address = absl::StrCat("[::]:", FLAGS_port);
  options.pools = *std::move(pools);
  options.metrics = metrics.get();
  if (FLAGS_verifyToken) {
    options.tokens =
        std::make_unique<imagegen::broker::TokenChecker>(attach_token, *std::move(table));
    ILOG_INFO("Token verification enabled");
  }
  auto server = BrokerServer::Start(std::move(options));
  if (!server.ok()) {
    ILOG_FATAL("Error starting tcp listener,{}", server.status());
  }

  std::stop_source root;
  std::unique_ptr<imagegen::monitor::MetricsPusher> pusher;
  if (FLAGS_pushMetrics) {
    imagegen::monitor::SetGatewaySettings({FLAGS_gateway, FLAGS_gatewayUser, gateway_password});
    pusher = imagegen::monitor::StartMetricsPusher(imagegen::monitor::JobName("sd-broker"),
                                                   root.get_token());
  }

  BrokerServer* serving = server->get();
  std::thread([serving, root, signals]() mutable {
    int received = 0;
    sigwait(&signals, &received);
    ILOG_WARN("System interrupt signal received, ready to stop broker");
    serving->Shutdown();
    root.request_stop();
  }).detach();

  ILOG_INFO("Server listening at [::]:{}", serving->port());
  serving->Wait();
  // Stopped by the signal watcher. The pusher's last push is not waited for.
  ExitNow(0);
}
