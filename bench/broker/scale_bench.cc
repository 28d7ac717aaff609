// Scale: the built `broker` program with 1,000 attached idle sidecars and 2,000 requests waiting
// in a queue that no sidecar serves. Reports the broker's threads, resident memory and CPU while
// idle (from /proc), measured over a window once everything is in place.
//
// Baseline in the same run: this program in "--floor" mode, a bare callback server that only
// answers the join and sends each stream a heartbeat every 2 s (the idle traffic any broker sends),
// loaded with the same sidecars, measured the same way.
//
//   build-bench/bench/broker_scale_bench [sidecars] [requests] [window seconds]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "imagegen/pkg/broker/timer_queue.h"
#include "imagegen/pkg/broker/wire.h"
#include "imagegen/proto/broker/broker.grpc.pb.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::atomic<int> joined{0};
std::atomic<int> heartbeats{0};
std::atomic<int> finished{0};

class SidecarReactor final
    : public grpc::ClientBidiReactor<::broker::SidecarMessage, ::broker::BrokerMessage> {
 public:
  SidecarReactor(::broker::Broker::Stub* stub, int index) {
    ::broker::SidecarJoinRequestPaylod join;
    join.set_name("bench-" + std::to_string(index));
    (*join.mutable_labels())["supportModels"] = "bench";
    (*join.mutable_labels())["checkpoint"] = "ckpt";
    join_.set_command(::broker::SidecarMessage::JOIN_REQUEST);
    join_.set_payload(join.SerializeAsString());
    stub->async()->Attach(&context_, this);
    StartWrite(&join_);
    StartRead(&in_);
    StartCall();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    if (in_.command() == ::broker::BrokerMessage::JOIN_RESPONSE) joined++;
    if (in_.command() == ::broker::BrokerMessage::HEARTBEAT_REQUEST) heartbeats++;
    StartRead(&in_);
  }
  void OnDone(const grpc::Status&) override { finished++; }
  void Cancel() { context_.TryCancel(); }

 private:
  grpc::ClientContext context_;
  ::broker::SidecarMessage join_;
  ::broker::BrokerMessage in_;
};

class WaitingCall final : public grpc::ClientReadReactor<::broker::Txt2ImgReply> {
 public:
  explicit WaitingCall(::broker::SdApi::Stub* stub) {
    request_.set_queue("nowhere");
    request_.set_payload(std::string(2048, 'p'));
    stub->async()->Txt2Img(&context_, &request_, this);
    StartRead(&reply_);
    StartCall();
  }
  void OnReadDone(bool) override {}
  void OnDone(const grpc::Status&) override { finished++; }
  void Cancel() { context_.TryCancel(); }

 private:
  grpc::ClientContext context_;
  ::broker::Txt2ImgRequest request_;
  ::broker::Txt2ImgReply reply_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

long StatusField(pid_t pid, const std::string& field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// utime + stime in clock ticks.
long CpuTicks(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

std::shared_ptr<grpc::Channel> OwnChannel(const std::string& address, int id) {
  grpc::ChannelArguments args;
  args.SetInt("bench_channel_id", id);  // a connection of its own
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// The floor: join response, then a heartbeat every 2 s per stream; nothing else. Streams are
// never freed: the process is killed at the end of the measurement.
class FloorService final
    : public ::broker::Broker::WithRawCallbackMethod_Attach<::broker::Broker::Service> {
 public:
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* Attach(
      grpc::CallbackServerContext*) override {
    return new Stream(this);
  }

 private:
  struct Stream : grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
    explicit Stream(FloorService* service) : service(service) { StartRead(&in); }
    void OnReadDone(bool ok) override {
      if (!ok) return;
      out = imagegen::broker::SerializeToByteBuffer(::broker::BrokerMessage());
      StartWrite(&out);
    }
    void OnWriteDone(bool ok) override {
      if (!ok || done.load()) return;
      service->timers.Schedule(2s, [this] {
        if (done.load()) return;
        ::broker::BrokerMessage beat;
        beat.set_command(::broker::BrokerMessage::HEARTBEAT_REQUEST);
        out = imagegen::broker::SerializeToByteBuffer(beat);
        StartWrite(&out);
      });
    }
    void OnCancel() override {
      done.store(true);
      Finish(grpc::Status::OK);
    }
    void OnDone() override { done.store(true); }
    FloorService* service;
    grpc::ByteBuffer in, out;
    std::atomic<bool> done{false};
  };

 public:
  imagegen::broker::TimerQueue timers;
};

int RunFloorServer(int port) {
  FloorService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  int received = 0;
  sigwait(&signals, &received);
  _exit(0);
}

struct Figures {
  bool ready = false;
  long threads = 0;
  double rss_mb = 0;
  double cpu_percent = 0;
  double heartbeats_per_second = 0;
};

// Attaches the sidecars (and, with an SdApi, parks the requests), waits until all are in place,
// then measures the server process over the window.
Figures Measure(pid_t pid, const std::string& address, int sidecars, int requests, int window,
                bool has_sdapi) {
  joined = 0;
  heartbeats = 0;
  finished = 0;
  std::vector<std::unique_ptr<::broker::Broker::Stub>> sidecar_stubs;
  std::vector<std::unique_ptr<SidecarReactor>> attached;
  for (int i = 0; i < sidecars; ++i) {
    sidecar_stubs.push_back(::broker::Broker::NewStub(OwnChannel(address, i)));
    attached.push_back(std::make_unique<SidecarReactor>(sidecar_stubs.back().get(), i));
  }
  std::vector<std::unique_ptr<::broker::SdApi::Stub>> client_stubs;
  std::vector<std::unique_ptr<WaitingCall>> waiting;
  if (has_sdapi) {
    for (int i = 0; i < 8; ++i) {
      client_stubs.push_back(::broker::SdApi::NewStub(OwnChannel(address, 100000 + i)));
    }
    for (int i = 0; i < requests; ++i) {
      waiting.push_back(std::make_unique<WaitingCall>(client_stubs[i % 8].get()));
    }
  }
  Figures figures;
  for (int i = 0; i < 600 && !figures.ready; ++i) {
    if (!has_sdapi) {
      figures.ready = joined.load() == sidecars;
    } else {
      grpc::ClientContext context;
      ::broker::LoadReply load;
      if (client_stubs[0]->Load(&context, ::broker::LoadRequest(), &load).ok()) {
        auto idle = load.queueidlesidecarnum().find("work");
        auto pending = load.queuependingreqnum().find("nowhere");
        figures.ready = joined.load() == sidecars && idle != load.queueidlesidecarnum().end() &&
                        idle->second == sidecars &&
                        pending != load.queuependingreqnum().end() && pending->second == requests;
      }
    }
    if (!figures.ready) std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(3s);  // let attachment work settle
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  const long cpu_before = CpuTicks(pid);
  const int heartbeats_before = heartbeats.load();
  for (int s = 0; s < window; ++s) {
    std::this_thread::sleep_for(1s);
    figures.threads = std::max(figures.threads, StatusField(pid, "Threads"));
  }
  const long cpu_after = CpuTicks(pid);
  figures.cpu_percent = 100.0 * static_cast<double>(cpu_after - cpu_before) /
                        static_cast<double>(ticks_per_second) / window;
  figures.rss_mb = static_cast<double>(StatusField(pid, "VmRSS")) / 1024.0;
  figures.heartbeats_per_second =
      static_cast<double>(heartbeats.load() - heartbeats_before) / window;
  for (auto& reactor : attached) reactor->Cancel();
  for (auto& call : waiting) call->Cancel();
  const int expected = sidecars + static_cast<int>(waiting.size());
  for (int i = 0; i < 200 && finished.load() < expected; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  return figures;
}

pid_t Spawn(std::vector<std::string> args, const std::filesystem::path& dir) {
  std::vector<char*> argv_c;
  for (auto& arg : args) argv_c.push_back(arg.data());
  argv_c.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv_c[0], &actions, nullptr, argv_c.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int Stop(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--floor") {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return RunFloorServer(std::atoi(argv[2]));
  }
  const int sidecars = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int window = argc > 3 ? std::atoi(argv[3]) : 10;
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string binary = (self.parent_path().parent_path() / "bin" / "broker").string();
  const auto dir =
      std::filesystem::temp_directory_path() / ("h2b-scale-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "resources/configs/broker");
  std::ofstream(dir / "resources/configs/broker/application.yaml")
      << "resPoolConfig:\n  - LabelKey: \"supportModels:bench\"\n"
         "    QueueAllocates: [{Queue: work, Num: 100}]\n";
  const int port = 42000 + getpid() % 1000;
  const std::string address = "127.0.0.1:" + std::to_string(port);

  pid_t broker = Spawn({binary, "-port", std::to_string(port), "-verifyToken=false"}, dir);
  if (broker <= 0) {
    std::fprintf(stderr, "cannot start %s\n", binary.c_str());
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  std::printf("broker at start: threads %ld, RSS %ld kB\n", StatusField(broker, "Threads"),
              StatusField(broker, "VmRSS"));
  Figures figures = Measure(broker, address, sidecars, requests, window, true);
  const int broker_status = Stop(broker);

  pid_t floor = Spawn({self.string(), "--floor", std::to_string(port + 1)}, dir);
  std::this_thread::sleep_for(500ms);
  Figures floor_figures =
      Measure(floor, "127.0.0.1:" + std::to_string(port + 1), sidecars, 0, window, false);
  Stop(floor);

  std::printf("%d idle sidecars attached, %d requests waiting (ready: %s; floor ready: %s)\n",
              sidecars, requests, figures.ready ? "yes" : "no", floor_figures.ready ? "yes" : "no");
  std::printf("                          broker    floor (heartbeats only)   target\n");
  std::printf("  threads (max)           %6ld    %6ld                    <= 64\n", figures.threads,
              floor_figures.threads);
  std::printf("  RSS                     %6.1f MB %6.1f MB                 <= 300 MB\n",
              figures.rss_mb, floor_figures.rss_mb);
  std::printf("  CPU while idle          %6.1f %%  %6.1f %%                  <= 10 %% of a core\n",
              figures.cpu_percent, floor_figures.cpu_percent);
  std::printf("  heartbeats per second   %6.0f    %6.0f\n", figures.heartbeats_per_second,
              floor_figures.heartbeats_per_second);
  std::printf("broker exit status after SIGTERM: %d\n", broker_status);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
