// Time to first image: the local system's real programs (MongoDB stand-in, broker, two sidecars
// whose web UI stand-ins answer at once, scheduler, web), a studio task from the README's
// walkthrough run again and again, one run at a time, with the executions route polled every few
// milliseconds as the site's page does (only faster). Per run:
//   start  from the execute request to the first poll that shows a unit "Running" (or already
//          "Success": a generation that takes no time can pass "Running" between two polls);
//          it includes the time until the dispatcher hears of the record that `web` wrote
//          (another process: only the dispatcher's watch of MongoDB or its poll reach it). A run
//          follows the previous one after a random gap of up to a second, so that executes meet
//          that poll at any point of its pause, as users' do;
//   finish from the first poll that shows every unit ended to the first that shows the execution
//          "Success".
// p50 and p95 of each over the runs, in three modes in the same run: the scheduler's wake-ups and
// its watch of MongoDB on; wake-ups on and the watch off (`scheduler.watchWrites: false`); and, as
// the baseline, both off (`scheduler.wakeups: false`: every job waits its whole poll). Then the
// scheduler's CPU while the system is idle, in each mode (the CPU time of its threads, in
// nanoseconds, over the idle seconds); the watch must cost an idle scheduler nothing noticeable.
//
//   build-bench/bench/first_image_bench [runs per mode, default 50] [idle seconds, default 20]
//
// The fixed ports of the local edition must be free (no other local system running).
#include <dirent.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_split.h"
#include "bench/report/report.h"
#include "nlohmann/json.hpp"
#include "standins/system/local_system.h"
#include "standins/testing/child_process.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using standins::system::LocalSystem;
using standins::system::LocalSystemOptions;

constexpr auto kPollEvery = std::chrono::milliseconds(5);
constexpr auto kRunLimit = std::chrono::seconds(60);

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "first_image_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i =
      std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// The data of a success envelope from `web`.
json Data(const httplib::Result& r, const std::string& what) {
  if (!r || r->status != 200) Fail(what + ": no answer or not 200");
  json envelope = json::parse(r->body, nullptr, false);
  if (!envelope.is_object() || !envelope.value("success", false)) Fail(what + ": " + r->body);
  return envelope["data"];
}

json Post(httplib::Client& web, const std::string& path, const json& body,
          const std::string& what) {
  return Data(web.Post(path, body.dump(), "application/json"), what);
}

json Upload(httplib::Client& web, const std::string& path, const std::string& bytes,
            const std::string& what) {
  httplib::MultipartFormDataItems items = {{"image", bytes, "product.png", "image/png"}};
  return Data(web.Post(path, items), what);
}

// The walkthrough's studio task: a product photo, its mask and a prompt; four images a run.
std::string MakeTask(httplib::Client& web, const std::string& source_dir) {
  const std::string photo = ReadFile(source_dir + "/e2e/testdata/product.png");
  const std::string mask = ReadFile(source_dir + "/e2e/testdata/product-mask.png");
  if (photo.empty() || mask.empty()) Fail("cannot read e2e/testdata");
  const std::string image =
      Upload(web, "/api/v1/asset/upload/image", photo, "upload").value("image", "");
  const std::string task =
      Post(web, "/api/v1/agent/task/save",
           {{"agentName", "product"}, {"paramType", "prompt"}, {"image", image}}, "create")
          .value("taskId", "");
  Upload(web, "/api/v1/asset/upload/mask?taskId=" + task, mask, "mask");
  Post(web, "/api/v1/agent/task/save",
       {{"taskId", task},
        {"agentName", "product"},
        {"paramType", "prompt"},
        {"image", image},
        {"posPrompt", "a red leather handbag on a marble table, soft light"},
        {"negPrompt", "blurry"}},
       "prompt");
  return task;
}

struct RunTimes {
  double start_ms;
  double finish_ms;
};

// One run of `task`; nullopt when the task has had as many runs as the plan allows (the caller
// makes a new task).
std::optional<RunTimes> OneRun(httplib::Client& web, const std::string& task) {
  const Clock::time_point executed = Clock::now();
  const httplib::Result answer =
      web.Post("/api/v1/agent/task/execute",
               json{{"taskId", task}, {"agentName", "product"}}.dump(), "application/json");
  if (answer && answer->status == 200) {
    const json envelope = json::parse(answer->body, nullptr, false);
    if (envelope.is_object() && envelope.value("code", "") == "2001") return std::nullopt;
  }
  const std::string execution = Data(answer, "execute").value("executionId", "");
  std::optional<Clock::time_point> started, units_ended;
  while (Clock::now() - executed < kRunLimit) {
    const Clock::time_point polled = Clock::now();
    json list =
        Post(web, "/api/v1/agent/task/executions", {{"taskId", task}, {"page", 1}}, "executions")
            .value("list", json::array());
    for (const json& e : list) {
      if (e.value("executionId", "") != execution) continue;
      bool any_started = false, all_ended = true;
      int units = 0;
      for (const json& u : e.value("result", json::array())) {
        const std::string status = u.value("status", "");
        ++units;
        if (status == "Running" || status == "Success" || status == "Failed") any_started = true;
        if (status != "Success" && status != "Failed") all_ended = false;
      }
      const std::string status = e.value("status", "");
      if (any_started && !started) started = polled;
      if (units > 0 && all_ended && !units_ended) units_ended = polled;
      if (status == "Success" && units_ended) {
        if (!started) started = polled;
        return RunTimes{Ms(*started - executed), Ms(polled - *units_ended)};
      }
    }
    std::this_thread::sleep_for(kPollEvery);
  }
  Fail("execution " + execution + " did not finish within a minute");
}

// The process id of the child of this process named `comm` (the local system's programs are our
// children).
pid_t ChildNamed(const std::string& comm) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) Fail("cannot read /proc");
  pid_t found = 0;
  while (dirent* d = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(d->d_name));
    if (pid <= 0) continue;
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != comm) continue;
    std::vector<std::string> fields = absl::StrSplit(stat.substr(close + 2), ' ');
    if (fields.size() > 1 && std::atoi(fields[1].c_str()) == getpid()) found = pid;
  }
  closedir(proc);
  if (found == 0) Fail("no child named " + comm);
  return found;
}

// CPU time of a process's threads so far, in seconds: the first field of each thread's schedstat
// (nanoseconds on a CPU), finer than stat's clock ticks, which count a mostly idle process in
// steps of 10 ms.
double CpuSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) Fail("cannot read " + tasks);
  double nanoseconds = 0;
  while (dirent* d = readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    nanoseconds += std::atof(ReadFile(tasks + "/" + d->d_name + "/schedstat").c_str());
  }
  closedir(dir);
  return nanoseconds / 1e9;
}

struct Mode {
  const char* name;
  bool wakeups;
  bool watch;
};

struct ModeFigures {
  std::vector<double> start_ms, finish_ms;
  double idle_cpu_percent = 0;
};

ModeFigures RunMode(const Mode& mode, int runs, int idle_seconds) {
  LocalSystemOptions options;
  options.bin_dir = kavrel::testing::BuiltProgramsDir();
  options.source_dir = kavrel::testing::SourceDir();
  options.mongo_port = 0;  // a stand-in of its own
  options.sidecars = 2;
  options.webui_generation_time = std::chrono::milliseconds(0);
  options.scheduler_wakeups = mode.wakeups;
  options.scheduler_watch_writes = mode.watch;
  absl::StatusOr<std::unique_ptr<LocalSystem>> system = LocalSystem::Start(options);
  if (!system.ok()) Fail(std::string(system.status().message()));
  httplib::Client web((*system)->WebBaseUrl());
  web.set_read_timeout(std::chrono::seconds(30));
  web.set_tcp_nodelay(true);

  ModeFigures figures;
  const pid_t scheduler = ChildNamed("scheduler");
  // Idle first, with an empty database: only the jobs' polls run.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu_before = CpuSeconds(scheduler);
  const Clock::time_point idle_from = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  figures.idle_cpu_percent = 100.0 * (CpuSeconds(scheduler) - cpu_before) /
                             std::chrono::duration<double>(Clock::now() - idle_from).count();

  std::string task = MakeTask(web, options.source_dir);
  std::mt19937 random(28);
  std::uniform_int_distribution<int> gap(0, 999);
  // The first run warms up connections and catalogue reads and is not counted.
  for (int i = -1; i < runs; ++i) {
    std::optional<RunTimes> run = OneRun(web, task);
    if (!run) {
      task = MakeTask(web, options.source_dir);
      run = OneRun(web, task);
      if (!run) Fail("a new task cannot be run");
    }
    if (i < 0) continue;
    // The next execute at a random point of the dispatcher's poll (a fixed seed: the same gaps
    // in both modes).
    std::this_thread::sleep_for(std::chrono::milliseconds(gap(random)));
    const RunTimes& t = *run;
    figures.start_ms.push_back(t.start_ms);
    figures.finish_ms.push_back(t.finish_ms);
  }
  const std::string state = (*system)->StateDir();
  system->reset();
  std::error_code ec;
  std::filesystem::remove_all(state, ec);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const int idle_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;

  const Mode modes[] = {{"watch", true, true}, {"no watch", true, false}, {"polls only", false, false}};
  const ModeFigures polls = RunMode(modes[2], runs, idle_seconds);
  const ModeFigures wakes = RunMode(modes[1], runs, idle_seconds);
  const ModeFigures watch = RunMode(modes[0], runs, idle_seconds);
  const ModeFigures* figures[] = {&watch, &wakes, &polls};

  std::printf("%-34s", "runs of 4 images, ms");
  for (const Mode& mode : modes) std::printf(" %12s", mode.name);
  std::printf("\n");
  const struct {
    const char* name;
    std::vector<double> ModeFigures::*times;
  } rows[] = {{"execute -> first unit Running", &ModeFigures::start_ms},
              {"last unit Success -> execution", &ModeFigures::finish_ms}};
  for (const auto& row : rows) {
    for (double p : {0.5, 0.95}) {
      std::printf("%-30s p%-3.0f", row.name, p * 100);
      for (const ModeFigures* f : figures) std::printf(" %12.1f", Percentile(f->*row.times, p));
      std::printf("\n");
    }
  }
  std::printf("%-34s", "scheduler CPU while idle");
  for (const ModeFigures* f : figures) std::printf(" %11.3f%%", f->idle_cpu_percent);
  std::printf("\n%-34s %12.3f\n", "idle CPU, watch / no watch",
              watch.idle_cpu_percent / wakes.idle_cpu_percent);

  namespace b = kavrel::bench;
  b::Report("first_image.start.p50", Percentile(watch.start_ms, 0.5), "ms",
            Percentile(polls.start_ms, 0.5), b::ValueAtMost(150));
  b::Report("first_image.start.p95", Percentile(watch.start_ms, 0.95), "ms",
            Percentile(polls.start_ms, 0.95));
  b::Report("first_image.start_no_watch.p50", Percentile(wakes.start_ms, 0.5), "ms",
            Percentile(polls.start_ms, 0.5));
  b::Report("first_image.start_no_watch.p95", Percentile(wakes.start_ms, 0.95), "ms",
            Percentile(polls.start_ms, 0.95));
  b::Report("first_image.finish.p50", Percentile(watch.finish_ms, 0.5), "ms",
            Percentile(polls.finish_ms, 0.5), b::ValueAtMost(150));
  b::Report("first_image.finish.p95", Percentile(watch.finish_ms, 0.95), "ms",
            Percentile(polls.finish_ms, 0.95));
  // A job that spun instead of sleeping would show as most of a core here.
  b::Report("first_image.scheduler_idle_cpu", watch.idle_cpu_percent, "%", polls.idle_cpu_percent,
            b::ValueAtMost(5));
  // The watch's reads wait on the server: an idle scheduler spends no more with it than without.
  b::Report("first_image.scheduler_idle_cpu_watch", watch.idle_cpu_percent, "%",
            wakes.idle_cpu_percent, b::RatioAtMost(1.1));
  return 0;
}
