// Memory of big requests that never complete: the built `broker` program, with token checks,
// receiving Txt2Img calls over 16 connections, each announcing a message of 31457279 bytes (the
// receive limit less one byte), sending all of it but its last byte and then waiting. A fresh
// broker for each of four loads:
//   - 32 calls with headers only, without a token: what refused calls cost at the least;
//   - 32 calls without a token;
//   - 32 calls with a valid token;
//   - 96 calls with a valid token (three times the memory quota's worth), with 8 idle sidecars
//     attached, counting the sessions that the quota's reclamation ends.
// Reports the broker's resident memory above idle while the senders wait, against the announced
// bytes (the baseline: what a broker holds that receives every call whole). Targets: without a
// token, at most 0.3 of the announced bytes (refused calls cost their headers, not their
// messages); with a valid token, at most the memory quota (server.h) plus a quarter, for the
// memory the allocator keeps of the calls the quota ended.
//
//   build-bench/bench/broker_big_requests_bench [calls] [--broker PATH]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/broker/bench_util.h"
#include "bench/broker/broker_process.h"
#include "bench/broker/h2_sender.h"
#include "bench/report/report.h"
#include "imagegen/pkg/broker/server.h"

namespace {

constexpr uint32_t kAnnounced = imagegen::broker::kMaxReceiveMessageBytes - 1;
constexpr int kConnections = 16;
constexpr const char* kToken = "bench-token";
constexpr const char* kAttachToken = "bench-attach";

struct Load {
  int calls = 0;
  bool token = false;
  bool send_messages = true;
  int sidecars = 0;
};

struct Figures {
  double idle_mib = 0;
  double loaded_mib = 0;  // while the senders wait
  double after_mib = 0;   // once the connections have closed
  int ended = 0;          // calls the broker ended while their senders waited
  double sent_mib = 0;    // message bytes the senders got through
  int sessions_ended = 0;  // idle sidecar sessions that ended during the load

  double growth() const { return loaded_mib - idle_mib; }
};

Figures Run(const std::string& binary, const Load& load) {
  bench::BrokerProcess::Options options;
  options.binary = binary;
  options.port = kavrel::testing::FreeLoopbackPort();
  options.verify_token = true;
  options.attach_token = kAttachToken;
  options.config_yaml = std::string("resPoolConfig:\n  - LabelKey: \"supportModels:bench\"\n") +
                        "    QueueAllocates: [{Queue: work, Num: 100}]\n" +
                        "tokens:\n  - {value: " + kToken + ", concurrency: 0, desc: bench}\n";
  bench::BrokerProcess broker(options);
  auto load_stub = ::broker::SdApi::NewStub(bench::OwnChannel(broker.address(), 1000));
  std::unique_ptr<bench::SidecarFleet> fleet;
  if (load.sidecars > 0) {
    fleet = std::make_unique<bench::SidecarFleet>(broker.address(), load.sidecars, "bench",
                                                  kAttachToken);
  }
  if (!bench::AwaitLoad(
          *load_stub,
          [&](const ::broker::LoadReply& reply) {
            auto idle = reply.queueidlesidecarnum().find("work");
            return load.sidecars == 0 ||
                   (idle != reply.queueidlesidecarnum().end() && idle->second == load.sidecars);
          },
          std::chrono::seconds(120), kToken)) {
    std::fprintf(stderr, "the broker does not answer, or the sidecars did not attach\n");
    std::exit(1);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Figures figures;
  figures.idle_mib = bench::ProcStatus(broker.pid(), "VmRSS") / 1024.0;
  const int joined_before = fleet != nullptr ? fleet->joined() : 0;

  std::vector<std::unique_ptr<bench::H2Connection>> links;
  for (int i = 0; i < kConnections; ++i) {
    links.push_back(std::make_unique<bench::H2Connection>(options.port));
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (load.token) headers.push_back({"authorization", std::string("Bearer ") + kToken});
  std::vector<std::pair<bench::H2Connection*, int>> opened;
  for (int i = 0; i < load.calls; ++i) {
    bench::H2Connection* link = links[static_cast<size_t>(i % kConnections)].get();
    opened.emplace_back(link, link->Open("/broker.SdApi/Txt2Img", headers));
  }
  std::vector<std::thread> senders;
  if (load.send_messages) {
    for (auto [link, id] : opened) {
      senders.emplace_back([link = link, id = id] {
        link->SendMessagePrefix(id, kAnnounced, kAnnounced - 1);
      });
    }
  }
  // Settled once no message byte got through for two seconds: every call has ended, has sent
  // all it will, or waits for flow control.
  auto total_sent = [&] {
    int64_t sum = 0;
    for (const auto& link : links) sum += link->body_sent();
    return sum;
  };
  int64_t last = -1;
  for (int quiet = 0, round = 0; quiet < 8 && round < 1200; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const int64_t now = total_sent();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  figures.loaded_mib = bench::ProcStatus(broker.pid(), "VmRSS") / 1024.0;
  for (auto [link, id] : opened) figures.ended += link->Ended(id) ? 1 : 0;
  figures.sent_mib = static_cast<double>(total_sent()) / (1 << 20);
  if (fleet != nullptr) figures.sessions_ended = fleet->joined() - joined_before;

  for (auto& link : links) link->Close();
  for (auto& sender : senders) sender.join();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  figures.after_mib = bench::ProcStatus(broker.pid(), "VmRSS") / 1024.0;
  if (fleet != nullptr) fleet->Stop();
  broker.Stop();
  return figures;
}

void Print(const char* title, const Load& load, const Figures& f) {
  std::printf("%d calls, %s%s\n", load.calls, title, load.send_messages ? "" : ", headers only");
  std::printf("  broker RSS idle                  %8.1f MiB\n", f.idle_mib);
  std::printf("  broker RSS while senders wait    %8.1f MiB (growth %.1f MiB)\n", f.loaded_mib,
              f.growth());
  std::printf("  message bytes sent               %8.1f MiB\n", f.sent_mib);
  std::printf("  calls ended by the broker        %8d\n", f.ended);
  if (load.sidecars > 0) {
    std::printf("  idle sidecar sessions ended      %8d (of %d attached)\n", f.sessions_ended,
                load.sidecars);
  }
  std::printf("  broker RSS after the connections closed %6.1f MiB\n", f.after_mib);
}

}  // namespace

int main(int argc, char** argv) {
  bench::SilenceLogs();
  const bench::BrokerBenchArgs args = bench::ParseBrokerBenchArgs(argc, argv);
  const std::string& binary = args.binary;
  const int calls = args.Number(0, 32);
  auto announced_mib = [](int n) { return static_cast<double>(n) * kAnnounced / (1 << 20); };
  const double quota_mib =
      static_cast<double>(imagegen::broker::kServerMemoryQuotaBytes) / (1 << 20);
  std::printf("Txt2Img calls over %d connections, each announcing %u bytes and sending all but "
              "the last; broker %s; memory quota %.0f MiB\n",
              kConnections, kAnnounced, binary.c_str(), quota_mib);

  const Load headers_only{calls, false, false, 0};
  const Load no_token{calls, false, true, 0};
  const Load valid_token{calls, true, true, 0};
  const Load over_quota{calls * 3, true, true, 8};
  const Figures headers_figures = Run(binary, headers_only);
  Print("without a token", headers_only, headers_figures);
  const Figures no_token_figures = Run(binary, no_token);
  Print("without a token", no_token, no_token_figures);
  const Figures valid_figures = Run(binary, valid_token);
  Print("with a valid token", valid_token, valid_figures);
  const Figures over_figures = Run(binary, over_quota);
  Print("with a valid token", over_quota, over_figures);

  kavrel::bench::Report("broker.big_requests.headers_only.rss_growth", headers_figures.growth(),
                        "MiB", std::nullopt);
  kavrel::bench::Report("broker.big_requests.no_token.rss_growth", no_token_figures.growth(),
                        "MiB", announced_mib(calls), kavrel::bench::RatioAtMost(0.3));
  kavrel::bench::Report("broker.big_requests.valid_token.rss_growth", valid_figures.growth(),
                        "MiB", announced_mib(calls), kavrel::bench::ValueAtMost(quota_mib * 1.25));
  kavrel::bench::Report("broker.big_requests.over_quota.rss_growth", over_figures.growth(), "MiB",
                        announced_mib(over_quota.calls),
                        kavrel::bench::ValueAtMost(quota_mib * 1.25));
  kavrel::bench::Report("broker.big_requests.over_quota.sessions_ended",
                        over_figures.sessions_ended, "sessions", std::nullopt);
  return 0;
}
