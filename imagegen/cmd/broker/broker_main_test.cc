// The built `broker` program run as a child process: its exit statuses and its metrics push.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "imagegen/proto/broker/broker.grpc.pb.h"
#include "standins/testing/child_process.h"
#include "standins/testing/push_gateway.h"

// Starts the broker in a throwaway directory and judges it by its exit status and the text it
// printed. BrokerProcess owns both the child and the directory: its constructor writes the
// configuration and spawns, Wait reaps, and the destructor kills whatever is still running. Tests
// of a serving broker first wait for its listening line, then send a signal or a request. Final
// log checks come after Wait, because the broker drains its queued log lines on the way out.
extern char** environ;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using ::kavrel::testing::Eventually;
using ::kavrel::testing::FreeLoopbackPort;
using ::kavrel::testing::PushGateway;

// A file that cannot be opened gives an empty string, so callers see it as no output yet.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Tests live in <build>/tests and programs in <build>/bin.
std::string BrokerBinary() {
  if (const char* binary_dir = std::getenv("KAVREL_BINARY_DIR"); binary_dir != nullptr) {
    return std::string(binary_dir) + "/bin/broker";
  }
  // Without the variable the path comes from the test's own executable: /b/tests/x loses two
  // components to become /b, giving /b/bin/broker.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" /
          "broker")
      .string();
}

// A broker process in its own working directory (where it finds its configuration), with
// stdout and stderr captured into files.
class BrokerProcess {
 public:
  // An empty config_yaml writes no file but still creates the directory, which is how a test gets
  // a broker without configuration. Entries of extra_env have the form NAME=value.
  BrokerProcess(const std::string& config_yaml, std::vector<std::string> args,
                std::vector<std::string> extra_env = {}) {
    // Together with the process id this gives each instance its own directory, such as
    // h2b-broker-4242-0 and then h2b-broker-4242-1.
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("h2b-broker-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_ / "resources/configs/broker");
    if (!config_yaml.empty()) {
      std::ofstream(dir_ / "resources/configs/broker/application.yaml") << config_yaml;
    }
    // The program path becomes argv[0]. It has to go in before the pointers are taken below, since
    // inserting moves the strings.
    args.insert(args.begin(), BrokerBinary());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    // All strings are stored before envp takes pointers into them: a growing vector may move its
    // elements and leave earlier pointers dangling.
    for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
    for (auto& e : extra_env) env_storage.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child changes directory before it executes the program, so a relative broker path would
    // be looked up inside dir_.
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn reports failure by its return value and may leave pid_ unspecified, so -1 is set
    // by hand; Wait and the destructor then leave the process alone.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_GT(pid_, 0) << "cannot start " << argv[0];
  }

  ~BrokerProcess() {
    // Still positive only if Wait has not reaped the child. The blocking waitpid after SIGKILL
    // leaves no zombie and makes sure nothing writes to the directory while it is removed.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The exit status, or -1 when it did not exit within the limit (or died of a signal).
  int Wait(std::chrono::milliseconds limit = 20s) {
    if (pid_ <= 0) return -1;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended, so the
    // check can be repeated until the limit.
    bool done = Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!done) return -1;
    // A reaped pid may be reused by the system, so it is forgotten here. After a timeout it is
    // kept, and the destructor still kills the child.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Call it before a successful Wait, which clears pid_.
  void Signal(int signal) { kill(pid_, signal); }
  std::string Stdout() const { return ReadFile(dir_ / "stdout"); }
  std::string Stderr() const { return ReadFile(dir_ / "stderr"); }
  // Searches everything captured on stdout so far, so text printed before the call counts too.
  bool WaitForLine(const std::string& text) {
    return Eventually([&] { return Stdout().find(text) != std::string::npos; }, 20s);
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// The queue shares add up to SlotsNum: 1 + 1 = 2. The text ends with a newline so that a case can
// append another top-level key.
constexpr char kConfig[] = R"(resPoolConfig:
  - LabelKey: "supportModels:sd15"
    SlotsNum: 2
    QueueAllocates: [{Queue: free, Num: 1}, {Queue: default, Num: 1}]
resPoolDivMethod: quantity
)";

// Every case ends before serving, so no signal is needed. The broker loads its token table before
// it parses flags, so the flag cases need a configuration that passes that step.
TEST(BrokerProgramTest, ExitStatusesOfTheStartUpPaths) {
  struct Case {
    std::string name;
    std::string config;
    std::vector<std::string> args;
    int status;
    std::string output;  // expected in stdout + stderr
  };
  // In the last case 200 would fit an unsigned byte but exceeds 127, the largest signed one.
  const std::vector<Case> cases = {
      {"help", kConfig, {"-h"}, 0, "Usage of broker:"},
      {"help lists the secret flags", kConfig, {"-help"}, 0,
       "  -attachToken string\n    \tattach token\n"},
      {"help lists the gateway password", kConfig, {"-help"}, 0,
       "  -gatewayPassword string\n    \tthe prometheus password\n"},
      {"help lists the port", kConfig, {"-h"}, 0,
       "  -port int\n    \tthe port number to listen on (default 8080)\n"},
      {"undefined flag", kConfig, {"-nosuch"}, 2, "flag provided but not defined: -nosuch"},
      {"bad value", kConfig, {"-port", "many"}, 2, "invalid value \"many\" for flag -port"},
      {"resPoolConfig not a list", "resPoolConfig: just text\n", {"-port", "0"}, 1,
       "Error parse resPoolDivConfig: just text"},
      {"negative SlotsNum", "resPoolDivMethod: quantity\nresPoolConfig: [{LabelKey: k, SlotsNum: -1}]\n",
       {"-port", "0"}, 1, "negative SlotsNum"},
      {"SlotsNum beyond any table",
       "resPoolDivMethod: quantity\nresPoolConfig: [{LabelKey: k, SlotsNum: 1000000000000000}]\n",
       {"-port", "0"}, 1,
       "Error parse resPoolDivConfig: resPoolConfig entry k: SlotsNum 1000000000000000 is above "
       "the largest supported table of 1000000 slots"},
      {"token limit beyond 8 bits",
       std::string(kConfig) + "tokens: [{value: tok-s3cret, concurrency: 200, desc: sched}]\n",
       {"-port", "0"}, 1, "outside the supported range"},
  };
  for (const Case& c : cases) {
    BrokerProcess broker(c.config, c.args);
    EXPECT_EQ(broker.Wait(), c.status) << c.name;
    const std::string output = broker.Stdout() + broker.Stderr();
    EXPECT_THAT(output, HasSubstr(c.output)) << c.name;
    // Only the last case has this text in its configuration; its error message must not quote the
    // token value.
    EXPECT_THAT(output, Not(HasSubstr("s3cret"))) << c.name;
  }
}

TEST(BrokerProgramTest, PortInUseExitsWithOne) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  // The port is still zero here, so the system picks a free one; getsockname below reads it back.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin6_port));
  BrokerProcess broker(kConfig, {"-port", port});
  EXPECT_EQ(broker.Wait(), 1);
  EXPECT_THAT(broker.Stdout(),
              HasSubstr("Error starting tcp listener,listen tcp :" + port +
                        ": bind: address already in use"));
  // Verification is on by default, but the broker logs this line only after its port is open.
  EXPECT_THAT(broker.Stdout(), Not(HasSubstr("Token verification enabled")));
  close(fd);
}

TEST(BrokerProgramTest, SignalsStopTheServerWithZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    const int port = FreeLoopbackPort();
    BrokerProcess broker(kConfig, {"-port", std::to_string(port), "-verifyToken=false"});
    // The broker installs its signal watcher before printing this line, so a signal sent
    // afterwards gets the orderly stop.
    ASSERT_TRUE(broker.WaitForLine("Server listening at")) << broker.Stdout();
    EXPECT_THAT(broker.Stdout(), HasSubstr("===============ConfigFile:application.yaml"));
    EXPECT_THAT(broker.Stdout(), Not(HasSubstr("Token verification enabled")));
    broker.Signal(signal);
    EXPECT_EQ(broker.Wait(), 0);
    EXPECT_THAT(broker.Stdout(),
                HasSubstr("System interrupt signal received, ready to stop broker"));
  }
  // Without a configuration file the broker still serves (every Attach is then refused).
  BrokerProcess bare("", {"-port", std::to_string(FreeLoopbackPort())});
  ASSERT_TRUE(bare.WaitForLine("Server listening at")) << bare.Stdout();
  EXPECT_THAT(bare.Stdout(), HasSubstr("Failed to read config file: "));
  EXPECT_THAT(bare.Stdout(), HasSubstr("Token verification enabled"));
  bare.Signal(SIGTERM);
  EXPECT_EQ(bare.Wait(), 0);
}

TEST(BrokerProgramTest, MetricsReachThePushGatewayWithThePasswordFromTheEnvironment) {
  PushGateway gateway;
  ASSERT_TRUE(gateway.ready()) << "prometheus-pushgateway did not start";
  const int port = FreeLoopbackPort();
  BrokerProcess broker(kConfig,
                       {"-port", std::to_string(port), "-verifyToken=false", "-pushMetrics",
                        "-gateway", gateway.Address(), "-gatewayUser", PushGateway::kUser},
                       {std::string("BROKER_GATEWAY_PASSWORD=") + PushGateway::kPassword,
                        "POD_NAME=pod-7"});
  ASSERT_TRUE(broker.WaitForLine("Server listening at")) << broker.Stdout();

  // A request waiting in a queue that no sidecar serves sets the pending gauge.
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                     grpc::InsecureChannelCredentials());
  auto stub = ::broker::SdApi::NewStub(channel);
  grpc::ClientContext context;
  ::broker::Txt2ImgRequest request;
  // No pool in kConfig names this queue, so the request stays pending and the gauge holds at 1.
  request.set_queue("nobody");
  auto reader = stub->Txt2Img(&context, request);

  EXPECT_TRUE(Eventually(
      [&] {
        const std::string metrics = gateway.Get("/metrics").second;
        // The job label joins the broker's job name with POD_NAME, here pod-7.
        return metrics.find("sd_webui_broker_pending_requests{") != std::string::npos &&
               metrics.find("job=\"sd-broker_pod-7\"") != std::string::npos &&
               metrics.find("queue=\"nobody\"} 1") != std::string::npos;
      },
      10s))
      << gateway.Get("/metrics").second;
  // Cancelling ends the waiting call, so Finish can return.
  context.TryCancel();
  reader->Finish();
  broker.Signal(SIGTERM);
  EXPECT_EQ(broker.Wait(), 0);
  // Checked after the exit, when the log is complete.
  EXPECT_THAT(broker.Stdout(), Not(HasSubstr(PushGateway::kPassword)));
  EXPECT_THAT(broker.Stdout(), Not(HasSubstr("Error occurred while pushing metrics")));
}

}  // namespace
