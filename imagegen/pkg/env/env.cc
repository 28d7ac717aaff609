#include "imagegen/pkg/env/env.h"

#include <cstdlib>

namespace imagegen::env {
namespace {

std::string Get(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

Values ReadFromEnvironment() {
  return Values{
      .app_env = Get("APP_ENV"),
      .node_ip = Get("NODE_IP"),
      .pod_ip = Get("POD_IP"),
      .pod_name = Get("POD_NAME"),
  };
}

const Values& Load() {
  static const Values values = ReadFromEnvironment();
  return values;
}

const std::string& AppEnv() { return Load().app_env; }
const std::string& NodeIp() { return Load().node_ip; }
const std::string& PodIp() { return Load().pod_ip; }
const std::string& PodName() { return Load().pod_name; }

std::string SecretFromEnv(std::string_view flag_value, const char* variable) {
  if (!flag_value.empty()) {
    return std::string(flag_value);
  }
  return variable == nullptr ? std::string() : Get(variable);
}

}  // namespace imagegen::env
