// Heartbeats under load: the built `broker` program (production timings: a heartbeat every 2 s)
// with idle sidecars in the queue "default", first quiet, then while a burst of 20
// ControlnetDetect calls with 25 MiB images is handed over and the broker's standard output is a
// pipe read slowly (a slow log collector) for 9 s. Reports how late heartbeats arrive (interval
// minus 2 s) at 20 watching sidecars in each phase; the quiet phase is the baseline of the same
// run. The calls and the 20 sidecars that serve them (in "default", the watchers in a pool of
// their own) run in a second process (this program with --load), so that moving 1 GB through the
// load's own threads does not delay the watchers.
//
//   build-bench/bench/broker_heartbeat_bench [--broker PATH]
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "bench/broker/bench_util.h"
#include "bench/broker/broker_process.h"
#include "bench/report/report.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSidecars = 20;  // the watchers
constexpr int kDetectCalls = 20;
constexpr size_t kImageBytes = 25u << 20;
constexpr double kHeartbeatMs = 2000;

// Drains the broker's standard output, fast or slowly (256 bytes every 250 ms, about 1 KB/s).
class StdoutReader {
 public:
  explicit StdoutReader(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~StdoutReader() {
    stop_ = true;
    thread_.join();
  }
  void SetSlow(bool slow) { slow_ = slow; }

 private:
  void Run() {
    char buffer[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const size_t want = slow_ ? 256 : sizeof(buffer);
      if (read(fd_, buffer, want) <= 0) return;
      if (slow_) std::this_thread::sleep_for(250ms);
    }
  }
  const int fd_;
  std::atomic<bool> slow_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Lateness {
  double p50 = 0, max = 0;
  size_t streams = 0;
};

// From each watcher's longest stretch without a heartbeat in the window.
Lateness Measure(std::vector<double> gaps) {
  for (double& gap : gaps) gap -= kHeartbeatMs;
  return {bench::Percentile(gaps, 50), bench::Percentile(gaps, 100), gaps.size()};
}

std::atomic<int> detect_done{0};
std::atomic<int> detect_failed{0};

// The load process: workers attach first (so that, being idle longest, they are the ones handed
// the calls), then on a line on standard input the calls go out; it prints its tally and ends
// when all are done.
int RunLoad(const std::string& address) {
  bench::SidecarFleet workers(address, kDetectCalls, "work");
  for (int i = 0; i < 2000 && workers.idle() < kDetectCalls; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char line[16];
  if (std::fgets(line, sizeof(line), stdin) == nullptr) return 1;
  ::broker::ControlnetDetectRequest request;
  request.set_module("canny");
  request.set_bizid("heartbeat-bench");
  request.set_image(std::string(kImageBytes, 'A'));
  struct DetectCall {
    grpc::ClientContext context;
    ::broker::ControlnetDetectReply reply;
  };
  std::vector<std::unique_ptr<DetectCall>> calls;
  std::vector<std::unique_ptr<::broker::SdApi::Stub>> stubs;
  for (int i = 0; i < 4; ++i) {
    stubs.push_back(::broker::SdApi::NewStub(bench::OwnChannel(address, 2000 + i)));
  }
  for (int i = 0; i < kDetectCalls; ++i) {
    auto call = std::make_unique<DetectCall>();
    call->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    stubs[i % stubs.size()]->async()->ControlnetDetect(&call->context, &request, &call->reply,
                                                        [](grpc::Status status) {
                                                          if (!status.ok()) detect_failed++;
                                                          detect_done++;
                                                        });
    calls.push_back(std::move(call));
  }
  for (int i = 0; i < 2400 && detect_done.load() < kDetectCalls; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  std::printf("%d %d %d\n", detect_done.load(), detect_failed.load(), workers.served());
  std::fflush(stdout);
  workers.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::SilenceLogs();
  if (argc > 2 && std::string(argv[1]) == "--load") return RunLoad(argv[2]);
  std::string binary = bench::BuiltBroker();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--broker") binary = argv[i + 1];
  }
  bench::BrokerProcess::Options options;
  options.binary = binary;
  options.port = kavrel::testing::FreeLoopbackPort();
  options.stdout_to_pipe = true;
  options.pipe_bytes = 4096;
  // Workers serve the queue "default", where detect calls wait; watchers a queue of their own.
  options.config_yaml =
      "resPoolDivMethod: quantity\n"
      "resPoolConfig:\n"
      "  - LabelKey: \"supportModels:work\"\n    SlotsNum: 1\n"
      "    QueueAllocates: [{Queue: default, Num: 1}]\n"
      "  - LabelKey: \"supportModels:watch\"\n    SlotsNum: 1\n"
      "    QueueAllocates: [{Queue: watch, Num: 1}]\n";
  bench::BrokerProcess broker(options);
  StdoutReader reader(broker.stdout_fd());
  auto stub = ::broker::SdApi::NewStub(bench::OwnChannel(broker.address(), 1 << 20));

  // The load process, its stdin and stdout through pipes.
  int to_load[2];
  int from_load[2];
  if (pipe(to_load) != 0 || pipe(from_load) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_load[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_load[1], 1);
  for (int fd : {to_load[0], to_load[1], from_load[0], from_load[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string load_flag = "--load";
  std::string address = broker.address();
  char* load_argv[] = {self.data(), load_flag.data(), address.data(), nullptr};
  pid_t load_pid = 0;
  if (posix_spawn(&load_pid, self.c_str(), &actions, nullptr, load_argv, environ) != 0) return 1;
  posix_spawn_file_actions_destroy(&actions);
  close(to_load[0]);
  close(from_load[1]);
  FILE* load_out = fdopen(from_load[0], "r");
  char line[128] = {0};
  if (std::fgets(line, sizeof(line), load_out) == nullptr) {
    std::fprintf(stderr, "the load process did not start\n");
    return 1;
  }
  bench::SidecarFleet fleet(broker.address(), kSidecars, "watch");
  if (!bench::AwaitLoad(*stub, [&](const ::broker::LoadReply& load) {
        auto workers = load.queueidlesidecarnum().find("default");
        auto watchers = load.queueidlesidecarnum().find("watch");
        return workers != load.queueidlesidecarnum().end() && workers->second == kDetectCalls &&
               watchers != load.queueidlesidecarnum().end() && watchers->second == kSidecars;
      })) {
    std::fprintf(stderr, "the sidecars did not all attach\n");
    return 1;
  }

  // Quiet: nothing but heartbeats.
  const auto quiet_start = Clock::now();
  std::this_thread::sleep_for(7s);
  const auto quiet_end = Clock::now();

  // Burst: a slow reader of the broker's output, and 20 large detect calls at once.
  reader.SetSlow(true);
  const auto burst_start = Clock::now();
  if (write(to_load[1], "go\n", 3) != 3) return 1;
  std::this_thread::sleep_for(9s);
  // A heartbeat stalled during the burst shows as a long interval once heartbeats flow again:
  // the window runs on for a while after the output is read fast again.
  reader.SetSlow(false);
  std::this_thread::sleep_for(5s);
  const auto burst_end = Clock::now();
  int done = 0, failed = 0, served = 0;
  if (std::fgets(line, sizeof(line), load_out) != nullptr) {
    std::sscanf(line, "%d %d %d", &done, &failed, &served);
  }
  waitpid(load_pid, nullptr, 0);

  // Every watcher has had a heartbeat 2.5 s into the quiet phase.
  const Lateness quiet = Measure(fleet.LongestGaps(quiet_start + 2500ms, quiet_end));
  const Lateness burst = Measure(fleet.LongestGaps(burst_start, burst_end));
  const int watchers_served = fleet.served();
  fleet.Stop();
  broker.Stop();

  std::printf("%d watching and %d working idle sidecars, heartbeat every 2 s; broker %s\n",
              kSidecars, kDetectCalls, binary.c_str());
  std::printf("burst: %d ControlnetDetect calls of %zu MiB, broker stdout a 4 KiB pipe read at "
              "about 1 KB/s for 9 s; %d/%d calls done (%d failed), served by %d workers and %d "
              "watchers\n",
              kDetectCalls, kImageBytes >> 20, done, kDetectCalls, failed, served,
              watchers_served);
  std::printf("  longest wait for a heartbeat, minus 2 s (ms)   median   max    watchers\n");
  std::printf("  quiet (baseline), 4.5 s                      %7.1f %7.1f   %4zu\n", quiet.p50,
              quiet.max, quiet.streams);
  std::printf("  burst + slow stdout, 14 s                    %7.1f %7.1f   %4zu\n", burst.p50,
              burst.max, burst.streams);
  std::printf("  burst max - quiet max                        %7.1f ms\n", burst.max - quiet.max);
  kavrel::bench::Report("broker.heartbeat_burst.late_p50", burst.p50, "ms", quiet.p50);
  kavrel::bench::Report("broker.heartbeat_burst.late_max", burst.max, "ms", quiet.max);
  kavrel::bench::Report("broker.heartbeat_burst.failed_calls", kDetectCalls - done + failed, "calls",
                        std::nullopt, kavrel::bench::ValueAtMost(0));
  return 0;
}
