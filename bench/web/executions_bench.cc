// The executions poll (`TaskExecutions`) on a page of 30 executions with 4 units each, with 1,000
// executions of the task stored, against the MongoDB stand-in: polls per second, and MongoDB
// operations per poll beside the count that reading every display name for every execution
// would make (3 reads of task and page, one waiting count per waiting execution, and four name
// look-ups per execution: 153 here). Target: at most 40 operations per poll.
//
//   build-bench/bench/web_executions_bench [seconds, default 5]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

#include "appserver/biz/agent/task_execution.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/driver/pool.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "bench/report/report.h"
#include "standins/testing/mongo_env.h"

namespace {

using namespace kavrel;
using mongo::Doc;
using mongo::ObjectId;

constexpr int kStored = 1000;
constexpr int kPage = 30;
constexpr int kUnits = 4;
constexpr char kUid[] = "64674672e2557c553803d519";

// Counts the commands started through the pool, the set-up inserts included, so a measurement has
// to take the difference between two readings. It is atomic because the hook may run on any thread
// that sends a command.
std::atomic<int64_t> operations{0};

// Ends the process on the first failed step, so the benchmark never measures a half-filled
// database.
void Check(const absl::Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, std::string(s.message()).c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  // Log lines go to an empty sink, which keeps their output out of the timing and the results.
  log::SetSinkForTest([](std::string_view) {});

  mongo::PoolOptions options;
  options.uri = testing::MongoUri();
  // The hook has to be in the options before the pool is created from them.
  options.hooks.started = [](const mongo::CommandStartedEvent&) { operations.fetch_add(1); };
  auto pool = mongo::Pool::Create(options);
  Check(pool.status(), "pool");
  // The pool may be taken out of its result here because the check above has already ended the
  // process on an error. The database gets a name of its own, so documents of other runs do not
  // enter the counts.
  mongodb::SetMainDBForTest(std::make_unique<mongodb::KavrelMongoDB>(
      mongodb::MongoDatabase{*std::move(pool), testing::UniqueDbName("bench_executions")}));
  mongodb::KavrelMongoDB& db = mongodb::MainDB();

  // Reference documents the executions name.
  Check(db.locations.InsertOne(mongo::Background(), Doc{{"_id", int64_t{5}}, {"name", "Beach"}, {"isDeleted", 0}}).status(), "template");
  // The ids have to agree with the request parameters below, which name location 5, model 7 and
  // tags 1 and 2. Tag 3 is stored but not named by the executions.
  Check(db.fashion_models.InsertOne(mongo::Background(), Doc{{"_id", int64_t{7}}, {"image", "m.png"}}).status(), "model");
  for (int64_t id : {1, 2, 3}) {
    Check(db.tags.InsertOne(mongo::Background(), Doc{{"_id", id}, {"name", "tag" + std::to_string(id)}}).status(), "tag");
  }
  model::AgentTask task;
  task.id = ObjectId::Generate();
  task.uid = kUid;
  task.name = "bench";
  task.agent_name = "model";
  Check(db.agent_task.InsertOne(mongo::Background(), mongodb::codec::ToBson(task)).status(), "task");
  const std::string task_id = task.id.ToHex();

  // Every execution gets these same parameters, so the page names the same few documents over and
  // over. That repetition is what separates one look-up per name from one per execution.
  model::AgentRequestParams params{.param_type = "template", .batch_count = kUnits, .image = "a.png",
                                   .show_image = "a.png", .denoise_type = 3, .location_id = 5,
                                   .fashion_model_id = 7, .tag_ids = {1, 2}};
  std::vector<Doc> executions, units;
  for (int i = 1; i <= kStored; ++i) {
    model::AgentTaskExecution e;
    e.id = ObjectId::Generate();
    e.uid = kUid;
    e.task_id = task_id;
    e.agent_name = "model";
    e.execute_seq = i;
    e.request_params = params;
    e.create_time = mongodb::codec::Time::Now();
    // The newest page waits in the queue; the rest has finished.
    e.status = i > kStored - kPage ? "Pending" : "Success";
    executions.push_back(mongodb::codec::ToBson(e));
    // Units are stored for the waiting executions alone: i runs from 971 to 1000 here, which makes
    // 30 executions and 120 units.
    if (i > kStored - kPage) {
      for (int u = 1; u <= kUnits; ++u) {
        model::AgentTaskExecutionUnit unit;
        unit.id = ObjectId::Generate();
        unit.uid = kUid;
        unit.idx = u;
        unit.task_id = task_id;
        unit.execution_id = e.id.ToHex();
        unit.status = "Pending";
        units.push_back(mongodb::codec::ToBson(unit));
      }
    }
    // Inserts happen in full batches of 200 and nothing is flushed after the loop, so kStored has
    // to stay a multiple of 200. With 1000, the fifth batch goes out on the last pass.
    if (executions.size() == 200) {
      Check(db.agent_task_execution.InsertMany(mongo::Background(), executions).status(), "executions");
      executions.clear();
    }
  }
  Check(db.agent_task_execution_unit.InsertMany(mongo::Background(), units).status(), "units");

  // One poll, counted.
  const int64_t before = operations.load();
  auto page = biz::TaskExecutionService().TaskExecutions(kUid, task_id, 0, 1);
  const int64_t per_poll = operations.load() - before;
  // A short page would need fewer operations and make the count look better than it is, so it ends
  // the run before anything is reported.
  if (!page.ok() || (*page)["list"].size() != static_cast<size_t>(kPage)) {
    std::fprintf(stderr, "the poll did not answer a full page\n");
    return 1;
  }
  // The waiting counts come to kPage because every execution on the newest page is "Pending".
  const int64_t plain = 3 + kPage + 4 * kPage;

  int64_t polls = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  // The clock is checked between polls, so the last one may end after the deadline. The rate
  // divides by the time measured after the loop, not by the requested seconds.
  while (std::chrono::steady_clock::now() < until) {
    auto r = biz::TaskExecutionService().TaskExecutions(kUid, task_id, 0, 1);
    // A failed poll ends the run without a report, so the rate covers successful polls alone.
    if (!r.ok()) return 1;
    ++polls;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("executions poll: %d executions stored, page of %d x %d units\n", kStored, kPage, kUnits);
  std::printf("  MongoDB operations per poll: %lld (every name read per execution: %lld; target <= 40)\n",
              static_cast<long long>(per_poll), static_cast<long long>(plain));
  std::printf("  polls per second (one client): %.1f\n", polls / elapsed);
  // The second argument pair gives the computed count as the baseline, while the limit of 40
  // applies to the measured value itself.
  bench::Report("web.executions_poll.mongo_ops", static_cast<double>(per_poll), "ops",
                static_cast<double>(plain), bench::ValueAtMost(40));
  bench::Report("web.executions_poll.polls_per_second", polls / elapsed, "polls/s", std::nullopt);
  return 0;
}
