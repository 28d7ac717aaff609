// Memory of waiting image calls: the built `broker` program's resident memory with 200 Img2Img
// calls of 4 MiB payloads waiting in a queue that no sidecar serves, above its resident memory
// when idle, against the payload bytes themselves (the baseline: a broker cannot hold the waiting
// requests in less). Target: at most 1.1 times the payload bytes.
//
//   build-bench/bench/broker_memory_bench [calls] [MiB per payload] [--broker PATH]
#include <cstdlib>
#include <thread>

#include "bench/broker/bench_util.h"
#include "bench/broker/broker_process.h"
#include "bench/report/report.h"

namespace {

// Incremented in gRPC callback threads and polled by main, which is why it is atomic; it tells
// main when the cancelled calls have reached OnDone.
std::atomic<int> ended{0};

// The stub call is given pointers to the context and request held here, so an instance has to stay
// in place and alive until OnDone.
class WaitingCall final : public grpc::ClientReadReactor<::broker::Img2ImgReply> {
 public:
  WaitingCall(::broker::SdApi::Stub* stub, const std::string& payload) {
    request_.set_queue("nowhere");
    request_.set_bizid("memory-bench");
    (*request_.mutable_sdwebuioptions())["checkpoint"] = "ckpt";
    request_.set_payload(payload);
    stub->async()->Img2Img(&context_, &request_, this);
    // Operations started before StartCall are held back and go out with it, so the read is in
    // place when the call begins.
    StartRead(&reply_);
    StartCall();
  }
  // No further read is started, so the client takes at most one message from the stream and the
  // call then just stays open.
  void OnReadDone(bool) override {}
  void OnDone(const grpc::Status&) override { ended++; }
  void Cancel() { context_.TryCancel(); }

 private:
  grpc::ClientContext context_;
  ::broker::Img2ImgRequest request_;
  ::broker::Img2ImgReply reply_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::SilenceLogs();
  const bench::BrokerBenchArgs args = bench::ParseBrokerBenchArgs(argc, argv);
  const std::string& binary = args.binary;
  const int calls = args.Number(0, 200);
  const int mib = args.Number(1, 4);

  bench::BrokerProcess::Options options;
  options.binary = binary;
  options.port = kavrel::testing::FreeLoopbackPort();
  options.config_yaml =
      "resPoolConfig:\n  - LabelKey: \"supportModels:bench\"\n"
      "    QueueAllocates: [{Queue: work, Num: 100}]\n";
  bench::BrokerProcess broker(options);
  // The Load channel is opened before the idle reading, so what it costs the broker is already
  // inside the baseline. Its number, 1000, lies outside the 0 to 7 given to the calls' channels.
  auto load_stub = ::broker::SdApi::NewStub(bench::OwnChannel(broker.address(), 1000));
  if (!bench::AwaitLoad(*load_stub, [](const ::broker::LoadReply&) { return true; })) {
    std::fprintf(stderr, "the broker does not answer\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle_kb = bench::ProcStatus(broker.pid(), "VmRSS");

  // Widening before the shift keeps it out of int range limits; 4 becomes 4 * 1048576 = 4194304
  // bytes.
  std::string payload(static_cast<size_t>(mib) << 20, 'x');
  // One byte in 4096 is changed: offset 0 gets 'a', and offset 4096 gets 'o', since 4096 % 26 is
  // 14.
  for (size_t i = 0; i < payload.size(); i += 4096) payload[i] = static_cast<char>('a' + i % 26);
  std::vector<std::unique_ptr<::broker::SdApi::Stub>> stubs;
  for (int i = 0; i < 8; ++i) {
    stubs.push_back(::broker::SdApi::NewStub(bench::OwnChannel(broker.address(), i)));
  }
  std::vector<std::unique_ptr<WaitingCall>> waiting;
  for (int i = 0; i < calls; ++i) {
    // Calls are dealt out round robin, so 200 calls over 8 stubs make 25 on each.
    waiting.push_back(std::make_unique<WaitingCall>(stubs[i % stubs.size()].get(), payload));
  }
  // The count must match exactly; a missing queue entry means that no call is pending yet.
  const bool all_waiting = bench::AwaitLoad(*load_stub, [&](const ::broker::LoadReply& load) {
    auto pending = load.queuependingreqnum().find("nowhere");
    return pending != load.queuependingreqnum().end() && pending->second == calls;
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long waiting_kb = bench::ProcStatus(broker.pid(), "VmRSS");
  const long peak_kb = bench::ProcStatus(broker.pid(), "VmHWM");

  // All calls are cancelled first and then awaited together, for at most 400 * 25 ms = 10 s, since
  // the reactors in `waiting` must not be destroyed before their OnDone.
  for (auto& call : waiting) call->Cancel();
  for (int i = 0; i < 400 && ended.load() < calls; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long after_kb = bench::ProcStatus(broker.pid(), "VmRSS");
  broker.Stop();

  const double payload_mb = static_cast<double>(calls) * mib;
  // /proc gives kB, hence the division. With 800 MiB of payloads, a growth of 880 MiB is exactly
  // the 1.1 limit.
  const double growth_mb = static_cast<double>(waiting_kb - idle_kb) / 1024.0;
  std::printf("%d Img2Img calls of %d MiB waiting (all counted as pending: %s); broker %s\n",
              calls, mib, all_waiting ? "yes" : "NO", binary.c_str());
  std::printf("  payload bytes (baseline)       %8.1f MiB\n", payload_mb);
  std::printf("  broker RSS idle                %8.1f MiB\n", idle_kb / 1024.0);
  std::printf("  broker RSS with calls waiting  %8.1f MiB (peak %.1f MiB)\n", waiting_kb / 1024.0,
              peak_kb / 1024.0);
  std::printf("  growth / payload bytes         %8.2f x   (target <= 1.1)\n",
              growth_mb / payload_mb);
  std::printf("  broker RSS after the calls ended %6.1f MiB\n", after_kb / 1024.0);
  kavrel::bench::Report("broker.memory_waiting_calls.rss_growth", growth_mb, "MiB", payload_mb,
                        kavrel::bench::RatioAtMost(1.1));
  // An extra failing figure is reported when the calls were not all pending, because the growth
  // was then measured with an unconfirmed load.
  if (!all_waiting) {
    kavrel::bench::Report("broker.memory_waiting_calls.all_pending", 0, "bool", std::nullopt,
                          kavrel::bench::ValueAtLeast(1));
  }
  return 0;
}
