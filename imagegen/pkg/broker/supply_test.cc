// Matching from the sessions' side, end to end over real gRPC: a push wakes one idle session at
// once instead of waiting for its next poll, the forward rule on a table of 100 slots, and which
// queues a session gives itself up for. Also the single-reply relays, which pass bytes through.
//
// The wake tests run with a supply pause far beyond any test's life, so whatever serves a request
// can only be a wake, never the poll; they count supply passes to show how many sessions a push
// woke.
#include <future>
#include <set>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "base/manual_clock_for_test.h"
#include "imagegen/pkg/broker/request_pool.h"
#include "imagegen/pkg/broker/testing_util.h"

namespace imagegen::broker {
namespace {

using ::broker::BrokerMessage;
using ::broker::SidecarMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::CapturedLog;
using testing::CountOccurrences;
using testing::Eventually;
using testing::FakeSidecar;
using testing::Pools;
using testing::TestBroker;

using Labels = std::map<std::string, std::string>;

Labels SidecarLabels(const std::string& model, const std::string& checkpoint = "") {
  return {{"supportModels", model}, {"checkpoint", checkpoint}};
}

// The poll never comes within a test.
BrokerTimings WakeOnlyTimings() {
  BrokerTimings timings = testing::FastTimings();
  timings.supply_pause = std::chrono::minutes(10);
  timings.heartbeat_interval = std::chrono::milliseconds(50);
  return timings;
}

::broker::Txt2ImgReply Final(const std::string& name) {
  ::broker::Txt2ImgReply reply;
  reply.set_sidecar(name);
  reply.mutable_result();
  reply.set_isfinished(true);
  return reply;
}

// A Txt2Img call that gives up after `limit` (well under the supply pause).
struct Call {
  Call(::broker::SdApi::Stub& stub, const std::string& queue, const std::string& checkpoint = "",
       std::chrono::seconds limit = std::chrono::seconds(20)) {
    context.set_deadline(std::chrono::system_clock::now() + limit);
    ::broker::Txt2ImgRequest request;
    request.set_queue(queue);
    if (!checkpoint.empty()) (*request.mutable_sdwebuioptions())["checkpoint"] = checkpoint;
    reader = stub.Txt2Img(&context, request);
  }
  // The broker's acceptance: the name of the sidecar that took the call; empty when none did.
  std::string Accepted() {
    ::broker::Txt2ImgReply reply;
    return reader->Read(&reply) ? reply.sidecar() : "";
  }
  grpc::Status Finish() {
    ::broker::Txt2ImgReply reply;
    while (reader->Read(&reply)) {
    }
    return reader->Finish();
  }
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReader<::broker::Txt2ImgReply>> reader;
};

// Attached sidecars that wait idle, each past its first supply pass.
std::vector<std::unique_ptr<FakeSidecar>> AttachIdle(TestBroker& broker, int count,
                                                     const std::string& model,
                                                     const std::vector<std::string>& checkpoints) {
  std::vector<std::unique_ptr<FakeSidecar>> sidecars;
  for (int i = 0; i < count; ++i) {
    sidecars.push_back(std::make_unique<FakeSidecar>(
        broker.NewChannel(), "s" + std::to_string(i),
        SidecarLabels(model, checkpoints.empty() ? "" : checkpoints[i % checkpoints.size()])));
    EXPECT_TRUE(sidecars.back()->Join());
  }
  // A heartbeat comes after registration, whose pass runs at once.
  for (auto& sidecar : sidecars) EXPECT_TRUE(sidecar->AwaitHeartbeats(1));
  return sidecars;
}

// Serves the request that reached `sidecar` and ends its session.
void Serve(FakeSidecar& sidecar) {
  auto request = sidecar.NextRequest();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->command(), BrokerMessage::TXT2IMG_REQUEST);
  sidecar.Reply(SidecarMessage::TXT2IMG_RESPONSE, Final(sidecar.name()));
  EXPECT_TRUE(sidecar.Finish().ok());
}

TEST(WakeTest, ARequestArrivingWhileTheSessionSleepsInItsPauseIsServedByOneWokenPass) {
  CapturedLog log;
  TestBroker broker(Pools("m", {"q"}), nullptr, WakeOnlyTimings());
  auto sidecars = AttachIdle(broker, 1, "m", {});
  const int64_t passes_before = broker.manager().SupplyPassesForTest();
  auto stub = broker.SdApi();
  Call call(*stub, "q");
  EXPECT_EQ(call.Accepted(), "s0");  // before the client's deadline, so long before the pause ends
  EXPECT_EQ(broker.manager().SupplyPassesForTest() - passes_before, 1);
  Serve(*sidecars[0]);
  EXPECT_TRUE(call.Finish().ok());
}

TEST(WakeTest, APushWakesOneOfManyIdleSessionsThePreferredOne) {
  CapturedLog log;
  TestBroker broker(Pools("m", {"q"}), nullptr, WakeOnlyTimings());
  // 12 idle sessions; only s7 carries checkpoint B.
  std::vector<std::string> checkpoints(12, "A");
  checkpoints[7] = "B";
  auto sidecars = AttachIdle(broker, 12, "m", checkpoints);
  ASSERT_EQ(broker.manager().GetPool("q")->IdleSessionsForTest(), 12u);
  const int64_t passes_before = broker.manager().SupplyPassesForTest();
  auto stub = broker.SdApi();
  Call call(*stub, "q", "B");
  EXPECT_EQ(call.Accepted(), "s7");
  // One pass, not one per idle session.
  EXPECT_EQ(broker.manager().SupplyPassesForTest() - passes_before, 1);
  EXPECT_TRUE(
      Eventually([&] { return broker.manager().GetPool("q")->IdleSessionsForTest() == 11u; }));
  Serve(*sidecars[7]);
  EXPECT_TRUE(call.Finish().ok());
  for (auto& sidecar : sidecars) sidecar->Cancel();
}

TEST(WakeTest, ABurstOfRequestsIsServedAtOnceOneSessionEach) {
  CapturedLog log;
  TestBroker broker(Pools("m", {"q"}), nullptr, WakeOnlyTimings());
  auto sidecars = AttachIdle(broker, 6, "m", {});
  auto stub = broker.SdApi();
  // Five calls at once from five threads: pushes race for the idle sessions.
  std::vector<std::future<std::string>> accepted;
  std::vector<std::unique_ptr<Call>> calls(5);
  for (size_t i = 0; i < calls.size(); ++i) {
    accepted.push_back(std::async(std::launch::async, [&, i] {
      calls[i] = std::make_unique<Call>(*stub, "q");
      return calls[i]->Accepted();
    }));
  }
  std::set<std::string> names;
  for (auto& name : accepted) names.insert(name.get());
  EXPECT_EQ(names.size(), 5u);  // five different sidecars, none empty
  EXPECT_FALSE(names.contains(""));
  EXPECT_TRUE(
      Eventually([&] { return broker.manager().GetPool("q")->IdleSessionsForTest() == 1u; }));
  EXPECT_EQ(broker.manager().Pending("q"), 0);
  for (auto& sidecar : sidecars) {
    if (names.contains(sidecar->name())) Serve(*sidecar);
  }
  for (auto& call : calls) EXPECT_TRUE(call->Finish().ok());
  for (auto& sidecar : sidecars) sidecar->Cancel();
}

// The percentage table a 60 / b 30 / c 10 reads "aababaabac" ten times: c only in slots 9, 19, ...

ResPoolMap PercentPools() {
  ResPoolConfig config{"supportModels:m", 0, {{"a", 60}, {"b", 30}, {"c", 10}}};
  return *BuildResPoolMap({config}, "");
}

double AvailableIn(TestBroker& broker, const std::string& queue) {
  return broker.Metric("sd_webui_broker_available_sidecars",
                       {{"queue", queue}, {"checkpoint", ""}});
}

TEST(ForwardRuleTest, ASearchStopsAtTheFirstSlotWhoseQueueHasWaitingRequests) {
  CapturedLog log;
  TestBroker broker(PercentPools());
  const ResPool& pool = *broker.server().pools().at("supportModels:m");
  auto stub = broker.SdApi();
  Call call(*stub, "c");
  ASSERT_TRUE(Eventually([&] { return broker.manager().Pending("c") == 1; }));
  FakeSidecar sidecar(broker.NewChannel(), "s", SidecarLabels("m"));
  ASSERT_TRUE(sidecar.Join());
  // A fresh cursor probes slots 1, 2, ... and stops at slot 9, the first c.
  EXPECT_EQ(call.Accepted(), "s");
  EXPECT_EQ(pool.ExecCntForTest(), 9);
  auto request = sidecar.NextRequest();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->queue(), "c");
  sidecar.Reply(SidecarMessage::TXT2IMG_RESPONSE, Final("s"));
  EXPECT_TRUE(call.Finish().ok());
  EXPECT_TRUE(sidecar.Finish().ok());
}

TEST(ForwardRuleTest, WithNothingWaitingASearchEndsOnItsLastProbeOneShortOfTheTable) {
  CapturedLog log;
  TestBroker broker(PercentPools());
  const ResPool& pool = *broker.server().pools().at("supportModels:m");
  FakeSidecar sidecar(broker.NewChannel(), "s", SidecarLabels("m"));
  ASSERT_TRUE(sidecar.Join());
  // 99 probes from the fresh cursor: slots 1 to 99; slot 99 holds c.
  ASSERT_TRUE(Eventually([&] { return AvailableIn(broker, "c") == 1; }));
  EXPECT_EQ(pool.ExecCntForTest(), 99);
  EXPECT_THAT(log.Text(), HasSubstr("End allocate queue for name: s, preference: "
                                    "map[checkpoint: supportModels:m], queue: c"));
  // The next search starts where the cursor stands: slots 100 (= 0) to 198 (= 98, an a).
  FakeSidecar second(broker.NewChannel(), "t", SidecarLabels("m"));
  ASSERT_TRUE(second.Join());
  ASSERT_TRUE(Eventually([&] { return AvailableIn(broker, "a") == 1; }));
  EXPECT_EQ(pool.ExecCntForTest(), 99 + 99);
  sidecar.Cancel();
  second.Cancel();
}

TEST(ForwardRuleTest, ASearchPausesBetweenProbesAndTurnsToARequestThatArrivesMeanwhile) {
  CapturedLog log;
  // Each probe after the first comes when the test moves the broker's clock by one pause.
  kavrel::ManualClock clock;
  BrokerTimings timings = testing::FastTimings();
  timings.forward_probe_pause = std::chrono::milliseconds(20);
  timings.clock = &clock;
  TestBroker broker(PercentPools(), nullptr, timings);
  const ResPool& pool = *broker.server().pools().at("supportModels:m");
  auto probe = [&](int64_t expected) {
    clock.Advance(timings.forward_probe_pause);
    return Eventually([&] { return pool.ExecCntForTest() == expected; });
  };
  FakeSidecar sidecar(broker.NewChannel(), "s", SidecarLabels("m"));
  ASSERT_TRUE(sidecar.Join());
  // The search is under way, three probes in, with nothing waiting.
  ASSERT_TRUE(Eventually([&] { return pool.ExecCntForTest() == 1; }));
  ASSERT_TRUE(probe(2));
  ASSERT_TRUE(probe(3));
  auto stub = broker.SdApi();
  Call call(*stub, "c");
  ASSERT_TRUE(Eventually([&] { return broker.manager().Pending("c") == 1; }));
  // Slots 4 to 8 hold a and b; slot 9 is the first c probed after the request arrived, and the
  // search ends there, not on its 99th probe.
  for (int64_t next = 4; next <= 9; ++next) ASSERT_TRUE(probe(next)) << "probe " << next;
  EXPECT_EQ(call.Accepted(), "s");
  EXPECT_EQ(pool.ExecCntForTest(), 9);
  auto request = sidecar.NextRequest();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->queue(), "c");
  sidecar.Reply(SidecarMessage::TXT2IMG_RESPONSE, Final("s"));
  EXPECT_TRUE(call.Finish().ok());
  EXPECT_TRUE(sidecar.Finish().ok());
}

TEST(SelfReleaseTest, AQueueWithoutASlotIsNeverATarget) {
  CapturedLog log;
  // The polls come when the test moves the broker's clock.
  kavrel::ManualClock clock;
  BrokerTimings timings = testing::FastTimings();
  timings.clock = &clock;
  // Table [a]; z is a concern queue of the pool but no sidecar can ever be placed there.
  ResPoolConfig config{"supportModels:m", 1, {{"a", 1}, {"z", 0}}};
  TestBroker broker(*BuildResPoolMap({config}, kDivMethodQuantity), nullptr, timings);
  FakeSidecar sidecar(broker.NewChannel(), "s", SidecarLabels("m"));
  ASSERT_TRUE(sidecar.Join());
  // Registered: its first pass has run.
  ASSERT_TRUE(Eventually([&] { return broker.manager().SupplyPassesForTest() == 1; }));
  auto stub = broker.SdApi();
  Call waiting(*stub, "z");
  ASSERT_TRUE(Eventually([&] { return broker.manager().Pending("z") == 1; }));
  // Three polls with z waiting: a session that gave itself up would poll no more.
  const int64_t passes_before = broker.manager().SupplyPassesForTest();
  for (int poll = 1; poll <= 3; ++poll) {
    clock.Advance(timings.supply_pause);
    ASSERT_TRUE(Eventually(
        [&] { return broker.manager().SupplyPassesForTest() - passes_before == poll; }))
        << "poll " << poll;
  }
  EXPECT_THAT(log.Text(), Not(HasSubstr("sidecar released")));
  EXPECT_EQ(broker.manager().GetPool("a")->IdleSessionsForTest(), 1u);
  EXPECT_EQ(AvailableIn(broker, "a"), 1);
  waiting.context.TryCancel();
  waiting.Finish();
  sidecar.Cancel();
}

TEST(SelfReleaseTest, ReleaseTargetsAreTheQueuesTheTableCanAssign) {
  struct Case {
    std::string name;
    ResPoolConfig config;
    std::string div_method;
    std::vector<std::string> targets;
  };
  const std::vector<Case> cases = {
      {"no slot for z", {"k", 1, {{"a", 1}, {"z", 0}}}, "quantity", {"a"}},
      {"over-subscribed c", {"k", 4, {{"a", 2}, {"b", 2}, {"c", 3}}}, "quantity", {"a", "b"}},
      // An empty slot serves the pool "free", so "free" is reachable without a slot of its own.
      {"empty slots serve free", {"k", 3, {{"a", 1}, {"free", 0}}}, "quantity", {"a", "free"}},
      {"no empty slot for free", {"k", 1, {{"a", 1}, {"free", 0}}}, "quantity", {"a"}},
      {"percentages", {"k", 0, {{"a", 60}, {"b", 30}, {"c", 10}}}, "", {"a", "b", "c"}},
      {"listed twice", {"k", 2, {{"a", 1}, {"a", 1}}}, "quantity", {"a"}},
  };
  for (const Case& c : cases) {
    auto pool = BuildResPool(c.config, c.div_method);
    ASSERT_TRUE(pool.ok()) << c.name;
    EXPECT_EQ((*pool)->ReleaseTargets(), c.targets) << c.name;
  }
}

TEST(SingleRelayTest, RepliesPassUnchangedUnlessTheyAreMalformed) {
  CapturedLog log;
  TestBroker broker(Pools("m", {"default"}));
  auto stub = broker.SdApi();
  struct Case {
    std::string name;
    std::string reply;  // the sidecar's payload
    grpc::StatusCode code;
    std::string message;
  };
  ::broker::ControlnetDetectReply good;
  good.set_sidecar("s");
  good.add_images(std::string(100000, 'A'));
  const std::vector<Case> cases = {
      {"well formed", good.SerializeAsString(), grpc::StatusCode::OK, ""},
      {"image not UTF-8", std::string("\x1a\x02\xc3\x28", 4), grpc::StatusCode::UNKNOWN,
       "unmarshal controlnet detect response from sidecar error,proto: string field contains "
       "invalid UTF-8"},
      {"truncated", good.SerializeAsString().substr(0, 50), grpc::StatusCode::UNKNOWN,
       "unmarshal controlnet detect response from sidecar error,proto: cannot parse"},
  };
  for (const Case& c : cases) {
    grpc::ClientContext context;
    ::broker::ControlnetDetectRequest request;
    request.set_module("canny");
    request.set_image(std::string(200000, 'i'));
    ::broker::ControlnetDetectReply reply;
    auto done = std::async(std::launch::async,
                           [&] { return stub->ControlnetDetect(&context, request, &reply); });
    FakeSidecar sidecar(broker.NewChannel(), "s", SidecarLabels("m"));
    ASSERT_TRUE(sidecar.Join());
    auto forwarded = sidecar.NextRequest();
    ASSERT_TRUE(forwarded.has_value()) << c.name;
    EXPECT_EQ(forwarded->payload(), request.SerializeAsString()) << c.name;
    sidecar.SendRaw(SidecarMessage::CONTROLNET_DETECT_RESPONSE, c.reply);
    grpc::Status status = done.get();
    EXPECT_EQ(status.error_code(), c.code) << c.name;
    EXPECT_THAT(status.error_message(), HasSubstr(c.message)) << c.name;
    if (status.ok()) {
      EXPECT_EQ(reply.SerializeAsString(), c.reply);
    }
    EXPECT_TRUE(sidecar.Finish().ok()) << c.name;
  }
  // A request the broker cannot read is refused before it waits.
  grpc::ClientContext context;
  ::broker::InterrogateRequest bad;
  bad.set_model("\xc3\x28");  // not UTF-8: the generated client sends it anyway
  ::broker::InterrogateReply reply;
  grpc::Status status = stub->Interrogate(&context, bad, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(status.error_message(), HasSubstr("grpc: error unmarshalling request: proto:"));
  EXPECT_EQ(broker.manager().Pending("default"), 0);
}

}  // namespace
}  // namespace imagegen::broker
