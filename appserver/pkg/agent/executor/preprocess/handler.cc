/*
 * Turns one queued task into a state change on an execution, with the stored status as the guard
 * at each step. HandlePreProcess reads the execution, runs the processor and, if that succeeds,
 * calls FinishExecutionPreprocess, whose transaction moves the records on. HandlePreProcessError
 * closes the execution with the cause, going through ErrorFinishUnreadable when the document
 * cannot be decoded. Outcomes travel back through promises, and database calls run on
 * mongo::Background() rather than on the task's context.
 */
#include "appserver/pkg/agent/executor/preprocess/handler.h"

#include <chrono>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/agent/executor/executor_tool.h"
#include "appserver/pkg/agent/executor/preprocess/metrics.h"
#include "appserver/pkg/agent/executor/preprocess/payload.h"
#include "appserver/pkg/agent/executor/preprocess/processor.h"
#include "appserver/pkg/agent/executor/wakeups.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/mongodb/mongodb.h"

namespace kavrel::preprocess {
namespace {

// Works from the raw document, because decoding it as an execution has already failed. OK means
// either that the execution was finished or that there was nothing to finish; a failed read is
// returned so the caller can report it.
absl::Status ErrorFinishUnreadable(const std::string& biz_id, const absl::Status& cause) {
  absl::StatusOr<mongo::ObjectId> id = mongo::ObjectId::FromHex(biz_id);
  if (!id.ok()) return absl::OkStatus();  // nothing could ever be finished under this id
  mongo::FindOneOptions options;
  // Fetching the status alone keeps the malformed field, wherever it is, out of this read.
  options.projection = mongo::Doc{{"status", 1}};
  absl::StatusOr<std::optional<mongo::Doc>> doc = mongodb::MainDB().agent_task_execution.FindOne(
      mongo::Background(), mongo::Doc{{"_id", *id}, {"isDeleted", false}}, options);
  if (!doc.ok()) return doc.status();
  if (!doc->has_value()) return absl::OkStatus();
  absl::StatusOr<std::string> status = (*doc)->GetUtf8("status");
  // A status that is absent or not a string counts as having left "PreProcess".
  if (!status.ok() || *status != model::execution_status::kPreProcess) return absl::OkStatus();
  return executor::ExecutorTool().ErrorFinishExecution(mongo::Background(), *id, cause);
}

}  // namespace

async_task::AsyncTaskHandler NewPreProcessAsyncTaskHandler() {
  InitSettings();
  async_task::AsyncTaskHandler handler;
  handler.task_type = std::string(model::async_task_type::kPreProcess);
  handler.concurrency = 15;
  handler.max_retry = 3;
  handler.handle_func = &HandlePreProcess;
  handler.error_finish_func = &HandlePreProcessError;
  return handler;
}

// Each path sets the promise once and then returns; a second set_value would throw
// std::future_error.
void HandlePreProcess(const ContextPtr& ctx, const model::AsyncTask& task,
                      std::promise<async_task::Result> result) {
  absl::StatusOr<model::AgentTaskExecution> execution =
      agent::AgentTaskService().GetExecution(mongo::Background(), task.biz_id);
  // Only a missing document rules out a retry. A document that exists but cannot be decoded uses
  // up its attempts like a failed read and is then settled by HandlePreProcessError.
  if (!execution.ok()) {
    // Nothing to preprocess any more: straight to the error-finish.
    result.set_value({.err = execution.status(), .retry = !mongodb::IsNoDocuments(execution.status())});
    return;
  }
  // A task delivered again after the move to "Pending" ends here as a success, without building
  // the payload again or recording a duration.
  if (execution->status != model::execution_status::kPreProcess) {
    result.set_value({});
    return;
  }
  const std::string id = execution->id.ToHex();
  const auto start = std::chrono::steady_clock::now();
  absl::Status processed = NewProcessor(*execution).Process(ctx);
  // Taken before the final transaction, so the histogram measures Process alone.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!processed.ok()) {
    log::Infof("failed to pre process TaskExecution ,executionId:%v,err:%v", id, processed);
    Observe(PreprocessHistogram(), false, elapsed);
    result.set_value({.err = processed, .retry = true});
    return;
  }
  // A failure here records no observation. As long as the execution is still "PreProcess", the
  // next attempt runs Process again from the start.
  if (absl::Status finished = FinishExecutionPreprocess(*execution, ctx); !finished.ok()) {
    result.set_value({.err = finished, .retry = true});
    return;
  }
  log::Infof("pre process TaskExecution success ,executionId:%v", id);
  Observe(PreprocessHistogram(), true, elapsed);
  result.set_value({});
}

// Loads the execution again, since its status may have changed after the last attempt. OK in
// `done` settles the task even when nothing had to be changed.
void HandlePreProcessError(const ContextPtr& ctx, const model::AsyncTask& task,
                           const absl::Status& cause, std::promise<absl::Status> done) {
  (void)ctx;
  absl::StatusOr<model::AgentTaskExecution> execution =
      agent::AgentTaskService().GetExecution(mongo::Background(), task.biz_id);
  if (execution.ok()) {
    if (execution->status != model::execution_status::kPreProcess) {
      done.set_value(absl::OkStatus());
      return;
    }
    done.set_value(executor::ExecutorTool().ErrorFinishExecution(mongo::Background(), execution->id, cause));
    return;
  }
  if (mongodb::IsNoDocuments(execution.status())) {
    done.set_value(absl::OkStatus());
    return;
  }
  if (absl::IsInvalidArgument(execution.status())) {
    // The id or the stored document cannot be read as an execution, and never will be: reading
    // it again after every further attempt would keep the record (and the units' reserved power)
    // waiting for ever. The error-finish needs only the id and the status.
    done.set_value(ErrorFinishUnreadable(task.biz_id, cause));
    return;
  }
  // Other read failures may pass, so they are reported instead of being treated as settled.
  done.set_value(execution.status());
}

absl::Status FinishExecutionPreprocess(const model::AgentTaskExecution& execution,
                                       const ContextPtr& ctx) {
  (void)ctx;
  const auto now = std::chrono::system_clock::now();
  // The units are listed before the transaction starts, so one may change in between; the status
  // filter on each update then makes that update match nothing, which is not an error.
  absl::StatusOr<std::vector<model::AgentTaskExecutionUnit>> units =
      agent::AgentTaskService().GetTaskExecutionUnits(mongo::Background(), execution.id.ToHex());
  if (!units.ok()) return units.status();
  const std::string pre_process(model::execution_status::kPreProcess);
  const std::string pending(model::execution_status::kPending);
  // The wake-up below has to follow this call: notified earlier, the unit executor could look
  // before the "Pending" units are committed.
  absl::Status moved_all = mongodb::MainDB().ExecuteWithTransaction(
      mongo::Background(), [&](mongo::Session& s) -> absl::Status {
        mongo::Doc update{{"$set", mongo::Doc{{"updateTime", now}, {"status", pending}}}};
        absl::StatusOr<mongo::UpdateResult> moved = mongodb::MainDB().agent_task_execution.UpdateOne(
            s, mongo::Doc{{"_id", execution.id}, {"status", pre_process}}, update);
        if (!moved.ok()) {
          log::Errorf("error occurred while updating TaskExecution status to pending, executionId:%v , err:%v",
                      execution.id.ToHex(), moved.status());
          return moved.status();
        }
        for (const model::AgentTaskExecutionUnit& unit : *units) {
          absl::StatusOr<mongo::UpdateResult> unit_moved =
              mongodb::MainDB().agent_task_execution_unit.UpdateOne(
                  s, mongo::Doc{{"_id", unit.id}, {"status", pre_process}}, update);
          if (!unit_moved.ok()) {
            log::Errorf("error occurred while updating TaskExecutionUnit status to pending, unitId:%v , err:%v",
                        unit.id.ToHex(), unit_moved.status());
            return unit_moved.status();
          }
        }
        return absl::OkStatus();
      });
  // The units are runnable now: the unit executor need not wait for the end of its poll.
  if (moved_all.ok()) executor::SchedulerWakeups().units_pending.Notify();
  return moved_all;
}

}  // namespace kavrel::preprocess
