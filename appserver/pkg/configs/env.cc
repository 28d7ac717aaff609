/*
 * Holds the application port and the site settings in one process-wide slot. Init fills both and
 * prints them, while the port can also be fetched earlier, in which case it is read from the
 * environment on demand.
 */
#include "appserver/pkg/configs/env.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kavrel::env {
namespace {

struct Values {
  std::string port;
  configs::SiteSettings site;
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

void Init(const configs::SiteSettings& site) {
  ReadPort();
  Slot().site = site;
  std::fprintf(stdout,
               "=============== Init enviroment, site:%s,env:%s,region:%s,cookieTokenKey:%s "
               "=============\n",
               site.domain.c_str(), site.env.c_str(), site.region.c_str(),
               site.cookie_token_key.c_str());
  std::fflush(stdout);
}

const std::string& AppPortNum() {
  std::call_once(port_once, [] {
    // ReadPort never leaves the port empty, so an empty one means that nothing has read it yet. A
    // port already stored by Init is kept, and threads arriving together wait for a single read.
    if (Slot().port.empty()) ReadPort();
  });
  return Slot().port;
}
const std::string& AppSite() { return Slot().site.domain; }
const std::string& AppEnv() { return Slot().site.env; }
const std::string& AppRegion() { return Slot().site.region; }
const std::string& CookieTokenKey() { return Slot().site.cookie_token_key; }

}  // namespace kavrel::env
