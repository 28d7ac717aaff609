/*
 * Tests an SdClient over real gRPC connections to an in-process server on the loopback interface.
 * A test scripts the replies and status held by the fake service, makes a client for the server's
 * address, runs a call and then checks two sides: what the client returned or passed to its
 * callbacks, and what the service recorded of the request and its metadata. Handlers run on gRPC's
 * threads, so the record is locked, and it is written before a handler answers. The TLS tests also
 * need certificates that a global test environment makes before the first test runs.
 */
#include "imagegen/pkg/client/sd_client.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "imagegen/proto/broker/broker.grpc.pb.h"

namespace imagegen::client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// What a test's fake broker saw of one call.
struct Seen {
  std::string method;
  // Only the request that belongs to `method` is filled; the others keep their defaults. A Load
  // call fills none of them.
  broker::Txt2ImgRequest txt2img;
  broker::Img2ImgRequest img2img;
  broker::ControlnetDetectRequest detect;
  broker::InterrogateRequest interrogate;
  // A multimap, because gRPC metadata may repeat a key. It holds whatever metadata the server
  // exposes, not just what a test looks for, so a count of 0 for a key shows that the client did
  // not send it.
  std::multimap<std::string, std::string> metadata;
};

// A scripted SdApi: each test sets the replies and the final status of the image streams.
class FakeSdApi final : public broker::SdApi::Service {
 public:
  // Handlers read these scripted fields without taking `mu_`, which guards only `calls_`. Set them
  // before starting the call that is to use them.
  std::vector<broker::Txt2ImgReply> txt2img_replies;
  std::vector<broker::Img2ImgReply> img2img_replies;
  // Sent after the scripted replies, so an error here with two replies in the script models a
  // stream that breaks off after its second message. Not used while `block_until_cancelled` is
  // set.
  grpc::Status final_status = grpc::Status::OK;
  // Keeps an image stream open after its scripted replies until the client cancels or its deadline
  // passes; without it the handler would end the stream by itself.
  bool block_until_cancelled = false;
  broker::LoadReply load_reply;
  grpc::Status load_status = grpc::Status::OK;

  grpc::Status Txt2Img(grpc::ServerContext* context, const broker::Txt2ImgRequest* request,
                       grpc::ServerWriter<broker::Txt2ImgReply>* writer) override {
    // Recording comes before streaming, so once the client has seen any reply the request is
    // already in Calls(). The request is copied because gRPC owns it only for the duration of the
    // handler.
    Record(context, "Txt2Img", [&](Seen& seen) { seen.txt2img = *request; });
    return Stream(context, writer, txt2img_replies);
  }

  grpc::Status Img2Img(grpc::ServerContext* context, const broker::Img2ImgRequest* request,
                       grpc::ServerWriter<broker::Img2ImgReply>* writer) override {
    Record(context, "Img2Img", [&](Seen& seen) { seen.img2img = *request; });
    return Stream(context, writer, img2img_replies);
  }

  grpc::Status Load(grpc::ServerContext* context, const broker::LoadRequest*,
                    broker::LoadReply* reply) override {
    Record(context, "Load", [](Seen&) {});
    *reply = load_reply;
    // With an error status gRPC sends the status alone, so the reply filled in above reaches the
    // client only when this is OK.
    return load_status;
  }

  grpc::Status ControlnetDetect(grpc::ServerContext* context,
                                const broker::ControlnetDetectRequest* request,
                                broker::ControlnetDetectReply* reply) override {
    Record(context, "ControlnetDetect", [&](Seen& seen) { seen.detect = *request; });
    reply->set_sidecar("s-d");
    reply->add_images("ZGV0");
    return grpc::Status::OK;
  }

  grpc::Status Interrogate(grpc::ServerContext* context, const broker::InterrogateRequest* request,
                           broker::InterrogateReply* reply) override {
    Record(context, "Interrogate", [&](Seen& seen) { seen.interrogate = *request; });
    // The one scripted failure among the unary calls whose answers are fixed. The request has
    // already been recorded at this point, so a refused call still counts in Calls().
    if (request->image().empty()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no image");
    }
    reply->set_sidecar("s-i");
    reply->set_caption("a red dress");
    return grpc::Status::OK;
  }

  // Returns a copy made under the lock, so a test can keep and index the list while handlers go on
  // adding to it. Entries are in the order the handlers recorded them, which for calls made one
  // after another is the order of the calls.
  std::vector<Seen> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  void Record(grpc::ServerContext* context, const char* method,
              const std::function<void(Seen&)>& fill) {
    Seen seen;
    seen.method = method;
    // The keys and values are string_refs into memory of the call's context and need not end in a
    // zero byte, so they are copied by pointer and length.
    for (const auto& [key, value] : context->client_metadata()) {
      seen.metadata.emplace(std::string(key.data(), key.size()),
                            std::string(value.data(), value.size()));
    }
    // `fill` runs before the lock is taken: copying a request of several MiB works on the local
    // `seen` only, and the lock covers just the append.
    fill(seen);
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(seen));
  }

  template <typename Reply>
  grpc::Status Stream(grpc::ServerContext* context, grpc::ServerWriter<Reply>* writer,
                      const std::vector<Reply>& replies) {
    // The result of Write is ignored on purpose of the script: a client that returned at its first
    // finished reply has left the stream, and the remaining writes then simply fail.
    for (const Reply& reply : replies) {
      writer->Write(reply);
    }
    if (block_until_cancelled) {
      // IsCancelled turns true when the client cancels or the call's deadline passes. It is polled
      // every 5 ms, so the handler ends shortly after the client has gone, and a broker being
      // destroyed does not wait long for it.
      while (!context->IsCancelled()) {
        std::this_thread::sleep_for(5ms);
      }
      return grpc::Status::CANCELLED;
    }
    return final_status;
  }

  std::mutex mu_;
  std::vector<Seen> calls_;
};

// Runs one FakeSdApi on a port of its own for as long as the object lives, so tests need no fixed
// port and can run several brokers side by side.
class FakeBroker {
 public:
  explicit FakeBroker(std::shared_ptr<grpc::ServerCredentials> credentials =
                          grpc::InsecureServerCredentials()) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port; BuildAndStart writes the chosen number to
    // `port_`, so Address() is meaningful only after the constructor.
    builder.AddListeningPort("127.0.0.1:0", credentials, &port_);
    builder.RegisterService(&service);
    // The server takes and sends up to 64 MiB, more than twice the client's 30 MiB, so in the size
    // tests the client's own limit is the one that is met. gRPC's default receive limit of 4 MiB
    // would already refuse the 6 MiB request.
    builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
    builder.SetMaxSendMessageSize(64 * 1024 * 1024);
    server_ = builder.BuildAndStart();
  }
  // Gives running handlers up to one second to finish, after which gRPC cancels their calls, so a
  // blocked stream cannot hang the test.
  ~FakeBroker() { server_->Shutdown(std::chrono::system_clock::now() + 1s); }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The server keeps a bare pointer to this service. Declaring it before `server_` makes it be
  // destroyed after it; swapping the two would leave the server pointing at a dead object.
  FakeSdApi service;

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

broker::Txt2ImgReply Txt2ImgReply(const std::string& sidecar, std::optional<float> progress,
                                  bool finished = false) {
  broker::Txt2ImgReply reply;
  reply.set_sidecar(sidecar);
  // Touching mutable_progress() makes the message present even when its value is 0. So 0.0f
  // arrives as a progress of 0, while nullopt arrives as no progress at all, and the tests can
  // tell the two apart.
  if (progress) {
    reply.mutable_progress()->set_progress(*progress);
  }
  reply.set_isfinished(finished);
  return reply;
}

// Records the callbacks of one image call; "null" stands for an absent progress.
struct Notices {
  // Both callbacks capture `this`, so the object must stay in place and outlive the call they are
  // passed to.
  int starts = 0;
  std::vector<std::string> progress;

  OnStart Start() {
    return [this] { ++starts; };
  }
  OnProgress Progress() {
    return [this](const broker::ProgressResponsePaylod* p) {
      // The pointer is valid only during the callback, so the value is turned into text here. fmt
      // writes the shortest form: 0.0f becomes "0" and 0.5f becomes "0.5".
      progress.push_back(p == nullptr ? "null" : fmt::format("{}", p->progress()));
    };
  }
};

std::unique_ptr<SdClient> Plaintext(const FakeBroker& broker) {
  auto client = NewSdClient(broker.Address(), false, "");
  // EXPECT instead of ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one. If the client is missing, the value() call below does not return.
  EXPECT_TRUE(client.ok()) << client.status();
  return std::move(client).value();
}

TEST(SdClientTest, ReplySequenceGivesStartProgressAndTheFirstFinishedResult) {
  FakeBroker broker;
  // The broker's acceptance even claims to be finished: it is still only the acceptance.
  auto acceptance = Txt2ImgReply("sidecar-1", std::nullopt, /*finished=*/true);
  // The later replies name a different sidecar from the acceptance, so the check on `out.sidecar`
  // shows which reply the name was taken from.
  auto final_reply = Txt2ImgReply("sidecar-9", std::nullopt, /*finished=*/true);
  final_reply.mutable_result()->set_err(true);
  final_reply.mutable_result()->set_errmsg("webui answered 500");
  final_reply.mutable_result()->set_rt(12);
  // Comes after the first finished reply and must have no effect. If the client read on, its 0.9
  // would show up in the progress list or its result would replace the one with `err` set.
  auto after = Txt2ImgReply("sidecar-9", 0.9f, /*finished=*/true);
  after.mutable_result()->add_images("late");
  // Of these six replies the first gives the start notice, the next three give the progress
  // notices 0, null and 0.5, the fifth gives the result without a notice, and the sixth is not
  // used.
  broker.service.txt2img_replies = {acceptance,
                                    Txt2ImgReply("sidecar-9", 0.0f),
                                    Txt2ImgReply("sidecar-9", std::nullopt),
                                    Txt2ImgReply("sidecar-9", 0.5f),
                                    final_reply,
                                    after};
  auto client = Plaintext(broker);
  Notices notices;
  auto out = client->Txt2Img({}, "unit-1", R"({"prompt":"a"})", nullptr, notices.Start(),
                             notices.Progress());

  ASSERT_TRUE(out.result.ok()) << out.result.status();
  // A web UI failure is a result, not an error.
  EXPECT_TRUE(out.result->err());
  EXPECT_EQ(out.result->errmsg(), "webui answered 500");
  EXPECT_EQ(out.result->rt(), 12);
  EXPECT_EQ(out.sidecar, "sidecar-1");  // from the acceptance only
  EXPECT_EQ(notices.starts, 1);
  EXPECT_THAT(notices.progress, ElementsAre("0", "null", "0.5"));

  // Absent options: empty queue, priority 0, no maps; payload and bizId unchanged; plaintext
  // calls carry no authorization.
  auto calls = broker.service.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].txt2img.bizid(), "unit-1");
  EXPECT_EQ(calls[0].txt2img.payload(), R"({"prompt":"a"})");
  EXPECT_EQ(calls[0].txt2img.queue(), "");
  EXPECT_EQ(calls[0].txt2img.priority(), 0);
  EXPECT_TRUE(calls[0].txt2img.preference().empty());
  EXPECT_TRUE(calls[0].txt2img.sdwebuioptions().empty());
  EXPECT_EQ(calls[0].metadata.count("authorization"), 0u);
}

TEST(SdClientTest, Img2ImgCopiesOptionsAndReturnsTheResult) {
  FakeBroker broker;
  broker::Img2ImgReply acceptance;
  acceptance.set_sidecar("s-2");
  broker::Img2ImgReply final_reply;
  final_reply.set_sidecar("s-2");
  final_reply.set_isfinished(true);
  final_reply.mutable_progress()->set_progress(1);
  final_reply.mutable_result()->add_images("aW1n");
  final_reply.mutable_result()->set_info("{}");
  broker.service.img2img_replies = {acceptance, final_reply};
  auto client = Plaintext(broker);

  struct Case {
    const char* name;
    int64_t priority;
    int32_t sent;
  };
  // Only the low 32 bits are sent, read as a signed number: 4294967296 + 5 leaves 5, and
  // 4294967295 has all 32 bits set, which is -1. The values 10 and -3 fit and pass through
  // unchanged.
  for (const Case& c : {Case{"plain", 10, 10}, Case{"low 32 bits", (int64_t{1} << 32) + 5, 5},
                        Case{"wraps negative", int64_t{0xFFFFFFFF}, -1},
                        Case{"negative", -3, -3}}) {
    InferenceOptions options{.queue = "sdxl",
                             .priority = c.priority,
                             .sd_webui_options = {{"checkpoint", "a.safetensors"}, {"vae", "v"}},
                             .preference = {{"checkpoint", "a.safetensors"}}};
    Notices notices;
    // The progress callback is null here, so this call also covers a caller that wants the start
    // notice only.
    auto out = client->Img2Img({}, "unit-2", "body", &options, notices.Start(), nullptr);
    ASSERT_TRUE(out.result.ok()) << c.name << out.result.status();
    EXPECT_THAT(out.result->images(), ElementsAre("aW1n"));
    EXPECT_EQ(out.sidecar, "s-2");
    EXPECT_EQ(notices.starts, 1);
    // The call has finished, so the last record is the one of this round. It is copied out because
    // Calls() returns a temporary.
    const broker::Img2ImgRequest request = broker.service.Calls().back().img2img;
    EXPECT_EQ(request.priority(), c.sent) << c.name;
    EXPECT_EQ(request.queue(), "sdxl");
    EXPECT_EQ(request.sdwebuioptions().at("vae"), "v");
    EXPECT_EQ(request.preference().at("checkpoint"), "a.safetensors");
  }
}

TEST(SdClientTest, FailuresBeforeAndAfterTheAcceptance) {
  struct Case {
    const char* name;
    std::vector<broker::Txt2ImgReply> replies;
    grpc::Status status;
    absl::StatusCode want_code;
    std::string want_message;
    std::optional<std::string> want_sidecar;
    int want_starts;
    size_t want_progress;
  };
  // The cases move the end of the stream step by step: before the acceptance there is no sidecar
  // and no notice, after it the sidecar is kept although the call failed, and an OK status without
  // a finished reply still counts as a failure.
  std::vector<Case> cases = {
      {"refused before acceptance", {},
       grpc::Status(grpc::StatusCode::UNAVAILABLE,
                    "Error occurred while acquiring sidecar,options:map[],bizId:u,timeout"),
       absl::StatusCode::kUnavailable,
       "Error occurred while acquiring sidecar,options:map[],bizId:u,timeout", std::nullopt, 0, 0},
      {"ends cleanly before any reply", {}, grpc::Status::OK, absl::StatusCode::kUnknown, "EOF",
       std::nullopt, 0, 0},
      {"ends right after acceptance", {Txt2ImgReply("s", std::nullopt)}, grpc::Status::OK,
       absl::StatusCode::kUnknown, "EOF", "s", 1, 0},
      {"sidecar lost after progress", {Txt2ImgReply("s", std::nullopt), Txt2ImgReply("s", 0.0f)},
       grpc::Status(grpc::StatusCode::INTERNAL, "sidecar gone"), absl::StatusCode::kInternal,
       "sidecar gone", "s", 1, 1},
  };
  // One broker and one client serve all cases, which also shows that a failed call leaves the
  // connection usable for the next one.
  FakeBroker broker;
  auto client = Plaintext(broker);
  for (const Case& c : cases) {
    broker.service.txt2img_replies = c.replies;
    broker.service.final_status = c.status;
    Notices notices;
    auto out = client->Txt2Img({}, "u", "{}", nullptr, notices.Start(), notices.Progress());
    ASSERT_FALSE(out.result.ok()) << c.name;
    EXPECT_EQ(out.result.status().code(), c.want_code) << c.name;
    EXPECT_EQ(out.result.status().message(), c.want_message) << c.name;
    EXPECT_EQ(out.sidecar, c.want_sidecar) << c.name;
    EXPECT_EQ(notices.starts, c.want_starts) << c.name;
    EXPECT_EQ(notices.progress.size(), c.want_progress) << c.name;
  }
}

TEST(SdClientTest, MessageSizeLimits) {
  FakeBroker broker;
  auto client = Plaintext(broker);
  // Replies far above gRPC's 4 MiB default are received.
  auto big = Txt2ImgReply("s", 1.0f, true);
  big.mutable_result()->add_images(std::string(6 * 1024 * 1024, 'A'));
  broker.service.txt2img_replies = {Txt2ImgReply("s", std::nullopt), big};
  // The request is 6 MiB as well, so this one call exceeds the 4 MiB default in both directions.
  auto out = client->Txt2Img({}, "u", std::string(6 * 1024 * 1024, 'p'), nullptr, nullptr,
                             nullptr);
  ASSERT_TRUE(out.result.ok()) << out.result.status();
  EXPECT_EQ(out.result->images(0).size(), 6u * 1024 * 1024);

  // A request above 30 MiB is not sent at all.
  size_t calls_before = broker.service.Calls().size();
  Notices notices;
  // The payload alone is exactly 31457280 bytes, the limit itself; the bizId and the field headers
  // of the encoded message push it over.
  out = client->Txt2Img({}, "u", std::string(kMaxMessageBytes, 'p'), nullptr, notices.Start(),
                        nullptr);
  EXPECT_EQ(out.result.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_FALSE(out.sidecar.has_value());
  EXPECT_EQ(notices.starts, 0);
  // The handler records each call that reaches it, so an unchanged count shows that the server was
  // never handed the request.
  EXPECT_EQ(broker.service.Calls().size(), calls_before);

  // A reply above 30 MiB is refused by the receiver.
  auto huge = Txt2ImgReply("s", 1.0f, true);
  huge.mutable_result()->add_images(std::string(kMaxMessageBytes + 1, 'A'));
  broker.service.txt2img_replies = {Txt2ImgReply("s", std::nullopt), huge};
  out = client->Txt2Img({}, "u", "{}", nullptr, nullptr, nullptr);
  EXPECT_EQ(out.result.status().code(), absl::StatusCode::kResourceExhausted);
  // The small acceptance came through before the oversized reply, so the sidecar is known even
  // though the call failed.
  EXPECT_EQ(out.sidecar, "s");
}

TEST(SdClientTest, CallerStopAndDeadlineEndTheCall) {
  FakeBroker broker;
  broker.service.txt2img_replies = {Txt2ImgReply("s", std::nullopt)};
  broker.service.block_until_cancelled = true;
  auto client = Plaintext(broker);

  // Stopped once the acceptance is in, however slow the machine: the sidecar's name must come back.
  std::stop_source stop;
  // The start callback runs on the calling thread after the acceptance has been read, so the stop
  // always falls between that reply and the next. A timer could fire before the acceptance and
  // leave the sidecar absent.
  auto out = client->Txt2Img({.stop = stop.get_token()}, "u", "{}", nullptr,
                             [&stop] { stop.request_stop(); }, nullptr);
  EXPECT_EQ(out.result.status().code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(out.sidecar, "s");

  // The sidecar is not checked this time: on a slow machine the 100 ms may run out before the
  // acceptance arrives.
  out = client->Txt2Img({.deadline = std::chrono::system_clock::now() + 100ms}, "u", "{}",
                        nullptr, nullptr, nullptr);
  EXPECT_EQ(out.result.status().code(), absl::StatusCode::kDeadlineExceeded);
}

TEST(SdClientTest, LoadReturnsTheReplyOrTheErrorUnchanged) {
  FakeBroker broker;
  (*broker.service.load_reply.mutable_queueidlesidecarnum())["default"] = 3;
  (*broker.service.load_reply.mutable_queuependingreqnum())["default"] = 7;
  auto client = Plaintext(broker);
  auto load = client->Load({});
  ASSERT_TRUE(load.ok()) << load.status();
  EXPECT_EQ(load->queueidlesidecarnum().at("default"), 3);
  EXPECT_EQ(load->queuependingreqnum().at("default"), 7);

  broker.service.load_status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid token");
  load = client->Load({});
  // Comparing whole statuses checks the code and the message together, so any text added by the
  // client would fail the test.
  EXPECT_EQ(load.status(), absl::UnauthenticatedError("invalid token"));
}

TEST(SdClientTest, ControlnetDetectAndInterrogateAreUnaryCalls) {
  FakeBroker broker;
  auto client = Plaintext(broker);
  // The priority is 4294967296 + 2, of which the low 32 bits are 2, the value expected in the
  // recorded request.
  InferenceOptions options{.queue = "q",
                           .priority = (int64_t{1} << 32) + 2,
                           .sd_webui_options = {{"checkpoint", "c"}},
                           .preference = {{"vae", "v"}}};
  auto detect = client->ControlnetDetect({}, "task-1", "canny", "aW1n", 512, 100, 200, &options);
  ASSERT_TRUE(detect.ok()) << detect.status();
  EXPECT_EQ(detect->sidecar(), "s-d");
  EXPECT_THAT(detect->images(), ElementsAre("ZGV0"));
  auto seen = broker.service.Calls().back().detect;
  EXPECT_EQ(seen.bizid(), "task-1");
  EXPECT_EQ(seen.module(), "canny");
  EXPECT_EQ(seen.image(), "aW1n");
  EXPECT_EQ(seen.processor_res(), 512);
  EXPECT_EQ(seen.threshold_a(), 100);
  EXPECT_EQ(seen.threshold_b(), 200);
  EXPECT_EQ(seen.queue(), "q");
  EXPECT_EQ(seen.priority(), 2);
  EXPECT_EQ(seen.preference().at("vae"), "v");

  // Null options must neither be dereferenced nor keep values of the previous call: queue,
  // priority and preference arrive empty or 0.
  ASSERT_TRUE(client->ControlnetDetect({}, "task-2", "canny", "aW1n", 512, 1, 2, nullptr).ok());
  seen = broker.service.Calls().back().detect;
  EXPECT_EQ(seen.queue(), "");
  EXPECT_EQ(seen.priority(), 0);
  EXPECT_TRUE(seen.preference().empty());

  auto caption = client->Interrogate({}, "task-3", "clip", "aW1n");
  ASSERT_TRUE(caption.ok()) << caption.status();
  EXPECT_EQ(caption->caption(), "a red dress");
  EXPECT_EQ(broker.service.Calls().back().interrogate.model(), "clip");
  EXPECT_EQ(client->Interrogate({}, "task-4", "clip", "").status(),
            absl::InvalidArgumentError("no image"));
}

TEST(SdClientTest, UnreachableBrokerFailsTheCallNotTheClient) {
  std::string address;
  {
    // Started and shut down only to obtain an address that was valid a moment ago and whose server
    // is gone by the end of this block.
    FakeBroker gone;
    address = gone.Address();
  }
  auto client = NewSdClient(address, false, "");
  ASSERT_TRUE(client.ok());
  // The deadline only bounds the test. UNAVAILABLE is expected, not DEADLINE_EXCEEDED, so the
  // refused connection itself must fail the call before the 5 s are over.
  auto load = (*client)->Load({.deadline = std::chrono::system_clock::now() + 5s});
  EXPECT_EQ(load.status().code(), absl::StatusCode::kUnavailable);

  auto empty = NewSdClient("", false, "");
  EXPECT_THAT(std::string(empty.status().message()), HasSubstr("could not connect to broker: "));
}

// A test CA and a server certificate for 127.0.0.1, made with the openssl tool; gRPC is pointed at
// the CA instead of the system's roots before the first TLS channel of the process.
class TestPki : public ::testing::Environment {
 public:
  // Static, so that tests can reach the files through Read() and ServerCredentials() without an
  // instance. Empty until SetUp has run.
  static std::filesystem::path dir;

  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    dir = std::filesystem::temp_directory_path() / ("h2a-pki-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string d = dir.string();
    // Makes the CA, then the server's key and signing request, then signs the request with the CA.
    // The alternative names are added at signing and must include the IP address, because clients
    // here connect by IP and check the certificate against it. `set -e` stops at the first failing
    // step, so the exit code covers all of them.
    std::string script =
        "set -e; cd '" + d + "';"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
        " -subj /CN=kavrel-test-ca -keyout ca.key -out ca.pem 2>/dev/null;"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -subj /CN=localhost -keyout server.key -out server.csr 2>/dev/null;"
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1"
        " -extfile san.ext -out server.pem 2>/dev/null";
    // The whole script goes to the shell inside double quotes, so it may contain single quotes but
    // no double ones.
    ASSERT_EQ(std::system(("sh -c \"" + script + "\"").c_str()), 0);
    setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", (dir / "ca.pem").c_str(), 1);
  }

  void TearDown() override {
    // The error_code form of remove_all does not throw, so a failed removal cannot disturb the end
    // of the test run.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // A file that cannot be opened gives an empty string, not an error.
  static std::string Read(const char* name) {
    std::ifstream in(dir / name);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  static std::shared_ptr<grpc::ServerCredentials> ServerCredentials() {
    grpc::SslServerCredentialsOptions options;
    // The pair is in gRPC's order: private key first, then the certificate. Both files exist only
    // after SetUp, so call this from within a test and not from a static initializer.
    options.pem_key_cert_pairs.push_back({Read("server.key"), Read("server.pem")});
    return grpc::SslServerCredentials(options);
  }
};
std::filesystem::path TestPki::dir;
// Registered while globals are initialized, before the tests start, so that SetUp runs ahead of
// all of them. googletest takes ownership of the environment and deletes it, hence the plain
// `new`.
const auto* const kPki = ::testing::AddGlobalTestEnvironment(new TestPki);

TEST(SdClientTlsTest, TokenMeansVerifiedTlsAndBearerMetadata) {
  FakeBroker broker(TestPki::ServerCredentials());
  broker.service.load_reply.mutable_queueidlesidecarnum()->insert({"default", 1});

  // A token with the TLS flag off: TLS all the same, and the token as a bearer.
  auto client = NewSdClient(broker.Address(), false, "tok-123");
  ASSERT_TRUE(client.ok()) << client.status();
  auto load = (*client)->Load({.deadline = std::chrono::system_clock::now() + 10s});
  ASSERT_TRUE(load.ok()) << load.status();
  broker.service.txt2img_replies = {Txt2ImgReply("s", std::nullopt),
                                    Txt2ImgReply("s", 1.0f, true)};
  auto out = (*client)->Txt2Img({}, "u", "{}", nullptr, nullptr, nullptr);
  ASSERT_TRUE(out.result.ok()) << out.result.status();
  // The TLS flag alone: TLS without any authorization entry.
  auto tls_only = NewSdClient(broker.Address(), true, "");
  ASSERT_TRUE(tls_only.ok());
  ASSERT_TRUE((*tls_only)->Load({}).ok());

  // Three calls in order: Load and Txt2Img from the token client at indexes 0 and 1, then Load
  // from the client without a token at index 2. The unary and the streaming path are thus both
  // checked for the token.
  auto calls = broker.service.Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (int i : {0, 1}) {
    auto [begin, end] = calls[i].metadata.equal_range("authorization");
    // Must be an ASSERT: when the entry is missing, `begin` equals `end` and the next line would
    // dereference it.
    ASSERT_NE(begin, end) << calls[i].method;
    EXPECT_EQ(begin->second, "Bearer tok-123");
  }
  EXPECT_EQ(calls[2].metadata.count("authorization"), 0u);
}

TEST(SdClientTlsTest, TokenNeverTravelsInPlaintextNorToAnUntrustedServer) {
  // The broker itself serves plaintext: a token client fails in the handshake and sends nothing.
  FakeBroker plain;
  auto client = NewSdClient(plain.Address(), false, "tok-123");
  ASSERT_TRUE(client.ok());
  auto load = (*client)->Load({.deadline = std::chrono::system_clock::now() + 5s});
  // Only failure is required, not a particular code. The empty call list below is the main point:
  // the handshake fails before any request, and so before the token, is sent.
  EXPECT_FALSE(load.ok());
  EXPECT_TRUE(plain.service.Calls().empty());

  // A server whose certificate does not chain to the trusted roots is refused.
  FakeBroker impostor(grpc::SslServerCredentials([] {
    grpc::SslServerCredentialsOptions options;
    std::string d = TestPki::dir.string();
    // Self-signed, but issued for the very IP address the client connects to. The name check would
    // therefore pass, and the missing chain to the test CA is what makes the client refuse it.
    EXPECT_EQ(std::system(("cd '" + d + "' && openssl req -x509 -newkey ec -pkeyopt "
                           "ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost "
                           "-addext subjectAltName=IP:127.0.0.1 -keyout self.key -out self.pem "
                           "2>/dev/null")
                              .c_str()),
              0);
    options.pem_key_cert_pairs.push_back({TestPki::Read("self.key"), TestPki::Read("self.pem")});
    return options;
  }()));
  client = NewSdClient(impostor.Address(), false, "tok-123");
  ASSERT_TRUE(client.ok());
  load = (*client)->Load({.deadline = std::chrono::system_clock::now() + 5s});
  EXPECT_EQ(load.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_TRUE(impostor.service.Calls().empty());
}

// Asked to, a client sends its token as plain metadata, to a loopback broker only.
TEST(SdClientTlsTest, APlaintextTokenGoesOnlyToALoopbackBroker) {
  FakeBroker plain;
  // The TLS flag is off and the last argument is true, the one combination in which a token does
  // not switch TLS on. The broker here speaks plaintext only, so the call succeeding shows that no
  // handshake took place.
  auto client = NewSdClient(plain.Address(), false, "tok-123", /*token_in_plaintext=*/true);
  ASSERT_TRUE(client.ok()) << client.status();
  ASSERT_TRUE((*client)->Load({.deadline = std::chrono::system_clock::now() + 10s}).ok());
  auto calls = plain.service.Calls();
  ASSERT_EQ(calls.size(), 1u);
  auto [begin, end] = calls[0].metadata.equal_range("authorization");
  ASSERT_NE(begin, end);
  EXPECT_EQ(begin->second, "Bearer tok-123");
  // A private address and a public name are both refused. The third name merely begins with the
  // digits of the loopback address and is an ordinary host name, so a check on the prefix alone
  // would let it through.
  for (const char* remote : {"10.1.2.3:60041", "broker.example.com:60041", "127.0.0.1.example:1"}) {
    auto refused = NewSdClient(remote, false, "tok-123", true);
    // The refusal comes from NewSdClient itself, so there is no client that could send the token,
    // and these hosts need not exist.
    EXPECT_EQ(refused.status().code(), absl::StatusCode::kInvalidArgument) << remote;
  }
}

}  // namespace
}  // namespace imagegen::client
