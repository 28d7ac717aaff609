// MongoDB operations and documents returned per pass of each job of `scheduler`, in a store that
// holds only the live work (10 pending units of one execution) and in the same store after
// months of finished work were added beside it: 100,000 finished units, 10,000 finished
// executions, tasks, asynchronous-task records and batch tasks. A job whose reads grow with the
// finished documents reads whole collections on a real deployment, every pass, for ever.
//
// Besides operations and returned documents, each pass's queries are weighed by what MongoDB
// reads for them with the declared indexes: the documents inside the bounds of the index that
// serves the query (its equality fields, then a range on the next field), or the whole collection
// when no index serves it. The MongoDB stand-in scans every collection whatever its indexes, so
// time says nothing here and is not reported.
//
// The baseline is the same pass in the store with the live work alone, measured in the same run;
// the targets are that nothing grows beyond it, and that a pass returns the live documents it
// works on, no more.
//
//   build-bench/bench/job_reads_bench [finished_executions=10000]
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "appserver/pkg/agent/executor/finisher/finisher.h"
#include "appserver/pkg/agent/executor/inference/unit_executor.h"
#include "appserver/pkg/agent/executor/scheduler/batch_scheduler.h"
#include "appserver/pkg/agent/executor/suspend/suspend_cleaner.h"
#include "appserver/pkg/agent/executor/testing/world.h"
#include "appserver/pkg/agent/segment/segment_executor.h"
#include "appserver/pkg/async_task/dispatcher.h"
#include "appserver/pkg/mongodb/codec/time.h"
#include "appserver/pkg/mongodb/indexes.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/mongodb/query_shape.h"
#include "base/context.h"
#include "bench/report/report.h"
#include "standins/testing/mongo_env.h"

namespace {

using namespace kavrel;
using mongo::Doc;
using mongo::ObjectId;
using mongodb::codec::Time;

constexpr int kUnitsPerExecution = 10;
constexpr int kLiveUnits = 10;
constexpr int kUnitBatch = 100;  // what the unit producer asks for when its queue is empty

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "job_reads_bench: %s\n", why.c_str());
  std::exit(1);
}

// ---- Counting commands and the documents their answers carry. ----
struct Reads {
  int64_t ops = 0;
  int64_t docs = 0;
  int64_t examined = 0;  // inside the serving indexes' bounds
  int64_t scanned = 0;   // the same queries without any index but _id
};
std::mutex reads_mu;
Reads reads;
std::vector<std::pair<std::string, mongodb::Query>> queries;  // of the pass, by collection
// The bench's own counting queries are not part of a pass.
thread_local bool weighing = false;

int64_t ReturnedDocs(const bson_t* reply) {
  if (reply == nullptr) return 0;
  Doc doc = Doc::CopyNative(reply);
  for (const char* batch : {"cursor.firstBatch", "cursor.nextBatch"}) {
    if (absl::StatusOr<Doc> list = doc.GetArray(batch); list.ok()) {
      return static_cast<int64_t>(list->size());
    }
  }
  if (std::optional<mongo::Element> value = doc.Find("value"); value && !value->IsNull()) return 1;
  return 0;
}

std::vector<std::vector<mongodb::KeyField>> IndexesOf(std::string_view collection) {
  std::vector<std::vector<mongodb::KeyField>> out{{{"_id", 1}}};
  for (const mongodb::IndexDeclaration& index : mongodb::DeclaredIndexes()) {
    if (index.collection == collection) out.push_back(index.keys);
  }
  return out;
}

int64_t Count(const std::string& collection, const Doc& filter) {
  weighing = true;
  auto n = mongodb::MainDB().database().GetCollection(collection).CountDocuments(
      mongo::Background(), filter);
  weighing = false;
  if (!n.ok()) Die(n.status().ToString());
  return *n;
}

// The documents MongoDB reads for `query` with the declared indexes.
int64_t Examined(const std::string& collection, const mongodb::Query& query) {
  std::optional<std::vector<mongodb::KeyField>> index =
      mongodb::ServingIndex(query.shape, IndexesOf(collection));
  if (!index) return Count(collection, Doc());
  const auto& eq = query.shape.equality;
  const auto& range = query.shape.range;
  std::set<std::string> bounded;
  for (const mongodb::KeyField& k : *index) {
    if (std::find(eq.begin(), eq.end(), k.field) != eq.end()) {
      bounded.insert(k.field);
      continue;
    }
    if (std::find(range.begin(), range.end(), k.field) != range.end()) bounded.insert(k.field);
    break;
  }
  Doc within;
  query.filter.ForEach([&](const mongo::Element& e) {
    if (bounded.contains(std::string(e.key()))) within.AppendElement(e.key(), e);
  });
  return Count(collection, within);
}

Reads TakeReads() {
  std::vector<std::pair<std::string, mongodb::Query>> pass;
  Reads out;
  {
    std::lock_guard lock(reads_mu);
    out = std::exchange(reads, {});
    pass = std::exchange(queries, {});
  }
  for (const auto& [collection, query] : pass) {
    out.examined += Examined(collection, query);
    out.scanned += query.shape.equality.end() !=
                           std::find(query.shape.equality.begin(), query.shape.equality.end(), "_id")
                       ? Examined(collection, query)
                       : Count(collection, Doc());
  }
  return out;
}

// ---- The stores. ----
void InsertAll(const mongo::Collection& collection, std::vector<Doc>& docs) {
  for (size_t i = 0; i < docs.size(); i += 1000) {
    std::vector<Doc> chunk(docs.begin() + i, docs.begin() + std::min(docs.size(), i + 1000));
    if (auto r = collection.InsertMany(mongo::Background(), chunk); !r.ok()) Die(r.status().ToString());
  }
  docs.clear();
}

// Months of finished work beside the live run: executions with their units, their tasks,
// asynchronous-task records and batch tasks, all finished.
void AddFinishedWork(int executions) {
  mongodb::KavrelMongoDB& db = mongodb::MainDB();
  const Time old = Time::Now().Add(-absl::Hours(24 * 90));
  const std::string uid = ObjectId::Generate().ToHex();
  std::vector<Doc> tasks, runs, units, async_tasks, batches;
  for (int e = 0; e < executions; ++e) {
    const ObjectId task_id = ObjectId::Generate();
    const ObjectId execution_id = ObjectId::Generate();
    tasks.push_back(Doc{{"_id", task_id},
                        {"uid", uid},
                        {"agentName", model::agent_name::kText2Image},
                        {"isDeleted", false},
                        {"segmentStatus", model::segment_status::kSuccess},
                        {"requestParams", Doc{{"showimage", "/nativefile/upload/old.png"}}},
                        {"lastRunTime", old},
                        {"updateTime", old}});
    runs.push_back(Doc{{"_id", execution_id},
                       {"uid", uid},
                       {"taskId", task_id.ToHex()},
                       {"status", model::execution_status::kSuccess},
                       {"requestParams", Doc{{"batchcount", kUnitsPerExecution}}},
                       {"isDeleted", false},
                       {"createTime", old}});
    for (int i = 1; i <= kUnitsPerExecution; ++i) {
      units.push_back(Doc{{"uid", uid},
                          {"idx", i},
                          {"taskId", task_id.ToHex()},
                          {"executionId", execution_id.ToHex()},
                          {"status", model::unit_status::kSuccess},
                          {"isDeleted", false},
                          {"createTime", old}});
    }
    async_tasks.push_back(Doc{{"_id", std::string(model::async_task_type::kPreProcess) + "_" + execution_id.ToHex()},
                              {"bizId", execution_id.ToHex()},
                              {"taskType", model::async_task_type::kPreProcess},
                              {"status", model::async_task_status::kSuccess},
                              {"isDeleted", false},
                              {"createTime", old}});
    if (e % 10 == 0) {
      batches.push_back(Doc{{"taskId", task_id.ToHex()},
                            {"status", model::batch_status::kFinished},
                            {"scheduleStrategy", e % 20 == 0 ? model::schedule_strategy::kBalance
                                                             : model::schedule_strategy::kOffPeak},
                            {"isDeleted", false},
                            {"createTime", old}});
    }
    if (units.size() >= 10000) {
      InsertAll(db.agent_task_execution_unit, units);
    }
  }
  InsertAll(db.agent_task, tasks);
  InsertAll(db.agent_task_execution, runs);
  InsertAll(db.agent_task_execution_unit, units);
  InsertAll(db.async_task, async_tasks);
  InsertAll(db.agent_batch_task, batches);
}

// ---- The jobs, one pass each. ----
struct Job {
  std::string name;
  std::string what;  // what the pass returns when nothing grows
  int64_t expected_docs;
  std::function<void()> pass;
};

std::vector<Job> Jobs(const ContextPtr& ctx) {
  static executor::FinishTaskExecutionExecutor finisher;
  static executor::SuspendCleanExecutor cleaner;
  static std::unique_ptr<executor::StrategyLoop> balance = executor::NewBalanceScheduler();
  static std::unique_ptr<executor::StrategyLoop> off_peak = executor::NewOffPeakScheduler();
  auto check = [](const absl::Status& s) {
    if (!s.ok()) Die(s.ToString());
  };
  return {
      {"dispatcher", "no pending record", 0,
       [&] {
         check(async_task::FetchPendingTasks(model::async_task_type::kPreProcess, {}, {}).status());
       }},
      {"unit_producer", "the 10 live units", kLiveUnits,
       [&] { check(inference::FetchRunnableUnits({}, kUnitBatch).status()); }},
      {"finisher", "the live execution and its units", 1 + kLiveUnits,
       [&] { check(finisher.TryFinishTaskExecutions().status()); }},
      {"suspend_cleaner", "the live execution and its units", 1 + kLiveUnits,
       [&] { check(cleaner.TryCleanTaskExecutions().status()); }},
      {"segmentation", "no task to segment", 0,
       [&] { check(segment::SegmentExecutor::FetchOne({}).status()); }},
      {"balance_strategy", "no batch to release", 0, [&] { check(balance->RunPass(ctx).status()); }},
      {"off_peak_strategy", "no batch to release", 0, [&] { check(off_peak->RunPass(ctx).status()); }},
  };
}

std::map<std::string, Reads> MeasurePasses(const std::vector<Job>& jobs) {
  std::map<std::string, Reads> out;
  for (const Job& job : jobs) {
    TakeReads();
    job.pass();
    out[job.name] = TakeReads();
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int finished_executions = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (finished_executions <= 0) Die("finished_executions must be positive");

  executor::testing::SetUpWorld("job_reads_bench");
  // The same store with the process's counting hooks.
  mongo::PoolOptions pool_options;
  pool_options.uri = testing::MongoUri();
  pool_options.hooks.started = [](const mongo::CommandStartedEvent& e) {
    if (weighing || e.command_name == "insert" || e.command_name == "createIndexes") return;
    std::vector<mongodb::Query> of_command;
    if (e.command != nullptr) of_command = mongodb::QueriesOf(Doc::CopyNative(e.command));
    std::lock_guard lock(reads_mu);
    ++reads.ops;
    for (mongodb::Query& q : of_command) {
      std::string collection = q.shape.collection;
      queries.emplace_back(std::move(collection), std::move(q));
    }
  };
  pool_options.hooks.succeeded = [](const mongo::CommandFinishedEvent& e) {
    if (weighing) return;
    const int64_t n = ReturnedDocs(e.reply);
    std::lock_guard lock(reads_mu);
    reads.docs += n;
  };
  auto pool = mongo::Pool::Create(std::move(pool_options));
  if (!pool.ok()) Die(pool.status().ToString());
  mongodb::SetMainDBForTest(std::make_unique<mongodb::KavrelMongoDB>(
      mongodb::MongoDatabase{*std::move(pool), testing::UniqueDbName("job_reads_bench")}));
  mongodb::CreateIndexes(mongodb::MainDB());

  // The live work: one execution with its units waiting for the broker.
  auto live = executor::testing::SeedRun({.units = kLiveUnits});
  if (!live.ok()) Die(live.status().ToString());

  ContextPtr ctx = Context::Background();
  const std::vector<Job> jobs = Jobs(ctx);
  const std::map<std::string, Reads> alone = MeasurePasses(jobs);
  AddFinishedWork(finished_executions);
  const std::map<std::string, Reads> grown = MeasurePasses(jobs);

  std::printf("One pass of each job: live work alone, then beside %d finished executions with %d "
              "units each\n\n",
              finished_executions, kUnitsPerExecution);
  std::printf("%-18s %6s %6s %9s %9s %9s %9s %9s  %s\n", "job", "ops", "ops", "returned",
              "returned", "examined", "examined", "no index", "expected to return");
  std::printf("%-18s %6s %6s %9s %9s %9s %9s %9s\n", "", "alone", "grown", "alone", "grown",
              "alone", "grown", "grown");
  for (const Job& job : jobs) {
    const Reads& a = alone.at(job.name);
    const Reads& g = grown.at(job.name);
    std::printf("%-18s %6lld %6lld %9lld %9lld %9lld %9lld %9lld  %s (%lld)\n", job.name.c_str(),
                static_cast<long long>(a.ops), static_cast<long long>(g.ops),
                static_cast<long long>(a.docs), static_cast<long long>(g.docs),
                static_cast<long long>(a.examined), static_cast<long long>(g.examined),
                static_cast<long long>(g.scanned), job.what.c_str(),
                static_cast<long long>(job.expected_docs));
  }
  std::printf("\nexamined: documents inside the bounds of the indexes that serve the pass's queries;"
              "\nno index: what the same queries read with only the _id index.\n");
  std::printf("\n");
  for (const Job& job : jobs) {
    const Reads& a = alone.at(job.name);
    const Reads& g = grown.at(job.name);
    // Nothing may grow: the targets are the figures of the store with the live work alone.
    bench::Report("job_reads." + job.name + ".ops_per_pass", static_cast<double>(g.ops), "ops",
                  static_cast<double>(a.ops), bench::ValueAtMost(static_cast<double>(a.ops)));
    bench::Report("job_reads." + job.name + ".returned_per_pass", static_cast<double>(g.docs),
                  "docs", static_cast<double>(a.docs),
                  bench::ValueAtMost(static_cast<double>(job.expected_docs)));
    bench::Report("job_reads." + job.name + ".examined_per_pass", static_cast<double>(g.examined),
                  "docs", static_cast<double>(a.examined),
                  bench::ValueAtMost(static_cast<double>(a.examined)));
  }
  return 0;
}
