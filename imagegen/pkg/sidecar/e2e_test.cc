// End to end: SdApi client -> the real broker -> the sidecar program -> the web UI stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "base/base64.h"
#include "imagegen/pkg/broker/testing_util.h"
#include "imagegen/pkg/sidecar/program.h"
#include "standins/webui/picture.h"
#include "standins/webui/webui_standin.h"

namespace imagegen::sidecar {
namespace {

using standins::webui::MakePicture;
using standins::webui::WebuiStandin;
using Clock = std::chrono::steady_clock;

constexpr char kPayload[] = R"({"prompt":"a bottle","width":32,"height":16,"seed":3,"batch_size":2})";

// What the web UI stand-in paints for kPayload: two pictures of one prompt and seed.
std::vector<std::string> ExpectedImages() {
  std::vector<std::string> images;
  for (int index : {0, 1}) {
    images.push_back(kavrel::Base64Encode(MakePicture(
        {.width = 32, .height = 16, .prompt = "a bottle", .seed = 3, .index = index})));
  }
  return images;
}

template <typename Request>
Request ImageRequest(const std::string& queue = "default") {
  Request request;
  request.set_queue(queue);
  request.set_bizid("unit-e2e");
  request.set_payload(kPayload);
  (*request.mutable_sdwebuioptions())["checkpoint"] = "dreamshaper_8.safetensors";
  (*request.mutable_sdwebuioptions())["vae"] = "Automatic";
  return request;
}

template <typename Reply, typename Reader>
std::vector<Reply> ReadAll(Reader& reader) {
  std::vector<Reply> replies;
  Reply reply;
  while (reader->Read(&reply)) replies.push_back(reply);
  return replies;
}

// The sidecar program in process, with quick health checks; other timings as in production.
class RunningSidecar {
 public:
  RunningSidecar(const std::string& broker, const std::string& webui) {
    config_.webui = webui;
    config_.checkpoint = "realisticVisionV51_v51VAE.safetensors";
    config_.vae = "Automatic";
    config_.sidecar.name = "sidecar-e2e";
    config_.sidecar.broker = broker;
    config_.sidecar.support_models = "sd15";
    timings_.background.health_period = std::chrono::milliseconds(50);
    timings_.stop_delay = std::chrono::milliseconds(10);
    program_ = std::async(std::launch::async, [this] { return RunSidecarProgram(config_, root_, timings_); });
  }
  ~RunningSidecar() {
    root_->Cancel();
    program_.wait();
  }

 private:
  ProgramConfig config_;
  ProgramTimings timings_;
  ContextPtr root_ = Context::Background();
  std::future<ProgramEnd> program_;
};

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    webui_ = WebuiStandin::Start({.generation_time = std::chrono::milliseconds(300)}).value();
    broker_ = std::make_unique<broker::testing::TestBroker>(broker::testing::Pools("sd15", {"default"}));
    sidecar_ = std::make_unique<RunningSidecar>(broker_->Address(), webui_->BaseUrl());
  }
  void TearDown() override {
    sidecar_.reset();
    broker_.reset();
  }

  std::unique_ptr<WebuiStandin> webui_;
  std::unique_ptr<broker::testing::TestBroker> broker_;
  std::unique_ptr<RunningSidecar> sidecar_;
};

TEST_F(EndToEndTest, Txt2ImgAndImg2ImgReturnTheWebuisImages) {
  auto sdapi = broker_->SdApi();
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    auto reader = sdapi->Txt2Img(&ctx, ImageRequest<::broker::Txt2ImgRequest>());
    auto replies = ReadAll<::broker::Txt2ImgReply>(reader);
    ASSERT_TRUE(reader->Finish().ok());
    ASSERT_GE(replies.size(), 3u);  // broker's acceptance, sidecar's first reply, final reply
    EXPECT_EQ(replies.front().sidecar(), "sidecar-e2e");
    EXPECT_FALSE(replies.front().has_progress());
    const auto& last = replies.back();
    EXPECT_TRUE(last.isfinished());
    EXPECT_FALSE(last.result().err()) << last.result().errmsg();
    EXPECT_EQ(std::vector<std::string>(last.result().images().begin(), last.result().images().end()),
              ExpectedImages());
    EXPECT_EQ(last.progress().progress(), 1);
    EXPECT_EQ(webui_->OptionJson("sd_model_checkpoint"), R"("dreamshaper_8.safetensors")");
  }
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    auto request = ImageRequest<::broker::Img2ImgRequest>();
    auto reader = sdapi->Img2Img(&ctx, request);
    auto replies = ReadAll<::broker::Img2ImgReply>(reader);
    ASSERT_TRUE(reader->Finish().ok());
    ASSERT_FALSE(replies.empty());
    const auto& last = replies.back();
    EXPECT_FALSE(last.result().err()) << last.result().errmsg();
    EXPECT_EQ(std::vector<std::string>(last.result().images().begin(), last.result().images().end()),
              ExpectedImages());
    EXPECT_EQ(webui_->GetCounters().img2img, 1);
  }
}

TEST_F(EndToEndTest, ANineSecondGenerationGivesFourProgressRepliesAndRtNine) {
  // 9.3 s leaves the generation 0.7 s before rt would read 10; a loaded machine may still stretch
  // it past that, so the count of progress replies is checked against the rt actually measured.
  webui_->SetGenerationTime(std::chrono::milliseconds(9300));
  auto sdapi = broker_->SdApi();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto reader = sdapi->Txt2Img(&ctx, ImageRequest<::broker::Txt2ImgRequest>());
  auto replies = ReadAll<::broker::Txt2ImgReply>(reader);
  ASSERT_TRUE(reader->Finish().ok());
  // Broker's acceptance, the sidecar's first reply (progress 0), one progress reply every 2 s
  // (about 2, 4, 6 and 8 s for rt 9), the final reply.
  ASSERT_GE(replies.size(), 7u);
  const auto& last = replies.back();
  EXPECT_TRUE(last.isfinished());
  EXPECT_EQ(last.progress().progress(), 1);
  const int rt = last.result().rt();
  EXPECT_GE(rt, 9);
  EXPECT_FALSE(replies[0].has_progress());
  EXPECT_EQ(replies[1].progress().progress(), 0);
  const int progress_replies = static_cast<int>(replies.size()) - 3;
  for (int i = 2; i < 2 + progress_replies; ++i) {
    EXPECT_FALSE(replies[i].has_result());
    EXPECT_GT(replies[i].progress().progress(), 0);
    EXPECT_LT(replies[i].progress().progress(), 1);
  }
  // Exactly four for rt 9; a stretched generation may fit one more, never one after the answer.
  EXPECT_GE(progress_replies, 4);
  EXPECT_LE(progress_replies, rt / 2);
}

TEST_F(EndToEndTest, AWebuiFailureIsAFinalErrorReplyAndTheNextRequestIsServed) {
  standins::webui::Faults faults;
  faults.generate_status = 500;
  webui_->SetFaults(faults);
  auto sdapi = broker_->SdApi();
  {
    grpc::ClientContext ctx;
    auto reader = sdapi->Txt2Img(&ctx, ImageRequest<::broker::Txt2ImgRequest>());
    auto replies = ReadAll<::broker::Txt2ImgReply>(reader);
    ASSERT_TRUE(reader->Finish().ok());
    ASSERT_FALSE(replies.empty());
    EXPECT_TRUE(replies.back().result().err());
    EXPECT_EQ(replies.back().result().errmsg(),
              "unexpected http response code:500 while doing sd-webui-api txt2img request");
  }
  webui_->SetFaults({});
  grpc::ClientContext ctx;
  auto reader = sdapi->Txt2Img(&ctx, ImageRequest<::broker::Txt2ImgRequest>());
  auto replies = ReadAll<::broker::Txt2ImgReply>(reader);
  ASSERT_TRUE(reader->Finish().ok());
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back().result().images_size(), 2);
}

constexpr size_t kMaxMessageBytes = 31457280;

// The broker takes messages of up to 30 MiB, from clients and from sidecars alike. A client
// request at the limit is taken in (it waits in a queue that no sidecar serves); one byte more is
// refused.
TEST_F(EndToEndTest, TheBrokerTakesClientRequestsOfUpTo30MiB) {
  auto sdapi = broker_->SdApi();  // sends without a limit of its own
  for (size_t size : {kMaxMessageBytes, kMaxMessageBytes + 1}) {
    SCOPED_TRACE(size);
    ::broker::Txt2ImgRequest request;
    request.set_queue("unserved");
    request.set_payload(std::string(size - 100, 'p'));
    request.set_payload(std::string(size - (request.ByteSizeLong() - (size - 100)), 'p'));
    ASSERT_EQ(request.ByteSizeLong(), size);
    grpc::ClientContext ctx;
    auto reader = sdapi->Txt2Img(&ctx, request);
    if (size == kMaxMessageBytes) {
      EXPECT_TRUE(broker::testing::Eventually([&] {
        return broker_->Metric("sd_webui_broker_pending_requests", {{"queue", "unserved"}}) == 1;
      }));
      ctx.TryCancel();
      (void)reader->Finish();
    } else {
      ::broker::Txt2ImgReply reply;
      EXPECT_FALSE(reader->Read(&reply));
      EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    }
  }
}

// A sidecar's final reply carries the web UI's one image; the reply's message is made to be just
// under the limit (`rt` may take two bytes more), then one byte over it, which breaks the relay.
TEST_F(EndToEndTest, TheBrokerTakesSidecarRepliesOfUpTo30MiB) {
  auto sdapi = broker_->SdApi();
  webui_->SetGenerationTime(std::chrono::milliseconds(0));
  auto final_message_size = [](size_t image_bytes) {
    ::broker::Txt2ImgReply reply;
    reply.set_sidecar("sidecar-e2e");
    reply.set_isfinished(true);
    reply.mutable_progress()->set_progress(1);
    reply.mutable_result()->add_images(std::string(image_bytes, 'A'));
    ::broker::SidecarMessage message;
    message.set_command(::broker::SidecarMessage::TXT2IMG_RESPONSE);
    message.set_payload(reply.SerializeAsString());
    return message.ByteSizeLong();
  };
  const size_t overhead = final_message_size(kMaxMessageBytes - 100) - (kMaxMessageBytes - 100);
  for (size_t size : {kMaxMessageBytes - 2, kMaxMessageBytes + 1}) {
    SCOPED_TRACE(size);
    const size_t image_bytes = size - overhead;
    ASSERT_EQ(final_message_size(image_bytes), size);
    webui_->UpdateFaults([&](standins::webui::Faults& f) {
      f.generate_answer = R"({"images":[")" + std::string(image_bytes, 'A') + R"("]})";
    });
    // No deadline: the call ends by itself, with the final reply or the broken relay, however
    // long a loaded machine takes to carry 30 MiB through the four processes' copies and flow
    // control windows; the test's own limit is the safety net.
    grpc::ClientContext ctx;
    auto reader = sdapi->Txt2Img(&ctx, ImageRequest<::broker::Txt2ImgRequest>());
    auto replies = ReadAll<::broker::Txt2ImgReply>(reader);
    grpc::Status status = reader->Finish();
    if (size < kMaxMessageBytes) {
      ASSERT_TRUE(status.ok()) << status.error_message();
      ASSERT_FALSE(replies.empty());
      ASSERT_EQ(replies.back().result().images_size(), 1);
      EXPECT_EQ(replies.back().result().images(0).size(), image_bytes);
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_THAT(status.error_message(),
                  ::testing::StartsWith("receive txt2img response from sidecar error,"));
      for (const auto& reply : replies) EXPECT_FALSE(reply.has_result());
    }
  }
}

// The broker goes away and comes back on the same address: the sidecar dials again 3 seconds
// after its session failed and serves the next request.
TEST(EndToEndRestartTest, TheSidecarDialsAgainAfterThreeSeconds) {
  auto webui = WebuiStandin::Start({.generation_time = std::chrono::milliseconds(100)}).value();
  auto registry = std::make_shared<prometheus::Registry>();
  auto metrics = broker::BrokerMetrics::Register(*registry, {{"APP_ENV", ""}, {"NODE_IP", ""}, {"POD_IP", ""}});
  auto start_broker = [&](const std::string& address) {
    broker::BrokerServerOptions options;
    options.listen_address = address;
    options.pools = broker::testing::Pools("sd15", {"default"});
    options.metrics = metrics.get();
    options.timings = broker::testing::FastTimings();
    return broker::BrokerServer::Start(std::move(options));
  };
  auto first = start_broker("127.0.0.1:0");
  ASSERT_TRUE(first.ok()) << first.status();
  const std::string address = "127.0.0.1:" + std::to_string((*first)->port());
  RunningSidecar sidecar(address, webui->BaseUrl());
  // Wait until the sidecar is attached.
  ASSERT_TRUE(broker::testing::Eventually(
      [&] { return (*first)->manager().AvailableSnapshot()["default"] == 1; }));
  const auto gone = Clock::now();
  (*first)->Shutdown();
  first->reset();

  auto second = start_broker(address);
  ASSERT_TRUE(second.ok()) << second.status();
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  auto sdapi = ::broker::SdApi::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto reader = sdapi->Txt2Img(&ctx, ImageRequest<::broker::Txt2ImgRequest>());
  auto replies = ReadAll<::broker::Txt2ImgReply>(reader);
  ASSERT_TRUE(reader->Finish().ok());
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back().result().images_size(), 2);
  EXPECT_GE(Clock::now() - gone, std::chrono::seconds(3));
  (*second)->Shutdown();
}

}  // namespace
}  // namespace imagegen::sidecar
