// A seeded explorer of what users do and what goes wrong, against the whole local system.
//
// A seed draws a schedule: steps of two users (each with power packages of different expiry)
// who create, save and run category tasks, playground tasks and batches, suspend runs, delete and
// rename tasks, star and upscale images, replicate results (named as the pages show them), save
// tasks under another category's name and reach for each other's tasks;
// mixed with faults: `scheduler`, `broker` or a sidecar killed and started again, web UIs that
// fail or hang, MongoDB failing a share of commits with write conflicts or of writes with
// transient errors, a slow file store. The steps go through `web`'s HTTP API as a page's would
// (one `web` per user, since each `web` serves one fixed user) and through the stand-ins' fault
// controls and process signals.
//
// After every step the accounting that must hold at any moment is checked (no unit or record
// settled twice or in two ways, no power taken from a package without a record, no package above
// its grant, no process down that the schedule did not stop, no user seeing another's task, run
// or star); once the faults are healed and everything has come to rest, the whole accounting
// check of e2e/accounting.h runs for each user.
//
//   Schedule s = DrawSchedule(42, 18);
//   RunResult r = RunSchedule(s, options);   // starts and stops a local system
//   if (!r.ok()) Shrink(...);
//
// Not thread-safe: one run at a time, from the program's main thread (LocalSystem's rule).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kavrel::e2e::explore {

enum class Op {
  // What users do.
  kCreateCategoryTask,   // product or model photo, mask and prompt, saved in two steps as the page does
  kCreatePlaygroundTask, // text-to-image over one checkpoint
  kCreateBatch,          // text-to-image batch over checkpoints and prompt variants, a strategy
  kExecute,
  kSuspend,
  kDeleteTask,
  kRenameTask,
  kStar,                 // star or unstar a result
  kUpscale,
  kReplicate,            // a replicate task from a model or replicate result as the run list shows it,
                         // with its mask, run once
  kIntrude,              // act on the other user's task: rename, delete, suspend or run it
  kWait,
  // What goes wrong.
  kKillRestart,          // SIGKILL and restart of scheduler, broker or a sidecar
  kWebuiFail,            // a web UI answers its generations with HTTP 500
  kWebuiHang,            // a web UI never answers its generations
  kWebuiHeal,
  kMongoConflicts,       // a share of commits fails with a write conflict
  kMongoTransient,       // a share of writes fails with a transient error
  kMongoHeal,
  kSlowStore,            // uploads and reads of the file store are slow
  kStoreHeal,
  // Kinds added after seeds were kept; drawn apart from the others (see DrawSchedule).
  kSaveOtherCategory,    // save one's own task under another category's name: refused, nothing changes
};

struct Step {
  Op op = Op::kWait;
  int user = 0;      // 0 or 1
  uint32_t a = 0;    // choices of the step: which task, target, strategy, ...
  uint32_t b = 0;
};

// "execute u1 a=3 b=17"
std::string Describe(const Step& step);

struct Schedule {
  uint64_t seed = 0;
  std::vector<Step> steps{};
  // Indexes into the seed's full schedule that `steps` kept (all of them unless shrunk).
  std::vector<int> kept{};
};

// The seed's schedule: `length` steps of the first kinds, each possibly followed by one step of
// a kind added later. The first kinds are drawn from the seed as they always were and the later
// ones from a generator of their own, so a kept seed replays every step it drew before, with
// the later kinds' steps between them. The same seed and length always give the same steps, and
// a longer schedule of a seed starts with the shorter one.
Schedule DrawSchedule(uint64_t seed, int length);
// The schedule with only the steps at `keep` (indexes of the full schedule).
Schedule Keep(const Schedule& full, const std::vector<int>& keep);

struct RunOptions {
  std::string bin_dir;
  std::string source_dir;
  std::chrono::milliseconds generation_time{500};
  std::chrono::seconds settle_limit{90};
  bool verbose = false;
};

struct Finding {
  std::string kind;    // a violation kind of e2e/accounting.h, or one of this explorer's own
  std::string detail;
  int after_step = -1; // index in the run's steps; -1: at the end
};

struct RunResult {
  std::vector<Finding> findings{};
  std::string state_dir{};  // kept when there are findings
  bool infrastructure_error = false;  // the system could not start: no verdict on the code
  std::string error{};
  std::string summary{};  // what the users' work came to, per user

  bool ok() const { return findings.empty() && !infrastructure_error; }
};

// Starts a fresh local system, runs the steps with checks after each, heals every fault, waits
// until the work is at rest and runs the whole accounting check.
RunResult RunSchedule(const Schedule& schedule, const RunOptions& options);

}  // namespace kavrel::e2e::explore
