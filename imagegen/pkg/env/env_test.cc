/*
 * Tests the cached variables, the secret lookup and the loopback check, changing the real
 * environment of the test process. The cache test must set its variables before anything calls an
 * accessor or Load(), since the first such call fixes the values for the rest of the process.
 */
#include "imagegen/pkg/env/env.h"

#include <cstdlib>

#include "gtest/gtest.h"

namespace imagegen::env {
namespace {

TEST(EnvTest, ValuesAreReadOnceAndUnsetGivesEmpty) {
  setenv("APP_ENV", "prod", 1);
  setenv("NODE_IP", "10.0.0.5", 1);
  // Clears a value the test process may have inherited, which would break the empty expectation
  // below.
  unsetenv("POD_IP");
  setenv("POD_NAME", "sidecar-7", 1);

  EXPECT_EQ(AppEnv(), "prod");
  EXPECT_EQ(NodeIp(), "10.0.0.5");
  EXPECT_EQ(PodIp(), "");
  EXPECT_EQ(PodName(), "sidecar-7");

  // Later changes of the environment do not reach the process-wide values.
  setenv("APP_ENV", "dev", 1);
  setenv("POD_IP", "10.1.1.1", 1);
  EXPECT_EQ(AppEnv(), "prod");
  // Still empty although POD_IP is now set: the first AppEnv() call read all four variables at
  // once.
  EXPECT_EQ(PodIp(), "");
  // A fresh read sees them.
  Values fresh = ReadFromEnvironment();
  EXPECT_EQ(fresh.app_env, "dev");
  EXPECT_EQ(fresh.pod_ip, "10.1.1.1");
}

TEST(EnvTest, SecretFromEnvPrefersTheCommandLine) {
  setenv("KAVREL_TEST_SECRET", "from-env", 1);
  unsetenv("KAVREL_TEST_UNSET_SECRET");
  struct Case {
    const char* name;
    const char* flag;
    const char* variable;
    const char* want;
  };
  for (const Case& c : {
           Case{"flag wins", "from-flag", "KAVREL_TEST_SECRET", "from-flag"},
           Case{"empty flag reads env", "", "KAVREL_TEST_SECRET", "from-env"},
           Case{"both empty", "", "KAVREL_TEST_UNSET_SECRET", ""},
           Case{"no variable", "", nullptr, ""},
       }) {
    EXPECT_EQ(SecretFromEnv(c.flag, c.variable), c.want) << c.name;
  }
}


TEST(EnvTest, LoopbackTargets) {
  struct Case {
    const char* target;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:60041", true},       {"127.1.2.3:1", true},
      {"localhost:60041", true},       {"[::1]:60041", true},
      {"dns:///127.0.0.1:60041", true}, {"ipv4:127.0.0.1:60041", true},
      {"10.0.0.5:60041", false},       {"broker.example.com:443", false},
      {"127.0.0.1.evil.example:1", false}, {"127.0.0.1", false},
      {"[::2]:60041", false},          {"localhost.example.com:1", false},
      {"127.0.0.1@evil:1", false},     {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(imagegen::env::IsLoopbackTarget(c.target), c.loopback) << c.target;
  }
}

}  // namespace
}  // namespace imagegen::env
