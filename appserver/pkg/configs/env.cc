#include "appserver/pkg/configs/env.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "appserver/pkg/configs/config_store.h"

namespace kavrel::env {
namespace {

struct Values {
  std::string port;
  std::string site;
  std::string env;
  std::string region;
  std::string cookie_token_key;
};

Values& Slot() {
  static auto* values = new Values();
  return *values;
}

std::once_flag port_once;

void ReadPort() {
  std::string port = Getenv("APP_PORT_NUM");
  Slot().port = port.empty() ? "30000" : port;
}

}  // namespace

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

void Init() {
  ReadPort();
  const configs::ConfigStore& store = configs::Store();
  Values& v = Slot();
  v.site = store.GetString("site.domain");
  v.env = store.GetString("site.env");
  v.region = store.GetString("site.region");
  v.cookie_token_key = store.GetString("site.cookieTokenKey");
  std::fprintf(stdout,
               "=============== Init enviroment, site:%s,env:%s,region:%s,cookieTokenKey:%s "
               "=============\n",
               v.site.c_str(), v.env.c_str(), v.region.c_str(), v.cookie_token_key.c_str());
  std::fflush(stdout);
}

const std::string& AppPortNum() {
  std::call_once(port_once, [] {
    if (Slot().port.empty()) ReadPort();
  });
  return Slot().port;
}
const std::string& AppSite() { return Slot().site; }
const std::string& AppEnv() { return Slot().env; }
const std::string& AppRegion() { return Slot().region; }
const std::string& CookieTokenKey() { return Slot().cookie_token_key; }

}  // namespace kavrel::env
