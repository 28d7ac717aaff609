// The asynchronous-task dispatcher against the MongoDB stand-in, with handlers scripted per case
// and short poll pauses; and its watch of "async_task", with polls of an hour and records written
// by a client of another pool, as `web` writes them.
#include "appserver/pkg/async_task/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "appserver/pkg/async_task/publisher.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/testing/test_store.h"
#include "nlohmann/json.hpp"
#include "standins/testing/child_process.h"
#include "standins/testing/mongo_env.h"

namespace kavrel::async_task {
namespace {

using mongo::Doc;
using ::testing::HasSubstr;

constexpr char kType[] = "TestKind";
constexpr DispatcherOptions kFast{.query_error_pause = std::chrono::milliseconds(5),
                                  .idle_pause = std::chrono::milliseconds(5)};

model::AsyncTask Load(const std::string& id) {
  auto task = mongodb::FindOneAs<model::AsyncTask>(mongo::Background(),
                                                   mongodb::MainDB().async_task, {{"_id", id}});
  EXPECT_TRUE(task.ok()) << task.status();
  return task.ok() ? *task : model::AsyncTask{};
}

std::string Publish(const std::string& biz_id, int64_t max_retry, const std::string& queue = "",
                    const std::string& type = kType) {
  auto id = PublishTask(mongo::Background(), type, biz_id, std::nullopt,
                        PublishOptions{.queue = queue, .max_retry = max_retry});
  EXPECT_TRUE(id.ok()) << id.status();
  return id.ok() ? *id : "";
}

// Counts of calls, per record id.
struct Calls {
  std::mutex mu;
  std::map<std::string, int> attempts;
  std::map<std::string, int> error_finishes;
  std::map<std::string, std::string> causes;

  int Attempts(const std::string& id) {
    std::lock_guard l(mu);
    return attempts[id];
  }
  int ErrorFinishes(const std::string& id) {
    std::lock_guard l(mu);
    return error_finishes[id];
  }
};

// A dispatcher serving one handler (and watching, given `watch`), stopped and joined at the end
// of the scope.
class Running {
 public:
  explicit Running(AsyncTaskHandler handler, DispatcherOptions options = kFast,
                   std::optional<WatchOptions> watch = std::nullopt)
      : dispatcher_(options), ctx_(Context::WithCancel(Context::Background())) {
    dispatcher_.AddHandler(std::move(handler));
    if (watch.has_value()) dispatcher_.Watch(*watch);
    EXPECT_TRUE(dispatcher_.Start(ctx_).ok());
  }
  ~Running() { Stop(); }
  Dispatcher& dispatcher() { return dispatcher_; }
  void Stop() {
    ctx_->Cancel();
    dispatcher_.Join();
  }

 private:
  Dispatcher dispatcher_;
  ContextPtr ctx_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { mongodb::testing::InstallTestMainDB("dispatcher"); }
};

// What one attempt does.
enum class Attempt { kSucceed, kFailRetryable, kFailFinal, kThrow, kDropPromise, kFinishElsewhere };

struct OutcomeCase {
  std::string name;
  int64_t max_retry;
  Attempt attempt;
  bool error_finish_fails;
  // Expected end state: status, retryTimes, attempts made, error-finishes called.
  std::string status;
  int64_t retry_times;
  int attempts;
  int error_finishes;
  std::string error_msg;  // a part of errorMsg; empty: no errorMsg stored
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class DispatcherOutcomeTest : public DispatcherTest,
                              public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(DispatcherOutcomeTest, RecordsTheOutcomeOnTheRecord) {
  const OutcomeCase& c = GetParam();
  const std::string id = Publish("biz-" + c.name, c.max_retry);
  Calls calls;
  AsyncTaskHandler handler{
      .task_type = kType,
      .concurrency = 2,
      .handle_func =
          [&](const ContextPtr&, const model::AsyncTask& task, std::promise<Result> result) {
            {
              std::lock_guard l(calls.mu);
              ++calls.attempts[task.id];
            }
            switch (c.attempt) {
              case Attempt::kSucceed:
                result.set_value({});
                return;
              case Attempt::kFailRetryable:
                result.set_value({.err = absl::UnavailableError("boom"), .retry = true});
                return;
              case Attempt::kFailFinal:
                result.set_value({.err = absl::NotFoundError("gone"), .retry = false});
                return;
              case Attempt::kThrow:
                throw std::runtime_error("handler blew up");
              case Attempt::kDropPromise:
                return;
              case Attempt::kFinishElsewhere: {
                auto marked = mongodb::MainDB().async_task.UpdateOne(
                    mongo::Background(), {{"_id", task.id}},
                    {{"$set", Doc{{"status", "Success"}, {"finishTime", mongodb::codec::Time::Now()}}}});
                EXPECT_TRUE(marked.ok());
                result.set_value({.err = absl::UnavailableError("late"), .retry = true});
                return;
              }
            }
          },
      .error_finish_func =
          [&](const ContextPtr&, const model::AsyncTask& task, const absl::Status& cause,
              std::promise<absl::Status> done) {
            {
              std::lock_guard l(calls.mu);
              ++calls.error_finishes[task.id];
              calls.causes[task.id] = std::string(cause.message());
            }
            done.set_value(c.error_finish_fails ? absl::InternalError("cannot finish")
                                                : absl::OkStatus());
          }};
  {
    Running running(handler);
    if (c.error_finish_fails) {
      // Each further attempt ends in another error-finish while it keeps failing.
      ASSERT_TRUE(testing::Eventually([&] { return calls.ErrorFinishes(id) >= 3; }));
    } else {
      ASSERT_TRUE(testing::Eventually([&] { return Load(id).status != "Pending"; }))
          << "attempts " << calls.Attempts(id);
      // A finished record is not taken again.
      ASSERT_TRUE(testing::Eventually([&] { return calls.Attempts(id) == c.attempts; }));
    }
  }
  model::AsyncTask stored = Load(id);
  EXPECT_EQ(stored.status, c.status);
  EXPECT_EQ(stored.retry_times, c.retry_times);
  if (!c.error_finish_fails) {
    EXPECT_EQ(calls.Attempts(id), c.attempts);
    EXPECT_EQ(calls.ErrorFinishes(id), c.error_finishes);
  }
  if (c.error_msg.empty()) {
    EXPECT_EQ(stored.error_msg, "");
  } else {
    EXPECT_THAT(stored.error_msg, HasSubstr(c.error_msg));
  }
  EXPECT_EQ(stored.finish_time.IsZero(), c.status == "Pending");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DispatcherOutcomeTest,
    ::testing::Values(
        OutcomeCase{"Success", 3, Attempt::kSucceed, false, "Success", 0, 1, 0, ""},
        OutcomeCase{"RetryRetryThenErrorFinish", 3, Attempt::kFailRetryable, false, "Error", 3, 3,
                    1, "boom"},
        OutcomeCase{"MaxRetryZeroErrorFinishesAtOnce", 0, Attempt::kFailRetryable, false, "Error",
                    1, 1, 1, "boom"},
        OutcomeCase{"NotRetryableErrorFinishesAtOnce", 3, Attempt::kFailFinal, false, "Error", 1,
                    1, 1, "gone"},
        OutcomeCase{"FailingErrorFinishLeavesItPending", 1, Attempt::kFailRetryable, true,
                    "Pending", 0, 0, 0, ""},
        OutcomeCase{"ThrowingHandlerCountsAsFailedAttempt", 2, Attempt::kThrow, false, "Error", 2,
                    2, 1, "handler blew up"},
        OutcomeCase{"DroppedPromiseCountsAsFailedAttempt", 2, Attempt::kDropPromise, false,
                    "Error", 2, 2, 1, "without a result"},
        OutcomeCase{"FinishedElsewhereIsNotOverwritten", 3, Attempt::kFinishElsewhere, false,
                    "Success", 0, 1, 0, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(DispatcherTest, RetryKeepsThePendingRecordWithTheCause) {
  const std::string id = Publish("retry-once", 3);
  std::atomic<int> attempts{0};
  std::atomic<int64_t> seen_retry_times{-1};
  {
    Running running({.task_type = kType,
                     .handle_func = [&](const ContextPtr&, const model::AsyncTask& task,
                                        std::promise<Result> result) {
                       if (attempts++ == 0) {
                         result.set_value({.err = absl::UnavailableError("first"), .retry = true});
                       } else {
                         seen_retry_times = task.retry_times;
                         result.set_value({});
                       }
                     }});
    ASSERT_TRUE(testing::Eventually([&] { return Load(id).status == "Success"; }));
  }
  // The second attempt got the record as marked by the first.
  EXPECT_EQ(seen_retry_times.load(), 1);
  model::AsyncTask stored = Load(id);
  EXPECT_EQ(stored.retry_times, 1);
  EXPECT_EQ(stored.error_msg, "first");
  EXPECT_FALSE(stored.last_retry_time.IsZero());
}

// With an hour's poll, after its first empty poll a producer takes a record only when its bell
// rings: a retry marked by a worker, and a record another job of this process published and rang
// for. Each record here fails its first attempt and succeeds on the second.
TEST_F(DispatcherTest, RetriesAndRungRecordsRunWithoutWaitingForThePoll) {
  std::mutex mu;
  std::map<std::string, int> attempts;
  Running running(
      {.task_type = kType,
       .handle_func =
           [&](const ContextPtr&, const model::AsyncTask& task, std::promise<Result> result) {
             std::lock_guard l(mu);
             if (attempts[task.id]++ == 0) {
               result.set_value({.err = absl::UnavailableError("first"), .retry = true});
             } else {
               result.set_value({});
             }
           }},
      DispatcherOptions{.query_error_pause = std::chrono::milliseconds(5),
                        .idle_pause = std::chrono::hours(1)});
  const auto succeeded = [](const std::string& id) {
    return testing::Eventually([&] { return Load(id).status == "Success"; },
                               std::chrono::seconds(60));
  };
  const std::string first = Publish("rung-1", 3);
  running.dispatcher().Notify(kType);
  ASSERT_TRUE(succeeded(first));
  const std::string second = Publish("rung-2", 3);
  running.dispatcher().Notify(kType);
  ASSERT_TRUE(succeeded(second));
  std::lock_guard l(mu);
  EXPECT_EQ(attempts[first], 2);
  EXPECT_EQ(attempts[second], 2);
  // A type without a handler has no bell: nothing happens.
  running.dispatcher().Notify("NoSuchKind");
}

TEST_F(DispatcherTest, TakesOnlyItsTypeAndQueues) {
  const std::string in_queue = Publish("a", 3, "gpu");
  const std::string no_queue = Publish("b", 3, "");
  const std::string other_queue = Publish("c", 3, "cpu");
  const std::string other_type = Publish("d", 3, "gpu", "UnknownKind");
  std::mutex mu;
  std::vector<std::string> seen;
  {
    Running running({.task_type = kType,
                     .queues = {"gpu"},
                     .handle_func = [&](const ContextPtr&, const model::AsyncTask& task,
                                        std::promise<Result> result) {
                       std::lock_guard l(mu);
                       seen.push_back(task.id);
                       result.set_value({});
                     }});
    ASSERT_TRUE(testing::Eventually([&] { return Load(in_queue).status == "Success"; }));
  }
  EXPECT_THAT(seen, ::testing::ElementsAre(in_queue));
  for (const std::string& id : {no_queue, other_queue, other_type}) {
    model::AsyncTask left = Load(id);
    EXPECT_EQ(left.status, "Pending") << id;
    EXPECT_EQ(left.retry_times, 0) << id;
  }

  // Without a queue list every queue is served.
  seen.clear();
  {
    Running running({.task_type = kType,
                     .handle_func = [&](const ContextPtr&, const model::AsyncTask& task,
                                        std::promise<Result> result) {
                       std::lock_guard l(mu);
                       seen.push_back(task.id);
                       result.set_value({});
                     }});
    ASSERT_TRUE(testing::Eventually([&] {
      return Load(no_queue).status == "Success" && Load(other_queue).status == "Success";
    }));
  }
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre(no_queue, other_queue));
  EXPECT_EQ(Load(other_type).status, "Pending");
}

// More records than one query returns, handled by several workers whose attempts are still
// running when the next query is made: each record is handed out exactly once, and no more
// attempts run at once than there are workers.
TEST_F(DispatcherTest, HandsEachRecordOutOnceWithinTheConcurrency) {
  constexpr int kRecords = 130;
  constexpr int kConcurrency = 3;
  for (int i = 0; i < kRecords; ++i) Publish("many-" + std::to_string(i), 3);
  std::mutex mu;
  std::map<std::string, int> attempts;
  std::atomic<int> in_flight{0}, max_in_flight{0}, done{0};
  {
    Running running({.task_type = kType,
                     .concurrency = kConcurrency,
                     .handle_func = [&](const ContextPtr&, const model::AsyncTask& task,
                                        std::promise<Result> result) {
                       int now = ++in_flight;
                       int seen = max_in_flight.load();
                       while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
                       }
                       {
                         std::lock_guard l(mu);
                         ++attempts[task.id];
                       }
                       // Answer from a thread of the handler's own, as a slow handler would.
                       std::thread([&in_flight, &done, r = std::move(result)]() mutable {
                         std::this_thread::sleep_for(std::chrono::milliseconds(2));
                         --in_flight;
                         r.set_value({});
                         ++done;
                       }).detach();
                     }});
    ASSERT_TRUE(testing::Eventually([&] { return done.load() == kRecords; },
                                    std::chrono::seconds(60)));
    ASSERT_TRUE(testing::Eventually([&] {
      auto left = mongodb::MainDB().async_task.CountDocuments(mongo::Background(),
                                                              {{"status", "Pending"}});
      return left.ok() && *left == 0;
    }));
  }
  EXPECT_EQ(attempts.size(), static_cast<size_t>(kRecords));
  for (const auto& [id, n] : attempts) EXPECT_EQ(n, 1) << id;
  EXPECT_LE(max_in_flight.load(), kConcurrency);
}

// Every thread ends once the context is cancelled: producers in a long pause, workers waiting for
// a record, and a worker waiting for a handler that never answers (that attempt is left
// unrecorded).
TEST_F(DispatcherTest, StopsPromptlyAndLeavesAnUnansweredAttemptUnrecorded) {
  const std::string id = Publish("never-answers", 3);
  std::promise<Result> kept;
  std::atomic<bool> taken{false};
  Running running({.task_type = kType,
                   .concurrency = 4,
                   .handle_func = [&](const ContextPtr&, const model::AsyncTask&,
                                      std::promise<Result> result) {
                     kept = std::move(result);
                     taken = true;
                   }},
                  DispatcherOptions{.query_error_pause = std::chrono::hours(1),
                                    .idle_pause = std::chrono::hours(1)});
  ASSERT_TRUE(testing::Eventually([&] { return taken.load(); }));
  running.Stop();  // returns only when every thread has ended
  model::AsyncTask stored = Load(id);
  EXPECT_EQ(stored.status, "Pending");
  EXPECT_EQ(stored.retry_times, 0);
}

TEST_F(DispatcherTest, HandlersAddedAfterStartAreNotServed) {
  const std::string id = Publish("late-handler", 3);
  std::atomic<int> calls{0};
  Dispatcher dispatcher(kFast);
  ContextPtr ctx = Context::WithCancel(Context::Background());
  ASSERT_TRUE(dispatcher.Start(ctx).ok());
  dispatcher.AddHandler({.task_type = kType,
                         .handle_func = [&](const ContextPtr&, const model::AsyncTask&,
                                            std::promise<Result> result) {
                           ++calls;
                           result.set_value({});
                         }});
  EXPECT_FALSE(dispatcher.Start(ctx).ok());
  ctx->Cancel();
  dispatcher.Join();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(Load(id).status, "Pending");
}

// ------------------------------------------------------------------------------ watching

constexpr DispatcherOptions kHourlyPoll{.query_error_pause = std::chrono::milliseconds(5),
                                        .idle_pause = std::chrono::hours(1)};
constexpr WatchOptions kQuickWatch{.await = std::chrono::milliseconds(200),
                                   .first_retry = std::chrono::milliseconds(20),
                                   .last_retry = std::chrono::milliseconds(100)};
// With polls of an hour, a record is taken in time only if its event (or a bell after a failure
// of the stream) reached the dispatcher.
constexpr auto kTaken = std::chrono::seconds(60);

class DispatcherWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mongodb::testing::InstallTestMainDB("dispatcher_watch", app_);
    auto pool = mongo::Pool::Create({.uri = kavrel::testing::MongoUri(),
                                     .connect_timeout = std::chrono::seconds(5),
                                     .server_selection_timeout = std::chrono::seconds(10),
                                     .app_name = "another-program"});
    ASSERT_TRUE(pool.ok()) << pool.status();
    other_ = *std::move(pool);
  }

  // A "Pending" record (or one of `status`) written by the other client, as PublishTask writes it.
  std::string WriteElsewhere(const std::string& biz_id, const std::string& status = "Pending") {
    model::AsyncTask record;
    record.id = AsyncTaskId(kType, biz_id);
    record.biz_id = biz_id;
    record.task_type = kType;
    record.status = status;
    record.max_retry = 3;
    record.create_time = record.update_time = mongodb::codec::Time::Now();
    EXPECT_TRUE(OtherAsyncTasks().InsertOne(mongo::Background(), mongodb::codec::ToBson(record)).ok());
    return record.id;
  }

  mongo::Collection OtherAsyncTasks() {
    return other_->GetDatabase(mongodb::MainDB().database().name()).GetCollection("async_task");
  }

  // Whether the dispatcher's watch waits on the server for a change now.
  bool Watching() {
    return testing::Eventually([&] {
      return mongodb::testing::WaitingChangeStreamReads(*other_, app_).value_or(0) == 1;
    }, kTaken);
  }

  absl::StatusOr<int64_t> Fault(std::string_view mode, mongo::Doc data) {
    data.AppendUtf8("appName", app_);
    mongo::Doc mode_and_data = *mongo::Doc::FromJson(R"({"mode": )" + std::string(mode) + "}");
    mode_and_data.AppendDocument("data", data);
    return mongodb::testing::SetChangeStreamFault(*other_, mode_and_data);
  }

  static bool Succeeds(const std::string& id) {
    return testing::Eventually([&] { return Load(id).status == "Success"; }, kTaken);
  }

  static AsyncTaskHandler Succeeding() {
    return {.task_type = kType,
            .handle_func = [](const ContextPtr&, const model::AsyncTask&,
                              std::promise<Result> result) { result.set_value({}); }};
  }

  const std::string app_ = kavrel::testing::UniqueDbName("dispatcher_watch");
  std::unique_ptr<mongo::Pool> other_;
};

TEST_F(DispatcherWatchTest, RecordsAnotherClientWritesAreTakenWithoutWaitingForThePoll) {
  Running running(Succeeding(), kHourlyPoll, kQuickWatch);
  ASSERT_TRUE(Watching());
  ASSERT_TRUE(Succeeds(WriteElsewhere("inserted")));
  // A record set back to "Pending" (as `web` re-arms a failed job) wakes it too.
  const std::string failed = WriteElsewhere("rearmed", "Error");
  ASSERT_TRUE(OtherAsyncTasks()
                  .UpdateOne(mongo::Background(), Doc{{"_id", failed}},
                             Doc{{"$set", Doc{{"status", "Pending"}}}})
                  .ok());
  ASSERT_TRUE(Succeeds(failed));
  ASSERT_TRUE(Succeeds(WriteElsewhere("another")));
}

// How a stream goes down: an error the driver does not resume after (a server without change
// streams answers 40573 to every attempt), or a cut connection whose reopening is cut too.
struct StreamFault {
  std::string name;
  std::string data;
};

void PrintTo(const StreamFault& f, std::ostream* os) { *os << f.name; }

class DispatcherStreamFaultTest : public DispatcherWatchTest,
                                  public ::testing::WithParamInterface<StreamFault> {};

TEST_P(DispatcherStreamFaultTest, FallsBackToThePollAndWatchesAgain) {
  Running running(Succeeding(), kHourlyPoll, kQuickWatch);
  ASSERT_TRUE(Watching());
  ASSERT_TRUE(Fault(R"("alwaysOn")", *mongo::Doc::FromJson(GetParam().data)).ok());
  // Written while every attempt to watch fails: the poll (rung as the watch fails) takes it.
  ASSERT_TRUE(Succeeds(WriteElsewhere("while-down")));
  absl::StatusOr<int64_t> failures = Fault(R"("off")", mongo::Doc());
  ASSERT_TRUE(failures.ok()) << failures.status();
  EXPECT_GE(*failures, 1) << "the stream failed";
  ASSERT_TRUE(Watching());
  ASSERT_TRUE(Succeeds(WriteElsewhere("back")));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DispatcherStreamFaultTest,
    ::testing::Values(StreamFault{"ServerWithoutChangeStreams", R"({"errorCode": 40573})"},
                      StreamFault{"LostConnection", R"({"closeConnection": true})"}),
    [](const auto& info) { return info.param.name; });

// The server no longer has the resume point (its history rolled over): the watcher gives up its
// token and watches from now on, and the poll covers the gap.
TEST_F(DispatcherWatchTest, AResumePointTheServerLostIsDroppedForAFreshStream) {
  Running running(Succeeding(), kHourlyPoll, kQuickWatch);
  ASSERT_TRUE(Watching());
  ASSERT_TRUE(Succeeds(WriteElsewhere("before")));
  mongo::Doc cut_and_forget{{"closeConnection", true}, {"forgetHistory", true}};
  ASSERT_TRUE(Fault(R"({"times": 1})", cut_and_forget).ok());
  ASSERT_TRUE(Watching());
  ASSERT_TRUE(Succeeds(WriteElsewhere("after")));
}

// Without Watch the dispatcher opens no stream: records from elsewhere wait for its poll.
TEST_F(DispatcherWatchTest, WithoutWatchTheDispatcherOnlyPolls) {
  Running running(Succeeding(), kFast);
  ASSERT_TRUE(Succeeds(WriteElsewhere("polled")));
  EXPECT_EQ(mongodb::testing::WaitingChangeStreamReads(*other_, app_).value_or(-1), 0);
}

}  // namespace
}  // namespace kavrel::async_task
