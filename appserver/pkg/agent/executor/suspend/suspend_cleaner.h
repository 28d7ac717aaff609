// The suspend cleaner (`suspendCleanExecutor`): the scheduler job that tidies up after users
// suspend units of runs that have not started generating.
//
// Once a second it looks at every execution that is "Pending", "PreProcess" or "waitingSchedule"
// and compares its live units with the number it was created with (`requestParams.batchcount`).
// For an execution of a batch task it records the suspended units in the split's and the batch
// task's `suspendCount`, marks the batch task deleted when its task has no other live execution,
// and then turns the task back into a plain task (batch link removed, request parameters reset,
// segmentation closed). An execution without any live unit is then marked deleted.
//
// The batch task is brought up to date before the execution is marked deleted: a failure leaves
// the execution selected, so the next pass completes the work (also when the batch update had
// already marked the batch task deleted: a batch task that is gone takes no more counts); an
// update that lost a race with another writer of the counters is read again and repeated. A count
// is never lowered.
//
//   static executor::SuspendCleanExecutor cleaner;
//   cleaner.Start(ctx);   // returns at once; the loop ends when ctx is cancelled
//
// Thread-safety: one loop per process; the pass functions are for that loop and for tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "base/context.h"

namespace kavrel::executor {

struct SuspendCleanerOptions {
  std::chrono::milliseconds pause{1000};
  int batch_update_attempts = 10;
  // Tests: runs between reading the batch task and updating it.
  std::function<void()> before_batch_update_for_test{};
};

class SuspendCleanExecutor {
 public:
  explicit SuspendCleanExecutor(SuspendCleanerOptions options = {});
  ~SuspendCleanExecutor();
  SuspendCleanExecutor(const SuspendCleanExecutor&) = delete;
  SuspendCleanExecutor& operator=(const SuspendCleanExecutor&) = delete;

  absl::Status Start(const ContextPtr& ctx);
  void Run(const ContextPtr& ctx);
  void Join();

  // One pass (`tryCleanTaskExecutions`): the number of executions handled.
  absl::StatusOr<int> TryCleanTaskExecutions() const;
  // One execution (with `_id`, `batchId`, `taskId` and `requestParams`): whether it was handled.
  absl::StatusOr<bool> TryCleanExecution(const model::AgentTaskExecution& execution) const;
  // Records `suspended` units of the execution in its batch task; marks the batch task deleted
  // when `task_without_live_executions`.
  absl::Status UpdateBatchTaskTotalCount(bool task_without_live_executions, int64_t suspended,
                                         const model::AgentTaskExecution& execution) const;

 private:
  SuspendCleanerOptions options_{};
  std::thread thread_{};
};

// Marks the execution deleted.
absl::Status DeleteExecution(const mongo::ObjectId& execution_id);
// Resets the execution's task to a plain task: no batch link, fresh request parameters (picture,
// type, 4 images, the default VAE), segmentation "Closed".
absl::Status InitTask(const model::AgentTaskExecution& execution);

// The cleaner that the scheduler starts.
SuspendCleanExecutor& SuspendCleaner();

}  // namespace kavrel::executor
