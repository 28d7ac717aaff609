// The process environment that `broker` and `sidecar` depend on: four values read once, the first
// time any of them is asked for, and never read again. An unset variable gives the empty text.
//
//   APP_ENV   join label `env`; constant metric label APP_ENV
//   NODE_IP   join label `nodeIp`; the sidecar's default name; constant metric label NODE_IP
//   POD_IP    constant metric label POD_IP
//   POD_NAME  join label `podName`; the sidecar's default name; the metrics push job name
//
// Example:
//   int main(int argc, char** argv) {
//     imagegen::env::Load();  // first thing: before any task exists
//     std::string job = fmt::format("{}_{}", "sd-sidecar", imagegen::env::PodName());
//
// Thread-safety: every function here may be called from any thread. The values are fixed by the
// first call; calling setenv() afterwards changes nothing (tests that need other values use
// ReadFromEnvironment()).
#pragma once

#include <string>
#include <string_view>

namespace imagegen::env {

struct Values {
  std::string app_env;   // APP_ENV
  std::string node_ip;   // NODE_IP
  std::string pod_ip;    // POD_IP
  std::string pod_name;  // POD_NAME
};

// Reads the four variables now, without touching the process-wide copy. For tests.
Values ReadFromEnvironment();

// The process-wide values, read from the environment on the first call of any function below.
const Values& Load();

const std::string& AppEnv();
const std::string& NodeIp();
const std::string& PodIp();
const std::string& PodName();

// Secrets (passwords, tokens) can be handed to a program in an environment variable instead of on
// its command line, where every user of the machine can read them in the process list.
// Returns `flag_value` when it is not empty (an explicit command-line value wins), otherwise the
// value of the environment variable `variable`, or "" when that is unset too. The variable is read
// at each call, not cached, and never logged.
//
//   FLAGS_gatewayPassword = imagegen::env::SecretFromEnv(FLAGS_gatewayPassword,
//                                                        "SIDECAR_GATEWAY_PASSWORD");
std::string SecretFromEnv(std::string_view flag_value, const char* variable);

// Whether a gRPC target ("host:port", optionally "dns:///host:port" or "ipv4:host:port") names
// this machine's loopback interface: 127.0.0.0/8, "localhost" or [::1]. Traffic to such an
// address never leaves the machine, so a broker token may travel there as plain call metadata
// when a client is asked to (it otherwise sends it only over TLS).
bool IsLoopbackTarget(std::string_view target);

}  // namespace imagegen::env
