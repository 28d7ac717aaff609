/*
 * Tests the token rules at two levels: the table loader and `Token`'s counter called directly,
 * then the same rules through a running `TestBroker` reached over gRPC. The fixture keeps a raw
 * pointer to the checker it hands to the broker, so a test can compare the status a caller sees
 * with the live count and with the captured log. A call's end reaches the broker some time after
 * the client sees it, so counts expected to fall are polled with `Eventually`. The log checks
 * matter as much as the status checks: token values must not show up there.
 */
#include "imagegen/pkg/broker/tokens.h"

#include <future>

#include <grpcpp/generic/generic_stub.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "imagegen/pkg/broker/config.h"
#include "imagegen/pkg/broker/testing_util.h"

namespace imagegen::broker {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::CapturedLog;
using testing::Eventually;
using testing::FakeSidecar;
using testing::Pools;
using testing::TestBroker;

// A table that fails to load is reported as a test failure here, and an empty table lets the
// caller carry on to its own checks.
TokenTable Table(const std::string& yaml) {
  auto table = LoadTokenTable(FindKey(YAML::Load(yaml), "tokens"));
  EXPECT_TRUE(table.ok()) << table.status();
  return table.ok() ? *std::move(table) : TokenTable();
}

// The limit is kept in an `int8_t`, so the edges 127 and -128 must load while 200 and -129 must
// not. Cast without a check, 200 would become -56, which counts as no limit at all, and -129 would
// become 127.
TEST(TokenTableTest, RefusesLimitsThatDoNotFitAndNeverNamesTheValue) {
  struct Case {
    std::string yaml;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"tokens: [{value: s3cret-a, concurrency: 127, desc: sched}]", true},
           {"tokens: [{value: s3cret-a, concurrency: -128, desc: sched}]", true},
           {"tokens: [{value: s3cret-a, desc: sched}]", true},
           {"tokens: [{value: s3cret-a, concurrency: 200, desc: sched}]", false},
           {"tokens: [{value: s3cret-a, concurrency: -129, desc: sched}]", false},
           {"tokens: [{value: s3cret-a, concurrency: lots, desc: sched}]", false},
           {"tokens: [{value: s3cret-a}, {value: s3cret-a}]", false},
           {"tokens: [{concurrency: 1}]", false},
           {"tokens: s3cret-a", false},
       }) {
    auto table = LoadTokenTable(FindKey(YAML::Load(c.yaml), "tokens"));
    EXPECT_EQ(table.ok(), c.ok) << c.yaml;
    if (!table.ok()) {
      // The values in this list start with `s3cret`, so one substring check catches a leak in
      // whichever error is returned.
      EXPECT_THAT(table.status().message(), Not(HasSubstr("s3cret"))) << c.yaml;
    }
  }
  // The refusal has to help whoever edits the config: it shows the entry's desc and the number as
  // written, 200 and not a wrapped one.
  auto wrapped = LoadTokenTable(
      FindKey(YAML::Load("tokens: [{value: v, concurrency: 200, desc: sched}]"), "tokens"));
  EXPECT_THAT(wrapped.status().message(), HasSubstr("sched"));
  EXPECT_THAT(wrapped.status().message(), HasSubstr("200"));
}

// With a limit of 2 the third entry is refused, yet the count stays at 3. That is why a caller
// must call `Exit` after a refusal too.
TEST(TokenTest, TryEnterCountsEvenWhenRefused) {
  Token limited("v", 2, "d");
  EXPECT_EQ(*limited.TryEnter(), 1);
  EXPECT_EQ(*limited.TryEnter(), 2);
  EXPECT_EQ(limited.TryEnter().status().message(), "rate limited");
  EXPECT_EQ(limited.current_concurrent(), 3);
  // A limit of -1 means none. 300 entries also go past 127, showing that the running count is not
  // held to the 8-bit range of the limit.
  Token unlimited("v", -1, "d");
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(unlimited.TryEnter().ok());
}

class TokenServerTest : public ::testing::Test {
 protected:
  TokenServerTest() : broker_(Pools("m", {"q"}), MakeChecker(&tokens_)) {}

  // Takes the raw pointer before ownership moves on to the broker; the pointer stays usable for as
  // long as the broker keeps the checker.
  static std::unique_ptr<TokenChecker> MakeChecker(const TokenChecker** out) {
    auto checker = std::make_unique<TokenChecker>(
        "attach-s3cret", Table("tokens: [{value: tok-s3cret, concurrency: 2, desc: sched}]"));
    *out = checker.get();
    return checker;
  }

  // `nullopt` sends no `authorization` entry at all, while an empty string sends an entry with an
  // empty value. The tests need both.
  static grpc::Status CallLoad(::broker::SdApi::Stub& stub, std::optional<std::string> auth) {
    grpc::ClientContext context;
    if (auth) context.AddMetadata("authorization", *auth);
    ::broker::LoadReply reply;
    return stub.Load(&context, ::broker::LoadRequest(), &reply);
  }

  // Reads the broker's own counter, which works because broker and test share one process.
  int32_t Count() const { return tokens_->GetToken("tok-s3cret")->current_concurrent(); }

  CapturedLog log_;  // before the broker: replaced while nothing logs
  // Must be declared before `broker_`: members are initialized in declaration order, so further
  // down the `nullptr` initializer would overwrite the pointer that `MakeChecker` stored.
  const TokenChecker* tokens_ = nullptr;  // set while broker_ is built
  TestBroker broker_;
};

TEST_F(TokenServerTest, SdApiNeedsATokenOfTheTable) {
  auto stub = broker_.SdApi();
  struct Case {
    std::optional<std::string> auth;
    grpc::StatusCode code;
  };
  // "bearer" in lower case is not stripped, so the whole text "bearer tok-s3cret" is compared with
  // the table and matches nothing.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, grpc::StatusCode::UNAUTHENTICATED},
           {"Bearer wrong", grpc::StatusCode::UNAUTHENTICATED},
           {"bearer tok-s3cret", grpc::StatusCode::UNAUTHENTICATED},  // prefix is exact
           {"Bearer tok-s3cret", grpc::StatusCode::OK},
           {"tok-s3cret", grpc::StatusCode::OK},  // without the prefix: used whole
       }) {
    grpc::Status status = CallLoad(*stub, c.auth);
    EXPECT_EQ(status.error_code(), c.code) << c.auth.value_or("<none>");
    if (c.code != grpc::StatusCode::OK) {
      EXPECT_EQ(status.error_message(), "invalid token");
    }
  }
  const std::string log = log_.Text();
  EXPECT_THAT(log, HasSubstr("Verify token failed, request token is empty"));
  // "tokensched" is the word "token" directly followed by the desc "sched"; the expected text has
  // no space there.
  EXPECT_THAT(log, HasSubstr("Handling SdApi request:/broker.SdApi/Load, tokensched"));
  EXPECT_THAT(log, Not(HasSubstr("s3cret")));
  // A wrong token is kept out of the log as well, since it may be a real one with a typing error.
  EXPECT_THAT(log, Not(HasSubstr("wrong")));
}

TEST_F(TokenServerTest, ABareBearerPresentsNoToken) {
  auto stub = broker_.SdApi();
  for (const std::string auth : {"Bearer ", ""}) {
    grpc::Status status = CallLoad(*stub, auth);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << "[" << auth << "]";
    EXPECT_EQ(status.error_message(), "invalid token");
  }
  auto attach = ::broker::Broker::NewStub(broker_.NewChannel());
  grpc::ClientContext context;
  context.AddMetadata("authorization", "Bearer ");
  auto stream = attach->Attach(&context);
  ::broker::BrokerMessage message;
  // The broker ends the stream without sending anything, so the first read fails and `Finish`
  // delivers the reason.
  EXPECT_FALSE(stream->Read(&message));
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  const std::string log = log_.Text();
  // Two, for the two `Load` calls. The refused Attach logs "Verify attach token failed", which
  // this text does not match.
  EXPECT_EQ(testing::CountOccurrences(log, "Verify token failed, request token is empty"), 2u);
  EXPECT_THAT(log, HasSubstr("Verify attach token failed, request token is empty"));
  EXPECT_THAT(log, Not(HasSubstr("the presented token")));
  EXPECT_EQ(Count(), 0);
}

TEST_F(TokenServerTest, ConcurrencyLimitRefusesTheThirdCallAndCountsBack) {
  // Three Txt2Img streams wait for a sidecar that never comes.
  struct Call {
    // Declared before the reader so that it is destroyed after it; a gRPC context must outlive its
    // call.
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<::broker::Txt2ImgReply>> reader;
  };
  auto stub = broker_.SdApi();
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < 2; ++i) {
    auto call = std::make_unique<Call>();
    call->context.AddMetadata("authorization", "Bearer tok-s3cret");
    ::broker::Txt2ImgRequest request;
    request.set_queue("q");
    call->reader = stub->Txt2Img(&call->context, request);
    calls.push_back(std::move(call));
  }
  // Both streams must hold their places before the third call starts. Otherwise the third could be
  // admitted first and one of the other two refused.
  ASSERT_TRUE(Eventually([&] { return broker_.manager().Pending("q") == 2; }));

  grpc::ClientContext third;
  third.AddMetadata("authorization", "Bearer tok-s3cret");
  auto reader = stub->Txt2Img(&third, ::broker::Txt2ImgRequest());
  ::broker::Txt2ImgReply reply;
  EXPECT_FALSE(reader->Read(&reply));
  grpc::Status refused = reader->Finish();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), "rate limited");
  // The third call raised the count to 3 on entry, and its refusal took it back to 2.
  EXPECT_EQ(Count(), 2);  // the refused call left the count as it found it
  // Unary calls share the same count.
  EXPECT_EQ(CallLoad(*stub, "Bearer tok-s3cret").error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);

  calls[0]->context.TryCancel();
  // The client learns of its own cancel at once, while the broker may still hold the place, so the
  // next check retries until a `Load` gets through.
  EXPECT_EQ(calls[0]->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // One place is free again.
  ASSERT_TRUE(Eventually(
      [&] { return CallLoad(*stub, "Bearer tok-s3cret").ok(); }));
  calls[1]->context.TryCancel();
  calls[1]->reader->Finish();
  EXPECT_TRUE(Eventually([&] { return broker_.manager().Pending("q") == 0; }));
  EXPECT_TRUE(Eventually([&] { return Count() == 0; }));
  const std::string log = log_.Text();
  EXPECT_THAT(log, HasSubstr("token concurrent:1"));
  EXPECT_THAT(log, HasSubstr("token concurrent:2"));
  EXPECT_THAT(log, HasSubstr("SdApi invoke failed, request token:sched, rate limited"));
  // After every call has ended, the count is back to 0: two more calls run at once.
  std::vector<std::unique_ptr<Call>> again;
  for (int i = 0; i < 2; ++i) {
    auto call = std::make_unique<Call>();
    call->context.AddMetadata("authorization", "Bearer tok-s3cret");
    call->reader = stub->Txt2Img(&call->context, ::broker::Txt2ImgRequest());
    again.push_back(std::move(call));
  }
  // These requests set no queue, and the test expects them to wait under "free".
  EXPECT_TRUE(Eventually([&] { return broker_.manager().Pending("free") == 2; }));
  for (auto& call : again) {
    call->context.TryCancel();
    call->reader->Finish();
  }
  EXPECT_TRUE(Eventually([&] { return Count() == 0; }));
}

// A call refused for its token is refused on its headers: the broker never waits for (or reads)
// the request message of a caller it will turn away. Each call here sends its headers and then
// nothing, neither a message nor the end of its side; a broker that wanted the message first
// would leave them all hanging until their deadline.
TEST_F(TokenServerTest, SdApiRefusesABadTokenBeforeTheRequestMessage) {
  struct Case {
    std::string method;
    std::optional<std::string> auth;
  };
  std::vector<Case> cases;
  for (const std::string method :
       {"Txt2Img", "Img2Img", "ControlnetDetect", "Interrogate", "Load"}) {
    cases.push_back({"/broker.SdApi/" + method, std::nullopt});
    cases.push_back({"/broker.SdApi/" + method, "Bearer wrong"});
  }
  struct Call {
    grpc::ClientContext context;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream;
    grpc::Status status;
    // Tells the two completions of a call apart, as both arrive with the same tag, the `Call`'s
    // address.
    bool started = false;
  };
  // The generic stub can start a call without a message; the generated stub's unary `Load` would
  // send one straight away.
  grpc::GenericStub stub(broker_.NewChannel());
  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<Call>> calls;
  for (const Case& c : cases) {
    auto call = std::make_unique<Call>();
    // Only bounds a broker that waits for the message; a sound one answers at once.
    call->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    if (c.auth) call->context.AddMetadata("authorization", *c.auth);
    call->stream = stub.PrepareCall(&call->context, c.method, &cq);
    call->stream->StartCall(call.get());
    calls.push_back(std::move(call));
  }
  // Each call's start, then its end.
  for (size_t finished = 0; finished < calls.size();) {
    void* tag = nullptr;
    bool ok = false;
    // Five methods with two kinds of bad token make ten calls, so this returns twenty times: a
    // start and an end for each. `ok` is not looked at, because the status from `Finish` is what
    // counts.
    ASSERT_TRUE(cq.Next(&tag, &ok));
    auto* call = static_cast<Call*>(tag);
    if (!call->started) {
      call->started = true;
      call->stream->Finish(&call->status, call);
    } else {
      ++finished;
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const grpc::Status& status = calls[i]->status;
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED)
        << cases[i].method << " " << cases[i].auth.value_or("<none>") << ": "
        << status.error_message();
    EXPECT_EQ(status.error_message(), "invalid token") << cases[i].method;
  }
  EXPECT_EQ(Count(), 0);
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  // gRPC requires a queue to be shut down and drained before it is destroyed.
  while (cq.Next(&tag, &ok)) {
  }
}

// An admitted call that ends its side without sending its request is refused, and its place
// under the token's limit is free again.
TEST_F(TokenServerTest, AnAdmittedCallWithoutARequestEndsAndGivesItsPlaceBack) {
  grpc::GenericStub stub(broker_.NewChannel());
  for (const std::string method : {"Txt2Img", "Interrogate", "Load"}) {
    // The previous call's place is given back once the broker is done with it.
    ASSERT_TRUE(Eventually([&] { return Count() == 0; })) << method;
    grpc::CompletionQueue cq;
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer tok-s3cret");
    auto stream = stub.PrepareCall(&context, "/broker.SdApi/" + method, &cq);
    grpc::Status status;
    void* tag = nullptr;
    bool ok = false;
    // One operation is pending at a time, so each `Next` can belong to just one of them and the
    // tag's value does not matter.
    stream->StartCall(&context);
    ASSERT_TRUE(cq.Next(&tag, &ok));
    // Half-closes the call with no message written: the token has been accepted, but the request
    // can no longer come.
    stream->WritesDone(&context);
    ASSERT_TRUE(cq.Next(&tag, &ok));
    stream->Finish(&status, &status);
    ASSERT_TRUE(cq.Next(&tag, &ok));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << method;
    EXPECT_THAT(status.error_message(), HasSubstr("no request message")) << method;
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
  }
  EXPECT_TRUE(Eventually([&] { return Count() == 0; }));
}

TEST_F(TokenServerTest, AttachNeedsTheAttachToken) {
  for (const std::string token : {"", "wrong"}) {
    FakeSidecar sidecar(broker_.NewChannel(), "s", {{"supportModels", "m"}}, token);
    sidecar.Join();
    grpc::Status status = sidecar.Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << token;
    EXPECT_EQ(status.error_message(), "invalid token");
  }
  FakeSidecar good(broker_.NewChannel(), "s", {{"supportModels", "m"}}, "attach-s3cret");
  EXPECT_TRUE(good.Join());
  // Seeing the sidecar counted under "q" shows that the accepted Attach got as far as the manager,
  // not just past the token check.
  EXPECT_TRUE(Eventually([&] { return broker_.manager().AvailableSnapshot()["q"] == 1; }));
  good.Cancel();
  EXPECT_THAT(log_.Text(), HasSubstr("Verify attach token failed, request token is empty"));
  EXPECT_THAT(log_.Text(), Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace imagegen::broker
