// Relay of one 20 MiB final reply, sidecar -> broker -> client, against a direct gRPC transfer of
// the same reply from a server to a client, measured in the same run.
//
//   build-bench/bench/broker_relay_bench [iterations]
#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "bench/broker/bench_util.h"
#include "imagegen/pkg/broker/testing_util.h"
#include "imagegen/pkg/broker/wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using imagegen::broker::testing::FakeSidecar;
using imagegen::broker::testing::TestBroker;

constexpr size_t kImageBytes = 20 * 1024 * 1024;

::broker::Txt2ImgReply BigReply() {
  std::string image(kImageBytes, 'A');
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 random(7);
  for (char& c : image) c = kAlphabet[random() % 64];
  ::broker::Txt2ImgReply reply;
  reply.set_sidecar("s");
  reply.mutable_progress()->set_progress(1);
  reply.mutable_result()->add_images(std::move(image));
  reply.set_isfinished(true);
  return reply;
}

// The baseline: a server that answers Txt2Img with the reply directly.
class DirectService final : public ::broker::SdApi::Service {
 public:
  explicit DirectService(const ::broker::Txt2ImgReply& reply) : reply_(reply) {}
  grpc::Status Txt2Img(grpc::ServerContext*, const ::broker::Txt2ImgRequest*,
                       grpc::ServerWriter<::broker::Txt2ImgReply>* writer) override {
    sent_at_.store(Clock::now().time_since_epoch().count());
    writer->Write(reply_);
    return grpc::Status::OK;
  }
  Clock::time_point sent_at() const {
    return Clock::time_point(Clock::duration(sent_at_.load()));
  }

 private:
  const ::broker::Txt2ImgReply& reply_;
  std::atomic<Clock::rep> sent_at_{0};
};

// The same transfer from a callback server (the API the broker uses), writing the reply's bytes.
class DirectCallbackService final
    : public ::broker::SdApi::WithRawCallbackMethod_Txt2Img<::broker::SdApi::Service> {
 public:
  explicit DirectCallbackService(const ::broker::Txt2ImgReply& reply)
      : bytes_(imagegen::broker::SerializeToByteBuffer(reply)) {}
  grpc::ServerWriteReactor<grpc::ByteBuffer>* Txt2Img(grpc::CallbackServerContext*,
                                                     const grpc::ByteBuffer*) override {
    struct Reactor : grpc::ServerWriteReactor<grpc::ByteBuffer> {
      explicit Reactor(DirectCallbackService* service) : message(service->bytes_) {
        service->sent_at_.store(Clock::now().time_since_epoch().count());
        StartWriteAndFinish(&message, grpc::WriteOptions(), grpc::Status::OK);
      }
      void OnDone() override { delete this; }
      grpc::ByteBuffer message;
    };
    return new Reactor(this);
  }
  Clock::time_point sent_at() const {
    return Clock::time_point(Clock::duration(sent_at_.load()));
  }

 private:
  grpc::ByteBuffer bytes_;
  std::atomic<Clock::rep> sent_at_{0};
};

std::shared_ptr<grpc::Channel> Channel(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(imagegen::broker::kMaxReceiveMessageBytes);
  args.SetMaxSendMessageSize(imagegen::broker::kMaxReceiveMessageBytes);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

template <typename Service>
std::vector<double> Direct(const ::broker::Txt2ImgReply& reply, int iterations) {
  Service service(reply);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.SetMaxReceiveMessageSize(imagegen::broker::kMaxReceiveMessageBytes);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  auto stub = ::broker::SdApi::NewStub(Channel("127.0.0.1:" + std::to_string(port)));
  std::vector<double> out;
  for (int i = 0; i < iterations + 1; ++i) {
    grpc::ClientContext context;
    auto reader = stub->Txt2Img(&context, ::broker::Txt2ImgRequest());
    ::broker::Txt2ImgReply received;
    reader->Read(&received);
    const double ms =
        std::chrono::duration<double, std::milli>(Clock::now() - service.sent_at()).count();
    reader->Finish();
    if (i > 0) out.push_back(ms);  // the first warms the connection up
  }
  server->Shutdown();
  return out;
}

std::vector<double> Relayed(const ::broker::Txt2ImgReply& reply, int iterations) {
  TestBroker broker(imagegen::broker::testing::Pools("m", {"q"}));
  auto stub = ::broker::SdApi::NewStub(Channel(broker.Address()));
  auto sidecar_channel = Channel(broker.Address());
  const std::string payload = reply.SerializeAsString();
  std::vector<double> out;
  for (int i = 0; i < iterations + 1; ++i) {
    std::atomic<Clock::rep> sent_at{0};
    std::thread sidecar_thread([&] {
      FakeSidecar sidecar(sidecar_channel, "s", {{"supportModels", "m"}});
      sidecar.Join();
      sidecar.NextRequest();
      sent_at.store(Clock::now().time_since_epoch().count());
      sidecar.SendRaw(::broker::SidecarMessage::TXT2IMG_RESPONSE, payload);
      sidecar.Finish();
    });
    grpc::ClientContext context;
    ::broker::Txt2ImgRequest request;
    request.set_queue("q");
    auto reader = stub->Txt2Img(&context, request);
    ::broker::Txt2ImgReply received;
    reader->Read(&received);  // acceptance
    reader->Read(&received);  // the final reply
    const double ms = std::chrono::duration<double, std::milli>(
                          Clock::now() - Clock::time_point(Clock::duration(sent_at.load())))
                          .count();
    if (received.result().images(0).size() != kImageBytes) std::abort();
    reader->Finish();
    sidecar_thread.join();
    if (i > 0) out.push_back(ms);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bench::SilenceLogs();
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 10;
  const ::broker::Txt2ImgReply reply = BigReply();
  // Interleaved rounds, so machine noise hits both sides alike.
  std::vector<double> direct, callback, relayed;
  const bool only_relay = std::getenv("KAVREL_BENCH_ONLY_RELAY") != nullptr;
  for (int round = 0; round < 2; ++round) {
    auto d = only_relay ? std::vector<double>{1} : Direct<DirectService>(reply, iterations / 2);
    auto c = only_relay ? std::vector<double>{1}
                        : Direct<DirectCallbackService>(reply, iterations / 2);
    auto r = Relayed(reply, iterations / 2);
    direct.insert(direct.end(), d.begin(), d.end());
    callback.insert(callback.end(), c.begin(), c.end());
    relayed.insert(relayed.end(), r.begin(), r.end());
  }
  if (std::getenv("KAVREL_BENCH_VERBOSE") != nullptr) {
    for (double ms : relayed) std::printf("%.1f ", ms);
    std::printf("\n");
  }
  const double direct_p50 = bench::Percentile(direct, 50);
  const double relayed_p50 = bench::Percentile(relayed, 50);
  std::printf("20 MiB final reply, %zu samples each\n", direct.size());
  std::printf("  direct  server->client          p50 %7.2f ms  min %7.2f ms\n", direct_p50,
              bench::Percentile(direct, 0));
  std::printf("  direct  callback server->client  p50 %7.2f ms  min %7.2f ms\n",
              bench::Percentile(callback, 50), bench::Percentile(callback, 0));
  std::printf("  relayed sidecar->broker->client  p50 %7.2f ms  min %7.2f ms\n", relayed_p50,
              bench::Percentile(relayed, 0));
  std::printf("  ratio relayed/direct (p50)       %.2f (target <= 1.5)\n",
              relayed_p50 / direct_p50);
  return 0;
}
