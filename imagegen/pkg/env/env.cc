/*
 * Reads variables through one helper that turns an unset one into empty text, and caches four of
 * them in a function-local static. SecretFromEnv uses the helper directly and skips the cache.
 * IsLoopbackTarget works on the text alone and resolves no name.
 */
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
  // C++ initializes a local static once even when threads arrive together, so callers share one
  // object.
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

bool IsLoopbackTarget(std::string_view target) {
  for (std::string_view scheme : {"dns:///", "ipv4:", "ipv6:"}) {
    // substr stops at the end of a shorter target, so no length check is needed.
    if (target.substr(0, scheme.size()) == scheme) {
      target.remove_prefix(scheme.size());
      break;
    }
  }
  if (target.substr(0, 6) == "[::1]:") return true;
  const size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = target.substr(0, colon);
  if (host == "localhost") return true;
  // 127.a.b.c with four decimal parts of at most 3 digits each, nothing else.
  if (host.substr(0, 4) != "127.") return false;
  int parts = 0;
  size_t digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

}  // namespace imagegen::env
