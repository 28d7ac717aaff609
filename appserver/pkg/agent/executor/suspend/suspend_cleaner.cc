/*
 * Runs a background loop that finds executions with suspended units and brings their task, batch
 * task and own record into line. Each pass of Run calls TryCleanTaskExecutions, which selects the
 * candidates and hands them one by one to TryCleanExecution. That method compares unit counts,
 * then calls InitTask, UpdateBatchTaskTotalCount and DeleteExecution as needed, in this order.
 * Deleting the execution comes last because a deleted one is no longer selected, so work that
 * failed earlier could not be repeated. Progress is kept in MongoDB, not in memory, and each step
 * must therefore stand being run again.
 */
#include "appserver/pkg/agent/executor/suspend/suspend_cleaner.h"

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_batch_task_service.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/agent/executor/wakeups.h"
#include "appserver/pkg/agent/playground/catalogue.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/codec/time.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/words.h"

namespace kavrel::executor {
namespace {

using mongo::Doc;
using mongo::ObjectId;
using mongodb::codec::Time;

}  // namespace

SuspendCleanExecutor::SuspendCleanExecutor(SuspendCleanerOptions options)
    : options_(std::move(options)) {}

// Joining does not cancel the loop, so the context given to Start must be cancelled or this
// blocks. Without the join, destroying a running std::thread would terminate the process.
SuspendCleanExecutor::~SuspendCleanExecutor() { Join(); }

void SuspendCleanExecutor::Join() {
  if (thread_.joinable()) thread_.join();
}

absl::Status SuspendCleanExecutor::Start(const ContextPtr& ctx) {
  // The thread uses this object through `this`, so the object must outlive it, which the join in
  // the destructor ensures. Calling Start again before Join would assign over a joinable
  // std::thread, and that terminates the process.
  thread_ = std::thread([this, ctx] { Run(ctx); });
  return absl::OkStatus();
}

void SuspendCleanExecutor::Run(const ContextPtr& ctx) {
  while (!ctx->Done()) {
    // A failed pass does not end the loop: it sends no wakeups, and the next pass after the pause
    // tries again.
    absl::StatusOr<int> handled = TryCleanTaskExecutions();
    if (handled.ok() && *handled > 0) {
      log::Infof("%v executions have been successful clean", *handled);
      // Suspended units may leave an execution with nothing open (the finisher's) and a deleted
      // execution frees a run slot of its owner (the batch strategies').
      SchedulerWakeups().units_finished.Notify();
      SchedulerWakeups().NotifyStrategies();
    }
    ctx->WaitFor(options_.pause);
  }
}

absl::StatusOr<int> SuspendCleanExecutor::TryCleanTaskExecutions() const {
  Doc filter{{"status", Doc{{"$in", mongo::Array{model::execution_status::kPending,
                                                  model::execution_status::kPreProcess,
                                                  model::execution_status::kWaitingSchedule}}}},
             {"isDeleted", false}};
  // Only the request parameters used here: the whole record carries masks and pictures.
  absl::StatusOr<std::vector<Doc>> docs = mongodb::MainDB().agent_task_execution.FindAll(
      mongo::Background(), filter,
      {.projection = Doc{{"_id", 1},
                         {"batchId", 1},
                         {"taskId", 1},
                         {"requestParams.batchcount", 1},
                         {"requestParams.paramType", 1},
                         {"requestParams.image", 1},
                         {"requestParams.showimage", 1}}});
  if (!docs.ok()) {
    log::Infof("error occurred while querying task execution , %v", docs.status());
    return docs.status();
  }
  int handled = 0;
  for (const Doc& doc : *docs) {
    // The decoded execution carries only the projected fields. InitTask copies the type and
    // pictures from it into the task, so a field newly needed further down must be added to the
    // projection too.
    absl::StatusOr<model::AgentTaskExecution> execution =
        mongodb::codec::FromBson<model::AgentTaskExecution>(doc);
    if (!execution.ok()) {
      log::Infof("error occurred while querying task execution, %v", execution.status());
      continue;
    }
    // An error in one execution does not stop the others; it is left out of the count and stays
    // for the next pass if it is still selected.
    absl::StatusOr<bool> done = TryCleanExecution(*execution);
    if (done.ok() && *done) ++handled;
  }
  return handled;
}

absl::StatusOr<bool> SuspendCleanExecutor::TryCleanExecution(
    const model::AgentTaskExecution& execution) const {
  const std::string id = execution.id.ToHex();
  // Only the number of units matters here, so the ids are enough.
  absl::StatusOr<std::vector<model::AgentTaskExecutionUnit>> units =
      agent::AgentTaskService().GetTaskExecutionUnits(mongo::Background(), id, Doc{{"_id", 1}});
  if (!units.ok()) return units.status();
  const int64_t live = static_cast<int64_t>(units->size());
  const int64_t batch_count = execution.request_params ? execution.request_params->batch_count : 0;
  // With 4 units requested, 4 live means nothing was suspended, 3 live means one to record, and 0
  // live means the execution goes too. Zero live units go on even if the requested number is also
  // 0.
  if (live > 0 && live == batch_count) return false;

  if (!execution.batch_id.empty()) {
    // Counted as it will stand once this execution is gone (when it has no live unit left).
    Doc count_filter{{"taskId", execution.task_id}, {"isDeleted", false}};
    // Example: a task whose single execution has lost all its units would count 1 with that
    // execution included, and its batch task would not be marked deleted. Leaving it out gives 0.
    if (live == 0) count_filter.Concat(Doc{{"_id", Doc{{"$ne", execution.id}}}});
    absl::StatusOr<int64_t> live_executions =
        agent::AgentTaskService().CountExecutions(mongo::Background(), count_filter);
    if (!live_executions.ok()) return live_executions.status();
    if (*live_executions == 0) {
      // On failure this returns before the batch task or the execution is touched. A repeat on a
      // later pass writes the same reset again.
      if (absl::Status s = InitTask(execution); !s.ok()) return s;
    }
    if (absl::Status s = UpdateBatchTaskTotalCount(*live_executions == 0, batch_count - live, execution);
        !s.ok()) {
      return s;
    }
  }
  if (live == 0) {
    if (absl::Status s = DeleteExecution(execution.id); !s.ok()) return s;
  }
  if (!execution.batch_id.empty()) log::Infof("clean execution %v success", id);
  return true;
}

absl::Status SuspendCleanExecutor::UpdateBatchTaskTotalCount(
    bool task_without_live_executions, int64_t suspended,
    const model::AgentTaskExecution& execution) const {
  const std::string execution_id = execution.id.ToHex();
  // At least one attempt is made, even if the option is 0 or negative.
  for (int attempt = 0; attempt < std::max(1, options_.batch_update_attempts); ++attempt) {
    absl::StatusOr<std::optional<model::AgentBatchTask>> batch =
        agent::AgentBatchTaskService().GetAgentBatchTaskById(mongo::Background(), execution.batch_id);
    // Deleted already: by an earlier pass that stopped before deleting this execution (the counts
    // were written with it), or with its task. Either way there is nothing left to count, and the
    // execution can go.
    if (mongodb::IsNoDocuments(batch.status())) return absl::OkStatus();
    if (!batch.ok()) {
      log::Errorf("error occurred while get batch task, executionId:%v , err:%v", execution_id,
                  batch.status());
      return batch.status();
    }
    if (!*batch) return absl::OkStatus();
    const model::AgentBatchTask& b = **batch;
    Doc set{{"updateTime", Time::Now()}};
    if (task_without_live_executions) set.Concat(Doc{{"isDeleted", true}});
    // The counters as read are part of the filter, so the update applies only if no other writer
    // has changed them since. Otherwise the sum checked below, and a finished status based on it,
    // could be out of date.
    Doc filter{{"_id", b.id},
               {"suspendCount", b.suspend_count},
               {"failedCount", b.failed_count},
               {"successCount", b.success_count}};
    // The number of units not yet recorded. With 3 suspended and 1 already stored in the split, it
    // is 2: the split is set to 3 and the batch total rises by 2. A repeated pass gets 0 and adds
    // nothing, and it also stays 0 when no split belongs to this execution.
    int64_t d = 0;
    for (size_t i = 0; i < b.split_params.size(); ++i) {
      if (b.split_params[i].execution_id != execution_id) continue;
      const std::string key = "splitParams." + std::to_string(i);
      // Suspensions are never undone: a lower count than the stored one comes from a read older
      // than the finisher's that stored it, and is not written back.
      d = std::max<int64_t>(suspended - b.split_params[i].suspend_count, 0);
      // Only this field: a whole split written back could undo a strategy's status change.
      if (d > 0) set.Concat(Doc{{key + ".suspendCount", suspended}});
      // The update addresses the split by its position, so this makes sure the same execution
      // still sits at that index when the write happens.
      filter.Concat(Doc{{key + ".executionId", execution_id}});
      break;
    }
    // The batch is finished once each unit is accounted for. With a total of 4, stored counts of 1
    // suspended and 1 successful, and 2 newly suspended, the sum is 1 + 2 + 1 + 0 = 4. The stored
    // count lacks the new units, hence the added difference.
    if (b.suspend_count + d + b.success_count + b.failed_count == b.total_count) {
      set.Concat(Doc{{"status", model::batch_status::kFinished}});
    }
    if (options_.before_batch_update_for_test) options_.before_batch_update_for_test();
    absl::StatusOr<mongo::UpdateResult> r = mongodb::MainDB().agent_batch_task.UpdateOne(
        mongo::Background(), filter, Doc{{"$set", set}, {"$inc", Doc{{"suspendCount", d}}}});
    if (!r.ok()) {
      log::Errorf("error occurred while updating batch task totalcount, executionId:%v , err:%v",
                  execution_id, r.status());
      return r.status();
    }
    if (r->matched_count > 0) return absl::OkStatus();
    // Another writer moved a counter since the read: read again and repeat.
  }
  std::string text = common::Sprintf("failed to update batch task totalcount, executionId:%v", execution_id);
  log::Errorf("%v", text);
  // The error makes TryCleanExecution return before deleting the execution, so a later pass can
  // take it up again.
  return absl::AbortedError(text);
}

// The record stays in the collection and is only flagged, which takes it out of the cleaner's
// selection.
absl::Status DeleteExecution(const ObjectId& execution_id) {
  absl::StatusOr<mongo::UpdateResult> r = mongodb::MainDB().agent_task_execution.UpdateOne(
      mongo::Background(), Doc{{"_id", execution_id}},
      Doc{{"$set", Doc{{"updateTime", Time::Now()}, {"isDeleted", true}}}});
  const std::string id = execution_id.ToHex();
  if (!r.ok()) {
    log::Errorf("error occurred while delete TaskExecution status to finish, executionId:%v , err:%v", id,
                r.status());
    return r.status();
  }
  // As updateTime is rewritten as well, a document that was found normally counts as modified even
  // if it was already flagged, so 0 points to a missing one.
  if (r->modified_count == 0) {
    std::string text = common::Sprintf("failed to update TaskExecution status to finish, executionId:%v", id);
    log::Errorf("%v", text);
    return absl::FailedPreconditionError(text);
  }
  log::Infof("delete execution success when all unit has been suspend %v ", id);
  return absl::OkStatus();
}

absl::Status InitTask(const model::AgentTaskExecution& execution) {
  absl::StatusOr<ObjectId> task_id = ObjectId::FromHex(execution.task_id);
  if (!task_id.ok()) return task_id.status();
  model::AgentRequestParams fresh;
  if (execution.request_params) {
    fresh.param_type = execution.request_params->param_type;
    fresh.image = execution.request_params->image;
    fresh.show_image = execution.request_params->show_image;
  }
  // The count is fixed at 4, whatever number the execution was created with.
  fresh.batch_count = 4;
  fresh.playground_params = model::PlaygroundParams{.sd_vae = playground::DefaultVae};
  const std::string id = execution.id.ToHex();
  // requestParams is replaced as a whole, so settings not copied above, such as the prompt, are
  // dropped from the task.
  absl::StatusOr<mongo::UpdateResult> r = mongodb::MainDB().agent_task.UpdateOne(
      mongo::Background(), Doc{{"_id", *task_id}},
      Doc{{"$unset", Doc{{"batchId", ""}}},
          {"$set", Doc{{"updateTime", Time::Now()},
                       {"requestParams", mongodb::codec::ToBson(fresh)},
                       {"segmentStatus", model::segment_status::kClosed},
                       {"segmentBodyStatus", model::segment_status::kClosed}}}});
  if (!r.ok()) {
    log::Errorf("error occurred while init task , executionId:%v , err:%v", id, r.status());
    return r.status();
  }
  if (r->modified_count == 0) {
    std::string text = common::Sprintf("failed to init task totalcount, executionId:%v", id);
    log::Errorf("%v", text);
    return absl::FailedPreconditionError(text);
  }
  return absl::OkStatus();
}

SuspendCleanExecutor& SuspendCleaner() {
  // Built on the first call with the default options and never destroyed, so its joining
  // destructor does not run at process exit. Code that wants to wait for the loop must call Join
  // itself.
  static auto* cleaner = new SuspendCleanExecutor();
  return *cleaner;
}

}  // namespace kavrel::executor
