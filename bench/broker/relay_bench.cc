// Relay of one 20 MiB final reply, sidecar -> broker -> client, against a direct gRPC transfer of
// the same reply from a server to a client, measured in the same run. The relay is two
// store-and-forward hops (gRPC hands over whole messages), so the two one-hop baselines that make
// it up are measured as well: the download (server -> client, sync and callback servers) and the
// upload (sync client -> server, sync and callback servers).
//
//   build-bench/bench/broker_relay_bench [iterations]
#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "bench/broker/bench_util.h"
#include "bench/report/report.h"
#include "imagegen/pkg/broker/testing_util.h"
#include "imagegen/pkg/broker/wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using imagegen::broker::testing::FakeSidecar;
using imagegen::broker::testing::TestBroker;

// 20,971,520 bytes. The download and relay paths compare the received image with this size after
// stopping the clock.
constexpr size_t kImageBytes = 20 * 1024 * 1024;

::broker::Txt2ImgReply BigReply() {
  std::string image(kImageBytes, 'A');
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The fixed seed yields the same image on each run, so runs transfer identical bytes.
  std::mt19937 random(7);
  for (char& c : image) c = kAlphabet[random() % 64];
  ::broker::Txt2ImgReply reply;
  reply.set_sidecar("s");
  reply.mutable_progress()->set_progress(1);
  // Moving the string hands its buffer to the message instead of copying 20 MiB again.
  reply.mutable_result()->add_images(std::move(image));
  reply.set_isfinished(true);
  return reply;
}

// The baseline: a server that answers Txt2Img with the reply directly.
class DirectService final : public ::broker::SdApi::Service {
 public:
  // Only a reference is kept, so the reply must outlive the service; main declares it ahead of the
  // servers for that reason.
  explicit DirectService(const ::broker::Txt2ImgReply& reply) : reply_(reply) {}
  grpc::Status Txt2Img(grpc::ServerContext*, const ::broker::Txt2ImgRequest*,
                       grpc::ServerWriter<::broker::Txt2ImgReply>* writer) override {
    // Stamped before Write, so the measured time includes serializing the reply. The request's way
    // to the server is left out.
    sent_at_.store(Clock::now().time_since_epoch().count());
    writer->Write(reply_);
    return grpc::Status::OK;
  }
  Clock::time_point sent_at() const {
    return Clock::time_point(Clock::duration(sent_at_.load()));
  }

 private:
  const ::broker::Txt2ImgReply& reply_;
  // Holds clock ticks rather than a time_point. A server thread stores them and the measuring
  // thread loads them; both use the same steady clock in one process, so the difference is
  // meaningful.
  std::atomic<Clock::rep> sent_at_{0};
};

// The same transfer from a callback server (the API the broker uses), writing the reply's bytes.
class DirectCallbackService final
    : public ::broker::SdApi::WithRawCallbackMethod_Txt2Img<::broker::SdApi::Service> {
 public:
  // The reply is serialized once here, so unlike in DirectService the samples contain no
  // serialization of the message.
  explicit DirectCallbackService(const ::broker::Txt2ImgReply& reply)
      : bytes_(imagegen::broker::SerializeToByteBuffer(reply)) {}
  grpc::ServerWriteReactor<grpc::ByteBuffer>* Txt2Img(grpc::CallbackServerContext*,
                                                     const grpc::ByteBuffer*) override {
    struct Reactor : grpc::ServerWriteReactor<grpc::ByteBuffer> {
      // Copying a ByteBuffer takes references to its slices, so a new call does not duplicate the
      // 20 MiB.
      explicit Reactor(DirectCallbackService* service) : message(service->bytes_) {
        service->sent_at_.store(Clock::now().time_since_epoch().count());
        // Sends the message and the status as one operation. The buffer is a member because it has
        // to stay valid until the write has completed.
        StartWriteAndFinish(&message, grpc::WriteOptions(), grpc::Status::OK);
      }
      // OnDone is the last callback of a reactor, so the object allocated in Txt2Img can free
      // itself here.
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

// gRPC clients refuse received messages above 4 MiB by default, so a 20 MiB reply would fail
// without the raised limit.
std::shared_ptr<grpc::Channel> Channel(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(imagegen::broker::kMaxReceiveMessageBytes);
  args.SetMaxSendMessageSize(imagegen::broker::kMaxReceiveMessageBytes);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// Upload baseline: a sync client writes the message on a bidi stream to a server that reads it
// (the direction of the sidecar's reply), timed from the write to the server's read.
class UploadService final : public ::broker::Broker::Service {
 public:
  grpc::Status Attach(grpc::ServerContext*,
                      grpc::ServerReaderWriter<::broker::BrokerMessage, ::broker::SidecarMessage>*
                          stream) override {
    ::broker::SidecarMessage message;
    while (stream->Read(&message)) {
      // Stored before the acknowledgement is written, so a client that has read the
      // acknowledgement finds the time of its own message here. Read has already parsed the
      // message by then.
      received_at_.store(Clock::now().time_since_epoch().count());
      stream->Write(::broker::BrokerMessage());
    }
    return grpc::Status::OK;
  }
  Clock::time_point received_at() const {
    return Clock::time_point(Clock::duration(received_at_.load()));
  }

 private:
  std::atomic<Clock::rep> received_at_{0};
};

// The same upload into a callback server reading raw bytes, as the broker's Attach does.
class CallbackUploadService final
    : public ::broker::Broker::WithRawCallbackMethod_Attach<::broker::Broker::Service> {
 public:
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* Attach(
      grpc::CallbackServerContext*) override {
    struct Reactor : grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
      // The first read is started in the constructor; from then on reads and writes alternate,
      // each callback starting the next operation.
      explicit Reactor(CallbackUploadService* service) : service(service) { StartRead(&in); }
      void OnReadDone(bool ok) override {
        // A failed read means that the client has half-closed with WritesDone, or that the stream
        // broke. Finish then leads to OnDone, which frees the reactor.
        if (!ok) {
          Finish(grpc::Status::OK);
          return;
        }
        // The bytes have arrived but are not parsed, so this path leaves out the parsing that the
        // sync server's time includes.
        service->received_at_.store(Clock::now().time_since_epoch().count());
        // The acknowledgement is kept in a member because StartWrite needs the buffer until
        // OnWriteDone.
        out = imagegen::broker::SerializeToByteBuffer(::broker::BrokerMessage());
        StartWrite(&out);
      }
      void OnWriteDone(bool) override { StartRead(&in); }
      void OnDone() override { delete this; }
      CallbackUploadService* service;
      grpc::ByteBuffer in, out;
    };
    return new Reactor(this);
  }
  Clock::time_point received_at() const {
    return Clock::time_point(Clock::duration(received_at_.load()));
  }

 private:
  std::atomic<Clock::rep> received_at_{0};
};

// Times one upload hop into a server of type Service, which must provide received_at(). The server
// and the stub are set up once, while Once opens a new stream for each sample and uses the
// service's acknowledgement to know when the time stamp is ready.
template <typename Service>
class UploadPath {
 public:
  explicit UploadPath(const ::broker::Txt2ImgReply& reply) {
    message_.set_command(::broker::SidecarMessage::TXT2IMG_RESPONSE);
    // The reply is serialized into the payload ahead of timing, as a sidecar would send it. Only
    // the outer SidecarMessage is serialized during the measured Write.
    message_.set_payload(reply.SerializeAsString());
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free port; BuildAndStart fills in `port`, so the address can
    // be put together only after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // The large message travels towards the server here, so the server's own receive limit has to
    // be raised as well as the channel's.
    builder.SetMaxReceiveMessageSize(imagegen::broker::kMaxReceiveMessageBytes);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    stub_ = ::broker::Broker::NewStub(Channel("127.0.0.1:" + std::to_string(port)));
  }
  ~UploadPath() { server_->Shutdown(); }
  double Once() {
    grpc::ClientContext context;
    auto stream = stub_->Attach(&context);
    // The clock starts after Attach has returned, which keeps the creation of the stream out of
    // the sample.
    const auto start = Clock::now();
    stream->Write(message_);
    ::broker::BrokerMessage ack;
    // Waits for the acknowledgement, without which received_at() could still hold the time of an
    // earlier sample. The acknowledgement's own way back is not counted.
    stream->Read(&ack);
    const double ms =
        std::chrono::duration<double, std::milli>(service_.received_at() - start).count();
    // Half-closing makes the server's next read fail, which is its signal to end the call; Finish
    // then waits for the status.
    stream->WritesDone();
    stream->Finish();
    return ms;
  }

 private:
  ::broker::SidecarMessage message_;
  Service service_;
  // Declared after the service so that it is destroyed first: the server uses the service by
  // pointer.
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<::broker::Broker::Stub> stub_;
};

// One server of the baseline kind, kept for the whole run.
template <typename Service>
class DirectServer {
 public:
  // The service is built from the reply, so the sync kind keeps a reference to it and the callback
  // kind its serialized bytes.
  explicit DirectServer(const ::broker::Txt2ImgReply& reply) : service_(reply) {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.SetMaxReceiveMessageSize(imagegen::broker::kMaxReceiveMessageBytes);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    stub_ = ::broker::SdApi::NewStub(Channel("127.0.0.1:" + std::to_string(port)));
  }
  ~DirectServer() { server_->Shutdown(); }

  double Once() {
    grpc::ClientContext context;
    auto reader = stub_->Txt2Img(&context, ::broker::Txt2ImgRequest());
    ::broker::Txt2ImgReply received;
    reader->Read(&received);
    // Runs from the server's stamp to the end of the client's Read, so parsing the reply on the
    // client is included, as it is in RelayPath.
    const double ms =
        std::chrono::duration<double, std::milli>(Clock::now() - service_.sent_at()).count();
    // An image of another size stops the program instead of entering the samples.
    if (received.result().images(0).size() != kImageBytes) std::abort();
    reader->Finish();
    return ms;
  }

 private:
  Service service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<::broker::SdApi::Stub> stub_;
};

// Sidecar -> broker -> client through a broker kept for the whole run; a new session each time.
class RelayPath {
 public:
  // The broker has to be constructed first because the stub and the sidecar's channel ask it for
  // its address. The pool's "m" and "q" match the sidecar's label and the request's queue in Once.
  explicit RelayPath(const ::broker::Txt2ImgReply& reply)
      : broker_(imagegen::broker::testing::Pools("m", {"q"})),
        payload_(reply.SerializeAsString()),
        stub_(::broker::SdApi::NewStub(Channel(broker_.Address()))),
        sidecar_channel_(Channel(broker_.Address())) {}

  double Once() {
    // Local to one sample and captured by reference in the sidecar thread, so that thread must be
    // joined before Once returns.
    std::atomic<Clock::rep> sent_at{0};
    // The sidecar needs its own thread because NextRequest waits for a request that the client
    // below sends, while the client in turn waits for the sidecar's reply.
    std::thread sidecar_thread([&] {
      FakeSidecar sidecar(sidecar_channel_, "s", {{"supportModels", "m"}});
      sidecar.Join();
      sidecar.NextRequest();
      // Taken once the request is in hand, so joining, queueing and dispatch do not count; what
      // remains is the reply's way over both hops.
      sent_at.store(Clock::now().time_since_epoch().count());
      // Sends bytes serialized in the constructor, so serializing the reply itself is not part of
      // the relay time.
      sidecar.SendRaw(::broker::SidecarMessage::TXT2IMG_RESPONSE, payload_);
      sidecar.Finish();
    });
    grpc::ClientContext context;
    ::broker::Txt2ImgRequest request;
    request.set_queue("q");
    auto reader = stub_->Txt2Img(&context, request);
    ::broker::Txt2ImgReply received;
    reader->Read(&received);  // acceptance
    reader->Read(&received);  // the final reply
    // The stamp is loaded only after the final reply has been read, and the sidecar stored it
    // before sending that reply.
    const double ms = std::chrono::duration<double, std::milli>(
                          Clock::now() - Clock::time_point(Clock::duration(sent_at.load())))
                          .count();
    if (received.result().images(0).size() != kImageBytes) std::abort();
    reader->Finish();
    sidecar_thread.join();
    return ms;
  }

 private:
  // Stays first among the members: initialization follows declaration order, and destruction then
  // takes down the channels before the broker.
  TestBroker broker_;
  const std::string payload_;
  std::unique_ptr<::broker::SdApi::Stub> stub_;
  std::shared_ptr<grpc::Channel> sidecar_channel_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::SilenceLogs();
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 20;
  // Must be declared before the servers, so that it is destroyed after the DirectService that
  // refers to it.
  const ::broker::Txt2ImgReply reply = BigReply();
  DirectServer<DirectService> direct_server(reply);
  DirectServer<DirectCallbackService> callback_server(reply);
  RelayPath relay(reply);
  UploadPath<UploadService> upload(reply);
  UploadPath<CallbackUploadService> callback_upload(reply);
  // Warm-up, then the three paths in turn, so that machine noise hits them alike.
  direct_server.Once();
  callback_server.Once();
  relay.Once();
  upload.Once();
  callback_upload.Once();
  std::vector<double> direct, callback, relayed, uploads, callback_uploads, ratios;
  for (int i = 0; i < iterations; ++i) {
    direct.push_back(direct_server.Once());
    callback.push_back(callback_server.Once());
    relayed.push_back(relay.Once());
    uploads.push_back(upload.Once());
    callback_uploads.push_back(callback_upload.Once());
    // Pairs the two samples of one round: 30 ms relayed against 20 ms direct gives 1.5.
    ratios.push_back(relayed.back() / direct.back());
  }
  std::printf("20 MiB final reply, %d samples each, taken in turn\n", iterations);
  std::printf("  direct  sync server->client       p50 %7.2f ms  min %7.2f ms\n",
              bench::Percentile(direct, 50), bench::Percentile(direct, 0));
  std::printf("  direct  callback server->client   p50 %7.2f ms  min %7.2f ms\n",
              bench::Percentile(callback, 50), bench::Percentile(callback, 0));
  std::printf("  upload  sync client->server       p50 %7.2f ms  min %7.2f ms\n",
              bench::Percentile(uploads, 50), bench::Percentile(uploads, 0));
  std::printf("  upload  sync client->callback srv p50 %7.2f ms  min %7.2f ms\n",
              bench::Percentile(callback_uploads, 50), bench::Percentile(callback_uploads, 0));
  std::printf("  relayed sidecar->broker->client   p50 %7.2f ms  min %7.2f ms\n",
              bench::Percentile(relayed, 50), bench::Percentile(relayed, 0));
  // The ratio of medians and the median of ratios can differ. Direct times 10, 20, 30 with relayed
  // times 30, 20, 30 give 30 / 20 = 1.5 for the first, but a median of 1 for the pairs 3, 1, 1.
  std::printf("  ratio relayed/direct: of p50s %.2f, of mins %.2f, p50 of pairs %.2f "
              "(target <= 1.5)\n",
              bench::Percentile(relayed, 50) / bench::Percentile(direct, 50),
              bench::Percentile(relayed, 0) / bench::Percentile(direct, 0),
              bench::Percentile(ratios, 50));
  // The first figure is judged against the direct median as its baseline; the second is already a
  // ratio, so it has no baseline and a plain limit.
  kavrel::bench::Report("broker.relay_20MiB.p50", bench::Percentile(relayed, 50), "ms",
                        bench::Percentile(direct, 50), kavrel::bench::RatioAtMost(1.5));
  kavrel::bench::Report("broker.relay_20MiB.pair_ratio_p50", bench::Percentile(ratios, 50), "x",
                        std::nullopt, kavrel::bench::ValueAtMost(1.5));
  return 0;
}
