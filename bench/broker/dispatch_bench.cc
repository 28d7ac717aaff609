// Dispatch latency: from a Txt2Img call to the broker's acceptance reply, while idle sidecars wait,
// with the built `broker` program (production timings) and 1 and 1,000 idle sidecars; and the
// broker's CPU per dispatched request.
//
// Requests arrive one at a time, 5 to 105 ms apart, as they would at any moment of a session's
// supply pause. Baselines measured in the same run:
//   - a raw bidi round trip on a warm stream (the cheapest message exchange gRPC offers);
//   - the floor: a callback server that answers Txt2Img at once, called with the same gaps, so
//     it pays the same cold wake-ups of client and server threads that the broker pays.
// The CPU per request is the broker's CPU during the requests (its threads' run time) less its
// idle CPU over the same time, divided by the requests; each request includes the sidecar's
// attaching again afterwards.
//
//   build-bench/bench/broker_dispatch_bench [requests] [--broker PATH]
#include <cstdlib>
#include <thread>

#include "bench/broker/bench_util.h"
#include "bench/broker/broker_process.h"
#include "bench/report/report.h"
#include "imagegen/pkg/broker/wire.h"

namespace {

using Clock = std::chrono::steady_clock;

// Echoes every message back: the raw round trip.
class EchoService final : public ::broker::Broker::Service {
  grpc::Status Attach(grpc::ServerContext*,
                      grpc::ServerReaderWriter<::broker::BrokerMessage, ::broker::SidecarMessage>*
                          stream) override {
    ::broker::SidecarMessage in;
    while (stream->Read(&in)) {
      ::broker::BrokerMessage out;
      out.set_payload(in.payload());
      stream->Write(out);
    }
    return grpc::Status::OK;
  }
};

std::vector<double> RawRoundTrips(int iterations) {
  EchoService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  auto stub = ::broker::Broker::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  auto stream = stub->Attach(&context);
  std::vector<double> out;
  ::broker::SidecarMessage message;
  message.set_payload(std::string(64, 'x'));
  ::broker::BrokerMessage reply;
  for (int i = 0; i < iterations + 10; ++i) {
    const auto start = Clock::now();
    stream->Write(message);
    stream->Read(&reply);
    if (i >= 10) out.push_back(bench::MillisSince(start));
  }
  stream->WritesDone();
  stream->Finish();
  server->Shutdown();
  return out;
}

std::chrono::milliseconds Gap(int i) { return std::chrono::milliseconds(5 + (i * 37) % 100); }

// The floor: Txt2Img answered at once by a callback server.
class FloorService final
    : public ::broker::SdApi::WithRawCallbackMethod_Txt2Img<::broker::SdApi::Service> {
 public:
  grpc::ServerWriteReactor<grpc::ByteBuffer>* Txt2Img(grpc::CallbackServerContext*,
                                                     const grpc::ByteBuffer*) override {
    struct Reactor : grpc::ServerWriteReactor<grpc::ByteBuffer> {
      Reactor() {
        ::broker::Txt2ImgReply reply;
        reply.set_sidecar("floor");
        message = imagegen::broker::SerializeToByteBuffer(reply);
        StartWriteAndFinish(&message, grpc::WriteOptions(), grpc::Status::OK);
      }
      void OnDone() override { delete this; }
      grpc::ByteBuffer message;
    };
    return new Reactor();
  }
};

std::vector<double> FloorDispatches(int iterations) {
  FloorService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  auto stub = ::broker::SdApi::NewStub(bench::OwnChannel("127.0.0.1:" + std::to_string(port), 0));
  std::vector<double> out;
  for (int i = 0; i < iterations; ++i) {
    std::this_thread::sleep_for(Gap(i));
    grpc::ClientContext context;
    ::broker::Txt2ImgRequest request;
    request.set_queue("work");
    const auto start = Clock::now();
    auto reader = stub->Txt2Img(&context, request);
    ::broker::Txt2ImgReply reply;
    reader->Read(&reply);
    out.push_back(bench::MillisSince(start));
    while (reader->Read(&reply)) {
    }
    reader->Finish();
  }
  server->Shutdown();
  return out;
}

struct BrokerFigures {
  std::vector<double> latencies;
  double idle_cpu_percent = 0;
  double cpu_ms_per_request = 0;      // all of the broker's CPU during the requests
  double net_cpu_ms_per_request = 0;  // less its idle CPU over the same time
  int failures = 0;
};

BrokerFigures BrokerDispatches(const std::string& binary, int sidecars, int iterations) {
  bench::BrokerProcess::Options options;
  options.binary = binary;
  options.port = kavrel::testing::FreeLoopbackPort();
  // One slot: a sidecar that attaches again is placed at once.
  options.config_yaml =
      "resPoolDivMethod: quantity\n"
      "resPoolConfig:\n  - LabelKey: \"supportModels:bench\"\n    SlotsNum: 1\n"
      "    QueueAllocates: [{Queue: work, Num: 1}]\n";
  bench::BrokerProcess broker(options);
  BrokerFigures figures;
  auto stub = ::broker::SdApi::NewStub(bench::OwnChannel(broker.address(), 1 << 20));
  bench::SidecarFleet fleet(broker.address(), sidecars, "bench");
  if (!bench::AwaitLoad(*stub, [&](const ::broker::LoadReply& load) {
        auto idle = load.queueidlesidecarnum().find("work");
        return fleet.idle() == sidecars && idle != load.queueidlesidecarnum().end() &&
               idle->second == sidecars;
      })) {
    std::fprintf(stderr, "the sidecars did not all attach\n");
    std::exit(1);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the attachments settle

  const double idle_window = 5;
  const double idle_before = bench::CpuSeconds(broker.pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_window));
  const double idle_rate = (bench::CpuSeconds(broker.pid()) - idle_before) / idle_window;
  figures.idle_cpu_percent = idle_rate * 100;

  const double cpu_before = bench::CpuSeconds(broker.pid());
  const auto loop_start = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    // The last request's sidecar has attached again.
    for (int w = 0; w < 5000 && fleet.idle() < sidecars; ++w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(Gap(i));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ::broker::Txt2ImgRequest request;
    request.set_queue("work");
    const auto start = Clock::now();
    auto reader = stub->Txt2Img(&context, request);
    ::broker::Txt2ImgReply reply;
    if (!reader->Read(&reply)) {
      figures.failures++;
    } else {
      figures.latencies.push_back(bench::MillisSince(start));
    }
    while (reader->Read(&reply)) {
    }
    if (!reader->Finish().ok()) figures.failures++;
  }
  const double loop_seconds = std::chrono::duration<double>(Clock::now() - loop_start).count();
  const double cpu = bench::CpuSeconds(broker.pid()) - cpu_before;
  figures.cpu_ms_per_request = cpu * 1000 / iterations;
  figures.net_cpu_ms_per_request = (cpu - idle_rate * loop_seconds) * 1000 / iterations;
  fleet.Stop();
  return figures;
}

void Print(const char* name, const std::vector<double>& samples, double floor_p50) {
  std::printf("  %-46s p50 %8.3f ms  p99 %8.3f ms  p50/floor %6.2f  (%zu samples)\n", name,
              bench::Percentile(samples, 50), bench::Percentile(samples, 99),
              bench::Percentile(samples, 50) / floor_p50, samples.size());
}

}  // namespace

int main(int argc, char** argv) {
  bench::SilenceLogs();
  const bench::BrokerBenchArgs args = bench::ParseBrokerBenchArgs(argc, argv);
  const std::string& binary = args.binary;
  const int iterations = args.Number(0, 200);
  std::printf("Txt2Img -> acceptance, requests 5-105 ms apart; broker %s\n", binary.c_str());
  const std::vector<double> raw = RawRoundTrips(1000);
  const std::vector<double> floor = FloorDispatches(iterations);
  const double floor_p50 = bench::Percentile(floor, 50);
  Print("raw bidi round trip, warm stream (64 B)", raw, floor_p50);
  Print("floor: server answering at once (same gaps)", floor, floor_p50);
  for (int sidecars : {1, 1000}) {
    BrokerFigures figures = BrokerDispatches(binary, sidecars, iterations);
    const std::string name = "broker, " + std::to_string(sidecars) + " idle sidecar" +
                             (sidecars > 1 ? "s" : "") + " (target p50<=5 p99<=20)";
    Print(name.c_str(), figures.latencies, floor_p50);
    std::printf("    broker CPU: idle %.1f %% of a core; per dispatched request %.3f ms "
                "(%.3f ms above idle)%s\n",
                figures.idle_cpu_percent, figures.cpu_ms_per_request,
                figures.net_cpu_ms_per_request,
                figures.failures > 0 ? "  FAILED CALLS" : "");
    const std::string figure = "broker.dispatch_" + std::to_string(sidecars) + "_idle.";
    kavrel::bench::Report(figure + "p50", bench::Percentile(figures.latencies, 50), "ms",
                          floor_p50, kavrel::bench::ValueAtMost(5));
    kavrel::bench::Report(figure + "p99", bench::Percentile(figures.latencies, 99), "ms",
                          bench::Percentile(floor, 99), kavrel::bench::ValueAtMost(20));
    kavrel::bench::Report(figure + "cpu_per_request", figures.net_cpu_ms_per_request, "ms",
                          std::nullopt);
    kavrel::bench::Report(figure + "failed_calls", figures.failures, "calls", std::nullopt,
                          kavrel::bench::ValueAtMost(0));
  }
  return 0;
}
