// Process-wide values of `web` and `scheduler` taken from the environment and the `site.*` keys.
//
//   const kavrel::configs::Settings& settings = kavrel::configs::InitSettings();
//   kavrel::env::Init(settings.site);   // prints the "Init enviroment" line
//   std::string port = kavrel::env::AppPortNum();
//
// Thread-safety: Init runs once during process initialisation; the getters are safe from any
// thread afterwards.
#pragma once

#include <string>

#include "appserver/pkg/configs/settings.h"

namespace kavrel::env {

// Reads APP_PORT_NUM (empty or unset: "30000") and keeps the `site.*` settings, then prints to
// standard output
// "=============== Init enviroment, site:%s,env:%s,region:%v,cookieTokenKey:%s =============".
void Init(const configs::SiteSettings& site);

// The port of the application origin; reads APP_PORT_NUM on first use if Init has not run.
const std::string& AppPortNum();
const std::string& AppSite();
const std::string& AppEnv();
const std::string& AppRegion();
const std::string& CookieTokenKey();

// The value of an environment variable; empty when unset.
std::string Getenv(const char* name);

}  // namespace kavrel::env
