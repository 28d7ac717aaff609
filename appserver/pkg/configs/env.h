// Process-wide values of `web` and `scheduler` taken from the environment and the `site.*` keys.
//
//   kavrel::configs::InitConfigStore();
//   kavrel::env::Init();   // prints the "Init enviroment" line
//   std::string port = kavrel::env::AppPortNum();
//
// Thread-safety: Init runs once during process initialisation; the getters are safe from any
// thread afterwards.
#pragma once

#include <string>

namespace kavrel::env {

// Reads APP_PORT_NUM (empty or unset: "30000") and `site.domain`, `site.env`, `site.region`,
// `site.cookieTokenKey` from the configuration store, then prints to standard output
// "=============== Init enviroment, site:%s,env:%s,region:%v,cookieTokenKey:%s =============".
void Init();

// The port of the application origin; reads APP_PORT_NUM on first use if Init has not run.
const std::string& AppPortNum();
const std::string& AppSite();
const std::string& AppEnv();
const std::string& AppRegion();
const std::string& CookieTokenKey();

// The value of an environment variable; empty when unset.
std::string Getenv(const char* name);

}  // namespace kavrel::env
