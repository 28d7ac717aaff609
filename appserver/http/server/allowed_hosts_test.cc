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

TEST(AllowedHosts, HostHeaders) {
  const AllowedHosts hosts({"localhost", "127.0.0.1", "[::1]", "Kavrel.Example"});
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"localhost", true},           {"localhost:8080", true},
      {"LOCALHOST:8080", true},      {"127.0.0.1:8080", true},
      {"[::1]:8080", true},          {"[::1]", true},
      {"kavrel.example", true},      {"localhost:65535", true},
      {"::1", false},                {"", false},
      {"rebind.example:8080", false},
      {"127.0.0.1.rebind.example", false},
      {"localhost.rebind.example:80", false},
      {"localhost.", false},         {"[::1", false},
      {"[::1]x", false},             {"user@localhost", false},
      // Only a name and a numeric port: what follows the name must be the port alone.
      {"localhost:x@rebind.example", false},
      {"localhost:80@rebind.example", false},
      {"localhost:8080/rebind.example", false},
      {"localhost:", false},         {"localhost:65536", false},
      {"localhost:123456", false},   {"localhost:8080:80", false},
      {"localhost :8080", false},    {"local%68ost", false},
      {"[localhost]", false},        {"[::1]:x", false},
      {"[]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hosts.AllowsHost(c.host), c.allowed) << c.host;
}

TEST(AllowedHosts, OriginsOfThisServerAndListedOnesOnly) {
  const AllowedHosts hosts({"localhost", "127.0.0.1", "[::1]", "Kavrel.Example"},
                           {"http://localhost:3000", "HTTPS://Studio.Example", "not an origin"});
  struct Case {
    const char* origin;
    const char* host;  // the request's Host header
    bool allowed;
  };
  const Case cases[] = {
      // A page of this server: same host and port as the request.
      {"http://localhost:8080", "localhost:8080", true},
      {"http://LocalHost:8080", "localhost:8080", true},
      {"http://127.0.0.1:8080/", "127.0.0.1:8080", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://localhost", "localhost", true},
      {"http://localhost:80", "localhost", true},
      {"https://kavrel.example", "kavrel.example", true},
      {"https://kavrel.example", "kavrel.example:443", true},
      // Another port of an allowed host is another site.
      {"http://localhost:1234", "localhost:8080", false},
      {"http://localhost", "localhost:8080", false},
      {"https://localhost:8080", "localhost", false},
      {"http://127.0.0.1:8080", "localhost:8080", false},
      {"ws://localhost:8080", "localhost:8080", false},
      // Listed origins: scheme, host and port as listed.
      {"http://localhost:3000", "localhost:8080", true},
      {"https://studio.example", "127.0.0.1:8080", true},
      {"https://studio.example:443", "127.0.0.1:8080", true},
      {"http://studio.example", "127.0.0.1:8080", false},
      {"https://studio.example:8443", "127.0.0.1:8080", false},
      {"http://localhost:3001", "localhost:8080", false},
      // Other sites and what is no origin.
      {"http://rebind.example", "localhost:8080", false},
      {"http://rebind.example:8080", "rebind.example:8080", false},
      {"http://localhost@rebind.example", "localhost:8080", false},
      {"http://localhost:8080@rebind.example", "localhost:8080", false},
      {"http://localhost:8080/page", "localhost:8080", false},
      {"null", "localhost:8080", false},
      {"localhost:8080", "localhost:8080", false},
      {"", "localhost:8080", false},
      {"not an origin", "localhost:8080", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hosts.AllowsOrigin(c.origin, c.host), c.allowed) << c.origin << " from " << c.host;
  }
  EXPECT_TRUE(AllowedHosts::IsOrigin("https://studio.example:8443"));
  EXPECT_FALSE(AllowedHosts::IsOrigin("studio.example"));
}

TEST(AllowedHosts, AnEmptyListAllowsEveryHost) {
  const AllowedHosts all({});
  EXPECT_TRUE(all.AllowsAll());
  EXPECT_TRUE(all.AllowsHost("rebind.example"));
  EXPECT_TRUE(all.AllowsHost(""));
  EXPECT_TRUE(all.AllowsOrigin("null", ""));
}

}  // namespace
}  // namespace kavrel::http
