// The broker end to end over real gRPC: fake sidecars attach with the Attach protocol, clients
// call SdApi through the generated stub or SdClient.
//
// sd_client.h names the protocol's namespace as `broker::` from inside `imagegen::client`, so it
// must be included before anything declares `imagegen::broker`.
#include "imagegen/pkg/client/sd_client.h"  // first: see above

#include <future>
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
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using testing::CapturedLog;
using testing::CountOccurrences;
using testing::Eventually;
using testing::FakeSidecar;
using testing::Pools;
using testing::TestBroker;

using Labels = std::map<std::string, std::string>;

// A join is matched to its pool through supportModels: the value m selects the pool keyed
// supportModels:m. The checkpoint also labels the gauges and, together with the VAE, decides which
// waiting request suits the sidecar best.
Labels SidecarLabels(const std::string& model, const std::string& checkpoint = "",
                     const std::string& vae = "") {
  return {{"supportModels", model}, {"checkpoint", checkpoint}, {"vae", vae},
          {"env", ""},              {"nodeIp", ""},             {"podName", ""}};
}

::broker::Txt2ImgReply Progress(const std::string& name, float progress) {
  ::broker::Txt2ImgReply reply;
  reply.set_sidecar(name);
  // mutable_progress() creates the submessage even when the value is 0, so has_progress() is true
  // for Progress(name, 0). That tells such a reply apart from the broker's acceptance, which has
  // no progress at all.
  reply.mutable_progress()->set_progress(progress);
  return reply;
}

::broker::Txt2ImgReply Final(const std::string& name, const std::string& image) {
  ::broker::Txt2ImgReply reply = Progress(name, 1);
  // The closing reply holds progress 1 and the result in one message. An empty image still adds
  // one entry to the list.
  reply.mutable_result()->add_images(image);
  reply.mutable_result()->set_info("info");
  reply.mutable_result()->set_rt(3);
  // Marks the last reply of a generation; after it the tests expect the client's stream to end and
  // the sidecar's session to be released.
  reply.set_isfinished(true);
  return reply;
}

// A Txt2Img call through the generated stub; reads every reply.
struct RawCall {
  // Declared before the reader and so destroyed after it: the reader uses this context for as long
  // as the call exists.
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReader<::broker::Txt2ImgReply>> reader;
  std::vector<::broker::Txt2ImgReply> replies;

  // Read returns false once the stream has ended, and only then is Finish asked for the status, so
  // no reply is left unread. Call it once per call. Replies a test took straight from the reader
  // are not added to the list, which lets it check that nothing came after a given point.
  grpc::Status ReadAll() {
    ::broker::Txt2ImgReply reply;
    while (reader->Read(&reply)) replies.push_back(reply);
    return reader->Finish();
  }
};

std::unique_ptr<RawCall> StartTxt2Img(::broker::SdApi::Stub& stub,
                                      const ::broker::Txt2ImgRequest& request) {
  // On the heap because a ClientContext can be neither copied nor moved and the running call keeps
  // its address; the returned pointer can then be stored in a vector while the call goes on.
  auto call = std::make_unique<RawCall>();
  // Starts the call without waiting for a reply, so a test can leave a request waiting first and
  // attach a sidecar later.
  call->reader = stub.Txt2Img(&call->context, request);
  return call;
}

// Each test starts a broker with the pools it needs, attaches fake sidecars over real channels
// and, in most cases, ends by checking that no count is left over. Members are destroyed in
// reverse order, so broker_ goes first, while the captured log and the clock still exist.
class BrokerTest : public ::testing::Test {
 protected:
  // Every counter and gauge the broker keeps, at 0 (or absent).
  void ExpectAllCountsBackToZero() {
    // Polled rather than compared once, because the broker may undo its counts a little after the
    // client or the sidecar has its status. All values must be 0 within a single attempt; one
    // leftover makes that attempt return false.
    EXPECT_TRUE(Eventually([&] {
      auto& manager = broker_->manager();
      for (const auto& snapshot : {manager.PendingSnapshot(), manager.RunningSnapshot(),
                                   manager.AvailableSnapshot()}) {
        for (const auto& [queue, value] : snapshot) {
          if (value != 0) return false;
        }
      }
      for (const char* gauge :
           {"sd_webui_broker_init_available_sidecars", "sd_webui_broker_available_sidecars",
            "sd_webui_broker_running_sidecars", "sd_webui_broker_pending_requests"}) {
        if (broker_->GaugeSum(gauge) != 0) return false;
      }
      return true;
    })) << "counts did not return to 0";
  }

  // On a second call the new broker is built before the old one is destroyed, since the assignment
  // evaluates its right side first; the two exist side by side for a moment.
  void StartBroker(ResPoolMap pools) { broker_ = std::make_unique<TestBroker>(std::move(pools)); }

  bool WaitAvailable(const std::string& queue, int64_t count) {
    // Indexing the snapshot gives 0 for a queue it does not hold, so a queue that nobody has
    // served yet reads as having no sidecar. The count must match exactly: a surplus sidecar fails
    // the wait as well.
    return Eventually(
        [&] { return broker_->manager().AvailableSnapshot()[queue] == count; });
  }

  CapturedLog log_;
  kavrel::ManualClock clock_;  // for brokers whose periods the test sets; outlives them
  std::unique_ptr<TestBroker> broker_;
};

TEST_F(BrokerTest, Txt2ImgRelaysTheWholeReplySequence) {
  StartBroker(Pools("m", {"q"}));
  FakeSidecar sidecar(broker_->NewChannel(), "s1", SidecarLabels("m", "A"));
  ASSERT_TRUE(sidecar.Join());
  ASSERT_TRUE(WaitAvailable("q", 1));
  // Compared without polling, so this gauge must already be set when the manager counts the
  // sidecar as available. The gauge per queue is given time to follow.
  EXPECT_EQ(broker_->Metric("sd_webui_broker_init_available_sidecars", {{"checkpoint", "A"}}), 1);
  EXPECT_TRUE(Eventually([&] {
    return broker_->Metric("sd_webui_broker_available_sidecars",
                           {{"queue", "q"}, {"checkpoint", "A"}}) == 1;
  }));

  ::broker::Txt2ImgRequest request;
  // Options and preference disagree on the checkpoint on purpose: A from the options has to win
  // over B, while the unrelated key k has to survive. No VAE is set in the options, yet the
  // forwarded preference is expected to have an entry for it.
  request.set_queue("q");
  request.set_bizid("unit-1");
  request.set_priority(5);
  (*request.mutable_sdwebuioptions())["checkpoint"] = "A";
  (*request.mutable_preference())["checkpoint"] = "B";
  (*request.mutable_preference())["k"] = "S";
  request.set_payload(R"({"prompt":"a red bag"})");
  auto stub = broker_->SdApi();
  auto call = StartTxt2Img(*stub, request);

  std::optional<BrokerMessage> forwarded = sidecar.NextRequest();
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_EQ(forwarded->command(), BrokerMessage::TXT2IMG_REQUEST);
  EXPECT_EQ(forwarded->queue(), "q");
  ::broker::Txt2ImgRequest received;
  ASSERT_TRUE(received.ParseFromString(forwarded->payload()));
  EXPECT_EQ(received.bizid(), "unit-1");
  EXPECT_EQ(received.payload(), request.payload());
  // The options' checkpoint and VAE replace the client's preference entries of those keys.
  EXPECT_THAT(received.preference(),
              UnorderedElementsAre(Pair("checkpoint", "A"), Pair("vae", ""), Pair("k", "S")));
  // Read without polling: the request must be counted as running by the time the sidecar has
  // received it.
  EXPECT_EQ(broker_->manager().RunningSnapshot()["q"], 1);

  // The client has read nothing yet, so these replies wait in the streams until ReadAll. It then
  // finds four: the broker's acceptance and the three sent here.
  ASSERT_TRUE(sidecar.Reply(SidecarMessage::TXT2IMG_RESPONSE, Progress("s1", 0)));
  ASSERT_TRUE(sidecar.Reply(SidecarMessage::TXT2IMG_RESPONSE, Progress("s1", 0.5)));
  ASSERT_TRUE(sidecar.Reply(SidecarMessage::TXT2IMG_RESPONSE, Final("s1", "aW1n")));
  grpc::Status status = call->ReadAll();
  EXPECT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(call->replies.size(), 4u);
  // 1: the broker's acceptance carries only the sidecar's name.
  EXPECT_EQ(call->replies[0].sidecar(), "s1");
  EXPECT_FALSE(call->replies[0].has_progress());
  EXPECT_FALSE(call->replies[0].has_result());
  EXPECT_FALSE(call->replies[0].isfinished());
  // 2-4: the sidecar's own replies, unchanged.
  EXPECT_EQ(call->replies[1].SerializeAsString(), Progress("s1", 0).SerializeAsString());
  EXPECT_EQ(call->replies[2].SerializeAsString(), Progress("s1", 0.5).SerializeAsString());
  EXPECT_EQ(call->replies[3].SerializeAsString(), Final("s1", "aW1n").SerializeAsString());

  // The session ends with OK once the call is over.
  EXPECT_TRUE(sidecar.NextRequest() == std::nullopt);
  EXPECT_TRUE(sidecar.Finish().ok());
  ExpectAllCountsBackToZero();
  EXPECT_EQ(broker_->Metric("sd_webui_broker_txt2img", {{"queue", "q"}, {"sidecar", "s1"}}), 1);
  // Exactly one line is required, which catches a session released twice as well as one that was
  // never released.
  EXPECT_EQ(CountOccurrences(log_.Text(), "sidecar released,s1"), 1u);
  EXPECT_THAT(log_.Text(), HasSubstr("Txt2Img request process done,options:map[checkpoint:A]"));
}

TEST_F(BrokerTest, SdClientSeesStartProgressAndAnErrorResultAsAResult) {
  StartBroker(Pools("m", {"free"}));
  auto client = client::NewSdClient(broker_->Address(), false, "");
  ASSERT_TRUE(client.ok());
  // The sidecar runs on a thread of its own because Img2Img below blocks this one until the call
  // is over. A failing ASSERT in the lambda leaves only the lambda.
  std::thread sidecar_thread([&] {
    FakeSidecar sidecar(broker_->NewChannel(), "s2", SidecarLabels("m"));
    ASSERT_TRUE(sidecar.Join());
    auto request = sidecar.NextRequest();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->command(), BrokerMessage::IMG2IMG_REQUEST);
    EXPECT_EQ(request->queue(), "free");
    ::broker::Img2ImgReply progress;
    progress.set_sidecar("s2");
    // Creates a progress submessage without setting a value. The callback then gets a non-null
    // pointer and records 0; a null pointer would be recorded as -1, so the expected list of a
    // single 0 shows that the message itself arrived.
    progress.mutable_progress();
    sidecar.Reply(SidecarMessage::IMG2IMG_RESPONSE, progress);
    ::broker::Img2ImgReply failed;
    failed.set_sidecar("s2");
    // The failure travels inside the result, not as a gRPC status. The client must therefore
    // report the outcome as ok, with err() set and the message preserved.
    failed.mutable_result()->set_err(true);
    failed.mutable_result()->set_errmsg("webui said no");
    failed.set_isfinished(true);
    sidecar.Reply(SidecarMessage::IMG2IMG_RESPONSE, failed);
    EXPECT_TRUE(sidecar.Finish().ok());
  });
  int starts = 0;
  std::vector<float> progress;
  // No options: empty queue, served as "free".
  auto outcome = (*client)->Img2Img(
      {}, "biz", "{}", nullptr, [&] { ++starts; },
      [&](const ::broker::ProgressResponsePaylod* p) { progress.push_back(p ? p->progress() : -1); });
  // Joined before the first ASSERT below: an ASSERT returns from the test, and destroying a
  // std::thread that is still joinable would terminate the process.
  sidecar_thread.join();
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.status();
  EXPECT_TRUE(outcome.result->err());
  EXPECT_EQ(outcome.result->errmsg(), "webui said no");
  EXPECT_EQ(outcome.sidecar, "s2");
  EXPECT_EQ(starts, 1);
  EXPECT_THAT(progress, ElementsAre(0.0f));
  ExpectAllCountsBackToZero();
}

// Priority decides first, then the weight noted beside each row, then arrival. r3 leads with
// priority 3 in spite of weight 0. Of the two with priority 1, r2 (checkpoint and VAE match, 12)
// goes before r4 (checkpoint only, 10). r1 and r5 tie at priority 0 and weight 2, so the earlier
// r1 goes first.
TEST_F(BrokerTest, RequestsAreOfferedByPriorityThenAffinityThenArrival) {
  StartBroker(Pools("m", {"q"}));
  auto stub = broker_->SdApi();
  struct Waiting {
    std::string biz;
    int priority;
    Labels options;
  };
  // Waiting in arrival order; the sidecars all carry checkpoint A and VAE V.
  const std::vector<Waiting> arrivals = {
      {"r1", 0, {{"checkpoint", "B"}, {"vae", "V"}}},  // weight 2
      {"r2", 1, {{"checkpoint", "A"}, {"vae", "V"}}},  // 12
      {"r3", 3, {}},                                   // 0, highest priority
      {"r4", 1, {{"checkpoint", "A"}, {"vae", "W"}}},  // 10
      {"r5", 0, {{"checkpoint", "B"}, {"vae", "V"}}},  // as r1, later
  };
  std::vector<std::unique_ptr<RawCall>> calls;
  for (const Waiting& waiting : arrivals) {
    ::broker::Txt2ImgRequest request;
    request.set_queue("q");
    request.set_bizid(waiting.biz);
    request.set_priority(waiting.priority);
    for (const auto& [k, v] : waiting.options) (*request.mutable_sdwebuioptions())[k] = v;
    calls.push_back(StartTxt2Img(*stub, request));
    // Each request must be counted as waiting before the next is sent. The calls are separate
    // streams, so without this wait the broker could queue them in another order, and the tie
    // between r1 and r5 would no longer test arrival.
    ASSERT_TRUE(Eventually([&] {
      return broker_->manager().Pending("q") == static_cast<int64_t>(calls.size());
    }));
  }
  EXPECT_EQ(broker_->Metric("sd_webui_broker_pending_requests", {{"queue", "q"}}), 5);

  std::vector<std::string> served;
  // Sidecars attach only once all five requests wait, and one at a time: each takes one request,
  // finishes it and leaves before the next joins. The order in which they are served is thus the
  // broker's order of choice, with no two sidecars competing.
  for (size_t i = 0; i < arrivals.size(); ++i) {
    FakeSidecar sidecar(broker_->NewChannel(), "s" + std::to_string(i), SidecarLabels("m", "A", "V"));
    ASSERT_TRUE(sidecar.Join());
    auto request = sidecar.NextRequest();
    ASSERT_TRUE(request.has_value());
    ::broker::Txt2ImgRequest received;
    received.ParseFromString(request->payload());
    served.push_back(received.bizid());
    sidecar.Reply(SidecarMessage::TXT2IMG_RESPONSE, Final(sidecar.name(), ""));
    EXPECT_TRUE(sidecar.Finish().ok());
  }
  EXPECT_THAT(served, ElementsAre("r3", "r2", "r4", "r1", "r5"));
  // Read only now: until here each call's acceptance and final reply have stayed buffered in its
  // stream.
  for (auto& call : calls) EXPECT_TRUE(call->ReadAll().ok());
  ExpectAllCountsBackToZero();
}

TEST_F(BrokerTest, DetectAndInterrogateWaitInQueueDefault) {
  StartBroker(Pools("m", {"default"}));
  auto stub = broker_->SdApi();

  ::broker::ControlnetDetectRequest detect;
  // Queue x and priority 1 are set to show that they do not steer the wait: the request is
  // expected in queue default with priority 10, and x stays at 0 pending.
  detect.set_queue("x");
  detect.set_priority(1);
  detect.set_module("canny");
  detect.set_bizid("task-1");
  grpc::ClientContext detect_context;
  ::broker::ControlnetDetectReply detect_reply;
  // The stub's single-reply call blocks until the answer is there, so it runs on another thread.
  // The context, the request and the reply are captured by reference; the reply may be read only
  // after get() has returned.
  auto detect_done = std::async(std::launch::async, [&] {
    return stub->ControlnetDetect(&detect_context, detect, &detect_reply);
  });
  ASSERT_TRUE(Eventually([&] { return broker_->manager().Pending("default") == 1; }));
  EXPECT_EQ(broker_->manager().Pending("x"), 0);
  // Only one request waits, so the front entry is the one just sent. The priority of 10 belongs to
  // the queue entry; the forwarded payload still has the client's own 1.
  EXPECT_EQ(broker_->manager().GetPool("default")->List().front()->priority(), 10);

  FakeSidecar first(broker_->NewChannel(), "s1", SidecarLabels("m"));
  ASSERT_TRUE(first.Join());
  auto request = first.NextRequest();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->command(), BrokerMessage::CONTROLNET_DETECT_REQUEST);
  EXPECT_EQ(request->queue(), "default");
  ::broker::ControlnetDetectRequest forwarded;
  forwarded.ParseFromString(request->payload());
  EXPECT_EQ(forwarded.SerializeAsString(), detect.SerializeAsString());  // as the client sent it
  ::broker::ControlnetDetectReply answer;
  answer.set_sidecar("s1");
  answer.add_images("bWFw");
  first.Reply(SidecarMessage::CONTROLNET_DETECT_RESPONSE, answer);
  ASSERT_TRUE(detect_done.get().ok());
  EXPECT_EQ(detect_reply.SerializeAsString(), answer.SerializeAsString());
  EXPECT_TRUE(first.Finish().ok());

  ::broker::InterrogateRequest interrogate;
  interrogate.set_model("clip");
  interrogate.set_bizid("task-2");
  grpc::ClientContext interrogate_context;
  ::broker::InterrogateReply interrogate_reply;
  // Unlike above, the test does not wait for this request to be pending. The request and the
  // second sidecar may reach the broker in either order, and both orders must end in a hand-over.
  auto interrogate_done = std::async(std::launch::async, [&] {
    return stub->Interrogate(&interrogate_context, interrogate, &interrogate_reply);
  });
  FakeSidecar second(broker_->NewChannel(), "s2", SidecarLabels("m"));
  ASSERT_TRUE(second.Join());
  // Reuses the variable of the first sidecar, so the check after it is on the new request.
  request = second.NextRequest();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->command(), BrokerMessage::INTERROGATE_REQUEST);
  ::broker::InterrogateReply caption;
  caption.set_sidecar("s2");
  caption.set_caption("a bag");
  second.Reply(SidecarMessage::INTERROGATE_RESPONSE, caption);
  ASSERT_TRUE(interrogate_done.get().ok());
  EXPECT_EQ(interrogate_reply.caption(), "a bag");
  EXPECT_TRUE(second.Finish().ok());
  ExpectAllCountsBackToZero();
  EXPECT_EQ(broker_->Metric("sd_webui_broker_controlnet_detect",
                            {{"module", "canny"}, {"sidecar", "s1"}}),
            1);
  EXPECT_EQ(broker_->Metric("sd_webui_broker_interrogate", {{"model", "clip"}, {"sidecar", "s2"}}),
            1);
}

TEST_F(BrokerTest, IdleSidecarReleasesItselfTowardABusyQueueOfItsPool) {
  StartBroker(Pools("m", {"a", "b"}));  // table [a b]: a fresh cursor probes slot 1 first
  FakeSidecar first(broker_->NewChannel(), "s1", SidecarLabels("m"));
  ASSERT_TRUE(first.Join());
  // Waits for the gauge of queue b in particular. The case needs the session to be settled in b
  // before a request appears in a; otherwise it would not show an idle session giving itself up.
  ASSERT_TRUE(Eventually([&] {
    return broker_->Metric("sd_webui_broker_available_sidecars",
                           {{"queue", "b"}, {"checkpoint", ""}}) == 1;
  }));

  auto stub = broker_->SdApi();
  ::broker::Txt2ImgRequest request;
  request.set_queue("a");
  auto call = StartTxt2Img(*stub, request);
  // The session in b finds its pool empty while a waits: it gives itself up, with no request.
  EXPECT_EQ(first.NextRequest(), std::nullopt);
  EXPECT_TRUE(first.Finish().ok());
  // The release consumed nothing: the request is still waiting in a for whoever attaches next.
  EXPECT_EQ(broker_->manager().Pending("a"), 1);

  // Joins again under the same name, as a sidecar would after being let go, and this time gets the
  // waiting request from a. The released session must not stand in the way of the new one.
  FakeSidecar second(broker_->NewChannel(), "s1", SidecarLabels("m"));
  ASSERT_TRUE(second.Join());
  auto forwarded = second.NextRequest();
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_EQ(forwarded->queue(), "a");
  second.Reply(SidecarMessage::TXT2IMG_RESPONSE, Final("s1", ""));
  EXPECT_TRUE(call->ReadAll().ok());
  EXPECT_TRUE(second.Finish().ok());
  ExpectAllCountsBackToZero();
}

TEST_F(BrokerTest, AnEmptySlotServesThePoolFreeUnderAnEmptyQueueName) {
  // Two slots with a quantity of 1 for a leave the second slot without a queue of its own.
  ResPoolConfig config{"supportModels:m", 2, {{"a", 1}}};  // table [a, ""]
  StartBroker(*BuildResPoolMap({config}, kDivMethodQuantity));
  auto stub = broker_->SdApi();
  auto call = StartTxt2Img(*stub, ::broker::Txt2ImgRequest());  // empty queue: pool "free"
  ASSERT_TRUE(Eventually([&] { return broker_->manager().Pending("free") == 1; }));
  FakeSidecar sidecar(broker_->NewChannel(), "s1", SidecarLabels("m"));
  ASSERT_TRUE(sidecar.Join());
  auto request = sidecar.NextRequest();  // a fresh cursor probes slot 1, the empty one
  ASSERT_TRUE(request.has_value());
  // The sidecar is told the slot's own name, not the pool name free in which the request waited.
  // The gauge and the log line below follow the slot's name too.
  EXPECT_EQ(request->queue(), "");
  EXPECT_EQ(broker_->Metric("sd_webui_broker_available_sidecars",
                            {{"queue", ""}, {"checkpoint", ""}}),
            1);
  sidecar.Reply(SidecarMessage::TXT2IMG_RESPONSE, Final("s1", ""));
  EXPECT_TRUE(call->ReadAll().ok());
  EXPECT_TRUE(sidecar.Finish().ok());
  EXPECT_THAT(log_.Text(), HasSubstr("Sidecar attached,{name:s1,queue:,labels:"));
  ExpectAllCountsBackToZero();
}

TEST_F(BrokerTest, LoadReportsIdleAndPendingAndIsCachedForItsLifetime) {
  // The cache's lifetime passes on a clock the test moves.
  BrokerTimings timings = testing::FastTimings();
  // With the manual clock, time for the cache stands still unless the test advances it, so slow
  // polling in Eventually cannot make an answer expire by accident.
  timings.clock = &clock_;
  broker_ = std::make_unique<TestBroker>(Pools("m", {"a"}), nullptr, timings);
  auto stub = broker_->SdApi();
  auto load = [&] {
    // A ClientContext serves a single call, so each load() needs a new one.
    grpc::ClientContext context;
    ::broker::LoadReply reply;
    EXPECT_TRUE(stub->Load(&context, ::broker::LoadRequest(), &reply).ok());
    return reply;
  };
  ::broker::LoadReply empty = load();
  EXPECT_TRUE(empty.queueidlesidecarnum().empty());
  EXPECT_TRUE(empty.queueidlesidecarpercent().empty());
  EXPECT_TRUE(empty.queuependingreqnum().empty());

  // Three sidecars attached, one of them busy.
  std::vector<std::unique_ptr<FakeSidecar>> sidecars;
  // Kept in a vector to hold all three sessions open until the end of the test; the figures below
  // depend on their being attached.
  for (int i = 0; i < 3; ++i) {
    sidecars.push_back(std::make_unique<FakeSidecar>(broker_->NewChannel(),
                                                     "s" + std::to_string(i), SidecarLabels("m")));
    ASSERT_TRUE(sidecars.back()->Join());
  }
  ASSERT_TRUE(WaitAvailable("a", 3));
  ::broker::Txt2ImgRequest request;
  request.set_queue("a");
  auto busy = StartTxt2Img(*stub, request);
  ASSERT_TRUE(Eventually([&] { return broker_->manager().RunningSnapshot()["a"] == 1; }));
  auto waiting = StartTxt2Img(*stub, [] {
    ::broker::Txt2ImgRequest r;
    // No slot of the pool serves this queue, so the request stays pending although two sidecars
    // are idle.
    r.set_queue("nobody");
    return r;
  }());
  ASSERT_TRUE(Eventually([&] { return broker_->manager().Pending("nobody") == 1; }));

  clock_.Advance(timings.load_cache_ttl);  // the empty answer above has expired
  ::broker::LoadReply first = load();
  // Three available minus one running gives 2 idle, and 2 * 100 / 3 is cut down to 66 percent.
  EXPECT_THAT(first.queueidlesidecarnum(), UnorderedElementsAre(Pair("a", 2)));
  EXPECT_THAT(first.queueidlesidecarpercent(), UnorderedElementsAre(Pair("a", 66)));
  EXPECT_EQ(first.queuependingreqnum().at("nobody"), 1);
  EXPECT_EQ(first.queuependingreqnum().at("a"), 0);  // listed at 0

  // Within the cache's lifetime a change is not seen, up to its last moment; afterwards it is.
  waiting->context.TryCancel();
  waiting->ReadAll();
  ASSERT_TRUE(Eventually([&] { return broker_->manager().Pending("nobody") == 0; }));
  ::broker::LoadReply cached = load();
  EXPECT_EQ(cached.queuependingreqnum().at("nobody"), 1);
  EXPECT_EQ(cached.queueidlesidecarnum().at("a"), 2);
  // The answer in the cache was computed after one lifetime on the clock. One millisecond short of
  // two lifetimes it is still served with the old count of 1; the last millisecond completes its
  // lifetime, and the next call computes anew. The queue is then still listed, at 0.
  clock_.Advance(timings.load_cache_ttl - std::chrono::milliseconds(1));
  EXPECT_EQ(load().queuependingreqnum().at("nobody"), 1);
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(load().queuependingreqnum().at("nobody"), 0);

  // Cancelling the call alone would not free its session, because a relay notices a cancelled
  // client only at the sidecar's next message, and this sidecar sends none. The sidecars are
  // therefore cancelled too before the counts are checked.
  busy->context.TryCancel();
  for (auto& sidecar : sidecars) sidecar->Cancel();
  busy->ReadAll();
  ExpectAllCountsBackToZero();
}

TEST(LoadFiguresTest, IdleIsAvailableMinusRunningNeverBelowZero) {
  TestBroker broker(Pools("m", {"a"}));
  auto& manager = broker.manager();
  // Counts are put straight into the manager, without sidecars, to reach states a real run would
  // hardly show. For a, 3 - 1 leaves 2 idle, or 66 percent. For b, 2 - 5 would be -3 and is
  // reported as 0. For c nothing is available, and the percentage must be 0 with no division by
  // zero.
  manager.AddAvailable("a", 3);
  manager.AddRunning("a", 1);
  manager.AddAvailable("b", 2);
  manager.AddRunning("b", 5);
  manager.AddAvailable("c", 0);
  auto load = broker.server().sdapi().ComputeLoad(std::chrono::steady_clock::now());
  EXPECT_THAT(load->queueidlesidecarnum(),
              UnorderedElementsAre(Pair("a", 2), Pair("b", 0), Pair("c", 0)));
  EXPECT_THAT(load->queueidlesidecarpercent(),
              UnorderedElementsAre(Pair("a", 66), Pair("b", 0), Pair("c", 0)));
}

// Faults: every path ends the call with its status and undoes its counts.

TEST_F(BrokerTest, ClientCancelWhileWaitingConsumesNoSession) {
  StartBroker(Pools("m", {"q"}));
  auto stub = broker_->SdApi();
  ::broker::Txt2ImgRequest request;
  request.set_queue("q");
  auto call = StartTxt2Img(*stub, request);
  ASSERT_TRUE(Eventually([&] { return broker_->manager().Pending("q") == 1; }));
  call->context.TryCancel();
  EXPECT_EQ(call->ReadAll().error_code(), grpc::StatusCode::CANCELLED);
  // No sidecar was attached, so not even the acceptance may have been sent.
  EXPECT_TRUE(call->replies.empty());
  ExpectAllCountsBackToZero();

  FakeSidecar sidecar(broker_->NewChannel(), "s1", SidecarLabels("m"));
  ASSERT_TRUE(sidecar.Join());
  ASSERT_TRUE(WaitAvailable("q", 1));
  // Proving that the cancelled request is not handed out takes time in which it could have been.
  // The test lets at least three more supply passes go by with a sidecar available; a running
  // count of 0 read right after the join would prove nothing.
  const int64_t passes = broker_->manager().SupplyPassesForTest();
  ASSERT_TRUE(Eventually([&] { return broker_->manager().SupplyPassesForTest() >= passes + 3; }));
  EXPECT_EQ(broker_->manager().RunningSnapshot()["q"], 0);
  sidecar.Cancel();
  ExpectAllCountsBackToZero();

  // The single-reply calls end with the context's own status and an error line.
  grpc::ClientContext detect_context;
  // The sidecar above is gone, so this request can only wait until its 200 ms are over.
  detect_context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  ::broker::ControlnetDetectRequest detect;
  detect.set_module("canny");
  ::broker::ControlnetDetectReply detect_reply;
  grpc::Status status = stub->ControlnetDetect(&detect_context, detect, &detect_reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The client gives up at its deadline and resets the stream; the server may see that reset a
  // moment before its own copy of the deadline passes, and then reports a cancellation.
  EXPECT_TRUE(Eventually([&] {
    const std::string log = log_.Text();
    const std::string line = "Error occurred while acquiring sidecar,module:canny,bizId:,";
    return log.find(line + "context deadline exceeded") != std::string::npos ||
           log.find(line + "context canceled") != std::string::npos;
  }));
  ExpectAllCountsBackToZero();
}

TEST_F(BrokerTest, ClientCancelDuringGenerationEndsTheRelayAtTheNextReply) {
  StartBroker(Pools("m", {"q"}));
  FakeSidecar sidecar(broker_->NewChannel(), "s1", SidecarLabels("m"));
  ASSERT_TRUE(sidecar.Join());
  auto stub = broker_->SdApi();
  ::broker::Txt2ImgRequest request;
  request.set_queue("q");
  request.set_bizid("b1");
  auto call = StartTxt2Img(*stub, request);
  ASSERT_TRUE(sidecar.NextRequest().has_value());
  sidecar.Reply(SidecarMessage::TXT2IMG_RESPONSE, Progress("s1", 0));
  ::broker::Txt2ImgReply reply;
  // Reading both replies before cancelling makes sure that the relay is under way, so the
  // cancellation cannot fall into the wait for a sidecar.
  ASSERT_TRUE(call->reader->Read(&reply));  // acceptance
  ASSERT_TRUE(call->reader->Read(&reply));  // progress 0
  call->context.TryCancel();
  EXPECT_EQ(call->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // Once the broker has been told of the cancellation it notices it at the sidecar's next reply
  // (progress comes every 2 s), then releases the session: OK for the sidecar.
  ASSERT_TRUE(
      Eventually([&] { return broker_->server().sdapi().CancelledImageCallsForTest() == 1; }));
  // Sent only after the broker has counted the cancellation. An earlier reply might still be
  // relayed as usual, and since no further one follows, the session would then stay open and
  // NextRequest would keep waiting.
  sidecar.Reply(SidecarMessage::TXT2IMG_RESPONSE, Progress("s1", 0.3));
  EXPECT_EQ(sidecar.NextRequest(), std::nullopt);
  EXPECT_TRUE(sidecar.Finish().ok());
  ExpectAllCountsBackToZero();
  const std::string log = log_.Text();
  EXPECT_THAT(log, HasSubstr("Error occurred while execute txt2img on sidecar:{name:s1,queue:q,"));
  EXPECT_THAT(log, HasSubstr("send txt2img response to sidecar error,context canceled"));
  EXPECT_EQ(CountOccurrences(log, "sidecar released,s1"), 1u);
}

TEST_F(BrokerTest, ClientDeadlineDuringGenerationNamesTheDeadline) {
  // gRPC sends a deadline as a timeout rounded up: by 100 ms at most for those below 100 s.
  constexpr auto kTimeoutRounding = std::chrono::milliseconds(100);
  ::broker::Txt2ImgRequest request;
  request.set_queue("q");
  request.set_bizid("b1");
  // The deadline must fall during the generation, after the hand-over, whose time depends on the
  // machine. When the deadline comes first (the call ends while it waits, which is checked too),
  // the case is run again with twice the time on a fresh broker.
  bool during_generation = false;
  // The attempts use 300, 600, 1200, 2400, 4800 and 9600 ms; the next doubling, 19200, exceeds 10
  // s and ends the loop. The first attempt that reaches the generation ends it too.
  for (auto limit = std::chrono::milliseconds(300);
       !during_generation && limit <= std::chrono::seconds(10); limit *= 2) {
    SCOPED_TRACE(limit.count());
    StartBroker(Pools("m", {"q"}));
    auto stub = broker_->SdApi();
    // Connects the channel beforehand, so that setting up the connection does not use up the short
    // deadline.
    ASSERT_TRUE(broker_->channel()->WaitForConnected(std::chrono::system_clock::now() +
                                                     std::chrono::seconds(30)));
    FakeSidecar sidecar(broker_->NewChannel(), "s1", SidecarLabels("m"));
    ASSERT_TRUE(sidecar.Join());
    ASSERT_TRUE(WaitAvailable("q", 1));
    // Built by hand instead of through StartTxt2Img, because the deadline has to be in the context
    // before the call starts.
    auto call = std::make_unique<RawCall>();
    call->context.set_deadline(std::chrono::system_clock::now() + limit);
    call->reader = stub->Txt2Img(&call->context, request);
    ::broker::Txt2ImgReply accepted;
    // No acceptance means that the deadline fell before the hand-over. The attempt still checks
    // the status and the counts, then lets the sidecar go; continue doubles the limit, and
    // StartBroker replaces the broker.
    if (!call->reader->Read(&accepted)) {
      EXPECT_EQ(call->reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
      sidecar.Cancel();
      (void)sidecar.Finish();
      ExpectAllCountsBackToZero();
      continue;
    }
    during_generation = true;
    ASSERT_TRUE(sidecar.NextRequest().has_value());
    // The broker received the call before this moment, so its own copy of the deadline, which
    // names the error, has passed by the time the sidecar replies.
    const auto handed_over = std::chrono::system_clock::now();
    // The sidecar has sent nothing so far, so after the acceptance no reply is outstanding and
    // Finish simply waits for the deadline.
    EXPECT_EQ(call->reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    ASSERT_TRUE(
        Eventually([&] { return broker_->server().sdapi().CancelledImageCallsForTest() == 1; }));
    // With a limit of 300 ms the broker had the call by handed_over and was given a timeout of at
    // most 300 + 100 ms. Its own deadline has therefore passed 400 ms after handed_over, and the
    // error names the deadline rather than a cancellation.
    std::this_thread::sleep_until(handed_over + limit + kTimeoutRounding);
    sidecar.Reply(SidecarMessage::TXT2IMG_RESPONSE, Progress("s1", 0.3));
    EXPECT_EQ(sidecar.NextRequest(), std::nullopt);
    EXPECT_TRUE(sidecar.Finish().ok());
  }
  // If every attempt ended in the wait, the case under test never ran; that must fail instead of
  // passing unnoticed.
  ASSERT_TRUE(during_generation) << "every deadline came before the hand-over";
  ExpectAllCountsBackToZero();
  EXPECT_THAT(log_.Text(),
              HasSubstr("send txt2img response to sidecar error,context deadline exceeded"));
}

TEST_F(BrokerTest, SidecarVanishingIdleOrMidGenerationUndoesEverything) {
  StartBroker(Pools("m", {"q"}));
  {
    FakeSidecar idle(broker_->NewChannel(), "idle", SidecarLabels("m", "A"));
    ASSERT_TRUE(idle.Join());
    ASSERT_TRUE(WaitAvailable("q", 1));
    // The sidecar drops its stream while no request is assigned to it, so only the counts of an
    // idle session have to be undone.
    idle.Cancel();
    ExpectAllCountsBackToZero();
  }
  FakeSidecar busy(broker_->NewChannel(), "busy", SidecarLabels("m", "A"));
  ASSERT_TRUE(busy.Join());
  auto stub = broker_->SdApi();
  ::broker::Txt2ImgRequest request;
  request.set_queue("q");
  auto call = StartTxt2Img(*stub, request);
  ASSERT_TRUE(busy.NextRequest().has_value());
  busy.Reply(SidecarMessage::TXT2IMG_RESPONSE, Progress("busy", 0));
  // The gauge is labelled with the checkpoint the sidecar joined with, so the running session must
  // be counted under A even though the request named no checkpoint.
  EXPECT_TRUE(Eventually([&] {
    return broker_->Metric("sd_webui_broker_running_sidecars",
                           {{"queue", "q"}, {"checkpoint", "A"}}) == 1;
  }));
  ::broker::Txt2ImgReply reply;
  ASSERT_TRUE(call->reader->Read(&reply));  // acceptance
  ASSERT_TRUE(call->reader->Read(&reply));  // the relayed progress
  // Both replies sent so far have been read from the reader directly. Whatever ReadAll collects
  // after this would be a reply made up after the sidecar was lost, hence the check for an empty
  // list below.
  busy.Cancel();
  grpc::Status status = call->ReadAll();
  // A lost sidecar reaches the client as UNKNOWN with the cause in the message, unlike the
  // client's own cancellation or deadline, which keep their own codes.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  // The cause reads "EOF" or "context canceled", depending on which the transport reports first.
  EXPECT_THAT(status.error_message(), HasSubstr("receive txt2img response from sidecar error,"));
  EXPECT_TRUE(call->replies.empty());
  ExpectAllCountsBackToZero();
  EXPECT_EQ(CountOccurrences(log_.Text(), "sidecar released,busy"), 1u);
}

TEST_F(BrokerTest, IdleSidecarsGetHeartbeatsWithoutQueue) {
  StartBroker(Pools("m", {"q"}));
  FakeSidecar sidecar(broker_->NewChannel(), "s1", SidecarLabels("m"));
  ASSERT_TRUE(sidecar.Join());
  auto stub = broker_->SdApi();
  // Two heartbeats must come before any request exists, which shows that they are sent to an idle
  // session. More may arrive before the request does, so the later check asks for at least 2.
  ASSERT_TRUE(sidecar.AwaitHeartbeats(2));
  ::broker::Txt2ImgRequest request;
  request.set_queue("q");
  auto call = StartTxt2Img(*stub, request);
  // Heartbeats share the stream with requests; NextRequest has to pass over them and return the
  // request itself.
  auto forwarded = sidecar.NextRequest();
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_GE(sidecar.heartbeats(), 2);
  sidecar.Reply(SidecarMessage::TXT2IMG_RESPONSE, Final("s1", ""));
  EXPECT_TRUE(call->ReadAll().ok());
  sidecar.Finish();
}

TEST_F(BrokerTest, BadJoinsAreRefusedWithInternal) {
  ResPoolMap pools = Pools("m", {"q"});
  // Adds a pool that exists but has no slots, so the lookup succeeds and the join must fail at the
  // later check for slots.
  pools["supportModels:empty"] =
      *BuildResPool(ResPoolConfig{"supportModels:empty", 0, {{"q", 1}}}, kDivMethodQuantity);
  StartBroker(std::move(pools));
  struct Case {
    std::string name;
    // An int rather than the enum, so that a case can send 9, a command without a name; the error
    // then has to print the number.
    int command;
    std::string payload;
    // Tells how far the join got. A wrong command or an undecodable payload is refused before any
    // answer. Missing labels and pool problems are found after the join response has gone out, so
    // those cases expect one response and then the error.
    bool expect_join_response;
    std::string message;
  };
  ::broker::SidecarJoinRequestPaylod no_label;
  no_label.set_name("s");
  (*no_label.mutable_labels())["checkpoint"] = "A";
  ::broker::SidecarJoinRequestPaylod unknown_pool;
  unknown_pool.set_name("s");
  (*unknown_pool.mutable_labels())["supportModels"] = "";
  const std::vector<Case> cases = {
      {"response first", SidecarMessage::TXT2IMG_RESPONSE, "", false,
       "UnExpected command:TXT2IMG_RESPONSE while sidecar join request"},
      {"unnamed command", 9, "", false, "UnExpected command:9 while sidecar join request"},
      {"undecodable payload", SidecarMessage::JOIN_REQUEST, "\xff\xff\xff", false,
       "Error occurred while parsing sidecar attach request payload,"},
      {"missing supportModels", SidecarMessage::JOIN_REQUEST, no_label.SerializeAsString(), true,
       "construct label key error, lack essential label key, essential keys: [supportModels], "
       "labels: map[checkpoint:A]"},
      {"no such pool", SidecarMessage::JOIN_REQUEST, unknown_pool.SerializeAsString(), true,
       "no resource pool is configured for label key supportModels:"},
      {"pool without slots", SidecarMessage::JOIN_REQUEST, [] {
         ::broker::SidecarJoinRequestPaylod join;
         (*join.mutable_labels())["supportModels"] = "empty";
         return join.SerializeAsString();
       }(), true, "the resource pool of label key supportModels:empty has no slot"},
  };
  for (const Case& c : cases) {
    // Speaks the Attach stream directly, because the first message of each case has to be one that
    // a proper join would not send.
    auto stub = ::broker::Broker::NewStub(broker_->NewChannel());
    grpc::ClientContext context;
    auto stream = stub->Attach(&context);
    ::broker::SidecarMessage message;
    message.set_command(static_cast<SidecarMessage::Command>(c.command));
    message.set_payload(c.payload);
    stream->Write(message);
    ::broker::BrokerMessage response;
    int responses = 0;
    while (stream->Read(&response)) ++responses;
    // The loop above reads until the broker closes the stream; only then are the number of
    // responses and the status final.
    grpc::Status status = stream->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << c.name;
    EXPECT_THAT(status.error_message(), HasSubstr(c.message)) << c.name;
    EXPECT_EQ(responses, c.expect_join_response ? 1 : 0) << c.name;
    ExpectAllCountsBackToZero();
  }
  // The broker keeps serving.
  FakeSidecar good(broker_->NewChannel(), "good", SidecarLabels("m"));
  EXPECT_TRUE(good.Join());
  EXPECT_TRUE(WaitAvailable("q", 1));
  good.Cancel();
}

TEST_F(BrokerTest, BadRepliesDuringARelayFailTheCallAndEndTheSession) {
  StartBroker(Pools("m", {"q"}));
  struct Case {
    std::string name;
    // Kept as an int and a raw string because SendRaw passes both on unchecked, which a typed
    // reply could not do.
    int command;
    std::string payload;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"wrong command", SidecarMessage::INTERROGATE_RESPONSE, "",
       "unexpected command:INTERROGATE_RESPONSE while reading txt2img response"},
      {"undecodable reply", SidecarMessage::TXT2IMG_RESPONSE, "\xff\xff\xff",
       "unmarshal txt2img response from sidecar error,"},
  };
  auto stub = broker_->SdApi();
  for (const Case& c : cases) {
    // Each case needs a sidecar of its own, since the bad reply of the case before has ended that
    // session.
    FakeSidecar sidecar(broker_->NewChannel(), "s1", SidecarLabels("m"));
    ASSERT_TRUE(sidecar.Join());
    ::broker::Txt2ImgRequest request;
    request.set_queue("q");
    auto call = StartTxt2Img(*stub, request);
    ASSERT_TRUE(sidecar.NextRequest().has_value());
    sidecar.SendRaw(c.command, c.payload);
    grpc::Status status = call->ReadAll();
    // The two ends see different outcomes: the client's call fails with UNKNOWN and the cause,
    // while the sidecar's session is closed with OK.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << c.name;
    EXPECT_THAT(status.error_message(), HasSubstr(c.message)) << c.name;
    EXPECT_EQ(sidecar.NextRequest(), std::nullopt);
    EXPECT_TRUE(sidecar.Finish().ok()) << c.name;
    ExpectAllCountsBackToZero();
  }
}

TEST_F(BrokerTest, ShutdownEndsWaitingCallsAndSessions) {
  StartBroker(Pools("m", {"q"}));
  FakeSidecar sidecar(broker_->NewChannel(), "s1", SidecarLabels("m"));
  ASSERT_TRUE(sidecar.Join());
  auto stub = broker_->SdApi();
  ::broker::Txt2ImgRequest request;
  // No slot of the pool serves this queue, so the call keeps waiting while the sidecar stays idle.
  // Shutdown thus meets both kinds of waiter at once.
  request.set_queue("elsewhere");
  auto call = StartTxt2Img(*stub, request);
  ASSERT_TRUE(Eventually([&] { return broker_->manager().Pending("elsewhere") == 1; }));
  broker_->server().Shutdown();
  // Must return while the call and the session were still open at Shutdown; if either were left
  // waiting, the test would hang here.
  broker_->server().Wait();
  // Only a failure is required of both ends, not a particular status code.
  EXPECT_FALSE(call->ReadAll().ok());
  EXPECT_FALSE(sidecar.Finish().ok());
  // The server has stopped but the broker object still exists, so its manager can be read. Ending
  // through shutdown has to undo the pending and available counts like any other end.
  ExpectAllCountsBackToZero();
}

}  // namespace
}  // namespace imagegen::broker
