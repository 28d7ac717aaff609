// The batch strategies: the scheduler jobs that release the executions of batch tasks, split by
// split, within the owner's run limit.
//
// A batch run (agent_batch_task_service.h) leaves one execution per split, with its units, in
// "waitingSchedule". Publishing a split queues its execution's preprocess task
// ("AgentTaskExecution_PreProcess") and moves the execution and its live units on to
// "PreProcess", in one transaction with the split's status ("published") and the batch task's
// ("scheduling", or "scheduleDone" with the last split).
//
//   executor::BalanceScheduler().Start(ctx);   // "balance-schedule started"
//   executor::OffPeakScheduler().Start(ctx);   // "peak-off-schedule started"
//
// Strategies (`scheduleStrategy` of the batch task) and their policies:
//   balance   every waiting batch task, every split the run limit allows, 1 s apart.
//   offPeak   at most 50 batch tasks per pass and at most one split per pass, only when the
//             resource check (dependent_resource) agrees; starts after 10 s.
//   immediate as balance; defined, but the scheduler starts no loop for it.
// Two more policies exist without a loop: "normal" (the resource check, one split) and
// "safety net" (one split, no check).
//
// Before every split the owner's run limit is asked (dependent_resource::CheckRunTaskLimit with
// source "workspase"); an exceeded limit or an error stops that batch task for this pass, as does
// a refused policy check or a failed publish. Splits are thus published strictly in list order,
// and the next pass starts again at the first split still "init". A split whose execution is gone
// (all of its units suspended, the execution deleted by the suspend cleaner) is not published but
// set "finished" (its units were refunded and counted as suspended), without asking the run limit
// or the policy, and the next split follows.
//
// Writes are narrow and conditional, because the finisher, the suspend cleaner and `web` change
// the same documents meanwhile: the execution moves only from "waitingSchedule", only live units
// still "waitingSchedule" move, and the batch task is updated only in the split's own status
// field, only while that split is still "init" and the batch task is being scheduled; otherwise
// the whole publish rolls back and the split stays "init".
//
// A loop pauses about a second after a pass that published nothing or failed, and every pause
// (and the loop) ends at once when its context is cancelled. Given a bell (wakeups.h), the pause
// after a pass that published nothing also ends when the bell rings: an execution of this process
// stopped counting against its owner's run limit. A published split rings the dispatcher's
// preprocess bell once its transaction has committed.
//
// Thread-safety: each loop runs in one thread of its own; the policies and SchedulerCommon hold
// no state and may be shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/concurrency/wakeup.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "base/context.h"

namespace kavrel::executor {

// `SchedulerExecutor`: the policy of a strategy.
class SchedulerExecutor {
 public:
  virtual ~SchedulerExecutor() = default;
  // Whether the split may be published now.
  virtual bool CheckBefore(const model::AgentBatchTaskSplitParam& split,
                           const ContextPtr& ctx) const = 0;
  // Runs after each published split; a wait here ends early when `ctx` ends.
  virtual void DoAfter(const ContextPtr& ctx) const = 0;
  // Whether to stop publishing from the batch task after a published split.
  virtual bool NeedBreak() const = 0;
};

// The pause of the balance and immediate policies after each published split.
inline constexpr std::chrono::milliseconds kPublishPause{1000};

// `balanceSchedulerExecutor` and `immediateSchedulerExecutor`: every split, `pause` apart.
class BalanceSchedulerExecutor : public SchedulerExecutor {
 public:
  explicit BalanceSchedulerExecutor(std::chrono::milliseconds pause = kPublishPause)
      : pause_(pause) {}
  bool CheckBefore(const model::AgentBatchTaskSplitParam&, const ContextPtr&) const override {
    return true;
  }
  void DoAfter(const ContextPtr& ctx) const override;
  bool NeedBreak() const override { return false; }

 private:
  std::chrono::milliseconds pause_;
};
class ImmediateSchedulerExecutor : public BalanceSchedulerExecutor {
 public:
  using BalanceSchedulerExecutor::BalanceSchedulerExecutor;
};

// `offPeakSchedulerExecutor` and `balanceSchedulerNormalExecutor`: one split, when
// CheckResourceEnough agrees.
class OffPeakSchedulerExecutor : public SchedulerExecutor {
 public:
  bool CheckBefore(const model::AgentBatchTaskSplitParam& split,
                   const ContextPtr& ctx) const override;
  void DoAfter(const ContextPtr&) const override {}
  bool NeedBreak() const override { return true; }
};
class BalanceSchedulerNormalExecutor : public OffPeakSchedulerExecutor {};

// `balanceSchedulerSafetyNetExecutor`: one split, unchecked.
class BalanceSchedulerSafetyNetExecutor : public SchedulerExecutor {
 public:
  bool CheckBefore(const model::AgentBatchTaskSplitParam&, const ContextPtr&) const override {
    return true;
  }
  void DoAfter(const ContextPtr&) const override {}
  bool NeedBreak() const override { return true; }
};

// Whether the split's execution may be released now: its queue (as the preprocess will choose it,
// preprocess::OfferPlanBenefit) and image count through dependent_resource's check. A split whose
// execution cannot be read (deleted included) is not released.
bool CheckResourceEnough(const model::AgentBatchTaskSplitParam& split, const ContextPtr& ctx);

// The publish step of the split at `index` of `batch` (as read), in one transaction. A split no
// longer "init", a batch task no longer waiting or being scheduled, or any failed write rolls all
// of it back and answers the error.
absl::Status PublishSplit(const model::AgentBatchTask& batch, size_t index);

// Whether the split's execution is gone (deleted or missing); the lookup's other errors.
absl::StatusOr<bool> SplitExecutionGone(const model::AgentBatchTaskSplitParam& split);
// Sets the split at `index` "finished" without publishing it, with the batch task's status as a
// publish would set it, under the same conditions as PublishSplit.
absl::Status RetireSplit(const model::AgentBatchTask& batch, size_t index);

// `schedulerCommon`: a policy with the shared publishing.
class SchedulerCommon {
 public:
  // `policy` must outlive this.
  explicit SchedulerCommon(const SchedulerExecutor& policy) : policy_(policy) {}

  // `DoPublish`: publishes the batch task's splits still "init", in order, while the run limit and
  // the policy allow; the number published.
  int DoPublish(model::AgentBatchTask& batch, const ContextPtr& ctx) const;
  bool CheckResourceEnough(const model::AgentBatchTaskSplitParam& split,
                           const ContextPtr& ctx) const {
    return executor::CheckResourceEnough(split, ctx);
  }
  const SchedulerExecutor& policy() const { return policy_; }

 private:
  const SchedulerExecutor& policy_;
};

// The package's five policies, each with its SchedulerCommon.
const SchedulerCommon& BalanceSchedulerCommon();
const SchedulerCommon& ImmediateSchedulerCommon();
const SchedulerCommon& OffPeakSchedulerCommon();
const SchedulerCommon& BalanceSchedulerNormalCommon();
const SchedulerCommon& BalanceSchedulerSafetyNetCommon();

// Pauses of a strategy loop; unset values take the strategy's own.
struct StrategyTimings {
  // After each published split (balance and immediate): 1 s.
  std::optional<std::chrono::milliseconds> after_publish{};
  // After a pass that published nothing: 1 s.
  std::optional<std::chrono::milliseconds> idle_pause{};
  // After a pass that failed: 1 s.
  std::optional<std::chrono::milliseconds> error_pause{};
  // Before the first pass: 10 s for offPeak, none for the others.
  std::optional<std::chrono::milliseconds> initial_wait{};
  // How the loop waits (tests observe the pauses here); unset: Context::WaitFor. Answers whether
  // the context has ended.
  std::function<bool(const ContextPtr& ctx, std::chrono::milliseconds pause)> wait{};
  // Ends the pause after a pass that published nothing when rung (unless `wait` is set); null:
  // that pause is a plain poll.
  concurrency::Wakeup* wakeup = nullptr;
};

// One strategy's loop over the batch tasks of its `scheduleStrategy`.
class StrategyLoop {
 public:
  struct Setup {
    std::string strategy;         // the batch tasks' `scheduleStrategy`
    std::string start_log;        // logged by Start
    std::string query_error_log;  // "%v": the query's error
    int64_t limit = 0;            // batch tasks per pass; 0: all
    bool stop_after_first_publish = false;
    std::chrono::milliseconds initial_wait{0};
    std::chrono::milliseconds idle_pause{1000};
    std::chrono::milliseconds error_pause{1000};
    // Unset: Context::WaitFor.
    std::function<bool(const ContextPtr& ctx, std::chrono::milliseconds pause)> wait{};
    // Null: the idle pause is a plain poll.
    concurrency::Wakeup* wakeup = nullptr;
  };

  StrategyLoop(Setup setup, std::unique_ptr<SchedulerExecutor> policy);
  // Waits for the loop's thread: cancel the context given to Start first.
  ~StrategyLoop();
  StrategyLoop(const StrategyLoop&) = delete;
  StrategyLoop& operator=(const StrategyLoop&) = delete;

  // Logs the start line and runs the loop in a thread of its own; never fails. Call once.
  absl::Status Start(const ContextPtr& ctx);
  // The loop on the calling thread, until `ctx` is cancelled.
  void Run(const ContextPtr& ctx);
  // Waits for the thread of Start after its context was cancelled.
  void Join();

  // One pass: the number of splits published, or the query's error.
  absl::StatusOr<int> RunPass(const ContextPtr& ctx) const;

  const SchedulerCommon& common() const { return common_; }
  const Setup& setup() const { return setup_; }

 private:
  bool Wait(const ContextPtr& ctx, std::chrono::milliseconds pause) const;
  // The pause after a pass that published nothing; true when the context has ended.
  bool WaitIdle(const ContextPtr& ctx) const;

  Setup setup_;
  std::unique_ptr<SchedulerExecutor> policy_;
  SchedulerCommon common_;  // refers to *policy_
  std::thread thread_;
};

std::unique_ptr<StrategyLoop> NewBalanceScheduler(const StrategyTimings& timings = {});
std::unique_ptr<StrategyLoop> NewOffPeakScheduler(const StrategyTimings& timings = {});
std::unique_ptr<StrategyLoop> NewImmediateScheduler(const StrategyTimings& timings = {});

// The loops of the scheduler program (the immediate one is not started there).
StrategyLoop& BalanceScheduler();
StrategyLoop& OffPeakScheduler();
StrategyLoop& ImmediateScheduler();

}  // namespace kavrel::executor
