// Scale: the built `broker` program with 1,000 attached idle sidecars and 2,000 requests waiting
// in a queue that no sidecar serves. Reports the broker's threads, resident memory and CPU while
// idle (from /proc), measured over a window once everything is in place.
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

}  // namespace

int main(int argc, char** argv) {
  const int sidecars = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int window = argc > 3 ? std::atoi(argv[3]) : 10;
  const std::string binary =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" /
       "broker")
          .string();
  const auto dir = std::filesystem::temp_directory_path() / ("h2b-scale-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "resources/configs/broker");
  std::ofstream(dir / "resources/configs/broker/application.yaml")
      << "resPoolConfig:\n  - LabelKey: \"supportModels:bench\"\n"
         "    QueueAllocates: [{Queue: work, Num: 100}]\n";
  const int port = 42000 + getpid() % 1000;
  std::vector<std::string> args = {binary, "-port", std::to_string(port), "-verifyToken=false"};
  std::vector<char*> argv_c;
  for (auto& arg : args) argv_c.push_back(arg.data());
  argv_c.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv_c[0], &actions, nullptr, argv_c.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", binary.c_str());
    return 1;
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);
  std::this_thread::sleep_for(500ms);
  std::printf("broker at start: threads %ld, RSS %ld kB\n", StatusField(pid, "Threads"),
              StatusField(pid, "VmRSS"));

  std::vector<std::unique_ptr<::broker::Broker::Stub>> sidecar_stubs;
  std::vector<std::unique_ptr<SidecarReactor>> attached;
  for (int i = 0; i < sidecars; ++i) {
    sidecar_stubs.push_back(::broker::Broker::NewStub(OwnChannel(address, i)));
    attached.push_back(std::make_unique<SidecarReactor>(sidecar_stubs.back().get(), i));
  }
  std::vector<std::unique_ptr<::broker::SdApi::Stub>> client_stubs;
  for (int i = 0; i < 8; ++i) {
    client_stubs.push_back(::broker::SdApi::NewStub(OwnChannel(address, 100000 + i)));
  }
  std::vector<std::unique_ptr<WaitingCall>> waiting;
  for (int i = 0; i < requests; ++i) {
    waiting.push_back(std::make_unique<WaitingCall>(client_stubs[i % 8].get()));
  }

  // In place: every sidecar attached and every request counted at the broker.
  auto load_stub = client_stubs[0].get();
  bool ready = false;
  for (int i = 0; i < 600 && !ready; ++i) {
    grpc::ClientContext context;
    ::broker::LoadReply load;
    if (load_stub->Load(&context, ::broker::LoadRequest(), &load).ok()) {
      auto idle = load.queueidlesidecarnum().find("work");
      auto pending = load.queuependingreqnum().find("nowhere");
      ready = joined.load() == sidecars && idle != load.queueidlesidecarnum().end() &&
              idle->second == sidecars && pending != load.queuependingreqnum().end() &&
              pending->second == requests;
    }
    if (!ready) std::this_thread::sleep_for(200ms);
  }
  if (!ready) {
    std::fprintf(stderr, "not ready: %d joined\n", joined.load());
  }
  std::this_thread::sleep_for(3s);  // let attachment work settle
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  const long cpu_before = CpuTicks(pid);
  const int heartbeats_before = heartbeats.load();
  long max_threads = 0;
  for (int s = 0; s < window; ++s) {
    std::this_thread::sleep_for(1s);
    max_threads = std::max(max_threads, StatusField(pid, "Threads"));
  }
  const long cpu_after = CpuTicks(pid);
  const double cpu_percent = 100.0 * static_cast<double>(cpu_after - cpu_before) /
                             static_cast<double>(ticks_per_second) / window;
  std::printf("%d idle sidecars attached, %d requests waiting (ready: %s)\n", sidecars, requests,
              ready ? "yes" : "no");
  std::printf("  broker threads (max over %d s)  %ld   (target <= 64)\n", window, max_threads);
  std::printf("  broker RSS                       %.1f MB   (target <= 300)\n",
              static_cast<double>(StatusField(pid, "VmRSS")) / 1024.0);
  std::printf("  broker CPU while idle            %.1f %% of one core   (target <= 10)\n",
              cpu_percent);
  std::printf("  heartbeats received per second   %.0f\n",
              static_cast<double>(heartbeats.load() - heartbeats_before) / window);

  for (auto& reactor : attached) reactor->Cancel();
  for (auto& call : waiting) call->Cancel();
  for (int i = 0; i < 200 && finished.load() < sidecars + requests; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("broker exit status after SIGTERM: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
