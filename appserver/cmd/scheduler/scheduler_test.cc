// The job host in process (order of start and stop, errors, the dispatcher job with a registered
// handler against the MongoDB stand-in), and the built `scheduler` program (start-up in order,
// metrics, stop on SIGTERM with its texts and exit status).
#include "appserver/cmd/scheduler/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appserver/cmd/scheduler/jobs.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/async_task/dispatcher.h"
#include "appserver/pkg/async_task/publisher.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/testing/test_store.h"
#include "nlohmann/json.hpp"
#include "standins/testing/child_process.h"
#include "standins/testing/mongo_env.h"

namespace kavrel::scheduler {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Captures the log lines of this process.
class LogCapture {
 public:
  // Installs a process-wide sink that holds `this`, so the capture has to outlive every thread
  // that logs. The tests declare it first, which destroys it after the host and the future of
  // Start.
  LogCapture() {
    log::SetSinkForTest([this](std::string_view line) {
      // Start logs from its own thread while the test polls Matching, so both sides take the lock.
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  // Takes the sink out before `lines_` is destroyed; a later log line would otherwise write
  // through a dangling `this`.
  ~LogCapture() { log::SetSinkForTest(nullptr); }

  // The lines that hold any of `needles`, in order, as the needle they hold.
  std::vector<std::string> Matching(const std::vector<std::string>& needles) {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      // The needles are tried in list order and the break ends the search at the first hit, so one
      // log line adds at most one entry, even if it holds two needles.
      for (const std::string& n : needles) {
        if (line.find(n) != std::string::npos) {
          out.push_back(n);
          break;
        }
      }
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A stop signal the test gives.
struct StopButton {
  // Declared before `future`, whose initialiser calls pressed.get_future(); swapping the two
  // members would use the promise before it is constructed.
  std::promise<void> pressed;
  // Shared, because the future is copied into the option and from there into `wait_for_stop`, and
  // std::function needs a copyable callable.
  std::shared_future<void> future = pressed.get_future().share();
  Option AsOption() {
    // The copy of the future keeps the shared state alive, and a press made before the host starts
    // waiting is remembered.
    return [f = future](Options& o) {
      o.wait_for_stop = [f] {
        f.wait();
        // The signal number the hook has to return (SIGTERM on Linux); Start ignores it.
        return 15;
      };
    };
  }
};

// Follows one whole run of the host: configure function, jobs, stop signal, cancellation, stop
// waits, and the log line of each stage.
TEST(SchedulerHost, StartsJobsInOrderThenStopsThemOnTheSignal) {
  LogCapture logs;
  StopButton stop;
  // Written by the threads of Start and read here only after result.get(), which orders the
  // accesses without a lock.
  std::vector<std::string> order;
  ContextPtr seen_ctx;
  Scheduler host;
  // Port 0 starts no metrics server, which is why "Metrics Server started" is searched for below
  // but not expected.
  host.With(WithMetricsPort(0)).With(stop.AsOption());
  // Added before Start, so it sits ahead of the job that the configure function appends: the order
  // is "direct", then "configured job", although "configure" itself is recorded before both.
  host.AddCustomJob([&](const ContextPtr& ctx) {
    order.push_back("direct");
    seen_ctx = ctx;
    return absl::OkStatus();
  });
  // The second Configure call replaces this function, so "replaced" must not show up in `order`.
  host.Configure([&](Scheduler&, const ContextPtr&) { order.push_back("replaced"); });
  host.Configure([&](Scheduler& s, const ContextPtr& ctx) {
    EXPECT_FALSE(ctx->Done());
    order.push_back("configure");
    // Appended while Start is still inside the configure call, before its loop over the jobs
    // begins, so the job starts in this same run.
    s.AddCustomJob([&](const ContextPtr&) {
      order.push_back("configured job");
      return absl::OkStatus();
    });
    s.AddStopWait([&] {
      EXPECT_TRUE(seen_ctx->Done());  // waits run after the jobs' context was cancelled
      order.push_back("stop wait");
    });
  });
  // Start blocks until the stop button is pressed, so it needs a thread of its own.
  std::future<absl::Status> result =
      std::async(std::launch::async, [&] { return host.Start(Context::Background()); });
  // This is the last line Start logs before it waits for the signal. By then all jobs have started
  // and `seen_ctx` is set.
  ASSERT_TRUE(testing::Eventually(
      [&] { return !logs.Matching({"Scheduler Server Started"}).empty(); }));
  EXPECT_FALSE(seen_ctx->Done());
  stop.pressed.set_value();
  absl::Status stopped = result.get();
  EXPECT_TRUE(IsServerStopped(stopped)) << stopped;
  EXPECT_EQ(stopped.message(), "server Stopped");
  EXPECT_TRUE(seen_ctx->Done());
  EXPECT_THAT(order, ElementsAre("configure", "direct", "configured job", "stop wait"));
  EXPECT_THAT(logs.Matching({"Custom Scheduler started", "cron scheduler started",
                             "Metrics Server started", "Scheduler Server Started",
                             "System interrupt signal received, ready to stop server",
                             "cron scheduler stopped", "Scheduler Server Shutdownd"}),
              ElementsAre("Custom Scheduler started", "cron scheduler started",
                          "Scheduler Server Started",
                          "System interrupt signal received, ready to stop server",
                          "cron scheduler stopped", "Scheduler Server Shutdownd"));
}

TEST(SchedulerHost, AFailingJobEndsTheStartWithItsError) {
  LogCapture logs;
  std::vector<int> started;
  ContextPtr jobs;
  Scheduler host;
  host.With(WithMetricsPort(0))
      .AddCustomJob([&](const ContextPtr& ctx) {
        // Keeps the context beyond the start, to check that Start cancels it on the error path
        // too; job 1 is already running then and has to be told to stop.
        jobs = ctx;
        started.push_back(1);
        return absl::OkStatus();
      })
      .AddCustomJob([&](const ContextPtr&) {
        started.push_back(2);
        return absl::InternalError("job 2 cannot start");
      })
      .AddCustomJob([&](const ContextPtr&) {
        started.push_back(3);
        return absl::OkStatus();
      });
  // Can run on the test's own thread: the error of job 2 returns before Start reaches the wait for
  // the signal.
  absl::Status s = host.Start(Context::Background());
  EXPECT_EQ(s, absl::InternalError("job 2 cannot start"));
  EXPECT_THAT(started, ElementsAre(1, 2));
  EXPECT_TRUE(jobs->Done());
  // Both lines are logged after the loop over the jobs, so neither may appear when a job fails.
  EXPECT_TRUE(logs.Matching({"Custom Scheduler started", "cron scheduler started"}).empty());
}

// The registered jobs with one more handler against the stand-in: a published task reaches the
// handler and is recorded, and the stop ends every dispatcher thread.
TEST(SchedulerHost, RegisteredDispatcherRunsAPublishedTask) {
  mongodb::testing::InstallTestMainDB("scheduler");
  // Published before the host exists, so the dispatcher has to find a record that is already
  // stored, not just one written while it runs.
  auto id = async_task::PublishTask(mongo::Background(), "SchedulerTestKind", "biz-1",
                                    std::nullopt, async_task::PublishOptions{.max_retry = 3});
  ASSERT_TRUE(id.ok()) << id.status();
  std::promise<std::string> handled;
  StopButton stop;
  Scheduler host;
  host.With(WithMetricsPort(0)).With(stop.AsOption());
  host.Configure([&](Scheduler& s, const ContextPtr& ctx) {
    // The handler goes to the same dispatcher that RegisterJobs hooks up. Jobs start only after
    // the configure function has returned, so the handler is in place by then.
    async_task::AsyncTaskDispatcher().AddHandler(
        {.task_type = "SchedulerTestKind",
         .handle_func = [&](const ContextPtr&, const model::AsyncTask& task,
                            std::promise<async_task::Result> result) {
           result.set_value({});
           // A promise takes one value and throws on a second, so this handler counts on being
           // called once.
           handled.set_value(task.biz_id);
         }});
    RegisterJobs(s, ctx);
  });
  std::future<absl::Status> result =
      std::async(std::launch::async, [&] { return host.Start(Context::Background()); });
  std::future<std::string> biz = handled.get_future();
  ASSERT_EQ(biz.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(biz.get(), "biz-1");
  // The handler's result is given before the dispatcher records it, so the status is polled
  // instead of read once.
  ASSERT_TRUE(testing::Eventually([&] {
    auto task = mongodb::FindOneAs<model::AsyncTask>(
        mongo::Background(), mongodb::MainDB().async_task, {{"_id", *id}});
    return task.ok() && task->status == "Success";
  }));
  stop.pressed.set_value();
  EXPECT_TRUE(IsServerStopped(result.get()));
  // The host waited for the dispatcher's threads: joining again returns at once.
  async_task::AsyncTaskDispatcher().Join();
}

// ---------------------------------------------------------------------------- the built program

std::string BinaryDir() {
  // readlink writes no terminating zero; the string is therefore built from the returned length.
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "build";
  std::string exe(buf, static_cast<size_t>(n));
  // Drops the file name, then the directory: /x/build/tests/scheduler_test becomes /x/build/tests
  // and then /x/build, next to which bin/scheduler is looked up.
  std::string tests = exe.substr(0, exe.rfind('/'));
  return tests.substr(0, tests.rfind('/'));
}

std::string ConfigDir(const std::string& db_name) {
  auto dir = kavrel::testing::MakeTempDir("kavrel-scheduler");
  EXPECT_TRUE(dir.ok());
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // path is returned.
  std::ofstream(*dir + "/application.yaml")
      << "mongodb:\n  url: " << kavrel::testing::MongoUri() << "\n  dbName: " << db_name
      << "\n  timeout: 5\n  connectTimeout: 5\n";
  return *dir;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as empty text, which lets the test poll before the child
  // has written anything.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Positions of the texts in `text`, in the order given; npos for a missing one.
std::vector<size_t> Positions(const std::string& text, const std::vector<std::string>& needles) {
  // Each text is searched from the start of the log on its own, so a position is that of its first
  // occurrence; the caller compares the order.
  std::vector<size_t> out;
  for (const std::string& n : needles) out.push_back(text.find(n));
  return out;
}

TEST(SchedulerProgram, StartsInOrderServesMetricsAndStopsOnSigterm) {
  const int port = kavrel::testing::FreeLoopbackPort();
  auto dir = kavrel::testing::MakeTempDir("kavrel-scheduler-out");
  ASSERT_TRUE(dir.ok());
  const std::string out = *dir + "/stdout";
  // The child's standard output goes to a file through the shell, so that its log can be read.
  const std::string command = "exec " + BinaryDir() + "/bin/scheduler -metricsPort " +
                              std::to_string(port) + " >" + out;
  kavrel::testing::SpawnOptions options;
  options.extra_env = {"APP_CONFIG_DIR=" + ConfigDir(kavrel::testing::UniqueDbName("sched")),
                       "CONFIG_FILE="};
  // `exec` replaces the shell with the scheduler, so the stop signal reaches the program itself
  // and the exit status is its own.
  auto child = kavrel::testing::ChildProcess::Spawn({"/bin/sh", "-c", command}, options);
  ASSERT_TRUE(child.ok()) << child.status();

  httplib::Client client("127.0.0.1", port);
  ASSERT_TRUE(kavrel::testing::Eventually(
      [&] {
        auto metrics = client.Get("/metrics");
        return metrics && metrics->status == 200 &&
               metrics->body.find("process_cpu_seconds_total") != std::string::npos;
      },
      std::chrono::seconds(60)));
  // The metrics thread is started before the host logs this line, so a served endpoint does not
  // yet prove that start-up is over.
  ASSERT_TRUE(kavrel::testing::Eventually(
      [&] { return ReadFile(out).find("Scheduler Server Started") != std::string::npos; },
      std::chrono::seconds(30)));

  // The host's default limit of 10 seconds applies once to the jobs' threads and once to the
  // shutdown hooks; 20 seconds is the sum of both.
  int status = child->Stop(std::chrono::seconds(20));
  // WEXITSTATUS means something only after a normal exit; a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);

  const std::string log = ReadFile(out);
  // Logged by the metrics server's own thread, so in no fixed order with the host's lines.
  EXPECT_THAT(log, HasSubstr("Metrics Server started at 127.0.0.1:" + std::to_string(port) + " \n"));
  const std::vector<std::string> steps = {
      "MongoDB[",  // the store, after the configuration and the constants
      "Init MongoDB IdSeqService",
      "Init native fileserver",
      "Init empty nsfw service",
      "async task dispatcher started",
      "Custom Scheduler started",
      "Scheduler Server Started",
      "System interrupt signal received, ready to stop server",
      "Scheduler Server Shutdownd",
      "[fatal] server Stopped",
  };
  std::vector<size_t> at = Positions(log, steps);
  for (size_t i = 0; i < steps.size(); ++i) {
    // Checked before the comparison because npos is the largest size_t: a text that was not found
    // would pass as "later" than its predecessor.
    ASSERT_NE(at[i], std::string::npos) << "missing: " << steps[i] << "\n" << log;
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]) << steps[i - 1] << " before " << steps[i];
    }
  }
}

}  // namespace
}  // namespace kavrel::scheduler
