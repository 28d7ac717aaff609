// The sidecar program as a child process: command line, exit statuses, secrets in the log, the
// health monitor's stop and the signal watcher, with production timings.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imagegen/pkg/sidecar/fake_broker_for_test.h"
#include "imagegen/pkg/sidecar/test_pki_for_test.h"
#include "standins/webui/webui_standin.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// How long a wait for the child's own progress (its start, its attachment, its exit) may take
// before the test gives up. A safety net, not an expectation: a sanitized child on a loaded
// machine takes seconds to start and to end; one that has not got there by now is stuck.
constexpr std::chrono::seconds kChildSafetyNet{60};

std::string SidecarBinary() {
  const char* dir = std::getenv("KAVREL_BINARY_DIR");
  return std::string(dir ? dir : "build") + "/bin/sidecar";
}

// A child process whose standard output and error go to a file.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    char path[] = "/tmp/sidecar_main_test_XXXXXX";
    const int fd = mkstemp(path);
    output_path_ = path;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      for (const auto& entry : env) putenv(const_cast<char*>(entry.c_str()));
      std::vector<char*> argv;
      std::string binary = SidecarBinary();
      argv.push_back(binary.data());
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(fd);
  }
  ~Child() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
    unlink(output_path_.c_str());
  }
  // The exit status once the child has exited, or nullopt when it is still running after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit = kChildSafetyNet) {
    const auto end = Clock::now() + limit;
    while (!exited_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exit_code_;
  }
  void Signal(int signal) { kill(pid_, signal); }
  std::string Output() const {
    std::ifstream in(output_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  pid_t pid_ = -1;
  std::string output_path_;
  bool exited_ = false;
  int exit_code_ = -1;
};

bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = kChildSafetyNet) {
  const auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST(SidecarMainTest, CommandLineExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {{"-broker", ""}, 2, "Arguments:: broker:, brokerTLS:false"},
      {{"-webui="}, 2, "-webui string"},
      {{"-h"}, 0, "Usage of sidecar:"},
      {{"--help"}, 0, "the broker addr (default \"127.0.0.1:60041\")"},
      {{"-nosuchflag"}, 2, "flag provided but not defined: -nosuchflag"},
      {{"-brokerTLS=maybe"}, 2, "invalid value \"maybe\" for flag -brokerTLS"},
      {{"-broker"}, 2, "flag needs an argument: -broker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Child child(c.args);
    EXPECT_EQ(child.Wait(), c.status);
    EXPECT_THAT(child.Output(), HasSubstr(c.output));
  }
}

TEST(SidecarMainTest, SecretsComeFromTheEnvironmentAndAreNeverLoggedAndASignalWhileWaitingEndsAtOnce) {
  // The web UI never answers, so the program waits for it; the signal then ends it at once.
  Child child({"-webui", "http://127.0.0.1:1", "-broker", "127.0.0.1:1", "-gatewayPassword",
               "flag-password", "-pushMetrics", "-gateway", "127.0.0.1:1"},
              {"SIDECAR_BROKER_TOKEN=env-token-value"});
  ASSERT_TRUE(Eventually(
      [&] { return child.Output().find("Wait until webui is ready") != std::string::npos; }));
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 1);
  const std::string output = child.Output();
  EXPECT_THAT(output, HasSubstr("Arguments:: broker:127.0.0.1:1, brokerTLS:false"));
  EXPECT_THAT(output, HasSubstr("System interrupt signal received, ready to stop sidecar"));
  // At once: the end of the wait, not the stop delay of a program that served.
  EXPECT_THAT(output, HasSubstr("context canceled"));
  EXPECT_THAT(output, Not(HasSubstr("Sidecar crashed")));
  EXPECT_THAT(output, Not(HasSubstr("Sidecar stopped")));
  EXPECT_THAT(output, Not(HasSubstr("env-token-value")));
  EXPECT_THAT(output, Not(HasSubstr("flag-password")));
}

// A token from the environment makes the connection TLS, verified against the trusted roots (a
// test CA here), and travels as a bearer token.
TEST(SidecarMainTest, ATokenFromTheEnvironmentGoesOverVerifiedTls) {
  const auto pki = imagegen::sidecar::testing::MakePki();
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({pki.server.key_pem, pki.server.cert_pem});
  imagegen::sidecar::testing::FakeBroker broker(0, grpc::SslServerCredentials(tls));
  auto webui = standins::webui::WebuiStandin::Start({}).value();
  Child child({"-webui", webui->BaseUrl(), "-broker", broker.Address()},
              {"SIDECAR_BROKER_TOKEN=env-token-value",
               "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=" + pki.ca_file});
  // It attaches after its first health check of the web UI, 3 s after its start.
  auto session = broker.NextSession(kChildSafetyNet);
  ASSERT_NE(session, nullptr) << child.Output();
  EXPECT_EQ(session->Token(), "Bearer env-token-value");
  auto join = session->Read();
  ASSERT_TRUE(join.has_value());
  EXPECT_EQ(join->command(), ::broker::SidecarMessage::JOIN_REQUEST);
  EXPECT_THAT(child.Output(), Not(HasSubstr("env-token-value")));
}

// Both behaviours of the health monitor side by side, with production timings: the first check
// comes 3 s after start, the failing one up to 3 s later; with the flag on the program calls
// /_stop and ends 3 s after that with status 1; with it off it goes on, until a signal stops it
// 3 s later. The test waits for each of these events; only the stop delay is timed.
TEST(SidecarMainTest, AFailedHealthCheckStopsTheWebuiAndTheProgramOnlyWithTheFlag) {
  constexpr auto kStopDelay = std::chrono::seconds(3);
  imagegen::sidecar::testing::FakeBroker broker;
  auto webui_on = standins::webui::WebuiStandin::Start({}).value();
  auto webui_off = standins::webui::WebuiStandin::Start({}).value();
  Child on({"-webui", webui_on->BaseUrl(), "-broker", broker.Address()});
  Child off({"-webui", webui_off->BaseUrl(), "-broker", broker.Address(),
             "-stopWebuiWhenCheckHealthFailed=false"});
  ASSERT_TRUE(Eventually([&] { return on.Output().find("Webui ready") != std::string::npos &&
                                      off.Output().find("Webui ready") != std::string::npos; }));
  standins::webui::Faults unhealthy;
  unhealthy.health_status = 503;
  webui_on->SetFaults(unhealthy);
  webui_off->SetFaults(unhealthy);

  ASSERT_TRUE(Eventually([&] { return webui_on->GetCounters().stops == 1; }));
  EXPECT_EQ(on.Wait(), 1);
  // One stop delay after the /_stop call arrived, and not a second delay on top of it.
  const auto took = Clock::now() - webui_on->GetCounters().last_stop_at;
  EXPECT_GE(took, kStopDelay);
  EXPECT_LT(took, 2 * kStopDelay);
  const std::string on_output = on.Output();
  for (const char* line : {"Webui health check failed", "Trying to shutdown webui server",
                           "Sidecar crashed, ", "Webui health monitor stopped, context canceled",
                           "Sidecar stopped"}) {
    EXPECT_THAT(on_output, HasSubstr(line));
  }

  // The other one fails its checks too but goes on: its monitor takes a second failed verdict
  // after the first (a stopping program takes none), and it never calls /_stop.
  const std::string failed = "Webui health check failed";
  ASSERT_TRUE(Eventually([&] {
    const std::string output = off.Output();
    const size_t first = output.find(failed);
    return first != std::string::npos && output.find(failed, first + 1) != std::string::npos;
  }));
  EXPECT_FALSE(off.Wait(std::chrono::milliseconds(0)).has_value());
  EXPECT_EQ(webui_off->GetCounters().stops, 0);
  EXPECT_THAT(off.Output(), Not(HasSubstr("Trying to shutdown webui server")));
  // A signal while serving: "Sidecar crashed", then "Sidecar stopped" 3 s later, status 1.
  const auto signalled = Clock::now();
  off.Signal(SIGTERM);
  EXPECT_EQ(off.Wait(), 1);
  EXPECT_GE(Clock::now() - signalled, kStopDelay);
  EXPECT_THAT(off.Output(), HasSubstr("Sidecar stopped"));
}

}  // namespace
