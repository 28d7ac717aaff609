// The web side of upscaling against the test MongoDB, with the scheduler's "UpScale" handler run
// by the real dispatcher against the upscale stand-in.
#include "appserver/pkg/agent/upscale/upscale_web.h"

#include <future>
#include <thread>

#include "appserver/pkg/agent/executor/testing/world.h"
#include "appserver/pkg/agent/upscale/upscale.h"
#include "appserver/pkg/async_task/dispatcher.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/testing/test_store.h"
#include "appserver/pkg/power/power.h"
#include "appserver/pkg/tools/tools.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "standins/upscale/upscale_standin.h"

namespace kavrel::upscale {
namespace {

using executor::testing::CountPowerRecords;
using mongo::Doc;
using mongo::ObjectId;
using mongodb::codec::Time;
using standins::upscale::Mode;
using standins::upscale::UpscaleStandin;

constexpr char kImagePath[] = "nativefile/output/txt2img/web.png";
// The wait as the tests run it: quick rounds, still bounded.
constexpr UpscaleWaitOptions kQuick{.rounds = 1000, .interval = std::chrono::milliseconds(20)};

class UpscaleWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    executor::testing::SetUpWorld("upscale_web", "", [&](configs::ConfigStore& s) {
      s.SetBuiltin("upscale.apiServer", standin_->ApiUrl());
    });
    uid_ = ObjectId::Generate().ToHex();
  }
  void TearDown() override {
    ctx_->Cancel();
    if (dispatcher_) dispatcher_->Join();
  }

  void StartScheduler() {
    dispatcher_ = std::make_unique<async_task::Dispatcher>(async_task::DispatcherOptions{
        .query_error_pause = std::chrono::milliseconds(10),
        .idle_pause = std::chrono::milliseconds(10)});
    dispatcher_->AddHandler(NewUpScaleTaskHandler());
    ASSERT_TRUE(dispatcher_->Start(ctx_).ok());
  }

  void AddPower(int64_t balance) {
    ASSERT_TRUE(mongodb::testing::AddPowerPackage(mongodb::MainDB(), uid_, balance).ok());
  }
  int64_t Balance() {
    return power::UserPowerService().GetGetActiveUserPowerAmount(mongo::Background(), uid_).value_or(-1);
  }

  // A finished unit of the user whose results are `images` (stored as the scheduler stores them).
  std::string AddUnit(std::vector<std::string> images, std::string uid = "", bool nsfw = false) {
    model::AgentTaskExecutionUnit u;
    u.id = ObjectId::Generate();
    u.uid = uid.empty() ? uid_ : uid;
    u.task_id = ObjectId::Generate().ToHex();
    u.execution_id = ObjectId::Generate().ToHex();
    u.status = "Success";
    u.is_deleted = true;  // a deleted unit still counts
    for (const std::string& i : images) u.results.push_back({.is_nsfw = nsfw, .final_image = i});
    EXPECT_TRUE(mongodb::MainDB().agent_task_execution_unit.InsertOne(
        mongo::Background(), mongodb::codec::ToBson(u)).ok());
    return u.id.ToHex();
  }

  UpscaleTaskRequest Req(const std::string& unit, const std::string& image = kImagePath) {
    return {.image = image, .uid = uid_, .unit_id = unit, .description = "Upscale"};
  }
  static std::optional<model::UpscaleTask> Task(const std::string& key) {
    return UpscaleService().GetUpscaleTask(mongo::Background(), key).value();
  }
  static int64_t Count(const mongo::Collection& c, const Doc& filter) {
    return c.CountDocuments(mongo::Background(), filter).value_or(-1);
  }
  // A task in "Failed" whose run ended as the scheduler leaves it: refunded, job "Error" (or, when
  // the job's own mark was lost, the job as `job_status` with `job_retries` attempts counted).
  void FailedTask(const std::string& unit, const std::string& error,
                  const std::string& job_status = "Error", int64_t job_retries = 3) {
    const std::string key = tools::AddCdnPrefix(kImagePath);
    ASSERT_TRUE(UpscaleWebService().NewUpscaleTask(mongo::Background(), Req(unit, key)).ok());
    ASSERT_TRUE(UpscaleService().ErrorFinishTask(*Task(key), absl::UnavailableError(error)).ok());
    ASSERT_TRUE(mongodb::MainDB().async_task.InsertOne(mongo::Background(),
        Doc{{"_id", "UpScale_" + key}, {"bizId", key}, {"taskType", "UpScale"}, {"maxRetry", 3},
            {"retryTimes", job_retries}, {"status", job_status}, {"errorMsg", error},
            {"isDeleted", false}, {"createTime", Time::Now()}, {"updateTime", Time::Now()}}).ok());
  }
  // The status of the image's job record once it has ended (or "Pending" when it never does):
  // the dispatcher records an attempt's end after the handler has settled the upscale.
  static std::string EndedJobStatus() {
    auto status = [] {
      auto job = executor::testing::ReadDoc(
          mongodb::MainDB().async_task, Doc{{"_id", "UpScale_" + tools::AddCdnPrefix(kImagePath)}});
      return job.ok() ? job->GetUtf8("status").value_or("") : std::string();
    };
    std::string job = status();
    for (int round = 0; round < 1000 && job == "Pending"; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      job = status();
    }
    return job;
  }

  std::unique_ptr<UpscaleStandin> standin_ = UpscaleStandin::Start({}).value();
  ContextPtr ctx_ = Context::WithCancel(Context::Background());
  std::unique_ptr<async_task::Dispatcher> dispatcher_;
  std::string uid_;
};

TEST_F(UpscaleWebTest, CheckPermission) {
  const std::string absolute = tools::AddCdnPrefix(kImagePath);
  const std::string mine = AddUnit({"http://10.0.0.9/nativefile/output/txt2img/web.png"});
  const std::string nsfw = AddUnit({absolute}, "", /*nsfw=*/true);
  const std::string theirs = AddUnit({absolute}, ObjectId::Generate().ToHex());
  struct Case {
    std::string name, unit, image;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {"stored under another host, asked as a path", mine, kImagePath, true},
           {"asked with the origin", mine, absolute, true},
           {"asked with a leading slash", mine, std::string("/") + kImagePath, true},
           {"an NSFW result counts", nsfw, kImagePath, true},
           {"another image", mine, "nativefile/output/txt2img/other.png", false},
           {"another user's unit", theirs, kImagePath, false},
           {"no such unit", ObjectId::Generate().ToHex(), kImagePath, false},
           {"malformed id", "not-hex", kImagePath, false},
           {"empty id", "", kImagePath, false}}) {
    auto unit = UpscaleWebService().CheckPermission(mongo::Background(), c.unit, c.image, uid_);
    EXPECT_EQ(unit.has_value(), c.allowed) << c.name;
    if (unit) {
      EXPECT_EQ(unit->id.ToHex(), c.unit) << c.name;
    }
  }
}

TEST_F(UpscaleWebTest, FirstRequestIsCompletedByTheSchedulerAndChargedOnce) {
  AddPower(30);
  const std::string unit = AddUnit({kImagePath});
  StartScheduler();
  auto done = UpscaleWebService().UpscaleImage(Req(unit), ctx_, kQuick);
  ASSERT_TRUE(done.ok()) << done.status();
  const std::string key = tools::AddCdnPrefix(kImagePath);
  EXPECT_EQ(done->status, "Completed");
  EXPECT_EQ(done->image, key);
  EXPECT_EQ(done->result, key + "?upscale=4k");
  EXPECT_EQ(CountPowerRecords("UpscaleImage", unit, "Consumed"), 1);
  EXPECT_EQ(Balance(), 20);

  // The same picture asked for with the origin: the same task, answered at once, no charge.
  auto again = UpscaleWebService().UpscaleImage(Req(unit, key), ctx_, kQuick);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->result, done->result);
  EXPECT_EQ(Count(mongodb::MainDB().upscale_task, {}), 1);
  EXPECT_EQ(Count(mongodb::MainDB().async_task, {}), 1);
  EXPECT_EQ(Balance(), 20);
  EXPECT_EQ(standin_->GetCounters().requests, 1);
}

TEST_F(UpscaleWebTest, RefusedImageAnswersAtOnceWithoutCharge) {
  AddPower(30);
  const std::string unit = AddUnit({kImagePath});
  standin_->SetMode(Mode::k2001);
  StartScheduler();
  auto first = UpscaleWebService().UpscaleImage(Req(unit), ctx_, kQuick);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(IsTooManyFaces(first.status())) << first.status();
  EXPECT_EQ(Balance(), 30);  // refunded by the scheduler
  const int calls = standin_->GetCounters().requests;
  auto again = UpscaleWebService().UpscaleImage(Req(unit), ctx_, kQuick);
  EXPECT_TRUE(IsTooManyFaces(again.status())) << again.status();
  EXPECT_EQ(Balance(), 30);
  EXPECT_EQ(standin_->GetCounters().requests, calls);
  EXPECT_EQ(CountPowerRecords("UpscaleImage", unit, "PreConsume"), 0);
}

TEST_F(UpscaleWebTest, ShortBalanceStoresNothing) {
  AddPower(9);
  const std::string unit = AddUnit({kImagePath});
  auto r = UpscaleWebService().UpscaleImage(Req(unit), ctx_, kQuick);
  EXPECT_TRUE(power::IsInsufficientBalance(r.status())) << r.status();
  EXPECT_EQ(Count(mongodb::MainDB().upscale_task, {}), 0);
  EXPECT_EQ(Count(mongodb::MainDB().async_task, {}), 0);
  EXPECT_EQ(Balance(), 9);
}

// The last failed attempt fails the upscale and refunds it, then the job is marked "Error". That
// mark may be lost (its write failed, or the scheduler died first); the job then ends "Success" at
// the next poll, which finds the upscale no longer pending. A retry of the failed upscale re-arms
// a job that ended either way, and the retry is charged once.
struct EndedJob {
  std::string status;  // as the failed run left the record
  int64_t retries = 0;
  std::string ended;   // what it is once the poll has seen it
};
class UpscaleRetryTest : public UpscaleWebTest, public ::testing::WithParamInterface<EndedJob> {};

TEST_P(UpscaleRetryTest, RetryOfAFailedTaskRearmsItsJob) {
  const EndedJob& job = GetParam();
  AddPower(30);
  const std::string unit = AddUnit({kImagePath});
  FailedTask(unit, "upscale service unavailable", job.status, job.retries);
  ASSERT_EQ(Balance(), 30);
  StartScheduler();
  // A job left pending is taken by the poll and ended: its upscale is no longer "Pending".
  ASSERT_EQ(EndedJobStatus(), job.ended);
  EXPECT_EQ(Task(tools::AddCdnPrefix(kImagePath))->status, "Failed");
  EXPECT_EQ(Balance(), 30);

  auto done = UpscaleWebService().UpscaleImage(Req(unit), ctx_, kQuick);
  ASSERT_TRUE(done.ok()) << done.status();
  EXPECT_EQ(done->status, "Completed");
  EXPECT_EQ(CountPowerRecords("UpscaleImage", unit, "Cancelled"), 1);
  EXPECT_EQ(CountPowerRecords("UpscaleImage", unit, "Consumed"), 1);
  EXPECT_EQ(Balance(), 20);
  EXPECT_EQ(EndedJobStatus(), "Success");
}

void PrintTo(const EndedJob& job, std::ostream* os) {
  *os << job.status << " after " << job.retries << " attempts";
}

INSTANTIATE_TEST_SUITE_P(JobEnded, UpscaleRetryTest,
                         ::testing::Values(EndedJob{"Error", 3, "Error"},
                                           EndedJob{"Success", 3, "Success"},
                                           EndedJob{"Pending", 2, "Success"}),
                         [](const auto& info) { return "Job" + info.param.status; });

TEST_F(UpscaleWebTest, RetryWithoutPowerIsNotReportedAndTheTaskStaysFailed) {
  AddPower(10);
  const std::string unit = AddUnit({kImagePath});
  FailedTask(unit, "upscale service unavailable");
  ASSERT_TRUE(power::UserPowerService().PreConsumeUserPower(
      mongo::Background(), {.user_id = uid_, .amount = 5, .biz_type = "GenerateImage",
                            .biz_id = "x", .description = "spent"}).ok());
  auto r = UpscaleWebService().UpscaleImage(Req(unit), ctx_, kQuick);
  EXPECT_EQ(r.status().message(), "upscale task status Failed");
  EXPECT_EQ(Task(tools::AddCdnPrefix(kImagePath))->status, "Failed");
  EXPECT_EQ(Balance(), 5);
  EXPECT_EQ(CountPowerRecords("UpscaleImage", unit, "PreConsume"), 0);
}

TEST_F(UpscaleWebTest, ConcurrentFirstRequestsChargeOnce) {
  AddPower(100);
  const std::string unit = AddUnit({kImagePath});
  StartScheduler();
  constexpr int kRequests = 4;
  std::vector<std::future<absl::StatusOr<model::UpscaleTask>>> calls;
  for (int i = 0; i < kRequests; ++i) {
    // Half of them name the picture with the origin: still one job.
    const std::string image = i % 2 == 0 ? kImagePath : tools::AddCdnPrefix(kImagePath);
    calls.push_back(std::async(std::launch::async, [&, image] {
      return UpscaleWebService().UpscaleImage(Req(unit, image), ctx_, kQuick);
    }));
  }
  int completed = 0;
  for (auto& c : calls) completed += c.get().ok() ? 1 : 0;
  EXPECT_GE(completed, 1);
  EXPECT_EQ(Count(mongodb::MainDB().upscale_task, {}), 1);
  EXPECT_EQ(Count(mongodb::MainDB().async_task, {}), 1);
  EXPECT_EQ(CountPowerRecords("UpscaleImage", unit, "Consumed"), 1);
  EXPECT_EQ(Balance(), 90);
}

TEST_F(UpscaleWebTest, TheWaitIsBoundedAndEndsWithItsContext) {
  AddPower(30);
  const std::string unit = AddUnit({kImagePath});
  // No scheduler runs: the task stays "Pending".
  auto r = UpscaleWebService().UpscaleImage(
      Req(unit), ctx_, {.rounds = 3, .interval = std::chrono::milliseconds(5)});
  EXPECT_EQ(r.status().message(), "while upscaling image failed, reached maximum number of polls");
  EXPECT_EQ(Balance(), 20);  // the charge waits for the scheduler to settle it

  ContextPtr cancelled = Context::WithCancel(Context::Background());
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancelled->Cancel();
  });
  auto ended = UpscaleWebService().UpscaleImage(Req(unit), cancelled, UpscaleWaitOptions{});
  stop.join();
  EXPECT_TRUE(absl::IsCancelled(ended.status())) << ended.status();
  EXPECT_EQ(Balance(), 20);  // a pending task is only waited for
}

}  // namespace
}  // namespace kavrel::upscale
