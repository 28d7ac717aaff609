// Upscale against the test MongoDB and the upscale stand-in, through the real dispatcher.
#include "appserver/pkg/agent/upscale/upscale.h"

#include "appserver/pkg/agent/executor/testing/world.h"
#include "appserver/pkg/async_task/publisher.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/power/power.h"
#include "appserver/pkg/tools/tools.h"
#include "nlohmann/json.hpp"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "standins/testing/child_process.h"
#include "standins/upscale/upscale_standin.h"

namespace kavrel::upscale {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using executor::testing::CountPowerRecords;
using mongo::Doc;
using mongo::ObjectId;
using standins::upscale::Mode;
using standins::upscale::UpscaleStandin;

// How long the background jobs may take to show their work in the store.
constexpr auto kJobWait = std::chrono::seconds(20);

class UpscaleTest : public ::testing::Test {
 public:
  void SetUp() override {
    executor::testing::SetUpWorld("upscale", "", [&](configs::ConfigStore& s) {
      s.SetBuiltin("upscale.apiServer", standin_->ApiUrl());
    });
  }
  void TearDown() override {
    // The cancel comes first because a hanging call would otherwise hold the joins until its
    // time-out. The dispatcher is joined before the calls, so no new attempt can add a call behind
    // the last join.
    ctx_->Cancel();
    if (dispatcher_) dispatcher_->Join();
    JoinUpscaleCalls();
  }

  // An upscale request as the web API leaves it: the task "Pending", its power reserved.
  model::UpscaleTask Request(const std::string& image) {
    auto run = executor::testing::SeedRun({.units = 1, .payload = ""}).value();
    model::UpscaleTask t;
    t.image = image;
    t.uid = run.uid;
    t.unit_id = run.units[0].id.ToHex();
    t.status = "Pending";
    t.create_time = t.update_time = mongodb::codec::Time::Now();
    // EXPECT is used here because ASSERT needs a function returning void, and this one returns the
    // task.
    EXPECT_TRUE(mongodb::MainDB().upscale_task.InsertOne(mongo::Background(), mongodb::codec::ToBson(t)).ok());
    // The power is keyed by the unit's id, not by the image, so the tests look up its records with
    // t.unit_id. They count records by state and do not check the amount.
    EXPECT_TRUE(power::UserPowerService()
                    .PreConsumeUserPower(mongo::Background(),
                                         {.user_id = run.uid, .amount = 20, .biz_type = "UpscaleImage",
                                          .biz_id = t.unit_id, .description = "upscale"})
                    .ok());
    return t;
  }
  void Publish(const std::string& image) {
    ASSERT_TRUE(async_task::PublishTask(mongo::Background(), "UpScale", image, std::nullopt,
                                        async_task::PublishOptions{.max_retry = 3})
                    .ok());
  }
  void StartDispatcher() {
    // The short pauses let polls and repeated attempts follow each other quickly, well within
    // kJobWait.
    dispatcher_ = std::make_unique<async_task::Dispatcher>(async_task::DispatcherOptions{
        .query_error_pause = std::chrono::milliseconds(10), .idle_pause = std::chrono::milliseconds(10)});
    dispatcher_->AddHandler(NewUpScaleTaskHandler());
    ASSERT_TRUE(dispatcher_->Start(ctx_).ok());
  }
  static model::UpscaleTask Task(const std::string& image) {
    return mongodb::FindOneAs<model::UpscaleTask>(mongo::Background(), mongodb::MainDB().upscale_task,
                                                  Doc{{"_id", image}})
        .value();
  }
  static std::string AsyncStatus(const std::string& image) {
    auto doc = executor::testing::ReadDoc(mongodb::MainDB().async_task, Doc{{"_id", "UpScale_" + image}});
    // A record that cannot be read gives an empty status, so a polling caller keeps waiting
    // instead of failing.
    return doc.ok() ? doc->GetUtf8("status").value() : "";
  }

  std::unique_ptr<UpscaleStandin> standin_ = UpscaleStandin::Start({}).value();
  ContextPtr ctx_ = Context::WithCancel(Context::Background());
  std::unique_ptr<async_task::Dispatcher> dispatcher_;
};

TEST_F(UpscaleTest, ACompletedUpscaleConfirmsThePowerOnce) {
  // A stored path whose query would change the service's request if sent unescaped.
  const std::string image = "nativefile/output/txt2img/a b.png?size=1&url=http://evil/x.png#frag";
  model::UpscaleTask t = Request(image);
  Publish(image);
  StartDispatcher();
  // The wait is on the job and not on the task, because the dispatcher records the job's end after
  // the handler has settled the task and its power.
  ASSERT_TRUE(testing::Eventually([&] { return AsyncStatus(image) == "Success"; }, kJobWait));
  model::UpscaleTask done = Task(image);
  EXPECT_EQ(done.status, "Completed");
  const std::string absolute = tools::AddCdnPrefix(image);
  EXPECT_EQ(done.result, absolute + "&upscale=4k");
  EXPECT_EQ(standin_->GetCounters().last_url, absolute);
  // The image's own "&url=" must arrive encoded inside the single value; sent raw, it would count
  // as a second one.
  EXPECT_EQ(standin_->GetCounters().url_values, 1);
  EXPECT_EQ(standin_->GetCounters().requests, 1);
  EXPECT_EQ(CountPowerRecords("UpscaleImage", t.unit_id, "Consumed"), 1);
  // No reservation is left beside the charge: confirming turned it into the "Consumed" record.
  EXPECT_EQ(CountPowerRecords("UpscaleImage", t.unit_id, "PreConsume"), 0);
}

// The refusal is retried like other failures: attempts one and two ask for another, and the third,
// with max_retry 3, fails the task and refunds it.
TEST_F(UpscaleTest, TooManyFacesThreeTimesFailsAndRefunds) {
  const std::string image = "nativefile/output/txt2img/faces.png";
  model::UpscaleTask t = Request(image);
  standin_->SetMode(Mode::k2001);
  Publish(image);
  StartDispatcher();
  ASSERT_TRUE(testing::Eventually([&] { return AsyncStatus(image) == "Error"; }, kJobWait));
  model::UpscaleTask failed = Task(image);
  EXPECT_EQ(failed.status, "Failed");
  EXPECT_EQ(failed.error, "error 2001");
  EXPECT_EQ(standin_->GetCounters().requests, 3);
  // One refund for three failed attempts: the power stays reserved between attempts and is
  // released only at the end.
  EXPECT_EQ(CountPowerRecords("UpscaleImage", t.unit_id, "Cancelled"), 1);
  EXPECT_EQ(CountPowerRecords("UpscaleImage", t.unit_id, "Consumed"), 0);
  auto record = executor::testing::ReadDoc(mongodb::MainDB().async_task, Doc{{"_id", "UpScale_" + image}}).value();
  EXPECT_EQ(record.GetInt64("retryTimes").value(), 3);
}

TEST_F(UpscaleTest, ATaskThatIsNotPendingSucceedsWithoutACall) {
  const std::string image = "nativefile/output/txt2img/done.png";
  Request(image);
  ASSERT_TRUE(UpscaleService()
                  .UpdateUpscaleTaskStatus(mongo::Background(), "http://up/x.png", absl::OkStatus(), image,
                                           "Pending", "Completed")
                  .ok());
  Publish(image);
  // No task is stored for this image, so its job must end as well instead of being retried.
  Publish("nativefile/output/txt2img/absent.png");
  StartDispatcher();
  ASSERT_TRUE(testing::Eventually([&] {
    return AsyncStatus(image) == "Success" && AsyncStatus("nativefile/output/txt2img/absent.png") == "Success";
  }, kJobWait));
  EXPECT_EQ(standin_->GetCounters().requests, 0);
}

TEST_F(UpscaleTest, UnsuccessfulReplies) {
  struct Case {
    Mode mode;
    std::string error;
  };
  // A shorter time-out than the default 180 s, so a reply that never came would fail the test
  // soon.
  UpscaleInvoker invoker(std::chrono::seconds(10));
  for (const Case& c : std::vector<Case>{
           {Mode::k2001, "error 2001"},
           {Mode::kFailure, "got unsuccessful response while doing upscale request"},
           {Mode::kEmptyData, "got unsuccessful response while doing upscale request"},
           {Mode::kNumericCode, "json: cannot unmarshal number into Go struct field UpscaleRawResponse.code"},
           {Mode::kStatus500, "request not success,500 Internal Server Error"}}) {
    SCOPED_TRACE(standins::upscale::ModeName(c.mode));
    standin_->SetMode(c.mode);
    auto reply = invoker.ImageUpscale(standin_->ApiUrl(), "nativefile/x.png", ctx_);
    ASSERT_FALSE(reply.ok());
    EXPECT_THAT(std::string(reply.status().message()), StartsWith(c.error));
  }
  standin_->SetMode(Mode::kSuccess);
  // An address that is already absolute must reach the service without a second prefix.
  auto absolute = invoker.ImageUpscale(standin_->ApiUrl(), "http://cdn.example/x.png", ctx_);
  ASSERT_TRUE(absolute.ok());
  EXPECT_EQ(standin_->GetCounters().last_url, "http://cdn.example/x.png");
}

// The join waits for a call under way to end: it has finished its work when the join returns.
TEST_F(UpscaleTest, TheJoinWaitsForTheCallsUnderWay) {
  const std::string image = "nativefile/output/txt2img/slow.png";
  Request(image);
  standin_->SetMode(Mode::kSlow);
  std::promise<async_task::Result> result;
  std::future<async_task::Result> future = result.get_future();
  // Called without a dispatcher, so only the business id is filled in. The handler returns while
  // its thread is still waiting for the slow reply, which is why one call is counted next.
  HandleUpScale(ctx_, model::AsyncTask{.biz_id = image}, std::move(result));
  EXPECT_EQ(UpscaleCallsRunningForTest(), 1);
  JoinUpscaleCalls();
  EXPECT_EQ(UpscaleCallsRunningForTest(), 0);
  // A zero wait only asks whether the result is already there. It must be, since the join has
  // returned; a blocking get would hide a join that came back early.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(future.get().err.ok());
  EXPECT_EQ(Task(image).status, "Completed");
}

// A stop cancels the handler's context and waits for the calls: none outlives it, not even one
// that the service never answers.
TEST_F(UpscaleTest, AStopWaitsForTheCallsUnderWay) {
  const std::string image = "nativefile/output/txt2img/hanging.png";
  Request(image);
  standin_->SetMode(Mode::kHang);
  Publish(image);
  StartDispatcher();
  // Waiting for the request to arrive ensures the cancel hits a call under way, not one that has
  // yet to start.
  ASSERT_TRUE(testing::Eventually([&] { return standin_->GetCounters().requests == 1; }, kJobWait));
  EXPECT_EQ(UpscaleCallsRunningForTest(), 1);
  ctx_->Cancel();
  // TearDown cancels and joins again, so these steps have to bear being repeated.
  dispatcher_->Join();
  JoinUpscaleCalls();
  EXPECT_EQ(UpscaleCallsRunningForTest(), 0);
  EXPECT_EQ(Task(image).status, "Pending") << "a cancelled call changes nothing";
}

TEST_F(UpscaleTest, ALostTaskUpdateAsksForARetryThatSucceedsWithoutACall) {
  const std::string image = "nativefile/output/txt2img/raced.png";
  model::UpscaleTask t = Request(image);
  // The service answers, but meanwhile the task was completed elsewhere.
  ASSERT_TRUE(UpscaleService()
                  .UpdateUpscaleTaskStatus(mongo::Background(), "http://up/y.png", absl::OkStatus(), image,
                                           "Pending", "Completed")
                  .ok());
  UpscaleInvoker invoker;
  // The local copy still says "Pending" while the store says "Completed". The service is called
  // all the same, and the update from "Pending" then modifies nothing, which is the error expected
  // here.
  auto done = UpscaleService().DoUpscale2k(t, ctx_, invoker);
  ASSERT_FALSE(done.ok());
  EXPECT_THAT(std::string(done.status().message()), HasSubstr("updating UpscaleTask failed"));
  EXPECT_EQ(CountPowerRecords("UpscaleImage", t.unit_id, "PreConsume"), 1);  // nothing confirmed
  std::promise<async_task::Result> result;
  auto future = result.get_future();
  // The handler reads the stored task afresh, finds it no longer pending and succeeds, so the
  // request count below stays at the 1 made by the direct call.
  HandleUpScale(ctx_, model::AsyncTask{.biz_id = image}, std::move(result));
  EXPECT_TRUE(future.get().err.ok());
  EXPECT_EQ(standin_->GetCounters().requests, 1);
}

// The task update succeeds and the power confirmation after it fails: both are undone together,
// so the task is not "Completed" without its charge.
TEST_F(UpscaleTest, AFailedConfirmationUndoesTheTaskUpdate) {
  const std::string image = "nativefile/output/txt2img/unpaid.png";
  model::UpscaleTask t = Request(image);
  // The reservation was settled meanwhile: there is nothing left to confirm.
  ASSERT_TRUE(power::UserPowerService()
                  .CancelConsumeUserPower(mongo::Background(), {"UpscaleImage", t.unit_id})
                  .ok());
  UpscaleInvoker invoker;
  auto done = UpscaleService().DoUpscale2k(t, ctx_, invoker);
  ASSERT_FALSE(done.ok());
  // This text places the failure after the task update, so the "Pending" status below shows an
  // update undone, not one that was never tried.
  EXPECT_THAT(std::string(done.status().message()), HasSubstr("failed to confirm user power usage"));
  EXPECT_EQ(standin_->GetCounters().requests, 1);
  model::UpscaleTask after = Task(image);
  EXPECT_EQ(after.status, "Pending");
  // The result is written in the same update as the status, so it has to vanish with it.
  EXPECT_EQ(after.result, "");
  EXPECT_EQ(CountPowerRecords("UpscaleImage", t.unit_id, "Consumed"), 0);
}

}  // namespace
}  // namespace kavrel::upscale
