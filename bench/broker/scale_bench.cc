// Scale: the built `broker` program with 1,000 attached idle sidecars and 2,000 requests waiting
// in a queue that no sidecar serves. Reports the broker's threads, resident memory and CPU while
// idle (from /proc), measured over a window once everything is in place.
//
// Baseline in the same run: this program in "--floor" mode, a bare callback server that only
// answers the join and sends each stream a heartbeat every 2 s (the idle traffic any broker sends),
// loaded with the same sidecars, measured the same way.
//
//   build-bench/bench/broker_scale_bench [sidecars] [requests] [window seconds]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/broker/broker_process.h"
#include "bench/report/report.h"
#include "imagegen/pkg/broker/timer_queue.h"
#include "imagegen/pkg/broker/wire.h"
#include "imagegen/proto/broker/broker.grpc.pb.h"
#include "standins/testing/child_process.h"

namespace {

using namespace std::chrono_literals;

// The three counters are raised in gRPC callback threads, polled by Measure, and reset at the
// start of each measurement. `finished` counts ended sidecar streams and waiting calls together.
std::atomic<int> joined{0};
std::atomic<int> heartbeats{0};
std::atomic<int> finished{0};

// A client stream that joins as a sidecar and then only reads, counting what the server sends. It
// owns the buffers its operations point to, so it must stay alive until OnDone.
class SidecarReactor final
    : public grpc::ClientBidiReactor<::broker::SidecarMessage, ::broker::BrokerMessage> {
 public:
  SidecarReactor(::broker::Broker::Stub* stub, int index) {
    ::broker::SidecarJoinRequestPaylod join;
    // The index gives each sidecar of a measurement its own name.
    join.set_name("bench-" + std::to_string(index));
    (*join.mutable_labels())["supportModels"] = "bench";
    (*join.mutable_labels())["checkpoint"] = "ckpt";
    join_.set_command(::broker::SidecarMessage::JOIN_REQUEST);
    // The join request travels as serialized bytes inside the SidecarMessage, whose command tells
    // how to read them.
    join_.set_payload(join.SerializeAsString());
    stub->async()->Attach(&context_, this);
    // The only write on the stream. Like the read, it is held until StartCall.
    StartWrite(&join_);
    StartRead(&in_);
    StartCall();
  }
  void OnReadDone(bool ok) override {
    // A failed read means that the stream is over; starting no other lets the call proceed to
    // OnDone.
    if (!ok) return;
    if (in_.command() == ::broker::BrokerMessage::JOIN_RESPONSE) joined++;
    if (in_.command() == ::broker::BrokerMessage::HEARTBEAT_REQUEST) heartbeats++;
    // `in_` is reused, so the next read may start only after the command has been looked at.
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
    // 2048 bytes per request, so 2,000 waiting requests carry 4,096,000 payload bytes, about 3.9
    // MiB.
    request_.set_payload(std::string(2048, 'p'));
    stub->async()->Txt2Img(&context_, &request_, this);
    StartRead(&reply_);
    StartCall();
  }
  // The read is not renewed; the call stays open until it is cancelled or the server ends it.
  void OnReadDone(bool) override {}
  void OnDone(const grpc::Status&) override { finished++; }
  void Cancel() { context_.TryCancel(); }

 private:
  grpc::ClientContext context_;
  ::broker::Txt2ImgRequest request_;
  ::broker::Txt2ImgReply reply_;
};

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
  // One read, then a chain of writes: the join triggers the response, and each finished write
  // schedules the next heartbeat. A new write thus starts only after the previous one has
  // completed, as the reactor requires.
  struct Stream : grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
    explicit Stream(FloorService* service) : service(service) { StartRead(&in); }
    void OnReadDone(bool ok) override {
      if (!ok) return;
      // The message keeps its default command, which has to equal JOIN_RESPONSE for SidecarReactor
      // to count the join.
      out = imagegen::broker::SerializeToByteBuffer(::broker::BrokerMessage());
      StartWrite(&out);
    }
    void OnWriteDone(bool ok) override {
      // A failed write or a cancelled stream ends the chain, as nothing else schedules a
      // heartbeat.
      if (!ok || done.load()) return;
      // The two seconds run from the end of the previous write. The callback holds a bare `this`,
      // which stays valid because streams are not freed.
      service->timers.Schedule(2s, [this] {
        // Checked again because the stream may have been cancelled during the wait.
        if (done.load()) return;
        ::broker::BrokerMessage beat;
        beat.set_command(::broker::BrokerMessage::HEARTBEAT_REQUEST);
        out = imagegen::broker::SerializeToByteBuffer(beat);
        StartWrite(&out);
      });
    }
    void OnCancel() override {
      // Set before Finish so that a heartbeat coming due later returns at its check instead of
      // starting a write.
      done.store(true);
      Finish(grpc::Status::OK);
    }
    void OnDone() override { done.store(true); }
    FloorService* service;
    grpc::ByteBuffer in, out;
    // Shared between the gRPC callbacks and the timer's callback, hence atomic.
    std::atomic<bool> done{false};
  };

 public:
  imagegen::broker::TimerQueue timers;
};

// Expects SIGTERM to be blocked already, which main does before calling it.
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
  // Parks this thread while gRPC's threads serve the streams, until the parent stops the process.
  sigwait(&signals, &received);
  // Leaves without running destructors; shutting the server down normally would wait for streams
  // that are never freed.
  _exit(0);
}

// Results of one measurement. `ready` stays false when the load was not in place in time, yet the
// other figures are still filled in. `threads` is the highest sample, and `cpu_percent` is
// relative to one core.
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
  // Measure runs twice in this process, for the broker and for the floor, so counts from the first
  // run must not carry over.
  joined = 0;
  heartbeats = 0;
  finished = 0;
  // Declared before the reactors so that the stubs are destroyed after them.
  std::vector<std::unique_ptr<::broker::Broker::Stub>> sidecar_stubs;
  std::vector<std::unique_ptr<SidecarReactor>> attached;
  for (int i = 0; i < sidecars; ++i) {
    sidecar_stubs.push_back(::broker::Broker::NewStub(bench::OwnChannel(address, i)));
    attached.push_back(std::make_unique<SidecarReactor>(sidecar_stubs.back().get(), i));
  }
  std::vector<std::unique_ptr<::broker::SdApi::Stub>> client_stubs;
  std::vector<std::unique_ptr<WaitingCall>> waiting;
  if (has_sdapi) {
    for (int i = 0; i < 8; ++i) {
      // Numbering from 100000 keeps these channels apart from the sidecars', which count up from
      // 0.
      client_stubs.push_back(::broker::SdApi::NewStub(bench::OwnChannel(address, 100000 + i)));
    }
    for (int i = 0; i < requests; ++i) {
      waiting.push_back(std::make_unique<WaitingCall>(client_stubs[i % 8].get()));
    }
  }
  Figures figures;
  // Up to 600 rounds with a 200 ms pause, so about two minutes plus the time of the Load calls.
  for (int i = 0; i < 600 && !figures.ready; ++i) {
    if (!has_sdapi) {
      // The floor has no Load call to ask, so the join responses received are the only evidence.
      figures.ready = joined.load() == sidecars;
    } else {
      // A ClientContext serves a single call, so each round needs a new one.
      grpc::ClientContext context;
      ::broker::LoadReply load;
      if (client_stubs[0]->Load(&context, ::broker::LoadRequest(), &load).ok()) {
        auto idle = load.queueidlesidecarnum().find("work");
        auto pending = load.queuependingreqnum().find("nowhere");
        // Requires the broker's own counts as well as the client's: all sidecars idle in "work"
        // and all requests pending in "nowhere", the queue that WaitingCall names.
        figures.ready = joined.load() == sidecars && idle != load.queueidlesidecarnum().end() &&
                        idle->second == sidecars &&
                        pending != load.queuependingreqnum().end() && pending->second == requests;
      }
    }
    if (!figures.ready) std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(3s);  // let attachment work settle
  const double cpu_before = bench::CpuSeconds(pid);
  const int heartbeats_before = heartbeats.load();
  for (int s = 0; s < window; ++s) {
    std::this_thread::sleep_for(1s);
    // Sampled once a second, keeping the maximum, so a thread that is gone by the end of the
    // window can still show up.
    figures.threads = std::max(figures.threads, bench::ProcStatus(pid, "Threads"));
  }
  // 0.5 CPU seconds used during a 10 s window give 5 percent of a core.
  figures.cpu_percent = 100.0 * (bench::CpuSeconds(pid) - cpu_before) / window;
  figures.rss_mb = static_cast<double>(bench::ProcStatus(pid, "VmRSS")) / 1024.0;
  // With 1,000 sidecars and a heartbeat every 2 s, a 10 s window sees about 5,000, so about 500
  // per second.
  figures.heartbeats_per_second =
      static_cast<double>(heartbeats.load() - heartbeats_before) / window;
  for (auto& reactor : attached) reactor->Cancel();
  for (auto& call : waiting) call->Cancel();
  // Counts the calls really made, which is zero for the floor whatever `requests` says. The wait
  // below lasts at most 200 * 50 ms = 10 s and lets the reactors reach OnDone before they are
  // destroyed.
  const int expected = sidecars + static_cast<int>(waiting.size());
  for (int i = 0; i < 200 && finished.load() < expected; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--floor") {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    // Done before gRPC starts its threads, which inherit the mask. Otherwise SIGTERM could be
    // delivered to one of them and kill the process instead of waking sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return RunFloorServer(std::atoi(argv[2]));
  }
  const int sidecars = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int window = argc > 3 ? std::atoi(argv[3]) : 10;

  bench::BrokerProcess::Options options;
  options.port = kavrel::testing::FreeLoopbackPort();
  // The label key matches the "supportModels" = "bench" label of the sidecars, which puts them in
  // "work". The requests' queue "nowhere" is not listed, so these sidecars do not serve it.
  options.config_yaml =
      "resPoolConfig:\n  - LabelKey: \"supportModels:bench\"\n"
      "    QueueAllocates: [{Queue: work, Num: 100}]\n";
  bench::BrokerProcess broker(options);
  std::this_thread::sleep_for(500ms);
  std::printf("broker at start: threads %ld, RSS %ld kB\n",
              bench::ProcStatus(broker.pid(), "Threads"), bench::ProcStatus(broker.pid(), "VmRSS"));
  Figures figures = Measure(broker.pid(), broker.address(), sidecars, requests, window, true);
  // The broker is stopped before the floor starts, so the two servers never compete for the
  // machine. The exit status is kept for the clean_exit figure.
  const int broker_status = broker.Stop();

  const int floor_port = kavrel::testing::FreeLoopbackPort();
  // Starts this same executable again through /proc/self/exe, so the floor is a separate process
  // whose memory and CPU exclude the load generator's.
  auto floor = kavrel::testing::ChildProcess::Spawn(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--floor",
       std::to_string(floor_port)});
  if (!floor.ok()) {
    std::fprintf(stderr, "cannot start the floor server: %s\n",
                 std::string(floor.status().message()).c_str());
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  // No SdApi is served there, so no requests are parked and readiness rests on the joins alone.
  Figures floor_figures =
      Measure(floor->pid(), "127.0.0.1:" + std::to_string(floor_port), sidecars, 0, window, false);
  floor->Stop();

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
  // The default sizes give the prefix "broker.scale_1000_idle_2000_waiting."; other sizes get
  // names of their own.
  const std::string figure = "broker.scale_" + std::to_string(sidecars) + "_idle_" +
                             std::to_string(requests) + "_waiting.";
  // Both runs must have been ready, since the floor's values serve as baselines for the figures
  // that follow.
  kavrel::bench::Report(figure + "ready", figures.ready && floor_figures.ready ? 1 : 0, "bool",
                        std::nullopt, kavrel::bench::ValueAtLeast(1));
  kavrel::bench::Report(figure + "threads", static_cast<double>(figures.threads), "threads",
                        static_cast<double>(floor_figures.threads), kavrel::bench::ValueAtMost(64));
  kavrel::bench::Report(figure + "rss", figures.rss_mb, "MB", floor_figures.rss_mb,
                        kavrel::bench::ValueAtMost(300));
  kavrel::bench::Report(figure + "idle_cpu", figures.cpu_percent, "%core",
                        floor_figures.cpu_percent, kavrel::bench::ValueAtMost(10));
  kavrel::bench::Report(figure + "clean_exit", broker_status == 0 ? 1 : 0, "bool", std::nullopt,
                        kavrel::bench::ValueAtLeast(1));
  return 0;
}
