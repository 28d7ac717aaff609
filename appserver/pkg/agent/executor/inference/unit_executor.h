// The execution-unit executor (`taskExecutionUnitExecutor`): the scheduler job that turns prepared
// execution units into images.
//
// One producer keeps taking the oldest units that are "Pending" or "Running" (not deleted, not
// already queued here; as many per query as the queue has room for) and hands them to a pool of
// workers. A worker runs the unit's inference (sd/inference.h), moves the unit to "Running" (and
// the execution too, for unit 1) when the broker starts the work, stores progress (only ever
// raised, only while "Running"), stops the work when the unit may no longer run (suspended or
// finished elsewhere), and finishes the unit through executor_tool.h: "Success" with its images
// and power confirmed, or "Failed" with its power refunded. A retryable failure is counted on the unit (`retryTime`) and the unit runs again, up
// to five runs in all, each after a short back-off; a failure that is not retryable fails it at
// once.
//
//   inference::TaskExecutionUnitExecutor().Start(ctx);   // 100 workers; returns at once
//
// The scheduler's executor waits on the units_pending bell (executor/wakeups.h) between empty
// polls, so a unit that this process's preprocessing made "Pending" starts at once.
//
// Nothing claims a unit in MongoDB: the producer remembers the ids it has queued, so exactly one
// scheduler serves a database. A run that ends because the job's context was cancelled is not
// counted: the unit is run again from the start after a restart.
//
// Thread-safety: Start once per executor; the helpers below may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/agent/sd/inference.h"
#include "appserver/pkg/concurrency/wakeup.h"
#include "appserver/pkg/mongodb/driver/doc.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "base/context.h"

namespace kavrel::inference {

// The unit's last run: retryTime above this (as read when queued) fails the unit for good.
inline constexpr int64_t kMaxRetryTime = 3;

struct UnitExecutorOptions {
  int workers = 100;
  // The producer's pause when nothing is pending or its query failed.
  std::chrono::milliseconds idle_pause{1000};
  // Ends the pause when nothing was pending as soon as it rings (units moved to "Pending" by this
  // process's preprocessing); null: that pause is a plain poll.
  concurrency::Wakeup* wakeup = nullptr;
  // The inference to run; null: sd::SdImageService().
  const sd::ImageInferer* inferer = nullptr;
  // After a failed run the unit waits this long times its failed runs so far before it is taken
  // again (1, 2, 3, 4 times: about 10 s across its five runs), so that a broker restart or a
  // network blip does not use up every run of the waiting units within a second.
  std::chrono::milliseconds retry_backoff{1000};
};

// `taskUnitExecutor`: one producer, `workers` workers, a queue of workers + 1 units.
class TaskUnitExecutor {
 public:
  explicit TaskUnitExecutor(UnitExecutorOptions options = {});
  ~TaskUnitExecutor();
  TaskUnitExecutor(const TaskUnitExecutor&) = delete;
  TaskUnitExecutor& operator=(const TaskUnitExecutor&) = delete;

  // Starts the producer and the workers and logs "cluster task executor started. workerCount:%v".
  // The threads end promptly once `ctx` is cancelled.
  absl::Status Start(const ContextPtr& ctx);
  // Waits for the threads after `ctx` was cancelled.
  void Join();

  // One run of a unit (`executeTaskUnit`): OK when the unit was finished as succeeded; otherwise
  // the run's error (a failure that is not retryable has already failed the unit).
  absl::Status ExecuteTaskUnit(const model::AgentTaskExecutionUnit& unit,
                               const ContextPtr& ctx) const;

 private:
  struct State;
  const sd::ImageInferer& Inferer() const;

  UnitExecutorOptions options_{};
  std::shared_ptr<State> state_{};
};

// `taskExecutionUnitExecutor`: Start runs a TaskUnitExecutor of 100 workers.
class TaskExecutionUnitExecutorImpl {
 public:
  absl::Status Start(const ContextPtr& ctx);
  // Waits for the threads after the context of Start was cancelled.
  void Join();

 private:
  std::unique_ptr<TaskUnitExecutor> executor_{};
};
TaskExecutionUnitExecutorImpl& TaskExecutionUnitExecutor();

// The producer's query: the oldest runnable units ("Pending" or "Running", not deleted) outside
// `exclude`, at most `limit` of them.
absl::StatusOr<std::vector<model::AgentTaskExecutionUnit>> FetchRunnableUnits(
    const std::vector<mongo::ObjectId>& exclude, size_t limit);

// Store helpers of the executor (each logs its own failure).
// Sets the unit's status when it is not deleted and in one of `allowed`; whether it changed.
absl::StatusOr<bool> UpdateExecutionUnitStatus(std::string_view status,
                                               const std::vector<std::string_view>& allowed,
                                               const mongo::ObjectId& unit_id);
// Raises the progress of a "Running" unit to `progress`; a lower value or another status is no
// error and changes nothing.
absl::Status UpdateExecutionUnitProgress(double progress, const mongo::ObjectId& unit_id);
// Sets the execution's status (only from `old_status` when given); whether it changed.
absl::StatusOr<bool> UpdateExecutionStatus(std::string_view execution_id, std::string_view status,
                                           std::optional<std::string_view> old_status);
// Counts a failed run on the unit ($inc retryTime).
absl::Status ErrMaskUnitRetryTime(const mongo::ObjectId& unit_id);
// Marks the results whose image the NSFW service flags: isNsfw, nsfwImage = the image, and the
// placeholder image (`taskStatusImage.nsfw`) as finalImage.
void NsfwCheck(std::vector<model::AgentTaskExecutionUnitResult>& results);

}  // namespace kavrel::inference
