// Dispatch latency: from a Txt2Img call to the broker's acceptance reply, with one idle sidecar
// waiting, beside a raw gRPC bidi round trip (the same connection kind the Attach stream uses)
// measured in the same run.
//
//   build-bench/bench/broker_dispatch_bench [iterations]
#include <cstdlib>
#include <thread>

#include "bench/broker/bench_util.h"
#include "imagegen/pkg/broker/request_pool.h"
#include "imagegen/pkg/broker/testing_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using imagegen::broker::BrokerTimings;
using imagegen::broker::testing::Eventually;
using imagegen::broker::testing::FakeSidecar;
using imagegen::broker::testing::TestBroker;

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

std::vector<double> Dispatches(BrokerTimings timings, int iterations) {
  TestBroker broker(imagegen::broker::testing::Pools("m", {"q"}), nullptr, timings);
  auto stub = broker.SdApi();
  std::vector<double> out;
  for (int i = 0; i < iterations; ++i) {
    FakeSidecar sidecar(broker.NewChannel(), "s", {{"supportModels", "m"}});
    sidecar.Join();
    Eventually([&] { return broker.manager().AvailableSnapshot()["q"] == 1; });
    // A moment later than the attachment, as a request would arrive at any time.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + (i * 37) % 100));
    grpc::ClientContext context;
    ::broker::Txt2ImgRequest request;
    request.set_queue("q");
    const auto start = Clock::now();
    auto reader = stub->Txt2Img(&context, request);
    ::broker::Txt2ImgReply reply;
    reader->Read(&reply);
    out.push_back(bench::MillisSince(start));
    sidecar.NextRequest();
    ::broker::Txt2ImgReply final_reply;
    final_reply.mutable_result();
    sidecar.Reply(::broker::SidecarMessage::TXT2IMG_RESPONSE, final_reply);
    while (reader->Read(&reply)) {
    }
    reader->Finish();
    sidecar.Finish();
  }
  return out;
}

void Print(const char* name, const std::vector<double>& samples) {
  std::printf("  %-44s p50 %8.3f ms  p99 %8.3f ms  (%zu samples)\n", name,
              bench::Percentile(samples, 50), bench::Percentile(samples, 99), samples.size());
}

}  // namespace

int main(int argc, char** argv) {
  bench::SilenceLogs();
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 40;
  std::printf("Txt2Img -> acceptance with one idle sidecar\n");
  Print("raw bidi round trip (64 B)", RawRoundTrips(1000));
  Print("dispatch, supply pause 300 ms (production)", Dispatches(BrokerTimings{}, iterations));
  BrokerTimings fast;
  fast.supply_pause = std::chrono::milliseconds(1);
  Print("dispatch, supply pause 1 ms (mechanism cost)", Dispatches(fast, iterations));
  return 0;
}
