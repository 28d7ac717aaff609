// Units per second through the unit executor, the built `broker` program and two built `sidecar`
// programs driving two instant web UI stand-ins (separate processes, like the file-store
// stand-in and the MongoDB stand-in), with the finisher running beside it; the MongoDB
// operations per unit, counted by the command monitor and split by job, command and collection;
// and this process's CPU time per unit (the executor's and the finisher's work: every stand-in
// runs in a process of its own).
//
// Baseline measured in the same run: the same number of Txt2Img calls made directly with
// SdClient, two at a time, through the same broker and sidecars (no MongoDB, no file store).
//
// A second phase counts the operations of a unit with two progress reports exactly: the same
// jobs with an in-process inference that reports "StartInferring", two progress values and a
// result at once.
//
//   build-bench/bench/executor_bench [units=1000]
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "appserver/pkg/agent/executor/finisher/finisher.h"
#include "appserver/pkg/agent/executor/inference/unit_executor.h"
#include "appserver/pkg/agent/executor/testing/programs.h"
#include "appserver/pkg/agent/executor/testing/world.h"
#include "appserver/pkg/agent/sd/inference.h"
#include "appserver/pkg/fileserver/fileserver.h"
#include "appserver/pkg/mongodb/command_monitor.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "bench/report/report.h"
#include "bson/bson.h"
#include "standins/testing/child_process.h"
#include "standins/testing/mongo_env.h"

namespace {

using namespace kavrel;
using Clock = std::chrono::steady_clock;
using executor::testing::SeededRun;

// ---- Counting MongoDB commands by the job that sent them. ----
thread_local const char* tag = "executor";

struct OpKey {
  std::string tag, command, collection;
  bool operator<(const OpKey& o) const {
    return std::tie(tag, command, collection) < std::tie(o.tag, o.command, o.collection);
  }
};
struct OpCount {
  int64_t n = 0;
  double ms = 0;  // time until the answer, as the command monitor sees it
};
std::mutex ops_mu;
std::map<OpKey, OpCount> ops;
// A command starts and finishes on the thread that runs it.
thread_local OpKey last_started;

void Count(const mongo::CommandStartedEvent& e) {
  std::string collection;
  bson_iter_t it;
  if (e.command != nullptr && bson_iter_init(&it, e.command) && bson_iter_next(&it) &&
      BSON_ITER_HOLDS_UTF8(&it)) {
    collection = bson_iter_utf8(&it, nullptr);
  }
  last_started = {tag, std::string(e.command_name), collection};
  std::lock_guard lock(ops_mu);
  ++ops[last_started].n;
}
void Finished(const mongo::CommandFinishedEvent& e) {
  std::lock_guard lock(ops_mu);
  ops[last_started].ms += e.duration.count() / 1000.0;
}
std::map<OpKey, OpCount> TakeOps() {
  std::lock_guard lock(ops_mu);
  return std::exchange(ops, {});
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Die(const std::string& what) {
  std::fprintf(stderr, "executor_bench: %s\n", what.c_str());
  std::exit(1);
}

// Prints the table and answers the operations per unit.
double PrintOps(const std::map<OpKey, OpCount>& counted, int64_t units) {
  int64_t total = 0;
  std::map<std::string, int64_t> by_tag;
  for (const auto& [k, c] : counted) {
    if (k.tag == "bench") continue;
    total += c.n;
    by_tag[k.tag] += c.n;
  }
  std::printf("  MongoDB operations per unit: %.2f (target at most 15)\n", double(total) / units);
  for (const auto& [t, n] : by_tag) std::printf("    %-9s %6.2f\n", t.c_str(), double(n) / units);
  std::printf("      %-9s %-18s %-30s %6s %12s\n", "job", "command", "collection", "/unit", "ms/command");
  for (const auto& [k, c] : counted) {
    if (k.tag == "bench") continue;
    std::printf("      %-9s %-18s %-30s %6.2f %12.2f\n", k.tag.c_str(), k.command.c_str(),
                k.collection.c_str(), double(c.n) / units, c.n > 0 ? c.ms / c.n : 0.0);
  }
  return double(total) / units;
}

// An inference that answers at once with two progress reports.
class InstantInferer : public sd::ImageInferer {
 public:
  sd::InferenceResult Txt2ImgInfer(std::string_view, const model::AgentTaskExecution&, int64_t,
                                   const sd::ProgressCallback& cb, const ContextPtr&) const override {
    return Run(cb);
  }
  sd::InferenceResult Img2ImgInfer(std::string_view, const model::AgentTaskExecution&, int64_t,
                                   const sd::ProgressCallback& cb, const ContextPtr&) const override {
    return Run(cb);
  }

 private:
  static sd::InferenceResult Run(const sd::ProgressCallback& cb) {
    cb({.stage = sd::InferenceStage::kStartInferring, .progress = std::nullopt});
    cb({.stage = sd::InferenceStage::kInferring, .progress = sd::InferenceProgress{0.4, 0.6}});
    cb({.stage = sd::InferenceStage::kInferring, .progress = sd::InferenceProgress{0.8, 0.2}});
    cb({.stage = sd::InferenceStage::kDone, .progress = std::nullopt});
    sd::InferenceResult r;
    r.sidecar = "instant";
    r.response = sd::SdImg2ImgResponse{.original_images = {"http://o/a.png"},
                                       .final_images = {"http://o/a.png"},
                                       .debug = "{}",
                                       .rt = 0};
    return r;
  }
};

std::vector<SeededRun> Seed(int units) {
  tag = "bench";
  std::vector<SeededRun> runs;
  for (int left = units; left > 0; left -= 4) {
    auto run = executor::testing::SeedRun({.units = std::min(4, left)});
    if (!run.ok()) Die("seed: " + run.status().ToString());
    runs.push_back(*std::move(run));
  }
  return runs;
}

int64_t CountLeft(const std::vector<SeededRun>& runs) {
  tag = "bench";
  auto open_units = mongodb::MainDB().agent_task_execution_unit.CountDocuments(
      mongo::Background(), mongo::Doc{{"status", mongo::Doc{{"$nin", mongo::Array{"Success", "Failed"}}}}});
  auto open_executions = mongodb::MainDB().agent_task_execution.CountDocuments(
      mongo::Background(), mongo::Doc{{"status", mongo::Doc{{"$ne", "Success"}}}});
  (void)runs;
  return (open_units.ok() ? *open_units : 1) + (open_executions.ok() ? *open_executions : 1);
}

struct Outcome {
  double seconds = 0;
  double cpu = 0;
  std::map<OpKey, OpCount> ops;
};

// Runs the executor and the finisher until every unit and execution is done.
Outcome RunJobs(const std::vector<SeededRun>& runs, const sd::ImageInferer& inferer) {
  TakeOps();
  auto ctx = Context::WithCancel(Context::Background());
  inference::TaskUnitExecutor executor({.workers = 100, .inferer = &inferer});
  executor::FinishTaskExecutionExecutor finisher;
  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  if (!executor.Start(ctx).ok()) Die("executor");
  std::thread finishing([&] {
    tag = "finisher";
    finisher.Run(ctx);
  });
  while (CountLeft(runs) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Outcome out;
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.cpu = CpuSeconds() - cpu0;
  ctx->Cancel();
  executor.Join();
  finishing.join();
  out.ops = TakeOps();
  return out;
}

// Txt2Img calls made directly, `parallel` at a time.
double BaselineCallsPerSecond(imagegen::client::SdClient& client, int calls, int parallel) {
  std::atomic<int> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t) {
    threads.emplace_back([&] {
      imagegen::client::InferenceOptions options{.queue = "default", .priority = 0, .sd_webui_options = {}, .preference = {}};
      while (next.fetch_add(1) < calls) {
        auto out = client.Txt2Img({}, "baseline", R"({"prompt":"p","width":32,"height":32})", &options,
                                  nullptr, nullptr);
        if (!out.result.ok()) Die("baseline call: " + out.result.status().ToString());
      }
    });
  }
  for (auto& t : threads) t.join();
  return calls / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int units = argc > 1 ? std::atoi(argv[1]) : 1000;
  namespace testing = kavrel::testing;

  // The stand-ins and programs, each in a process of its own.
  const int upload_port = testing::FreeLoopbackPort();
  const int origin_port = testing::FreeLoopbackPort();
  ::setenv("APP_PORT_NUM", std::to_string(origin_port).c_str(), 1);
  const std::string bin = executor::testing::ProgramDir();
  auto files = testing::ChildProcess::Spawn({bin + "/fileserver_standin", "-upload",
                                             "127.0.0.1:" + std::to_string(upload_port), "-origin",
                                             "127.0.0.1:" + std::to_string(origin_port)});
  if (!files.ok()) Die(files.status().ToString());
  std::vector<testing::ChildProcess> webuis;
  std::vector<int> webui_ports;
  for (int i = 0; i < 2; ++i) {
    webui_ports.push_back(testing::FreeLoopbackPort());
    auto w = testing::ChildProcess::Spawn({bin + "/webui_standin", "-port",
                                           "127.0.0.1:" + std::to_string(webui_ports.back()),
                                           "-generationMs", "0", "-maxSide", "32"});
    if (!w.ok()) Die(w.status().ToString());
    webuis.push_back(*std::move(w));
  }
  for (int p : std::vector<int>{upload_port, origin_port, webui_ports[0], webui_ports[1]}) {
    if (!testing::Eventually([&] { return executor::testing::Listening(p); }, std::chrono::seconds(30))) {
      Die("a stand-in did not listen on " + std::to_string(p));
    }
  }
  executor::testing::InstallSettings("http://127.0.0.1:" + std::to_string(upload_port), origin_port);

  // MongoDB with the process command monitor and the per-job count.
  mongodb::MongoCommandMonitor& monitor = mongodb::MongoCommandMonitor::Default();
  mongo::PoolOptions pool_options;
  pool_options.uri = testing::MongoUri();
  pool_options.hooks.started = [&](const mongo::CommandStartedEvent& e) {
    Count(e);
    monitor.Started(e);
  };
  pool_options.hooks.succeeded = [&](const mongo::CommandFinishedEvent& e) {
    Finished(e);
    monitor.Succeeded(e);
  };
  pool_options.hooks.failed = [&](const mongo::CommandFinishedEvent& e) {
    Finished(e);
    monitor.Failed(e);
  };
  auto pool = mongo::Pool::Create(std::move(pool_options));
  if (!pool.ok()) Die(pool.status().ToString());
  mongodb::SetMainDBForTest(std::make_unique<mongodb::KavrelMongoDB>(
      mongodb::MongoDatabase{*std::move(pool), testing::UniqueDbName("executor_bench")}));

  auto broker = executor::testing::BrokerProcess::Start();
  if (!broker.ok()) Die(broker.status().ToString());
  std::vector<executor::testing::SidecarProcess> sidecars;
  for (int i = 0; i < 2; ++i) {
    auto s = executor::testing::SidecarProcess::Start("bench-sidecar-" + std::to_string(i),
                                                      broker->Address(),
                                                      "http://127.0.0.1:" + std::to_string(webui_ports[i]));
    if (!s.ok()) Die(s.status().ToString());
    sidecars.push_back(*std::move(s));
  }
  auto client = imagegen::client::NewSdClient(broker->Address(), false, "");
  if (!client.ok()) Die(client.status().ToString());
  if (!executor::testing::WaitForIdleSidecars(**client, "default", 2, std::chrono::seconds(60))) {
    Die("the sidecars did not attach");
  }
  sd::SdImg2ImgService service(client->get(), &fileserver::InferenceParamsFileServer(),
                               &fileserver::Text2ImgFileServer(), &fileserver::Img2ImgFileServer(),
                               {.seed_rule = true});

  std::printf("executor_bench: %d units, 100 workers, broker + 2 sidecars + 2 instant web UIs\n", units);
  const double baseline = BaselineCallsPerSecond(**client, std::min(units, 300), 2);
  std::printf("baseline: direct SdClient Txt2Img calls, 2 at a time: %.1f calls/s\n", baseline);

  std::vector<SeededRun> runs = Seed(units);
  Outcome real = RunJobs(runs, service);
  const double rate = units / real.seconds;
  std::printf("through the executor: %.1f units/s (%.2f x baseline), %.1f s for %d units\n", rate,
              rate / baseline, real.seconds, units);
  std::printf("  scheduler CPU per unit: %.2f ms (this process: executor, finisher, clients)\n",
              1000 * real.cpu / units);
  const double ops_per_unit = PrintOps(real.ops, units);
  kavrel::bench::Report("executor.units_per_second", rate, "units/s", baseline);
  kavrel::bench::Report("executor.cpu_per_unit", 1000 * real.cpu / units, "ms", std::nullopt);
  kavrel::bench::Report("executor.mongo_ops_per_unit", ops_per_unit, "ops", std::nullopt,
                        kavrel::bench::ValueAtMost(15));

  // Exact count for a unit with two progress reports.
  const int exact_units = std::min(units, 200);
  InstantInferer instant;
  std::vector<SeededRun> exact = Seed(exact_units);
  Outcome counted = RunJobs(exact, instant);
  std::printf("a unit with two progress reports (in-process inference, %d units):\n", exact_units);
  kavrel::bench::Report("executor.mongo_ops_per_unit_two_progress_reports",
                        PrintOps(counted.ops, exact_units), "ops", std::nullopt,
                        kavrel::bench::ValueAtMost(15));
  return 0;
}
