// The unit executor against the test MongoDB, with a scripted inference in place of the broker.
#include "appserver/pkg/agent/executor/inference/unit_executor.h"

#include <deque>
#include <map>
#include <mutex>

#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/agent/executor/testing/world.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/power/power.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kavrel::inference {
namespace {

using executor::testing::CountPowerRecords;
using executor::testing::ReadExecution;
using executor::testing::ReadUnit;
using mongo::Doc;
using mongo::ObjectId;

// Polls `p` on the calling thread every 10 ms until it holds or `limit` has passed. Callers wrap
// the result in ASSERT_TRUE, so a condition that stays false ends the test after 20 seconds by
// default instead of hanging it.
bool Eventually(const std::function<bool()>& p, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline catches a condition that became true during the final sleep.
  // With a zero limit this is the only evaluation.
  return p();
}

// One scripted run of a unit.
struct Step {
  // When false, the result names no sidecar either, so the unit's stored "sdApiEndpoint" stays
  // null.
  bool start = true;               // report "StartInferring"
  // Each value p is reported as the pair {p, 1 - p}, in the order given; a falling value is
  // allowed and tests that stored progress only grows.
  std::vector<double> progress{};    // then these progress reports
  // Has no effect together with `wait_for_cancel`, which returns its own error first.
  std::optional<sd::RetryableError> error{};  // then fail with this, or succeed
  // Both hooks run on the thread that called the inferer, without the script lock held, so they
  // may use the database or call back into the inferer.
  std::function<void()> before{};  // runs first (e.g. the user suspends the unit)
  std::function<void()> during{};  // runs after the reports (e.g. the user deletes the task)
  bool wait_for_cancel = false;    // after the reports, wait until the run is cancelled
};

// Stands in for the broker by replaying one Step per run, looked up by unit id. A unit with no
// script, or with its steps used up, gets a default Step: it reports its start and succeeds.
// Worker threads call it concurrently, so `mu_` guards the scripts and the call counts, and the
// cancel count is atomic.
class ScriptedInferer : public sd::ImageInferer {
 public:
  // Replaces whatever steps the unit had left but keeps its call count. The key is the hex id,
  // which has to equal the `biz_id` the executor passes.
  void Script(const ObjectId& unit, std::vector<Step> steps) {
    std::lock_guard lock(mu_);
    scripts_[unit.ToHex()] = std::deque<Step>(steps.begin(), steps.end());
  }
  // Counts runs that were begun, whatever became of them; a unit that was not run gives 0.
  int Calls(const ObjectId& unit) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(unit.ToHex());
    return it == calls_.end() ? 0 : it->second;
  }
  // Counts over all units, and only waits that ended because the context was done, not those that
  // ran into the time limit.
  int Cancelled() const { return cancelled_; }

  // Both entry points share one script, so a test does not depend on which of them the executor
  // picks for the seeded execution.
  sd::InferenceResult Txt2ImgInfer(std::string_view biz_id, const model::AgentTaskExecution& e,
                                   int64_t idx, const sd::ProgressCallback& cb,
                                   const ContextPtr& ctx) const override {
    return Run(biz_id, e, idx, cb, ctx);
  }
  sd::InferenceResult Img2ImgInfer(std::string_view biz_id, const model::AgentTaskExecution& e,
                                   int64_t idx, const sd::ProgressCallback& cb,
                                   const ContextPtr& ctx) const override {
    return Run(biz_id, e, idx, cb, ctx);
  }

 private:
  sd::InferenceResult Run(std::string_view biz_id, const model::AgentTaskExecution&, int64_t,
                          const sd::ProgressCallback& cb, const ContextPtr& ctx) const {
    Step step{};
    {
      std::lock_guard lock(mu_);
      // Counted before any part of the step runs, so failed and cancelled runs count as well.
      ++calls_[std::string(biz_id)];
      auto& q = scripts_[std::string(biz_id)];
      if (!q.empty()) {
        // The step is copied out and removed while the lock is held. The lock ends with this
        // block, because the hooks and the wait below can take long and other workers need the
        // scripts meanwhile.
        step = q.front();
        q.pop_front();
      }
    }
    if (step.before) step.before();
    sd::InferenceResult r{};
    if (step.start) {
      // Set on the result before the step's error is looked at, so a run that starts and then
      // fails still returns the sidecar's name.
      r.sidecar = "sidecar-a";
      cb({.stage = sd::InferenceStage::kStartInferring, .progress = std::nullopt});
    }
    for (double p : step.progress) {
      cb({.stage = sd::InferenceStage::kInferring, .progress = sd::InferenceProgress{p, 1 - p}});
    }
    if (step.during) step.during();
    if (step.wait_for_cancel) {
      // The limit keeps a cancellation that does not arrive from blocking the worker, and with it
      // Join in Stop. `Cancelled()` then stays unchanged and the waiting test fails.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!ctx->Done() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (ctx->Done()) ++cancelled_;
      // Marked retryable, so the executor counts the run in `retry_time`, which the suspension
      // test waits for.
      r.error = sd::RetryableError{"rpc error: code = Canceled desc = context canceled", true};
      return r;
    }
    if (step.error) {
      r.error = step.error;
      return r;
    }
    // Reported only by a run that succeeds; the failing and cancelled paths have returned by now.
    cb({.stage = sd::InferenceStage::kDone, .progress = std::nullopt});
    // The sizes differ on purpose of the checks: two original images and one final image let a
    // test see that each list lands in its own field.
    r.response = sd::SdImg2ImgResponse{.original_images = {"http://o/1.png", "http://o/2.png"},
                                       .final_images = {"http://o/1.png"},
                                       .debug = R"({"seed":7})",
                                       .rt = 3};
    return r;
  }

  // The inference methods are const in the interface, so all the state they change has to be
  // mutable.
  mutable std::mutex mu_;
  mutable std::map<std::string, std::deque<Step>> scripts_;
  mutable std::map<std::string, int> calls_;
  mutable std::atomic<int> cancelled_{0};
};

// Tests use the executor in one of two ways: Start runs its threads in the background and the test
// polls the store, or the test makes its own TaskUnitExecutor and calls ExecuteTaskUnit for one
// synchronous run. In the second case `executor_` stays null and TearDown only cancels the
// context.
class UnitExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    executor::testing::SetUpWorld("unit_executor");
  }
  // Also reached when an ASSERT has left the test early, so the threads are joined before the
  // members they use are destroyed.
  void TearDown() override { Stop(); }

  // Runs with the present `ctx_`. After a Stop that context is cancelled, so a test that starts
  // again has to put in a new one first. The short pauses keep four retries within milliseconds of
  // waiting.
  void Start() {
    executor_ = std::make_unique<TaskUnitExecutor>(UnitExecutorOptions{
        .workers = 4, .idle_pause = std::chrono::milliseconds(10), .inferer = &inferer_,
        .retry_backoff = std::chrono::milliseconds(5)});
    ASSERT_TRUE(executor_->Start(ctx_).ok());
  }
  void Stop() {
    // Cancelling has to come before Join, since the context is what tells the threads to end. A
    // second call finds no executor and merely cancels again.
    ctx_->Cancel();
    if (executor_) executor_->Join();
    executor_.reset();
  }
  // A unit that cannot be read gives "", which Final takes as not finished, so polling goes on
  // over a failed read.
  static std::string Status(const ObjectId& unit) {
    auto u = ReadUnit(unit);
    return u.ok() ? u->status : "";
  }
  static bool Final(const ObjectId& unit) {
    std::string s = Status(unit);
    return s == "Success" || s == "Failed";
  }

  // Declared before `executor_` and therefore destroyed after it, as the executor keeps a pointer
  // to it.
  ScriptedInferer inferer_{};
  // Outlives the executor's threads, which TearDown stops.
  concurrency::Wakeup bell_{};
  ContextPtr ctx_ = Context::WithCancel(Context::Background());
  std::unique_ptr<TaskUnitExecutor> executor_{};
};

// The second field is the retryable flag: true asks for another run, false fails the unit at once.
sd::RetryableError Retryable(std::string text) { return {std::move(text), true}; }

TEST_F(UnitExecutorTest, RetryableFailuresAreCountedUpToFiveRuns) {
  struct Case {
    std::string name{};
    int failures{};
    std::string status{};
    int64_t retry_time{};
    std::string power{};
  };
  // Five runs is the limit, and the run that settles the unit is not counted in `retry_time`. Four
  // failures and a success leave 4; five failures also leave 4, because the fifth one ends the
  // unit.
  for (const Case& c : std::vector<Case>{{"four failures then success", 4, "Success", 4, "Consumed"},
                                         {"five failures", 5, "Failed", 4, "Cancelled"}}) {
    SCOPED_TRACE(c.name);
    auto run = executor::testing::SeedRun({.units = 1}).value();
    const ObjectId unit = run.units[0].id;
    std::vector<Step> steps{};
    for (int i = 1; i <= c.failures; ++i) steps.push_back({.error = Retryable("broker gone " + std::to_string(i))});
    // A succeeding step closes both scripts. In the second case it must stay unused: a sixth run
    // would take it and turn the unit into "Success".
    steps.push_back({});
    inferer_.Script(unit, steps);
    // The previous round's Stop cancelled the old context, and an executor started with it would
    // end at once.
    ctx_ = Context::WithCancel(Context::Background());
    Start();
    ASSERT_TRUE(Eventually([&] { return Final(unit); }));
    // The worker counts the run after finishing it; let it settle.
    ASSERT_TRUE(Eventually([&] { return ReadUnit(unit)->retry_time == c.retry_time; }));
    Stop();
    auto u = ReadUnit(unit).value();
    EXPECT_EQ(u.status, c.status);
    // Gives 5 in both cases: min(4 + 1, 5) and min(5 + 1, 5).
    EXPECT_EQ(inferer_.Calls(unit), std::min(c.failures + 1, 5));
    // One record in the final state shows that the charge was settled once, not once per run.
    EXPECT_EQ(CountPowerRecords("GenerateImage", unit.ToHex(), c.power), 1);
    EXPECT_EQ(executor::testing::PowerStatus("GenerateImage", unit.ToHex()).value(), c.power);
    if (c.status == "Failed") {
      // `error_msg` keeps the text of the last run, while `show_error_msg` holds a general "system
      // error" text instead of the internal one.
      EXPECT_EQ(u.error_msg, "broker gone 5");
      EXPECT_EQ(u.show_error_msg, "系统错误");
    } else {
      ASSERT_EQ(u.results.size(), 1u);
      EXPECT_EQ(u.results[0].final_image, "http://o/1.png");
      // Read as a raw document to check the stored field names and number types, which the decoded
      // unit would hide.
      auto doc = executor::testing::ReadDoc(mongodb::MainDB().agent_task_execution_unit, Doc{{"_id", unit}}).value();
      EXPECT_EQ(doc.GetUtf8("sdApiEndpoint").value(), "sidecar-a");
      EXPECT_EQ(doc.GetInt32("sdApiRt").value(), 3);
      EXPECT_EQ(doc.GetUtf8("debugInfo").value(), R"({"seed":7})");
      EXPECT_EQ(doc.GetArray("sdOriginalResultImages").value().size(), 2u);
    }
  }
}

TEST_F(UnitExecutorTest, ANonRetryableFailureOfUnitOneFailsItAtOnceAndStartsTheExecution) {
  auto run = executor::testing::SeedRun({.units = 2}).value();
  const ObjectId first = run.units[0].id, second = run.units[1].id;
  inferer_.Script(first, {{.start = false, .error = sd::RetryableError{"CUDA out of memory", false}}});
  // Unit two succeeds without reporting a start, so the "Running" execution checked below has to
  // come from unit one, although that unit failed before starting.
  inferer_.Script(second, {{.start = false, .wait_for_cancel = false}});
  Start();
  ASSERT_TRUE(Eventually([&] { return Final(first) && Final(second); }));
  Stop();
  auto u = ReadUnit(first).value();
  EXPECT_EQ(u.status, "Failed");
  EXPECT_EQ(u.error_msg, "CUDA out of memory");
  EXPECT_EQ(inferer_.Calls(first), 1);
  EXPECT_EQ(CountPowerRecords("GenerateImage", first.ToHex(), "Cancelled"), 1);
  EXPECT_EQ(ReadExecution(run.execution.id)->status, "Running");
  auto doc = executor::testing::ReadDoc(mongodb::MainDB().agent_task_execution_unit, Doc{{"_id", first}}).value();
  // The field has to be present and null; a missing field would be a different document.
  EXPECT_TRUE(doc.Find("sdApiEndpoint").has_value());
  EXPECT_TRUE(doc.Find("sdApiEndpoint")->IsNull());
}

TEST_F(UnitExecutorTest, FiveRetryableFailuresBeforeStartingLeaveTheExecutionPending) {
  auto run = executor::testing::SeedRun({.units = 1}).value();
  const ObjectId unit = run.units[0].id;
  // Here unit one fails for good as well, but through retryable errors used up over five runs, and
  // that leaves the execution "Pending", unlike a single non-retryable error.
  std::vector<Step> steps(5, Step{.start = false, .error = Retryable("unavailable")});
  inferer_.Script(unit, steps);
  Start();
  ASSERT_TRUE(Eventually([&] { return Final(unit); }));
  Stop();
  EXPECT_EQ(Status(unit), "Failed");
  EXPECT_EQ(ReadExecution(run.execution.id)->status, "Pending");
}

TEST_F(UnitExecutorTest, AUnitSuspendedAfterBeingQueuedIsCancelledAndNotChargedTwice) {
  auto run = executor::testing::SeedRun({.units = 1}).value();
  const ObjectId unit = run.units[0].id;
  // Runs on a worker thread as the step's `before` hook. A failed ASSERT in it returns from the
  // lambda only, and the test goes on.
  auto suspend = [unit] {
    // What the web API does when the user suspends a unit that has not started.
    ASSERT_TRUE(mongodb::MainDB()
                    .agent_task_execution_unit
                    .UpdateOne(mongo::Background(), Doc{{"_id", unit}},
                               Doc{{"$set", Doc{{"isDeleted", true}}}})
                    .ok());
    ASSERT_TRUE(power::UserPowerService()
                    .CancelConsumeUserPower(mongo::Background(), {"GenerateImage", unit.ToHex()})
                    .ok());
  };
  // The unit is deleted before its start is reported, so the start meets a deleted unit. The run
  // then waits for the executor to cancel it.
  inferer_.Script(unit, {{.start = true, .before = suspend, .wait_for_cancel = true}});
  Start();
  // `ctx_` is still live here, so the cancellation comes from the executor and not from Stop.
  ASSERT_TRUE(Eventually([&] { return inferer_.Cancelled() == 1; }));
  ASSERT_TRUE(Eventually([&] { return ReadUnit(unit)->retry_time == 1; }));
  // A few more producer rounds: a deleted unit is never picked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Stop();
  EXPECT_EQ(inferer_.Calls(unit), 1);
  auto u = ReadUnit(unit).value();
  EXPECT_EQ(u.status, "Pending");
  EXPECT_TRUE(u.is_deleted);
  // The hook has already cancelled the charge; a count of one shows that the executor's own
  // handling added no second record.
  EXPECT_EQ(CountPowerRecords("GenerateImage", unit.ToHex(), "Cancelled"), 1);
  EXPECT_EQ(CountPowerRecords("GenerateImage", unit.ToHex(), "Consumed"), 0);
}

// The user deletes the task while its unit is generating: the unit's power is given back at once,
// and whatever its run does next (succeed, fail for good, or ask for another run) neither charges
// it nor runs it again.
TEST_F(UnitExecutorTest, DeletingTheTaskOfAGeneratingUnitRefundsItWhateverTheRunDoesNext) {
  struct Case {
    std::string name{};
    std::optional<sd::RetryableError> end{};
  };
  for (const Case& c : std::vector<Case>{{"the run then succeeds", std::nullopt},
                                         {"the run then fails for good", sd::RetryableError{"CUDA out of memory", false}},
                                         {"the run then asks for another run", Retryable("broker gone")}}) {
    SCOPED_TRACE(c.name);
    auto run = executor::testing::SeedRun({.units = 1}).value();
    const ObjectId unit = run.units[0].id;
    auto balance = [&] {
      return power::UserPowerService().GetGetActiveUserPowerAmount(mongo::Background(), run.uid).value();
    };
    // Read after seeding, when the unit's 10 have already been taken, so a refund shows as an
    // increase.
    const int64_t before = balance();
    auto delete_task = [&] {
      // Makes sure the deletion meets a unit whose start has been stored; otherwise the case would
      // test a suspended unit instead.
      ASSERT_EQ(Status(unit), "Running");
      ASSERT_TRUE(agent::AgentTaskService().DeleteTask(mongo::Background(), run.task).ok());
    };
    inferer_.Script(unit, {{.progress = {0.5}, .error = c.end, .during = delete_task}});
    ctx_ = Context::WithCancel(Context::Background());
    Start();
    // The worker is done with the unit: it counted the failed settlement as a failed run (or,
    // were the deletion ignored, finished the unit as succeeded).
    ASSERT_TRUE(Eventually([&] {
      auto u = ReadUnit(unit);
      return u->retry_time == 1 || u->status == "Success";
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // more producer rounds
    Stop();
    // Holds for the retryable case too: the request for another run is not honoured once the unit
    // is deleted.
    EXPECT_EQ(inferer_.Calls(unit), 1);
    auto u = ReadUnit(unit).value();
    EXPECT_TRUE(u.is_deleted);
    EXPECT_EQ(u.status, "Failed");
    EXPECT_EQ(CountPowerRecords("GenerateImage", unit.ToHex(), "Cancelled"), 1);
    EXPECT_EQ(CountPowerRecords("GenerateImage", unit.ToHex(), "PreConsume"), 0);
    EXPECT_EQ(CountPowerRecords("GenerateImage", unit.ToHex(), "Consumed"), 0);
    // Exactly one refund: none would leave `before`, and two would give `before + 20`.
    EXPECT_EQ(balance(), before + 10);
  }
}

// The other order: a unit that succeeded before its task is deleted keeps its image and its charge.
TEST_F(UnitExecutorTest, DeletingTheTaskOfASucceededUnitKeepsItsCharge) {
  auto run = executor::testing::SeedRun({.units = 1}).value();
  const ObjectId unit = run.units[0].id;
  inferer_.Script(unit, {{}});
  Start();
  ASSERT_TRUE(Eventually([&] { return Final(unit); }));
  Stop();
  // Taken after Stop, with the charge settled, so any later change could come only from the
  // deletion.
  const int64_t before =
      power::UserPowerService().GetGetActiveUserPowerAmount(mongo::Background(), run.uid).value();
  ASSERT_TRUE(agent::AgentTaskService().DeleteTask(mongo::Background(), run.task).ok());
  auto u = ReadUnit(unit).value();
  EXPECT_TRUE(u.is_deleted);
  EXPECT_EQ(u.status, "Success");
  EXPECT_EQ(CountPowerRecords("GenerateImage", unit.ToHex(), "Consumed"), 1);
  EXPECT_EQ(power::UserPowerService().GetGetActiveUserPowerAmount(mongo::Background(), run.uid).value(),
            before);
}

// With an hour's poll, a unit made runnable after the producer parked runs only because its bell
// rang (as preprocessing in this process rings it).
TEST_F(UnitExecutorTest, AParkedProducerTakesARungUnitWithoutWaitingForThePoll) {
  concurrency::Wakeup& bell = bell_;
  // Eventually gives up after 20 seconds, far below the one-hour pause, so the unit can finish in
  // time only through the bell.
  executor_ = std::make_unique<TaskUnitExecutor>(UnitExecutorOptions{
      .workers = 2, .idle_pause = std::chrono::hours(1), .wakeup = &bell, .inferer = &inferer_});
  ASSERT_TRUE(executor_->Start(ctx_).ok());
  // Seeding has to wait for this. A producer still on its first look could find the unit by
  // itself, and the test would pass without the bell.
  ASSERT_TRUE(Eventually([&] { return bell.Waiters() == 1; }));  // found nothing, parked
  auto run = executor::testing::SeedRun({.units = 1}).value();
  const ObjectId unit = run.units[0].id;
  inferer_.Script(unit, {{}});
  bell.Notify();
  ASSERT_TRUE(Eventually([&] { return Final(unit); }));
  EXPECT_EQ(Status(unit), "Success");
}

TEST_F(UnitExecutorTest, ProgressOnlyGrowsAndUnitTwoDoesNotStartTheExecution) {
  auto run = executor::testing::SeedRun({.units = 2}).value();
  const ObjectId first = run.units[0].id, second = run.units[1].id;
  // Called directly instead of through Start, so the two units run one after the other in the
  // order chosen here and nothing has to be polled.
  TaskUnitExecutor executor({.workers = 1, .inferer = &inferer_, .retry_backoff = {}});
  // Unit 2 alone: the execution stays "Pending" until unit 1 starts.
  inferer_.Script(second, {{.progress = {0.5, 0.3}}});
  ASSERT_TRUE(executor.ExecuteTaskUnit(ReadUnit(second).value(), ctx_).ok());
  auto u = ReadUnit(second).value();
  EXPECT_EQ(u.status, "Success");
  // The later report of 0.3 is dropped, and success does not raise the value to 1.
  EXPECT_DOUBLE_EQ(u.progress, 0.5);
  EXPECT_EQ(ReadExecution(run.execution.id)->status, "Pending");

  inferer_.Script(first, {{.progress = {0.2}}});
  ASSERT_TRUE(executor.ExecuteTaskUnit(ReadUnit(first).value(), ctx_).ok());
  EXPECT_DOUBLE_EQ(ReadUnit(first)->progress, 0.2);
  EXPECT_EQ(ReadExecution(run.execution.id)->status, "Running");
  EXPECT_EQ(CountPowerRecords("GenerateImage", first.ToHex(), "Consumed"), 1);
}

TEST_F(UnitExecutorTest, ProgressIsWrittenOnlyWhileRunning) {
  auto run = executor::testing::SeedRun({.units = 1}).value();
  const ObjectId unit = run.units[0].id;
  ASSERT_TRUE(UpdateExecutionUnitProgress(0.4, unit).ok());
  EXPECT_DOUBLE_EQ(ReadUnit(unit)->progress, 0);  // still "Pending"
  // The status moves only from one of the listed states, and the result tells whether it moved.
  // The same call at the end gives false, because the unit is "Running" by then.
  ASSERT_TRUE(UpdateExecutionUnitStatus("Running", {"Pending"}, unit).value());
  ASSERT_TRUE(UpdateExecutionUnitProgress(0.4, unit).ok());
  // A lower value is not an error; it just changes nothing, so 0.4 stays.
  ASSERT_TRUE(UpdateExecutionUnitProgress(0.1, unit).ok());
  EXPECT_DOUBLE_EQ(ReadUnit(unit)->progress, 0.4);
  EXPECT_FALSE(UpdateExecutionUnitStatus("Running", {"Pending"}, unit).value());
}

TEST_F(UnitExecutorTest, AMissingExecutionFailsTheRunWithoutWriting) {
  auto run = executor::testing::SeedRun({.units = 1}).value();
  // The execution is only marked deleted, and the executor treats that as missing.
  ASSERT_TRUE(mongodb::MainDB()
                  .agent_task_execution.UpdateOne(mongo::Background(), Doc{{"_id", run.execution.id}},
                                                  Doc{{"$set", Doc{{"isDeleted", true}}}})
                  .ok());
  TaskUnitExecutor executor({.workers = 1, .inferer = &inferer_, .retry_backoff = {}});
  absl::Status s = executor.ExecuteTaskUnit(run.units[0], ctx_);
  EXPECT_FALSE(s.ok());
  // The run fails before the inferer is reached, so no inference is spent on a unit without an
  // execution.
  EXPECT_EQ(inferer_.Calls(run.units[0].id), 0);
  EXPECT_EQ(Status(run.units[0].id), "Pending");
}

}  // namespace
}  // namespace kavrel::inference
