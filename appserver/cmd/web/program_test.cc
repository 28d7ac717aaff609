// Starts the `web` and `scheduler` programs as they are built and checks the start-up steps they
// have so far: configuration, metrics endpoint, stop on SIGTERM with exit status 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "standins/testing/child_process.h"
#include "standins/testing/mongo_env.h"

namespace {

std::string SourceDir() {
  const char* v = std::getenv("KAVREL_SOURCE_DIR");
  return v == nullptr ? "." : v;
}

// The programs are built into bin/ beside the tests/ folder that holds this test.
std::string BinaryDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "build";
  std::string exe(buf, static_cast<size_t>(n));
  std::string tests = exe.substr(0, exe.rfind('/'));
  return tests.substr(0, tests.rfind('/'));
}

bool PortFree(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// Whether the process has SIGTERM in its blocked set (/proc/<pid>/status, "SigBlk:" in hex).
bool BlocksSigterm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (SIGTERM - 1)) & 1;
    }
  }
  return false;
}

std::string ConfigDir(const std::string& mongodb_url) {
  auto dir = kavrel::testing::MakeTempDir("kavrel-program");
  EXPECT_TRUE(dir.ok());
  std::ofstream(*dir + "/application.yaml")
      << "mongodb:\n  url: " << mongodb_url << "\n  dbName: " << kavrel::testing::UniqueDbName("program")
      << "\n  timeout: 1\n  connectTimeout: 1\n";
  return *dir;
}

std::string ReachableConfigDir() { return ConfigDir(kavrel::testing::MongoUri()); }

struct ProgramCase {
  std::string program;
  int metrics_port;
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.program; }

class ProgramTest : public testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramTest, ServesMetricsAndStopsOnSigterm) {
  const ProgramCase& c = GetParam();
  const bool port_free = PortFree(c.metrics_port);
  kavrel::testing::SpawnOptions options;
  options.extra_env = {"APP_CONFIG_DIR=" + ReachableConfigDir(), "CONFIG_FILE=",
                       "I18N_DIR=" + SourceDir() + "/resources/i18n"};
  auto child = kavrel::testing::ChildProcess::Spawn({BinaryDir() + "/bin/" + c.program}, options);
  ASSERT_TRUE(child.ok()) << child.status();
  if (port_free) {
    httplib::Client client("127.0.0.1", c.metrics_port);
    auto metrics = client.Get("/metrics");
    for (int i = 0; i < 300 && !(metrics && metrics->status == 200); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      metrics = client.Get("/metrics");
    }
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_THAT(metrics->body, testing::HasSubstr("process_cpu_seconds_total"));
    auto other = client.Get("/other");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);
  } else {
    std::fprintf(stderr, "port %d is taken; checking the stop only\n", c.metrics_port);
    // A SIGTERM that arrives before the program blocks it would end the process by default.
    ASSERT_TRUE(kavrel::testing::Eventually([&] { return BlocksSigterm(child->pid()); },
                                            std::chrono::seconds(30)));
  }
  int status = child->Stop(std::chrono::seconds(15));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_P(ProgramTest, MissingConfigurationStopsAtOnce) {
  const ProgramCase& c = GetParam();
  std::string cmd = "APP_CONFIG_DIR=/nonexistent-kavrel-config timeout 30 " + BinaryDir() +
                    "/bin/" + c.program + " >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramTest,
                         testing::Values(ProgramCase{"web", 3000}, ProgramCase{"scheduler", 3001}),
                         [](const auto& info) { return info.param.program; });

TEST_P(ProgramTest, UnreachableMongoDbStopsAtStartUp) {
  const ProgramCase& c = GetParam();
  std::string cmd = "APP_CONFIG_DIR=" + ConfigDir("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=1000") +
                    " CONFIG_FILE= timeout 30 " + BinaryDir() + "/bin/" + c.program + " 2>&1";
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), out)) > 0;) text.append(buf, n);
  int status = pclose(out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(text, testing::HasSubstr("ping mongodb error , "));
}

TEST(WebProgram, MissingMessageFilesStopAtStartUp) {
  std::string cmd = "APP_CONFIG_DIR=" + ReachableConfigDir() +
                    " I18N_DIR=/nonexistent-kavrel-i18n timeout 30 " + BinaryDir() +
                    "/bin/web >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
