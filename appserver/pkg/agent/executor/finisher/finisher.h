// The execution finisher (`finishTaskExecutionExecutor`): the scheduler job that finishes
// executions and keeps batch tasks' counters.
//
// Over and over it looks at every execution that is "Pending" or "Running", sorts its live units
// into succeeded ("Success"), failed ("Failed") and open (any other status), brings the counters of
// the execution's split in its batch task up to date, and once no unit is open marks the
// execution "Success" (its outcome lives on its units) and strips bulky request data from it. A
// "text2image" task without a picture gets the first usable generated image as its picture.
//
//   static executor::FinishTaskExecutionExecutor finisher;
//   finisher.Start(ctx);   // returns at once; the loop ends when ctx is cancelled
//
// Batch counting goes through agent::CountSplitUnits (batch_counts.h): counters only move up, so
// the finisher, the suspend cleaner and the preprocess's error-finish can all count one split. An
// execution whose counts could not be written is not finished in that pass, so the next pass
// counts again.
//
// An execution left without any live unit (every unit suspended) is the suspend cleaner's while it
// is "Pending"; a "Running" one is finished here. A pass that finishes nothing is followed by a
// pause, so the loop never spins; given a bell (wakeups.h: units_finished), that pause ends early
// when a unit of this process finishes, so an execution reads "Success" right after its last unit.
// A pass that finishes executions rings the batch strategies' bells: their owners' run slots freed.
//
// Thread-safety: one loop per process; the pass functions are for that loop and for tests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/agent/batch_counts.h"
#include "appserver/pkg/concurrency/wakeup.h"
#include "appserver/pkg/mongodb/driver/doc.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "base/context.h"

namespace kavrel::executor {

struct FinisherOptions {
  // The pause after a pass that finished nothing or failed.
  std::chrono::milliseconds idle_pause{1000};
  // Ends the pause after a pass that finished nothing when rung; null: the pause is a plain poll.
  concurrency::Wakeup* wakeup = nullptr;
  // Reads and conditional updates of a batch task before giving up for this pass.
  int batch_update_attempts = 10;
  // Tests: runs between reading the batch task and updating it (to change it meanwhile).
  std::function<void()> before_batch_update_for_test{};
};

// The part of an execution the finisher reads in a pass.
struct ExecutionBrief {
  mongo::ObjectId id{};
  std::string task_id{};
  std::string batch_id{};
  std::string status{};
  int64_t batch_count = 0;
};

// What the units of one execution count.
using UnitCounts = agent::SplitUnitCounts;

class FinishTaskExecutionExecutor {
 public:
  explicit FinishTaskExecutionExecutor(FinisherOptions options = {});
  ~FinishTaskExecutionExecutor();
  FinishTaskExecutionExecutor(const FinishTaskExecutionExecutor&) = delete;
  FinishTaskExecutionExecutor& operator=(const FinishTaskExecutionExecutor&) = delete;

  // Starts Run in a thread of its own and returns.
  absl::Status Start(const ContextPtr& ctx);
  // The finish loop on the calling thread, until `ctx` is cancelled.
  void Run(const ContextPtr& ctx);
  // Waits for the thread of Start after `ctx` was cancelled.
  void Join();

  // One pass (`tryFinishTaskExecutions`): the number of executions it finished.
  absl::StatusOr<int> TryFinishTaskExecutions() const;
  // One execution with its live units counted: whether it was finished now.
  absl::StatusOr<bool> TryFinishExecution(const ExecutionBrief& execution,
                                          const UnitCounts& units) const;
  // Brings the split of `execution` in its batch task to the counted numbers (`syncBatchTask`);
  // a count is never lowered. OK when there is nothing to count (no batch task, a deleted one, or
  // no split of this execution); otherwise the error of a read or an update, or Aborted when
  // every attempt lost its race with another writer. Failures are also logged.
  absl::Status SyncBatchTask(const ExecutionBrief& execution, const UnitCounts& units) const;

 private:
  FinisherOptions options_{};
  std::thread thread_{};
};

// The finisher that the scheduler starts.
FinishTaskExecutionExecutor& FinishExecutor();

}  // namespace kavrel::executor
