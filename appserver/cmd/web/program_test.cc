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

// An unset variable gives the working directory, so the message files are then looked for in
// ./resources/i18n.
std::string SourceDir() {
  const char* v = std::getenv("KAVREL_SOURCE_DIR");
  return v == nullptr ? "." : v;
}

// The programs are built into bin/ beside the tests/ folder that holds this test.
std::string BinaryDir() {
  char buf[4096];
  // readlink() writes no terminating null, so the string below is built from the returned length,
  // and one byte of the buffer stays unused.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "build";
  std::string exe(buf, static_cast<size_t>(n));
  // Two cuts: /b/tests/program_test becomes /b/tests and then /b. Callers add "/bin/" and the
  // program's name to it.
  std::string tests = exe.substr(0, exe.rfind('/'));
  return tests.substr(0, tests.rfind('/'));
}

// Tries to bind the port on every interface, so a listener on any local address makes the answer
// false. The socket is closed again, so the answer holds only for that moment.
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
      // Bit n-1 of the mask stands for signal n: SIGTERM is 15, so bit 14 is tested (hex 4000).
      // stoull skips the tab after the label.
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (SIGTERM - 1)) & 1;
    }
  }
  // Also the answer for a process that has gone, whose status file cannot be opened; a caller that
  // polls then runs into its own time limit.
  return false;
}

// Writes a new folder with its own application.yaml on each call and returns its path. A
// `web_port` of 0 is replaced by a free port, while `metrics_port` is written as given. `extra`
// follows the `web:` block directly: text indented by two spaces continues that block, and text
// without indent opens a section of its own.
std::string ConfigDir(const std::string& mongodb_url, int web_port = 0,
                      const std::string& extra = "", int metrics_port = 0) {
  auto dir = kavrel::testing::MakeTempDir("kavrel-program");
  EXPECT_TRUE(dir.ok());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a program can read it.
  std::ofstream(*dir + "/application.yaml")
      << "mongodb:\n  url: " << mongodb_url << "\n  dbName: " << kavrel::testing::UniqueDbName("program")
      << "\n  timeout: 1\n  connectTimeout: 1\n"
      << "web:\n  port: " << (web_port > 0 ? web_port : kavrel::testing::FreeLoopbackPort())
      << "\n  metricsPort: " << metrics_port << "\n"
      << extra;
  return *dir;
}

// Runs `program` with the configuration in `config_dir` until it ends by itself; its output and
// exit status.
std::pair<std::string, int> RunProgram(const std::string& program, const std::string& config_dir) {
  // `timeout 60` ends a program that does not stop by itself; the exit status is then 124, which
  // fails the callers' check for 1. Setting CONFIG_FILE here keeps a value from the test's own
  // environment away from the program.
  std::string cmd = "APP_CONFIG_DIR=" + config_dir + " CONFIG_FILE= I18N_DIR=" + SourceDir() +
                    "/resources/i18n timeout 60 " + BinaryDir() + "/bin/" + program + " 2>&1";
  FILE* out = popen(cmd.c_str(), "r");
  std::string text;
  char buf[4096];
  // The pipe is read to its end before pclose(), since a program that fills the pipe would block
  // and never exit.
  for (size_t n; out != nullptr && (n = fread(buf, 1, sizeof(buf), out)) > 0;) text.append(buf, n);
  // The result is a wait status, not an exit code, hence WIFEXITED and WEXITSTATUS in the callers.
  // The -1 of a failed popen() does not pass WIFEXITED.
  int status = out == nullptr ? -1 : pclose(out);
  return {text, status};
}

std::pair<std::string, int> RunWeb(const std::string& config_dir) {
  return RunProgram("web", config_dir);
}

std::string ReachableConfigDir() { return ConfigDir(kavrel::testing::MongoUri()); }

struct ProgramCase {
  std::string program;
  int metrics_port;
};

// GoogleTest finds this function by argument lookup and prints the program's name for a parameter
// instead of its raw bytes.
void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.program; }

class ProgramTest : public testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramTest, ServesMetricsAndStopsOnSigterm) {
  const ProgramCase& c = GetParam();
  // Asked before the program starts, because afterwards the program itself holds the port. The
  // answer decides whether the metrics are read or only the stop is checked.
  const bool port_free = PortFree(c.metrics_port);
  kavrel::testing::SpawnOptions options;
  options.extra_env = {"APP_CONFIG_DIR=" + ReachableConfigDir(), "CONFIG_FILE=",
                       "I18N_DIR=" + SourceDir() + "/resources/i18n"};
  // The web program's metrics port comes from its configuration.
  if (c.program == "web") {
    // Replaces the first entry of `extra_env`, so APP_CONFIG_DIR must stay at index 0. The
    // scheduler needs no such setting: its port is the constant kSchedulerMetricsPort.
    const std::string dir = ConfigDir(kavrel::testing::MongoUri(), 0, "", c.metrics_port);
    options.extra_env[0] = "APP_CONFIG_DIR=" + dir;
  }
  auto child = kavrel::testing::ChildProcess::Spawn({BinaryDir() + "/bin/" + c.program}, options);
  ASSERT_TRUE(child.ok()) << child.status();
  if (port_free) {
    httplib::Client client("127.0.0.1", c.metrics_port);
    auto metrics = client.Get("/metrics");
    // Start-up takes a while and a refused connection gives an empty result, so the request is
    // repeated: 300 rounds with 50 ms between them, at least 15 s.
    for (int i = 0; i < 300 && !(metrics && metrics->status == 200); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      metrics = client.Get("/metrics");
    }
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_THAT(metrics->body, testing::HasSubstr("process_cpu_seconds_total"));
    // Both programs expose the waiting-task gauges.
    EXPECT_THAT(metrics->body, testing::HasSubstr("upscale_task_waiting_count 0"));
    auto other = client.Get("/other");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);
    // No setting names a host: only this machine may read the metrics.
    EXPECT_THAT(kavrel::testing::ListenAddresses(c.metrics_port), testing::ElementsAre("127.0.0.1"));
  } else {
    std::fprintf(stderr, "port %d is taken; checking the stop only\n", c.metrics_port);
    // A SIGTERM that arrives before the program blocks it would end the process by default.
    ASSERT_TRUE(kavrel::testing::Eventually([&] { return BlocksSigterm(child->pid()); },
                                            std::chrono::seconds(30)));
  }
  int status = child->Stop(std::chrono::seconds(15));
  // A program killed by the signal's default action would not pass WIFEXITED; this shows that it
  // caught the signal and ended by itself.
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

// The instantiation also covers the TEST_P cases defined further down, since GoogleTest combines
// cases and parameters only when it is initialised. The last argument makes the program's name the
// suffix of each test name.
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
  // Many start-up failures end with status 1, so the text is what shows that the program got as
  // far as MongoDB.
  EXPECT_THAT(text, testing::HasSubstr("ping mongodb error , "));
}

TEST_P(ProgramTest, AFixedKeyAFileSetsIsLoggedAsNotUsed) {
  // MongoDB cannot be reached, so the program stops once start-up has passed the settings.
  auto [text, status] = RunProgram(
      GetParam().program, ConfigDir("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=1000", 0,
                                    "log:\n  level: debug\n"));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(text, testing::HasSubstr("log.level is fixed at info; the file's value is not used"));
  // ConfigDir() writes a unique mongodb.dbName into each file, so this warning appears without
  // anything in `extra`.
  EXPECT_THAT(text, testing::HasSubstr(
                        "mongodb.dbName is fixed at ai_native; the file's value is not used"));
  // The file asks for the debug level; a line of that level would mean that the value was used
  // after all.
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("[debug]")));
}

TEST_P(ProgramTest, ARefusedSettingStopsAtStartUpNamingItsKey) {
  auto [text, status] = RunProgram(
      GetParam().program,
      ConfigDir(kavrel::testing::MongoUri(), 0, "scheduler:\n  wakeups: maybe\n"));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(text, testing::HasSubstr(
                        "configuration key scheduler.wakeups: \"maybe\" is not a boolean"));
  // Settings are read before the logger starts, so a refused value must end the program before
  // this line is written. MongoDB is reachable here and cannot be the reason for the stop.
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("logger inited.")));
}

TEST(WebProgram, StopsOnSigtermWithItsStopLines) {
  const int port = kavrel::testing::FreeLoopbackPort();
  auto dir = ConfigDir(kavrel::testing::MongoUri(), port);
  const std::string log = dir + "/web.log";
  kavrel::testing::SpawnOptions options;
  options.extra_env = {"APP_CONFIG_DIR=" + dir, "CONFIG_FILE=",
                       "I18N_DIR=" + SourceDir() + "/resources/i18n"};
  // `exec` replaces the shell with `web`, so the child's process id is that of `web` and the stop
  // signal goes to it and not to a shell in between.
  auto child = kavrel::testing::ChildProcess::Spawn(
      {"/bin/sh", "-c", "exec " + BinaryDir() + "/bin/web >" + log + " 2>&1"}, options);
  ASSERT_TRUE(child.ok()) << child.status();
  httplib::Client client("127.0.0.1", port);
  // The signal may be sent only once the server answers; otherwise the start line might not be in
  // the log yet.
  ASSERT_TRUE(kavrel::testing::Eventually(
      [&] {
        auto r = client.Get("/healthStatus");
        return r && r->status == 200 && r->body == "SUCCESS";
      },
      std::chrono::seconds(30)));
  int status = child->Stop(std::chrono::seconds(15));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The space after the port keeps a longer number with the same first digits from matching.
  const size_t started = text.find("[info] Web Server started at 127.0.0.1:" + std::to_string(port) + " ");
  const size_t signal = text.find("[warning] System interrupt signal received, ready to stop server");
  const size_t down = text.find("[info] Web Server Shutdownd");
  const size_t fatal = text.find("[fatal] http: Server closed");
  ASSERT_NE(started, std::string::npos) << text;
  ASSERT_NE(signal, std::string::npos) << text;
  ASSERT_NE(down, std::string::npos) << text;
  ASSERT_NE(fatal, std::string::npos) << text;
  // The order follows main(): the signal thread logs the warning and calls Shutdown(), then
  // Start() returns and its message is logged as fatal.
  EXPECT_LT(started, signal);
  EXPECT_LT(signal, down);
  EXPECT_LT(down, fatal);
}

// A deployment whose metrics are scraped from another machine names the interface.
TEST(WebProgram, TheMetricsHostSettingNamesTheInterface) {
  const int metrics_port = kavrel::testing::FreeLoopbackPort();
  kavrel::testing::SpawnOptions options;
  // Written under `web:`, right after its metrics port.
  const std::string dir =
      ConfigDir(kavrel::testing::MongoUri(), 0, "  metricsHost: 0.0.0.0\n", metrics_port);
  options.extra_env = {"APP_CONFIG_DIR=" + dir, "CONFIG_FILE=",
                       "I18N_DIR=" + SourceDir() + "/resources/i18n"};
  auto child = kavrel::testing::ChildProcess::Spawn({BinaryDir() + "/bin/web"}, options);
  ASSERT_TRUE(child.ok()) << child.status();
  ASSERT_TRUE(kavrel::testing::AnswersHttp(metrics_port, "/metrics", std::chrono::seconds(30)));
  EXPECT_THAT(kavrel::testing::ListenAddresses(metrics_port), testing::ElementsAre("0.0.0.0"));
  child->Stop(std::chrono::seconds(15));
}

TEST(WebProgram, ATakenPortEndsItWithTheListenError) {
  // Hold a port: a listening socket on the loopback address.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a free port, which getsockname() reads back below.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  auto [text, status] = RunWeb(ConfigDir(kavrel::testing::MongoUri(), port));
  // Closed only after RunWeb() has returned, that is after `web` has ended; closed earlier, the
  // port could be bound and `web` would keep running.
  close(fd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const size_t started = text.find("Web Server started at 127.0.0.1:" + std::to_string(port) + " ");
  const size_t down = text.find("Web Server Shutdownd");
  const size_t fatal = text.find("[fatal] listen tcp 127.0.0.1:" + std::to_string(port) +
                                 ": bind: address already in use");
  ASSERT_NE(started, std::string::npos) << text;
  ASSERT_NE(fatal, std::string::npos) << text;
  EXPECT_LT(started, down);
  // Also catches a missing shutdown line: its position would be npos, the largest size_t, which is
  // not less than `fatal`.
  EXPECT_LT(down, fatal);
}

TEST(WebProgram, APromptSuggestionAddressThatIsNoUrlStopsIt) {
  auto [text, status] = RunWeb(ConfigDir(kavrel::testing::MongoUri(), 0,
                                         "prompt:\n  suggesting:\n    api: '://nowhere'\n"));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(text, testing::HasSubstr("error occurred while parsing prompt.suggesting.api:://nowhere,"));
  // The address is checked in InitRoutes(), long before the server starts, so the start line must
  // not appear.
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("Web Server started")));
}

TEST(WebProgram, MissingMessageFilesStopAtStartUp) {
  // Configuration and MongoDB are in order here; the folder of the message files is the one thing
  // that is missing.
  std::string cmd = "APP_CONFIG_DIR=" + ReachableConfigDir() +
                    " I18N_DIR=/nonexistent-kavrel-i18n timeout 30 " + BinaryDir() +
                    "/bin/web >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
