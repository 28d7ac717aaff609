// The attach session and the command handlers against a scripted broker and the web UI stand-in.
#include "imagegen/pkg/sidecar/sidecar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>

#include "base/manual_clock_for_test.h"
#include "imagegen/pkg/log/captured_log_for_test.h"
#include "imagegen/pkg/monitor/monitor.h"
#include "imagegen/pkg/sidecar/fake_broker_for_test.h"
#include "imagegen/pkg/sidecar/program.h"
#include "standins/testing/child_process.h"
#include "standins/webui/webui_standin.h"

namespace imagegen::sidecar {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;
using standins::webui::Faults;
using log::CapturedLog;
using standins::webui::WebuiStandin;
using testing::FakeBroker;
using testing::FakeSession;
using testing::Heartbeat;
using testing::JoinResponse;
using testing::RequestMessage;
using Clock = std::chrono::steady_clock;

constexpr auto kProgressPeriod = std::chrono::milliseconds(200);

::broker::Txt2ImgRequest Txt2Img(OptionsMap options = {}) {
  ::broker::Txt2ImgRequest request;
  request.set_bizid("unit-1");
  request.set_payload(R"({"prompt":"a bottle","width":32,"height":16,"seed":3,"batch_size":2})");
  request.mutable_sdwebuioptions()->insert(options.begin(), options.end());
  return request;
}

struct Reply {
  ::broker::SidecarMessage::Command command;
  ::broker::Txt2ImgReply txt;  // img2img replies decode into the same shape
};

// Reads replies until one carries a result (or the stream ends).
std::vector<::broker::Txt2ImgReply> ReadUntilResult(FakeSession& session,
                                                  ::broker::SidecarMessage::Command expected) {
  std::vector<::broker::Txt2ImgReply> replies;
  while (auto message = session.Read()) {
    EXPECT_EQ(message->command(), expected);
    ::broker::Txt2ImgReply reply;
    EXPECT_TRUE(reply.ParseFromString(message->payload()));
    replies.push_back(reply);
    if (reply.has_result()) break;
  }
  return replies;
}

constexpr size_t kMaxMessageBytes = 31457280;

// `message` with its payload padded so that it encodes to exactly `size` bytes.
template <typename Message>
Message WithEncodedSize(Message message, size_t size) {
  message.set_payload(std::string(size - 100, 'x'));
  const size_t overhead = message.ByteSizeLong() - (size - 100);
  message.set_payload(std::string(size - overhead, 'x'));
  EXPECT_EQ(message.ByteSizeLong(), size);
  return message;
}

// The running gauge of one queue and task; nullopt while no handler has set it.
std::optional<double> Running(const std::string& queue, const std::string& task) {
  for (const auto& family : monitor::PushRegistry().Collect()) {
    if (family.name != "sd_webui_sidecar_running") continue;
    for (const auto& metric : family.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& pair : metric.label) labels[pair.name] = pair.value;
      if (labels["queue"] == queue && labels["task"] == task) return metric.gauge.value;
    }
  }
  return std::nullopt;
}

class SidecarTest : public ::testing::Test {
 protected:
  // Made by tests that look for a line, before the sidecar starts; kept until it has stopped.
  std::unique_ptr<CapturedLog> log_;

  void SetUp() override {
    WebuiStandin::Options options;
    options.generation_time = std::chrono::milliseconds(150);
    webui_ = WebuiStandin::Start(options).value();
    client_ = std::make_unique<SdWebuiClient>(
        webui_->BaseUrl(), OptionsMap{{"checkpoint", "realisticVisionV51_v51VAE.safetensors"},
                                      {"vae", "Automatic"}});
    sidecar_options_.name = "sidecar-a";
    sidecar_options_.broker = broker_.Address();
    sidecar_options_.support_models = "sd15";
    sidecar_options_.progress_period = kProgressPeriod;
    sidecar_ = std::make_unique<Sidecar>(sidecar_options_, *client_);
  }
  // Replaces the sidecar (before StartSidecar) with one whose progress periods pass on clock_.
  void UseManualClock() {
    sidecar_options_.clock = &clock_;
    sidecar_ = std::make_unique<Sidecar>(sidecar_options_, *client_);
  }
  void TearDown() override { (void)StopSidecar(); }

  void StartSidecar() {
    running_ = std::async(std::launch::async, [this] { return sidecar_->Start(root_); });
  }
  absl::Status StopSidecar() {
    root_->Cancel();
    if (!running_.valid()) return absl::OkStatus();
    return running_.get();
  }
  // Accepts the next attachment and answers its join.
  std::shared_ptr<FakeSession> Join(::broker::SidecarJoinRequestPaylod* join_out = nullptr) {
    auto session = broker_.NextSession();
    EXPECT_NE(session, nullptr);
    if (!session) return nullptr;
    auto join = session->Read();
    EXPECT_TRUE(join.has_value());
    EXPECT_EQ(join->command(), ::broker::SidecarMessage::JOIN_REQUEST);
    if (join_out) {
      EXPECT_TRUE(join_out->ParseFromString(join->payload()));
    }
    EXPECT_TRUE(session->Write(JoinResponse()));
    return session;
  }

  FakeBroker broker_;
  std::unique_ptr<WebuiStandin> webui_;
  std::unique_ptr<SdWebuiClient> client_;
  kavrel::ManualClock clock_;  // outlives the sidecar
  SidecarOptions sidecar_options_;
  std::unique_ptr<Sidecar> sidecar_;
  ContextPtr root_ = Context::Background();
  std::future<absl::Status> running_;
};

TEST_F(SidecarTest, JoinsWithLabelsSkipsHeartbeatsAndServesTxt2Img) {
  StartSidecar();
  ::broker::SidecarJoinRequestPaylod join;
  auto session = Join(&join);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(join.name(), "sidecar-a");
  for (const char* key : {"nodeIp", "podName", "env", "supportModels", "checkpoint", "vae"}) {
    EXPECT_TRUE(join.labels().contains(key)) << key;
  }
  EXPECT_EQ(join.labels().at("supportModels"), "sd15");
  EXPECT_EQ(join.labels().at("checkpoint"), "realisticVisionV51_v51VAE.safetensors");
  EXPECT_EQ(join.labels().at("vae"), "Automatic");

  for (int i = 0; i < 10; ++i) ASSERT_TRUE(session->Write(Heartbeat()));
  ASSERT_TRUE(session->Write(RequestMessage(::broker::BrokerMessage::TXT2IMG_REQUEST,
                                            Txt2Img({{"checkpoint", "dreamshaper_8.safetensors"},
                                                     {"vae", "Automatic"},
                                                     {"clipStopAtLastLayers", "2"}}))));
  auto replies = ReadUntilResult(*session, ::broker::SidecarMessage::TXT2IMG_RESPONSE);
  ASSERT_GE(replies.size(), 2u);
  // First reply: progress 0, not finished.
  EXPECT_TRUE(replies.front().has_progress());
  EXPECT_EQ(replies.front().progress().progress(), 0);
  EXPECT_FALSE(replies.front().isfinished());
  const auto& last = replies.back();
  EXPECT_TRUE(last.isfinished());
  EXPECT_EQ(last.sidecar(), "sidecar-a");
  EXPECT_EQ(last.progress().progress(), 1);
  EXPECT_FALSE(last.result().err());
  ASSERT_EQ(last.result().images_size(), 2);
  EXPECT_FALSE(last.result().info().empty());
  EXPECT_EQ(last.result().rt(), 0);
  // The sidecar half-closes after its final reply.
  EXPECT_FALSE(session->Read().has_value());
  EXPECT_EQ(webui_->OptionJson("sd_model_checkpoint"), R"("dreamshaper_8.safetensors")");
  EXPECT_EQ(webui_->OptionJson("CLIP_stop_at_last_layers"), "2");
  session->Finish(grpc::Status::OK);

  // The next attachment advertises the request's options.
  auto next = Join(&join);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(join.labels().at("checkpoint"), "dreamshaper_8.safetensors");
  next->Finish(grpc::Status::OK);
}

TEST_F(SidecarTest, UnusableWebuiAnswersGiveAnErrorReplyAndTheSidecarReattaches) {
  struct Case {
    const char* name;
    std::function<void(Faults&)> fault;
    std::string err_msg_prefix;
  } cases[] = {
      {"status 500", [](Faults& f) { f.generate_status = 500; },
       "unexpected http response code:500 while doing sd-webui-api txt2img request"},
      {"200 without images",
       [](Faults& f) {
         f.generate_status = 200;
         f.generate_without_images = true;
       },
       "sd-webui-api txt2img response not contains images,body:{"},
  };
  StartSidecar();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    webui_->UpdateFaults(c.fault);
    auto session = Join();
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->Write(RequestMessage(::broker::BrokerMessage::TXT2IMG_REQUEST, Txt2Img())));
    auto replies = ReadUntilResult(*session, ::broker::SidecarMessage::TXT2IMG_RESPONSE);
    ASSERT_FALSE(replies.empty());
    const auto& last = replies.back();
    EXPECT_TRUE(last.isfinished());
    EXPECT_FALSE(last.has_progress());
    EXPECT_TRUE(last.result().err());
    EXPECT_THAT(last.result().errmsg(), StartsWith(c.err_msg_prefix));
    EXPECT_EQ(last.result().images_size(), 0);
    session->Finish(grpc::Status::OK);
  }
  // It attached again after each of them.
  auto again = Join();
  ASSERT_NE(again, nullptr);
  again->Finish(grpc::Status::OK);
}

TEST_F(SidecarTest, ProgressRepliesComeEveryPeriodAndNeverAfterTheFinalOne) {
  // The periods pass on a clock the test moves; the generation lasts until the test ends it.
  UseManualClock();
  webui_->UpdateFaults([](Faults& f) { f.generate_hang = true; });
  StartSidecar();
  auto session = Join();
  ASSERT_NE(session, nullptr);
  ::broker::Img2ImgRequest request;
  request.set_payload(R"({"init_images":["aW1n"],"width":8,"height":8})");
  ASSERT_TRUE(session->Write(RequestMessage(::broker::BrokerMessage::IMG2IMG_REQUEST, request)));
  std::vector<::broker::Txt2ImgReply> replies;
  auto next_reply = [&] {
    auto message = session->Read();
    if (!message) return false;
    EXPECT_EQ(message->command(), ::broker::SidecarMessage::IMG2IMG_RESPONSE);
    EXPECT_TRUE(replies.emplace_back().ParseFromString(message->payload()));
    return true;
  };
  ASSERT_TRUE(next_reply());  // the first reply, progress 0
  // The web UI is generating: its progress has left 0.
  ASSERT_TRUE(kavrel::testing::Eventually([&] {
    auto progress = client_->Progress(true, Context::Background());
    return progress.ok() && progress->progress > 0;
  }));
  // One progress reply for each period that passes.
  for (int period = 1; period <= 4; ++period) {
    clock_.Advance(kProgressPeriod);
    ASSERT_TRUE(next_reply()) << "period " << period;
  }
  ASSERT_TRUE(client_->Interrupt(Context::Background()).ok());  // the generation answers
  ASSERT_TRUE(next_reply());
  // First reply, four progress replies, the final reply.
  ASSERT_EQ(replies.size(), 6u);
  for (size_t i = 1; i + 1 < replies.size(); ++i) {
    EXPECT_FALSE(replies[i].has_result());
    EXPECT_GT(replies[i].progress().progress(), 0);
    EXPECT_LT(replies[i].progress().progress(), 1);
  }
  EXPECT_TRUE(replies.back().has_result());
  EXPECT_TRUE(replies.back().isfinished());
  // Nothing follows the final reply, however many periods pass: the next read sees the
  // half-close.
  clock_.Advance(kProgressPeriod * 3);
  EXPECT_FALSE(session->Read().has_value());
  session->Finish(grpc::Status::OK);
}

TEST_F(SidecarTest, ABrokenStreamDuringGenerationInterruptsTheWebui) {
  webui_->UpdateFaults([](Faults& f) { f.generate_hang = true; });
  StartSidecar();
  auto session = Join();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->Write(RequestMessage(::broker::BrokerMessage::TXT2IMG_REQUEST, Txt2Img())));
  auto first = session->Read();
  ASSERT_TRUE(first.has_value());
  auto wait_until = [&](const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!done() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  ASSERT_TRUE(wait_until([&] { return webui_->GetCounters().txt2img == 1; }));
  const int interrupts_before = webui_->GetCounters().interrupts;  // the one before generating
  EXPECT_EQ(interrupts_before, 1);
  session->Finish(grpc::Status(grpc::StatusCode::INTERNAL, "broker went away"));
  // Within a progress period or two the web UI is interrupted, which ends the hanging generation.
  EXPECT_TRUE(wait_until([&] { return webui_->GetCounters().interrupts > interrupts_before; }));
  // The attachment then ends with the stream's error; Start returns it.
  absl::Status ended = running_.get();
  EXPECT_THAT(std::string(ended.message()), HasSubstr("broker went away"));
}

TEST_F(SidecarTest, UnexpectedCommandsEndTheAttachment) {
  struct Case {
    const char* name;
    bool before_join_answer;
    ::broker::BrokerMessage message;
    std::string error;
  } cases[] = {
      {"heartbeat as join answer", true, Heartbeat(),
       "unexpected command:HEARTBEAT_REQUEST occurred while receiving join to broker response"},
      {"join response as request", false, JoinResponse(),
       "unexpected command:JOIN_RESPONSE while receiving broker requests"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = Context::Background();
    StartSidecar();
    auto session = broker_.NextSession();
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->Read().has_value());
    if (!c.before_join_answer) {
      ASSERT_TRUE(session->Write(JoinResponse()));
    }
    ASSERT_TRUE(session->Write(c.message));
    EXPECT_EQ(running_.get().message(), c.error);
    session->Finish(grpc::Status::OK);
  }
}

TEST_F(SidecarTest, BadPayloadIsInvalidArgumentAndDetectErrorsSendNoReply) {
  StartSidecar();
  auto session = Join();
  ASSERT_NE(session, nullptr);
  ::broker::BrokerMessage bad;
  bad.set_command(::broker::BrokerMessage::TXT2IMG_REQUEST);
  bad.set_payload("\xff\xff\xff");
  ASSERT_TRUE(session->Write(bad));
  absl::Status ended = running_.get();
  EXPECT_EQ(ended.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(std::string(ended.message()), StartsWith("unmarshal txt2img request payload failed,"));
  session->Finish(grpc::Status::OK);

  webui_->UpdateFaults([](Faults& f) { f.detect_status = 500; });
  root_ = Context::Background();
  StartSidecar();
  session = Join();
  ASSERT_NE(session, nullptr);
  ::broker::ControlnetDetectRequest detect;
  detect.set_module("canny");
  detect.set_image("aW1n");
  ASSERT_TRUE(session->Write(RequestMessage(::broker::BrokerMessage::CONTROLNET_DETECT_REQUEST, detect)));
  EXPECT_FALSE(session->Read().has_value());  // no reply; the stream is abandoned
  EXPECT_EQ(running_.get().message(), "unexpected http response code:500 while doing controlnet detecting");
  session->Finish(grpc::Status::OK);
}

TEST_F(SidecarTest, DetectAndInterrogateSendOneReply) {
  StartSidecar();
  auto session = Join();
  ASSERT_NE(session, nullptr);
  ::broker::ControlnetDetectRequest detect;
  detect.set_module("canny");
  detect.set_image("aW1n");
  detect.set_processor_res(512);
  ASSERT_TRUE(session->Write(RequestMessage(::broker::BrokerMessage::CONTROLNET_DETECT_REQUEST, detect)));
  auto reply = session->Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->command(), ::broker::SidecarMessage::CONTROLNET_DETECT_RESPONSE);
  ::broker::ControlnetDetectReply detected;
  ASSERT_TRUE(detected.ParseFromString(reply->payload()));
  EXPECT_EQ(detected.sidecar(), "sidecar-a");
  EXPECT_EQ(detected.images_size(), 1);
  EXPECT_FALSE(session->Read().has_value());
  session->Finish(grpc::Status::OK);

  session = Join();
  ASSERT_NE(session, nullptr);
  ::broker::InterrogateRequest interrogate;
  interrogate.set_model("clip");
  interrogate.set_image("aW1n");
  ASSERT_TRUE(session->Write(RequestMessage(::broker::BrokerMessage::INTERROGATE_REQUEST, interrogate)));
  reply = session->Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->command(), ::broker::SidecarMessage::INTERROGATE_RESPONSE);
  ::broker::InterrogateReply caption;
  ASSERT_TRUE(caption.ParseFromString(reply->payload()));
  EXPECT_FALSE(caption.caption().empty());
  session->Finish(grpc::Status::OK);
}

TEST_F(SidecarTest, EmptyRequestOptionsPostNothingAndTheNextJoinAdvertisesEmptyLabels) {
  StartSidecar();
  auto session = Join();
  ASSERT_NE(session, nullptr);
  const int posts = webui_->GetCounters().options_posts;  // the attachment's own switch
  ASSERT_TRUE(session->Write(RequestMessage(::broker::BrokerMessage::TXT2IMG_REQUEST, Txt2Img())));
  auto replies = ReadUntilResult(*session, ::broker::SidecarMessage::TXT2IMG_RESPONSE);
  ASSERT_FALSE(replies.empty());
  EXPECT_FALSE(replies.back().result().err());
  EXPECT_EQ(webui_->GetCounters().options_posts, posts);
  session->Finish(grpc::Status::OK);
  ::broker::SidecarJoinRequestPaylod join;
  session = Join(&join);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(join.labels().at("checkpoint"), "");
  EXPECT_EQ(join.labels().at("vae"), "");
  EXPECT_EQ(webui_->GetCounters().options_posts, posts);
  session->Finish(grpc::Status::OK);
}

TEST_F(SidecarTest, AFailedOptionsSwitchOpensNoStream) {
  webui_->UpdateFaults([](Faults& f) { f.options_post_status = 500; });
  StartSidecar();
  EXPECT_EQ(running_.get().message(),
            "unexpected http response code:500 while doing sd-webui-api switch config request");
  EXPECT_EQ(broker_.NextSession(std::chrono::milliseconds(100)), nullptr);
}

TEST_F(SidecarTest, AnUnreachableBrokerCannotBeAttachedTo) {
  SidecarOptions options;
  options.name = "sidecar-u";
  options.broker = "127.0.0.1:1";  // nothing listens there
  Sidecar unreachable(options, *client_);
  absl::Status ended = unreachable.Start(root_);
  EXPECT_THAT(std::string(ended.message()),
              ::testing::StartsWith("could not attach to broker,rpc error: code = Unavailable desc = "));
}

// The web UI has answered once the answer's headers are in: `rt` stops there and so do the
// progress replies, however long the images then take to arrive.
TEST_F(SidecarTest, TheGenerationEndsWhenTheAnswersHeadersArriveNotItsBody) {
  log_ = std::make_unique<CapturedLog>();
  UseManualClock();  // the progress periods pass when the test says so
  webui_->SetGenerationTime(std::chrono::milliseconds(0));
  webui_->UpdateFaults([](Faults& f) { f.generate_trickle_ms = 2400; });
  StartSidecar();
  auto session = Join();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->Write(RequestMessage(::broker::BrokerMessage::TXT2IMG_REQUEST, Txt2Img())));
  // The headers are in (the sidecar says so); the body is still on its way. Periods pass.
  ASSERT_TRUE(kavrel::testing::Eventually(
      [&] { return log_->Text().find("Request sd-webui txt2img api done") != std::string::npos; }));
  for (int period = 0; period < 12; ++period) clock_.Advance(kProgressPeriod);
  auto replies = ReadUntilResult(*session, ::broker::SidecarMessage::TXT2IMG_RESPONSE);
  // The first reply and the final one, no progress reply in between.
  ASSERT_EQ(replies.size(), 2u);
  const auto& last = replies.back();
  EXPECT_FALSE(last.result().err()) << last.result().errmsg();
  EXPECT_EQ(last.result().images_size(), 2);
  // The body took 2.4 s; the generation, up to the headers, less than 2.
  EXPECT_LT(last.result().rt(), 2);
  EXPECT_EQ(webui_->GetCounters().trickled_answers_done, 1);
  session->Finish(grpc::Status::OK);
}

// A broker that refuses the attachment (as its token check does) answers before it reads the join.
// Whether a small join goes out before that refusal arrives is a race; one larger than the
// connection's flow-control window cannot, so its send fails for sure. Either way the refusal is
// the answer to the join.
TEST_F(SidecarTest, ARefusedJoinIsTheJoinAnswersFailure) {
  for (size_t label_bytes : {size_t{0}, size_t{20} << 20}) {
    SCOPED_TRACE(label_bytes);
    FakeBroker broker;
    SidecarOptions options;
    options.name = "sidecar-refused";
    options.broker = broker.Address();
    options.support_models = std::string(label_bytes, 'm');
    Sidecar sidecar(options, *client_);
    auto running = std::async(std::launch::async, [&] { return sidecar.Start(root_); });
    auto session = broker.NextSession();
    ASSERT_NE(session, nullptr);
    session->Finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid token"));
    EXPECT_EQ(std::string(running.get().message()),
              "receive attach to broker response failed,rpc error: code = Unauthenticated desc = "
              "invalid token");
  }
}

// Broker messages of up to 30 MiB are received: a heartbeat of exactly that size is taken (and
// ignored); one byte more ends the attachment.
TEST_F(SidecarTest, BrokerMessagesOfUpTo30MiBAreReceived) {
  StartSidecar();
  auto session = Join();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->Write(WithEncodedSize(Heartbeat(), kMaxMessageBytes)));
  ASSERT_TRUE(session->Write(RequestMessage(::broker::BrokerMessage::TXT2IMG_REQUEST, Txt2Img())));
  auto replies = ReadUntilResult(*session, ::broker::SidecarMessage::TXT2IMG_RESPONSE);
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back().result().images_size(), 2);
  session->Finish(grpc::Status::OK);

  session = Join();
  ASSERT_NE(session, nullptr);
  (void)session->Write(WithEncodedSize(Heartbeat(), kMaxMessageBytes + 1));
  absl::Status ended = running_.get();
  EXPECT_EQ(ended.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(ended.message()),
              StartsWith("receive broker request failed,"
                         "rpc error: code = ResourceExhausted desc = "));
  session->Finish(grpc::Status::OK);
}

// A sidecar with its own broker and web UI stand-in, started at once; for tests that run one
// attachment after another without leftovers of the previous one.
class Harness {
 public:
  explicit Harness(std::chrono::milliseconds generation_time = std::chrono::milliseconds(100)) {
    webui_ = WebuiStandin::Start({.generation_time = generation_time}).value();
    client_ = std::make_unique<SdWebuiClient>(webui_->BaseUrl(), OptionsMap{{"vae", "Automatic"}});
    SidecarOptions options;
    options.name = "sidecar-h";
    options.broker = broker_.Address();
    options.progress_period = kProgressPeriod;
    sidecar_ = std::make_unique<Sidecar>(options, *client_);
    running_ = std::async(std::launch::async, [this] { return sidecar_->Start(root_); });
  }
  ~Harness() {
    root_->Cancel();
    if (running_.valid()) running_.wait();
  }

  std::shared_ptr<FakeSession> Join() {
    auto session = broker_.NextSession();
    if (!session || !session->Read() || !session->Write(JoinResponse())) return nullptr;
    return session;
  }
  WebuiStandin& webui() { return *webui_; }
  const ContextPtr& root() { return root_; }
  // The error Start() returned; fails the test when it does not return within `limit`.
  absl::Status Ended(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (running_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "Start() did not return";
      return absl::DeadlineExceededError("still running");
    }
    return running_.get();
  }

 private:
  FakeBroker broker_;  // outlives the session's stream
  std::unique_ptr<WebuiStandin> webui_;
  std::unique_ptr<SdWebuiClient> client_;
  std::unique_ptr<Sidecar> sidecar_;
  ContextPtr root_ = Context::Background();
  std::future<absl::Status> running_;
};

TEST(SidecarRunningGaugeTest, ReturnsToZeroOnEveryPath) {
  enum class End { kByItself, kBrokerBreaksTheStream, kSidecarCancelled };
  ::broker::ControlnetDetectRequest detect;
  detect.set_module("canny");
  detect.set_image("aW1n");
  ::broker::InterrogateRequest interrogate;
  interrogate.set_model("clip");
  interrogate.set_image("aW1n");
  ::broker::Img2ImgRequest img2img;
  img2img.set_payload(R"({"init_images":["aW1n"],"width":8,"height":8})");
  constexpr auto kTxt2Img = ::broker::BrokerMessage::TXT2IMG_REQUEST;
  constexpr auto kImg2Img = ::broker::BrokerMessage::IMG2IMG_REQUEST;
  constexpr auto kDetect = ::broker::BrokerMessage::CONTROLNET_DETECT_REQUEST;
  constexpr auto kInterrogate = ::broker::BrokerMessage::INTERROGATE_REQUEST;
  auto no_fault = [](Faults&) {};
  struct Case {
    const char* name;
    ::broker::BrokerMessage request;  // its queue names the case's gauge
    const char* task;
    std::function<void(Faults&)> faults;
    End end;
    bool attachment_fails;
  } cases[] = {
      {"txt2img success", RequestMessage(kTxt2Img, Txt2Img(), "q-ok"), "txt2img", no_fault,
       End::kByItself, false},
      {"img2img success", RequestMessage(kImg2Img, img2img, "q-img"), "img2img", no_fault,
       End::kByItself, false},
      {"web UI answers 500", RequestMessage(kTxt2Img, Txt2Img(), "q-500"), "txt2img",
       [](Faults& f) { f.generate_status = 500; }, End::kByItself, false},
      {"interrupt refused", RequestMessage(kTxt2Img, Txt2Img(), "q-interrupt"), "txt2img",
       [](Faults& f) { f.interrupt_status = 404; }, End::kByItself, true},
      {"broken stream", RequestMessage(kTxt2Img, Txt2Img(), "q-broken"), "txt2img",
       [](Faults& f) { f.generate_hang = true; }, End::kBrokerBreaksTheStream, true},
      {"cancelled", RequestMessage(kImg2Img, img2img, "q-cancel"), "img2img",
       [](Faults& f) { f.generate_hang = true; }, End::kSidecarCancelled, true},
      {"detect success", RequestMessage(kDetect, detect, "q-detect"), "controlnetDetect", no_fault,
       End::kByItself, false},
      {"detect refused", RequestMessage(kDetect, detect, "q-detect-500"), "controlnetDetect",
       [](Faults& f) { f.detect_status = 500; }, End::kByItself, true},
      {"interrogate success", RequestMessage(kInterrogate, interrogate, "q-caption"), "interrogate",
       no_fault, End::kByItself, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness;
    harness.webui().UpdateFaults(c.faults);
    auto session = harness.Join();
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->Write(c.request));
    if (c.end != End::kByItself) {
      // Executing: the web UI is generating.
      ASSERT_TRUE(kavrel::testing::Eventually([&] {
        auto counters = harness.webui().GetCounters();
        return counters.txt2img + counters.img2img == 1;
      }));
      EXPECT_EQ(Running(c.request.queue(), c.task), 1);
      if (c.end == End::kBrokerBreaksTheStream) {
        session->Finish(grpc::Status(grpc::StatusCode::INTERNAL, "broker went away"));
      } else {
        harness.root()->Cancel();
      }
    }
    if (c.attachment_fails) {
      EXPECT_FALSE(harness.Ended().ok());
    } else {
      while (session->Read()) {
      }  // the replies, then the half-close that follows the handler's end
    }
    EXPECT_EQ(Running(c.request.queue(), c.task), 0);
    session->Finish(grpc::Status::OK);
  }
}

// A stop during a generation abandons the web UI call: the attachment ends at once with the call's
// error, and the broker gets no final reply, only the end of its stream.
TEST(SidecarCancelTest, CancellingMidGenerationAbandonsTheWebuiCall) {
  Harness harness;
  harness.webui().UpdateFaults([](Faults& f) { f.generate_hang = true; });
  auto session = harness.Join();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->Write(RequestMessage(::broker::BrokerMessage::TXT2IMG_REQUEST, Txt2Img())));
  ASSERT_TRUE(session->Read().has_value());  // the first reply
  ASSERT_TRUE(
      kavrel::testing::Eventually([&] { return harness.webui().GetCounters().txt2img == 1; }));
  harness.root()->Cancel();
  absl::Status ended = harness.Ended(std::chrono::seconds(5));  // the web UI would hang for ever
  EXPECT_THAT(std::string(ended.message()),
              StartsWith("do sd-webui txt2img request error,Post \""));
  EXPECT_THAT(std::string(ended.message()), HasSubstr("context canceled"));
  for (auto message = session->Read(); message; message = session->Read()) {
    ::broker::Txt2ImgReply reply;
    ASSERT_TRUE(reply.ParseFromString(message->payload()));
    EXPECT_FALSE(reply.has_result());
  }
  EXPECT_TRUE(kavrel::testing::Eventually([&] { return session->Cancelled(); }));
  session->Finish(grpc::Status::OK);
}

// A TCP listener that accepts connections and never says a word: a broker behind a link that
// drops everything silently.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        const int connection = accept(fd_, nullptr, nullptr);
        if (connection < 0) return;  // the listener was shut down
        std::lock_guard lock(mu_);
        connections_.push_back(connection);
        cv_.notify_all();
      }
    });
  }
  ~SilentListener() {
    shutdown(fd_, SHUT_RDWR);  // wakes the accept
    accepter_.join();
    close(fd_);
    for (int connection : connections_) close(connection);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool WaitForConnection(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return !connections_.empty(); });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> connections_;
};

// The stop must hold while the stream to the broker is still being opened: a connection that never
// completes would otherwise keep the attachment waiting for the transport's own connect limit.
TEST(SidecarProgramTest, AStopEndsTheProgramWhileTheAttachmentIsStillOpening) {
  auto webui = WebuiStandin::Start({}).value();
  SilentListener broker;
  ProgramConfig config;
  config.webui = webui->BaseUrl();
  config.sidecar.name = "sidecar-s";
  config.sidecar.broker = broker.Address();
  ProgramTimings timings;
  timings.background.health_period = std::chrono::milliseconds(50);
  timings.stop_delay = std::chrono::milliseconds(100);
  ContextPtr root = Context::Background();
  auto program =
      std::async(std::launch::async, [&] { return RunSidecarProgram(config, root, timings); });
  ASSERT_TRUE(broker.WaitForConnection(std::chrono::seconds(10)));
  root->Cancel();
  ASSERT_EQ(program.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(program.get(), ProgramEnd::kStopped);
}

// The program's restart loop: a broker that goes away and comes back is dialled again after the
// restart delay, and the next request is served.
TEST(SidecarProgramTest, RedialsAfterTheBrokerComesBack) {
  auto webui = WebuiStandin::Start({.generation_time = std::chrono::milliseconds(50)}).value();
  auto broker = std::make_unique<FakeBroker>();
  const int port = broker->Port();
  ProgramConfig config;
  config.webui = webui->BaseUrl();
  config.checkpoint = "realisticVisionV51_v51VAE.safetensors";
  config.vae = "Automatic";
  config.sidecar.name = "sidecar-r";
  config.sidecar.broker = broker->Address();
  config.sidecar.progress_period = kProgressPeriod;
  ProgramTimings timings;
  timings.background.health_period = std::chrono::milliseconds(50);
  timings.restart_delay = std::chrono::milliseconds(300);
  timings.stop_delay = std::chrono::milliseconds(10);
  ContextPtr root = Context::Background();
  auto program = std::async(std::launch::async, [&] { return RunSidecarProgram(config, root, timings); });

  auto session = broker->NextSession();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->Read().has_value());
  const auto gone = Clock::now();
  broker->Shutdown();
  broker.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  broker = std::make_unique<FakeBroker>(port);
  ASSERT_TRUE(broker->Running());
  session = broker->NextSession();
  ASSERT_NE(session, nullptr);
  EXPECT_GE(Clock::now() - gone, timings.restart_delay);
  ASSERT_TRUE(session->Read().has_value());
  ASSERT_TRUE(session->Write(JoinResponse()));
  ASSERT_TRUE(session->Write(RequestMessage(::broker::BrokerMessage::TXT2IMG_REQUEST, Txt2Img())));
  auto replies = ReadUntilResult(*session, ::broker::SidecarMessage::TXT2IMG_RESPONSE);
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back().result().images_size(), 2);
  session->Finish(grpc::Status::OK);

  root->Cancel();
  EXPECT_EQ(program.get(), ProgramEnd::kStopped);
}

// A sidecar program attached to a fake broker, whose web UI stand-in starts failing its health
// checks when the test says so.
struct HealthCheckedProgram {
  HealthCheckedProgram(bool stop_on_failure, std::chrono::milliseconds health_period)
      : webui(WebuiStandin::Start({}).value()) {
    ProgramConfig config;
    config.webui = webui->BaseUrl();
    config.sidecar.broker = broker.Address();
    config.stop_webui_when_check_health_failed = stop_on_failure;
    ProgramTimings timings;
    timings.background.health_period = health_period;
    timings.stop_delay = std::chrono::milliseconds(10);
    program = std::async(std::launch::async,
                         [this, config, timings] { return RunSidecarProgram(config, root, timings); });
    session = broker.NextSession();
  }

  void FailHealthChecks(Faults faults) {
    faults.health_status = 503;
    webui->SetFaults(faults);
  }

  std::unique_ptr<WebuiStandin> webui;
  FakeBroker broker;
  ContextPtr root = Context::Background();
  std::future<ProgramEnd> program;
  std::shared_ptr<FakeSession> session;
};

TEST(SidecarProgramTest, AFailedHealthCheckStopsTheWebuiAndTheProgramUnlessTurnedOff) {
  for (bool stop_on_failure : {true, false}) {
    SCOPED_TRACE(stop_on_failure);
    HealthCheckedProgram p(stop_on_failure, std::chrono::milliseconds(50));
    ASSERT_NE(p.session, nullptr);
    p.FailHealthChecks({});
    if (stop_on_failure) {
      EXPECT_EQ(p.program.wait_for(std::chrono::seconds(5)), std::future_status::ready);
      EXPECT_TRUE(p.root->Done());
      EXPECT_EQ(p.webui->GetCounters().stops, 1);
    } else {
      EXPECT_EQ(p.program.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
      EXPECT_EQ(p.webui->GetCounters().stops, 0);
      p.root->Cancel();
    }
    p.session->Finish(grpc::Status::OK);
    EXPECT_EQ(p.program.get(), ProgramEnd::kStopped);
  }
}

// The checker keeps checking while the monitor is stopping the web UI, so a further failed
// verdict is waiting when the stop call returns: the web UI is still stopped only once.
TEST(SidecarProgramTest, AFailedHealthCheckStopsTheWebuiOnceWhileTheStopCallIsSlow) {
  HealthCheckedProgram p(/*stop_on_failure=*/true, std::chrono::milliseconds(20));
  ASSERT_NE(p.session, nullptr);
  Faults f;
  f.stop_delay_ms = 300;
  p.FailHealthChecks(f);
  EXPECT_EQ(p.program.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  p.session->Finish(grpc::Status::OK);
  EXPECT_EQ(p.program.get(), ProgramEnd::kStopped);
  EXPECT_EQ(p.webui->GetCounters().stops, 1);
}

TEST(SidecarProgramTest, WaitsForAHealthyWebuiAndEndsAtOnceWhenCancelledMeanwhile) {
  auto webui = WebuiStandin::Start({}).value();
  Faults f;
  f.health_status = 503;
  webui->SetFaults(f);
  ProgramConfig config;
  config.webui = webui->BaseUrl();
  config.sidecar.broker = "127.0.0.1:1";
  ProgramTimings timings;
  timings.background.health_period = std::chrono::milliseconds(30);
  ContextPtr root = Context::Background();
  auto program = std::async(std::launch::async, [&] { return RunSidecarProgram(config, root, timings); });
  // Keeps checking while the web UI is unhealthy; a loaded machine may stretch the periods.
  EXPECT_TRUE(kavrel::testing::Eventually([&] { return webui->GetCounters().progress >= 3; }));
  root->Cancel();
  EXPECT_EQ(program.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(program.get(), ProgramEnd::kCancelledWhileWaiting);
}

TEST(SidecarProgramTest, DefaultName) {
  EXPECT_EQ(BuildDefaultName("", ""), "unknown");
  EXPECT_EQ(BuildDefaultName("10.0.0.5", ""), "node_10.0.0.5_pod_unknown");
  EXPECT_EQ(BuildDefaultName("", "pod-1"), "node_unknown_pod_pod-1");
  EXPECT_EQ(BuildDefaultName("10.0.0.5", "pod-1"), "node_10.0.0.5_pod_pod-1");
}

}  // namespace
}  // namespace imagegen::sidecar
