#include "appserver/http/server/allowed_hosts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrel::http {
namespace {

TEST(AllowedHosts, DefaultsAreTheLoopbackNamesAndTheListenHost) {
  EXPECT_EQ(AllowedHosts::Defaults("127.0.0.1"),
            (std::vector<std::string>{"localhost", "127.0.0.1", "::1"}));
  EXPECT_EQ(AllowedHosts::Defaults("web.internal"),
            (std::vector<std::string>{"localhost", "127.0.0.1", "::1", "web.internal"}));
  for (const char* every : {"", "0.0.0.0", "::", "[::]"}) {
    EXPECT_EQ(AllowedHosts::Defaults(every).size(), 3u) << every;
  }
}

TEST(AllowedHosts, HostAndOriginHeaders) {
  const AllowedHosts hosts({"localhost", "127.0.0.1", "[::1]", "Kavrel.Example"});
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case host_cases[] = {
      {"localhost", true},           {"localhost:8080", true},
      {"LOCALHOST:8080", true},      {"127.0.0.1:8080", true},
      {"[::1]:8080", true},          {"[::1]", true},
      {"kavrel.example", true},      {"::1", false},
      {"", false},                   {"rebind.example:8080", false},
      {"127.0.0.1.rebind.example", false},
      {"localhost.rebind.example:80", false},
      {"localhost.", false},         {"[::1", false},
      {"[::1]x", false},             {"user@localhost", false},
  };
  for (const Case& c : host_cases) EXPECT_EQ(hosts.AllowsHost(c.host), c.allowed) << c.host;
  const Case origin_cases[] = {
      {"http://localhost:3000", true},     {"https://kavrel.example", true},
      {"http://[::1]:8080", true},         {"http://127.0.0.1:8080/", true},
      {"null", false},                     {"http://rebind.example", false},
      {"http://localhost@rebind.example", false},
      {"localhost", false},                {"", false},
  };
  for (const Case& c : origin_cases) EXPECT_EQ(hosts.AllowsOrigin(c.host), c.allowed) << c.host;
}

TEST(AllowedHosts, AnEmptyListAllowsEveryHost) {
  const AllowedHosts all({});
  EXPECT_TRUE(all.AllowsAll());
  EXPECT_TRUE(all.AllowsHost("rebind.example"));
  EXPECT_TRUE(all.AllowsHost(""));
  EXPECT_TRUE(all.AllowsOrigin("null"));
}

}  // namespace
}  // namespace kavrel::http
