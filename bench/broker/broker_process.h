// Pieces shared by the benchmarks that run the built `broker` program as a child process: starting
// it in a folder of its own with a configuration, reading its threads, memory and CPU from /proc,
// callback-API sidecars that attach, answer and attach again, and a wait on Load.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "imagegen/proto/broker/broker.grpc.pb.h"
#include "standins/testing/child_process.h"

namespace bench {

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A field of /proc/<pid>/status ("VmRSS", "Threads"), as a number; -1 when absent.
inline long ProcStatus(pid_t pid, const std::string& field) {
  std::istringstream in(ReadWholeFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// CPU time the process's live threads have used so far, in seconds: the sum over its threads of
// /proc/<pid>/task/<tid>/schedstat (finer than the clock ticks of /proc/<pid>/stat). Threads that
// have ended no longer count, so measure over windows in which the threads stay.
inline double CpuSeconds(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(ReadWholeFile(task.path().string() + "/schedstat"));
    double run = 0;
    in >> run;
    ns += run;
  }
  return ns / 1e9;
}

inline std::string BuiltBroker() { return kavrel::testing::BuiltProgram("broker"); }

// A broker benchmark's command line: `--broker <path>` names another broker to measure (the
// built one otherwise); every other argument is positional, in order.
struct BrokerBenchArgs {
  std::string binary = BuiltBroker();
  std::vector<std::string> positional;

  // The positional argument at `index` as a number, or `fallback` when there is none.
  int Number(size_t index, int fallback) const {
    return index < positional.size() ? std::atoi(positional[index].c_str()) : fallback;
  }
};

inline BrokerBenchArgs ParseBrokerBenchArgs(int argc, char** argv) {
  BrokerBenchArgs args;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--broker" && i + 1 < argc) {
      args.binary = argv[++i];
    } else {
      args.positional.push_back(argv[i]);
    }
  }
  return args;
}

// A `broker` process in a temporary folder holding resources/configs/broker/application.yaml.
// Its standard output goes to /dev/null, or to a pipe whose read end `stdout_fd()` hands out.
class BrokerProcess {
 public:
  struct Options {
    std::string binary = BuiltBroker();
    std::string config_yaml;
    int port = 0;
    bool stdout_to_pipe = false;
    int pipe_bytes = 0;  // F_SETPIPE_SZ when set (the kernel's minimum is a page)
    bool verify_token = false;  // the token table comes with config_yaml
    std::string attach_token;   // with verify_token: what sidecars must present
  };

  explicit BrokerProcess(Options options) : options_(std::move(options)) {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("h2b-bench-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_ / "resources/configs/broker");
    std::ofstream(dir_ / "resources/configs/broker/application.yaml") << options_.config_yaml;
    kavrel::testing::SpawnOptions spawn;
    spawn.working_dir = dir_.string();
    int pipe_fds[2] = {-1, -1};
    if (options_.stdout_to_pipe && pipe2(pipe_fds, O_CLOEXEC) == 0) {
      if (options_.pipe_bytes > 0) fcntl(pipe_fds[1], F_SETPIPE_SZ, options_.pipe_bytes);
      spawn.stdout_fd = pipe_fds[1];
    }
    std::vector<std::string> command = {
        options_.binary, "-port", std::to_string(options_.port),
        options_.verify_token ? "-verifyToken=true" : "-verifyToken=false"};
    if (!options_.attach_token.empty()) {
      command.insert(command.end(), {"-attachToken", options_.attach_token});
    }
    auto child = kavrel::testing::ChildProcess::Spawn(command, spawn);
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    stdout_fd_ = pipe_fds[0];
    if (!child.ok()) {
      std::fprintf(stderr, "cannot start %s: %s\n", options_.binary.c_str(),
                   std::string(child.status().message()).c_str());
      std::exit(1);
    }
    child_ = *std::move(child);
  }

  ~BrokerProcess() {
    Stop();
    if (stdout_fd_ >= 0) close(stdout_fd_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // SIGTERM; the exit status, or -1.
  int Stop() {
    if (child_.pid() <= 0) return -1;
    const int status = child_.Stop(std::chrono::seconds(30));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid() const { return child_.pid(); }
  int stdout_fd() const { return stdout_fd_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(options_.port); }

 private:
  Options options_;
  std::filesystem::path dir_;
  kavrel::testing::ChildProcess child_;
  int stdout_fd_ = -1;
};

inline std::shared_ptr<grpc::Channel> OwnChannel(const std::string& address, int id) {
  grpc::ChannelArguments args;
  args.SetInt("bench_channel_id", id);  // a connection of its own
  args.SetMaxReceiveMessageSize(31457280);
  args.SetMaxSendMessageSize(31457280);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// Waits (polling Load, whose answer is cached for a second) until `done(load)` holds; false when
// it did not within `limit`. A non-empty `token` goes with each call.
inline bool AwaitLoad(::broker::SdApi::Stub& stub,
                      const std::function<bool(const ::broker::LoadReply&)>& done,
                      std::chrono::seconds limit = std::chrono::seconds(120),
                      const std::string& token = "") {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    grpc::ClientContext context;
    if (!token.empty()) context.AddMetadata("authorization", "Bearer " + token);
    ::broker::LoadReply load;
    if (stub.Load(&context, ::broker::LoadRequest(), &load).ok() && done(load)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// Sidecars on the callback API: each attaches, counts heartbeats (with their arrival times),
// answers the one request it gets with a small final reply and attaches again once the broker ends
// the session. A fleet of them keeps `size` sidecars attached.
class SidecarFleet {
 public:
  using Clock = std::chrono::steady_clock;

  // A non-empty `token` is presented on every Attach.
  SidecarFleet(const std::string& address, int size, std::string model, std::string token = "")
      : model_(std::move(model)), token_(std::move(token)) {
    for (int i = 0; i < size; ++i) {
      stubs_.push_back(::broker::Broker::NewStub(OwnChannel(address, i)));
    }
    for (int i = 0; i < size; ++i) Attach(i);
  }

  ~SidecarFleet() { Stop(); }

  // Ends every session and waits (a while) until all have ended; no new attachments.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      for (auto& sidecar : live_) {
        if (sidecar != nullptr) sidecar->context.TryCancel();
      }
    }
    for (int i = 0; i < 400 && live_count_.load() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  // Sessions that have had their join answered and not yet been given a request.
  int idle() const { return joined_.load() - served_.load(); }
  int served() const { return served_.load(); }
  // Join answers so far: sessions that ended without a request show as joins beyond `size`.
  int joined() const { return joined_.load(); }

  // Heartbeat intervals (ms) on every stream, for heartbeats that arrived within [from, to].
  std::vector<double> HeartbeatIntervals(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mu_);
    std::vector<double> out;
    for (const auto& [stream, times] : beats_) {
      for (size_t i = 1; i < times.size(); ++i) {
        if (times[i] >= from && times[i] <= to) {
          out.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
        }
      }
    }
    return out;
  }

  // For every stream that lived through [from, to] (a heartbeat before `from`, not ended before
  // `to`), the longest stretch within the window without a heartbeat, in ms. A stream whose
  // heartbeats stopped counts up to `to`, so a stall shows even if heartbeats never resume.
  std::vector<double> LongestGaps(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mu_);
    std::vector<double> out;
    for (const auto& [stream, times] : beats_) {
      if (times.empty() || times.front() >= from) continue;
      if (auto end = ended_at_.find(stream); end != ended_at_.end() && end->second < to) continue;
      Clock::time_point last = times.front();
      double longest = 0;
      for (Clock::time_point t : times) {
        if (t > to) break;
        if (t >= from) {
          longest = std::max(longest, std::chrono::duration<double, std::milli>(t - last).count());
        }
        last = t;
      }
      longest = std::max(longest, std::chrono::duration<double, std::milli>(to - last).count());
      out.push_back(longest);
    }
    return out;
  }

 private:
  struct Sidecar : grpc::ClientBidiReactor<::broker::SidecarMessage, ::broker::BrokerMessage> {
    Sidecar(SidecarFleet* fleet, int slot, int stream_id)
        : fleet(fleet), slot(slot), id(stream_id) {}
    void Begin(::broker::Broker::Stub* stub) {
      ::broker::SidecarJoinRequestPaylod join;
      join.set_name("bench-" + std::to_string(slot));
      (*join.mutable_labels())["supportModels"] = fleet->model_;
      (*join.mutable_labels())["checkpoint"] = "ckpt";
      out.set_command(::broker::SidecarMessage::JOIN_REQUEST);
      out.set_payload(join.SerializeAsString());
      if (!fleet->token_.empty()) context.AddMetadata("authorization", "Bearer " + fleet->token_);
      stub->async()->Attach(&context, this);
      StartWrite(&out);
      StartRead(&in);
      StartCall();
    }
    void OnReadDone(bool ok) override {
      if (!ok) return;  // the session ended; OnDone follows
      switch (in.command()) {
        case ::broker::BrokerMessage::JOIN_RESPONSE:
          fleet->joined_++;
          break;
        case ::broker::BrokerMessage::HEARTBEAT_REQUEST:
          fleet->Beat(id);
          break;
        case ::broker::BrokerMessage::TXT2IMG_REQUEST:
        case ::broker::BrokerMessage::IMG2IMG_REQUEST: {
          fleet->served_++;
          ::broker::Txt2ImgReply reply;  // Img2ImgReply has the same fields and numbers
          reply.set_sidecar("bench-" + std::to_string(slot));
          reply.mutable_result()->set_info("done");
          reply.set_isfinished(true);
          out.set_command(in.command() == ::broker::BrokerMessage::TXT2IMG_REQUEST
                              ? ::broker::SidecarMessage::TXT2IMG_RESPONSE
                              : ::broker::SidecarMessage::IMG2IMG_RESPONSE);
          out.set_payload(reply.SerializeAsString());
          StartWrite(&out);
          break;
        }
        case ::broker::BrokerMessage::CONTROLNET_DETECT_REQUEST: {
          fleet->served_++;
          ::broker::ControlnetDetectReply reply;
          reply.set_sidecar("bench-" + std::to_string(slot));
          reply.add_images("bWFw");
          out.set_command(::broker::SidecarMessage::CONTROLNET_DETECT_RESPONSE);
          out.set_payload(reply.SerializeAsString());
          StartWrite(&out);
          break;
        }
        default:
          break;
      }
      StartRead(&in);
    }
    void OnDone(const grpc::Status&) override { fleet->Ended(slot, this); }

    SidecarFleet* fleet;
    int slot;
    int id;
    grpc::ClientContext context;
    ::broker::SidecarMessage out;
    ::broker::BrokerMessage in;
  };

  void Attach(int slot) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (live_.size() <= static_cast<size_t>(slot)) live_.resize(static_cast<size_t>(slot) + 1);
    auto sidecar = std::make_unique<Sidecar>(this, slot, next_stream_++);
    live_count_++;
    Sidecar* raw = sidecar.get();
    live_[static_cast<size_t>(slot)] = raw;
    owned_.push_back(std::move(sidecar));
    raw->Begin(stubs_[static_cast<size_t>(slot)].get());
  }

  void Ended(int slot, Sidecar* sidecar) {
    {
      std::lock_guard lock(mu_);
      if (live_[static_cast<size_t>(slot)] == sidecar) live_[static_cast<size_t>(slot)] = nullptr;
      ended_at_[sidecar->id] = Clock::now();
    }
    Attach(slot);  // starting a call from a reaction is allowed: it does not block
    live_count_--;
  }

  void Beat(int stream) {
    std::lock_guard lock(mu_);
    beats_[stream].push_back(Clock::now());
  }

  const std::string model_;
  const std::string token_;
  std::vector<std::unique_ptr<::broker::Broker::Stub>> stubs_;
  std::atomic<int> joined_{0};
  std::atomic<int> served_{0};
  std::atomic<int> live_count_{0};
  std::mutex mu_;
  bool stopping_ = false;                          // guarded by mu_
  int next_stream_ = 0;                            // guarded by mu_
  std::vector<Sidecar*> live_;                     // guarded by mu_
  std::vector<std::unique_ptr<Sidecar>> owned_;    // guarded by mu_; freed with the fleet
  std::map<int, std::vector<Clock::time_point>> beats_;  // guarded by mu_
  std::map<int, Clock::time_point> ended_at_;            // guarded by mu_
};

}  // namespace bench
