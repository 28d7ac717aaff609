// explore: runs seeded schedules of user actions and faults against the local system and checks
// the accounting after every step (e2e/explore.h). A failing seed is shrunk to the shortest
// schedule that still fails the same way and printed with the command that replays it.
//
//   explore --seed 7                      one seed, shrunk on failure
//   explore --seed 7 --replay             the seed's schedule once, as drawn (or --keep 0,3,9)
//   explore --seeds 1,2,3 --seeds-file e2e/explore_seeds.txt      fixed seeds and regressions
//   explore --seed 1000 --seconds 600 --regressions e2e/explore_seeds.txt
//                                         new seeds for ten minutes; failing ones are appended
//
// Options: --steps N (steps of the first draw, 20; steps of kinds added later come on top), --shrink-seconds N (600; 0: no shrinking),
// --settle-seconds N (90), --verbose. A seeds file holds one seed a line, "SEED [STEPS]", with
// "#" comments. Exit status 0 when every seed passed, 1 when one failed, 2 on a usage error or a
// system that would not start.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "e2e/explore.h"
#include "standins/testing/child_process.h"

namespace {

using kavrel::e2e::explore::DrawSchedule;
using kavrel::e2e::explore::Keep;
using kavrel::e2e::explore::RunOptions;
using kavrel::e2e::explore::RunResult;
using kavrel::e2e::explore::RunSchedule;
using kavrel::e2e::explore::Schedule;
using SteadyClock = std::chrono::steady_clock;

struct Options {
  uint64_t seed = 1;
  bool seed_given = false;
  std::vector<std::pair<uint64_t, int>> seeds;  // seed, steps (0: --steps)
  int steps = 20;
  int seconds = 0;
  bool replay = false;
  std::vector<int> keep;
  bool keep_given = false;
  int shrink_seconds = 600;
  int settle_seconds = 90;
  std::string regressions;
  bool verbose = false;
};

int Usage(const std::string& why) {
  std::cerr << "explore: " << why << "\n"
            << "usage: explore [--seed N] [--seeds A,B,..] [--seeds-file PATH] [--steps N]\n"
            << "               [--seconds N] [--replay] [--keep I,J,..] [--shrink-seconds N]\n"
            << "               [--settle-seconds N] [--regressions PATH] [--verbose]\n";
  return 2;
}

bool ReadSeedsFile(const std::string& path, std::vector<std::pair<uint64_t, int>>& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    absl::string_view text = line;
    if (size_t hash = text.find('#'); hash != absl::string_view::npos) text = text.substr(0, hash);
    std::vector<std::string> fields = absl::StrSplit(text, absl::ByAnyChar(" \t"), absl::SkipWhitespace());
    if (fields.empty()) continue;
    uint64_t seed = 0;
    int steps = 0;
    if (!absl::SimpleAtoi(fields[0], &seed)) continue;
    if (fields.size() > 1) (void)absl::SimpleAtoi(fields[1], &steps);
    out.push_back({seed, steps});
  }
  return true;
}

std::string Kinds(const RunResult& r) {
  std::set<std::string> kinds;
  for (const auto& f : r.findings) kinds.insert(f.kind);
  return absl::StrJoin(kinds, ",");
}

void Print(const Schedule& s, const RunResult& r) {
  std::cout << "  schedule of seed " << s.seed << " (" << s.steps.size() << " steps):\n";
  for (size_t i = 0; i < s.steps.size(); ++i) {
    std::cout << "    " << s.kept[i] << ": " << kavrel::e2e::explore::Describe(s.steps[i]) << "\n";
  }
  if (!r.error.empty()) std::cout << "  error: " << r.error << "\n";
  for (const auto& f : r.findings) {
    std::cout << "  finding " << f.kind << " "
              << (f.after_step < 0 ? std::string("once at rest")
                                   : absl::StrCat("after step ", s.kept[f.after_step]))
              << ": " << f.detail << "\n";
  }
  if (!r.state_dir.empty()) std::cout << "  logs kept in " << r.state_dir << "/logs\n";
}

// A run that fails the way the first one did: one of the same kinds of finding.
bool SameFailure(const RunResult& r, const std::set<std::string>& kinds) {
  for (const auto& f : r.findings) {
    if (kinds.count(f.kind)) return true;
  }
  return false;
}

// Drops chunks of steps, halving the chunk size, as long as the failure stays; bounded in time.
Schedule Shrink(const Schedule& full, const Schedule& failing, const RunResult& first,
                const RunOptions& run, int budget_seconds) {
  std::set<std::string> kinds;
  for (const auto& f : first.findings) kinds.insert(f.kind);
  std::vector<int> keep = failing.kept;
  const auto deadline = SteadyClock::now() + std::chrono::seconds(budget_seconds);
  for (size_t chunk = std::max<size_t>(keep.size() / 2, 1); chunk >= 1; chunk /= 2) {
    for (size_t at = 0; at < keep.size() && SteadyClock::now() < deadline;) {
      std::vector<int> trial;
      for (size_t i = 0; i < keep.size(); ++i) {
        if (i < at || i >= at + chunk) trial.push_back(keep[i]);
      }
      RunResult r = RunSchedule(Keep(full, trial), run);
      const bool fails = !r.infrastructure_error && SameFailure(r, kinds);
      std::cout << "  shrink: " << trial.size() << " steps " << (fails ? "still fail" : "pass")
                << "\n";
      if (fails) {
        keep = trial;  // the same position now holds the next chunk
      } else {
        at += chunk;
      }
    }
    if (chunk == 1 || SteadyClock::now() >= deadline) break;
  }
  return Keep(full, keep);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    auto number = [&](auto& out) {
      const std::string v = value();
      return absl::SimpleAtoi(v, &out);
    };
    if (arg == "--seed") {
      if (!number(o.seed)) return Usage("--seed needs a number");
      o.seed_given = true;
    } else if (arg == "--seeds") {
      for (absl::string_view s : absl::StrSplit(value(), ',', absl::SkipEmpty())) {
        uint64_t seed = 0;
        if (!absl::SimpleAtoi(s, &seed)) return Usage("--seeds needs numbers");
        o.seeds.push_back({seed, 0});
      }
    } else if (arg == "--seeds-file") {
      files.push_back(value());
    } else if (arg == "--steps") {
      if (!number(o.steps) || o.steps < 1) return Usage("--steps needs a positive number");
    } else if (arg == "--seconds") {
      if (!number(o.seconds)) return Usage("--seconds needs a number");
    } else if (arg == "--replay") {
      o.replay = true;
    } else if (arg == "--keep") {
      o.keep_given = true;
      for (absl::string_view s : absl::StrSplit(value(), ',', absl::SkipEmpty())) {
        int k = 0;
        if (!absl::SimpleAtoi(s, &k)) return Usage("--keep needs step numbers");
        o.keep.push_back(k);
      }
    } else if (arg == "--shrink-seconds") {
      if (!number(o.shrink_seconds)) return Usage("--shrink-seconds needs a number");
    } else if (arg == "--settle-seconds") {
      if (!number(o.settle_seconds)) return Usage("--settle-seconds needs a number");
    } else if (arg == "--regressions") {
      o.regressions = value();
    } else if (arg == "--verbose") {
      o.verbose = true;
    } else {
      return Usage("unknown option " + arg);
    }
  }
  for (const std::string& f : files) {
    if (!ReadSeedsFile(f, o.seeds)) return Usage("cannot read " + f);
  }
  if (o.seeds.empty() || o.seed_given) {
    if (o.seconds == 0 || o.replay) o.seeds.insert(o.seeds.begin(), std::make_pair(o.seed, 0));
  }

  RunOptions run;
  run.bin_dir = kavrel::testing::BuiltProgramsDir();
  run.source_dir = kavrel::testing::SourceDir();
  run.settle_limit = std::chrono::seconds(o.settle_seconds);
  run.verbose = o.verbose;

  const auto start = SteadyClock::now();
  int passed = 0, failed = 0, broken = 0;
  auto one = [&](uint64_t seed, int steps) {
    const Schedule full = DrawSchedule(seed, steps > 0 ? steps : o.steps);
    const Schedule schedule = o.keep_given ? Keep(full, o.keep) : full;
    const auto began = SteadyClock::now();
    RunResult r = RunSchedule(schedule, run);
    if (r.infrastructure_error) {
      // A system that would not start says nothing of the code; one more try.
      std::cout << "seed " << seed << ": the system did not start (" << r.error << "), again\n";
      r = RunSchedule(schedule, run);
    }
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - began);
    if (r.ok()) {
      ++passed;
      std::cout << "seed " << seed << ": passed (" << schedule.steps.size() << " steps, "
                << took.count() << " s; " << r.summary << ")\n";
      return;
    }
    if (r.infrastructure_error) {
      ++broken;
      std::cout << "seed " << seed << ": the system did not start: " << r.error << "\n";
      return;
    }
    ++failed;
    std::cout << "seed " << seed << ": FAILED (" << Kinds(r) << ")\n";
    Print(schedule, r);
    Schedule shortest = schedule;
    if (!o.replay && o.shrink_seconds > 0 && schedule.steps.size() > 1) {
      shortest = Shrink(full, schedule, r, run, o.shrink_seconds);
      std::cout << "seed " << seed << " shrunk to " << shortest.steps.size() << " steps:\n";
      Print(shortest, RunResult{});
    }
    std::cout << "replay: explore --seed " << seed << " --steps " << full.steps.size()
              << " --replay --keep " << absl::StrJoin(shortest.kept, ",") << "\n";
    if (!o.regressions.empty()) {
      std::ofstream out(o.regressions, std::ios::app);
      out << seed << " " << full.steps.size() << "  # " << Kinds(r) << "\n";
    }
  };
  for (const auto& [seed, steps] : o.seeds) one(seed, steps);
  if (o.seconds > 0 && !o.replay) {
    uint64_t seed = o.seed;
    while (SteadyClock::now() - start < std::chrono::seconds(o.seconds)) one(seed++, 0);
  }
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - start);
  std::cout << "explore: " << passed + failed + broken << " seeds in " << total.count() << " s\n";
  std::cout << passed << " passed, " << failed + broken << " failed\n";
  if (broken > 0 && failed == 0) return 2;
  return failed > 0 ? 1 : 0;
}
