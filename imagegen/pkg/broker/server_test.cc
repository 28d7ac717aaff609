#include "imagegen/pkg/broker/server.h"

#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "imagegen/pkg/broker/config.h"
#include "imagegen/pkg/broker/testing_util.h"

namespace imagegen::broker {
namespace {

using testing::CapturedLog;
using testing::Eventually;
using testing::FakeSidecar;
using testing::Pools;
using testing::TestBroker;

// A request and a final reply each close to the receive limit pass through the broker whole, with
// token checks and without: the server's memory and stream limits leave room for them.
TEST(BrokerServerTest, RequestsAndRepliesNearTheReceiveLimitPassThrough) {
  // The broker adds a few dozen bytes of its own to the request it passes on, which the
  // sidecar's receive limit must allow.
  constexpr size_t kBytes = kMaxReceiveMessageBytes - 1024;
  for (const bool verify : {true, false}) {
    CapturedLog log;
    std::unique_ptr<TokenChecker> tokens;
    if (verify) {
      auto table = LoadTokenTable(
          FindKey(YAML::Load("tokens: [{value: tok, concurrency: 0, desc: d}]"), "tokens"));
      ASSERT_TRUE(table.ok());
      tokens = std::make_unique<TokenChecker>("attach", *std::move(table));
    }
    TestBroker broker(Pools("m", {"q"}), std::move(tokens));
    FakeSidecar sidecar(broker.NewChannel(), "s1", {{"supportModels", "m"}},
                        verify ? "attach" : "");
    ASSERT_TRUE(sidecar.Join());
    ASSERT_TRUE(Eventually([&] { return broker.manager().AvailableSnapshot()["q"] == 1; }));

    ::broker::Txt2ImgRequest request;
    request.set_queue("q");
    request.set_payload(std::string(kBytes, 'p'));
    grpc::ClientContext context;
    if (verify) context.AddMetadata("authorization", "Bearer tok");
    auto stub = broker.SdApi();
    auto reader = stub->Txt2Img(&context, request);

    std::optional<::broker::BrokerMessage> forwarded = sidecar.NextRequest();
    ASSERT_TRUE(forwarded.has_value()) << verify;
    ::broker::Txt2ImgRequest received;
    ASSERT_TRUE(received.ParseFromString(forwarded->payload()));
    EXPECT_EQ(received.payload().size(), kBytes);
    ::broker::Txt2ImgReply final;
    final.set_sidecar("s1");
    final.mutable_result()->add_images(std::string(kBytes, 'i'));
    final.set_isfinished(true);
    ASSERT_TRUE(sidecar.Reply(::broker::SidecarMessage::TXT2IMG_RESPONSE, final));

    std::vector<::broker::Txt2ImgReply> replies;
    ::broker::Txt2ImgReply reply;
    while (reader->Read(&reply)) replies.push_back(reply);
    grpc::Status status = reader->Finish();
    EXPECT_TRUE(status.ok()) << verify << " " << status.error_message();
    ASSERT_EQ(replies.size(), 2u) << verify;
    ASSERT_EQ(replies[1].result().images_size(), 1);
    EXPECT_EQ(replies[1].result().images(0).size(), kBytes);
    EXPECT_TRUE(sidecar.Finish().ok());
  }
}

}  // namespace
}  // namespace imagegen::broker
