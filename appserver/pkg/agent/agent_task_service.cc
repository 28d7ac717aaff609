/*
 * Creates, saves, renames and runs single tasks kept in MongoDB. Creating a task stores its
 * parameters with a number drawn from a sequence; a run copies the stored parameters into a new
 * execution, adds one unit per batch entry and reserves power for each unit. A run's writes share
 * one transaction session, and for two starting statuses an asynchronous task is published to
 * carry the execution on. Failures come back as status values, and the run limit can be told apart
 * from other errors.
 */
#include "appserver/pkg/agent/agent_task_service.h"

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_batch_task_service.h"
#include "appserver/pkg/async_task/publisher.h"
#include "appserver/pkg/common/sprintf.h"
#include "appserver/pkg/configs/consts.h"
#include "appserver/pkg/id_seq/id_seq.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/driver/errors.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/power/power.h"
#include "appserver/pkg/power/pricing.h"
#include "base/status_macros.h"

namespace kavrel::agent {
namespace {

using mongo::Doc;
using mongodb::codec::Time;

// The asynchronous task that carries an execution on from the status it starts in; empty when
// that status queues nothing.
std::string_view FollowUpTaskType(std::string_view next_status) {
  // The argument is an execution status and the result an asynchronous task type, two separate
  // sets of names. RunTask publishes nothing for an empty result, so a new starting status that
  // needs background work has to be added here.
  if (next_status == model::execution_status::kPreProcess) {
    return model::async_task_type::kPreProcess;
  }
  if (next_status == model::execution_status::kSegmenting) {
    return model::async_task_type::kSegmenting;
  }
  return {};
}

}  // namespace

// Shared by the function that makes the error and the one that recognises it, so the two cannot
// drift apart.
constexpr char kTaskRunLimitText[] = "task execution limit reached";

absl::Status ErrTaskRunLimit() { return absl::ResourceExhaustedError(kTaskRunLimitText); }

// The code alone would also match a resource-exhausted error from another source, so the text is
// compared too. Adding context to the message on its way up would make this false.
bool IsTaskRunLimit(const absl::Status& status) {
  return absl::IsResourceExhausted(status) &&
         std::string_view(status.message().data(), status.message().size()) == kTaskRunLimitText;
}

// Encodes the whole task to BSON to measure its real stored length.
absl::Status CheckTaskFitsStore(const model::AgentTask& task) {
  absl::Status fits = mongo::CheckDocumentSize(mongodb::codec::ToBson(task).native()->len);
  if (!fits.ok()) log::Errorf("update task error,taskId:%v,err:%v", task.id.ToHex(), fits);
  return fits;
}

absl::StatusOr<CreateTaskResult> AgentTaskServiceImpl::CreateTask(
    mongo::Ctx ctx, const CreateTaskRequest& req) const {
  // Both are dereferenced further down, so their absence is refused before anything is drawn or
  // written.
  if (!req.params.has_value() || !req.source.has_value()) {
    return absl::InvalidArgumentError("params and source are required");
  }
  // One clock reading serves all three times, so a new task has equal create, update and last-run
  // times. Setting the last-run time at once gives a task that has not run yet its place in lists
  // sorted by it.
  const Time now = Time::Now();
  model::AgentTask task;
  task.id = mongo::ObjectId::Generate();
  task.uid = req.uid;
  task.task_source = *req.source;
  task.agent_name = req.agent_name;
  task.agent_version =
      req.agent_version.empty() ? std::string(model::kDefaultAgentVersion) : req.agent_version;
  task.request_params = req.params;
  task.is_deleted = false;
  task.create_time = now;
  task.update_time = now;
  task.last_run_time = now;
  task.segment_status = req.segment_status;
  task.segment_body_status = req.segment_body_status;
  // Checked before the number is drawn, so a task that is too large does not use one up.
  KAVREL_RETURN_IF_ERROR(CheckTaskFitsStore(task));

  // Task numbers are drawn outside any transaction: a number once handed out is never reused,
  // even when the insert below fails.
  KAVREL_ASSIGN_OR_RETURN(
      task.number,
      id_seq::NextIdWithoutTransaction(id_seq::kTaskNumberNamespace,
                                       id_seq::TaskNumberStep(consts::Get().task_id_step_len)));
  // A name given by the caller is taken as it is, even when empty. Otherwise prefix and number are
  // joined, so the prefix "T" and number 77 give "T77"; this is why the number must be drawn
  // first.
  task.name = req.task_name.has_value() ? *req.task_name
                                        : common::Sprintf("%s%d", req.task_prefix, task.number);

  auto inserted = mongodb::MainDB().agent_task.InsertOne(ctx, mongodb::codec::ToBson(task));
  if (!inserted.ok()) {
    log::Errorf("update task error,taskId:%v,err:%v", task.id.ToHex(), inserted.status());
    return inserted.status();
  }
  return CreateTaskResult{.task_id = task.id.ToHex(), .task_number = task.number};
}

absl::Status AgentTaskServiceImpl::SaveTask(mongo::Ctx ctx, const SaveTaskRequest& req,
                                            std::string_view /*segment_body_status*/) const {
  if (!req.params.has_value()) return absl::InvalidArgumentError("params is required");
  // Works on a copy, because the mask fields may be replaced while the request stays const.
  model::AgentRequestParams params = *req.params;
  const std::string task_id = req.task_id.ToHex();
  // Masks are written by the mask-upload routes; a save of the other parameters keeps them.
  // Open-API callers send the whole set, mask included.
  if (!(req.source.has_value() && *req.source == model::source::kOpenApi)) {
    // The update below sets requestParams as a whole, so a mask not copied over from the stored
    // task would be erased. If the task cannot be read, nothing is saved.
    KAVREL_ASSIGN_OR_RETURN(model::AgentTask stored, GetTask(ctx, task_id));
    if (stored.request_params.has_value()) {
      params.mask_base64 = stored.request_params->mask_base64;
      params.mask_type = stored.request_params->mask_type;
    } else {
      params.mask_base64.reset();
      params.mask_type.reset();
    }
  }
  // A deleted task does not match and so is not changed.
  Doc filter{{"_id", req.task_id}, {"isDeleted", false}};
  Doc update{{"$set", Doc{{"requestParams", mongodb::codec::ToBson(params)},
                          {"updateTime", Time::Now()}}}};
  auto updated = mongodb::MainDB().agent_task.UpdateOne(ctx, filter, update);
  if (!updated.ok()) {
    log::Errorf("update task error,taskId:%v,err:%v", task_id, updated.status());
    return updated.status();
  }
  return absl::OkStatus();
}

// Starts one run of a stored task. Reading the task, pricing it and choosing the follow-up happen
// before the transaction; the limit check, the numbering, the inserts, the power reservations and
// the publishing happen inside it. An error returned from the callback ends the run at that point.
absl::StatusOr<RunTaskResult> AgentTaskServiceImpl::RunTask(mongo::Ctx ctx,
                                                            const RunTaskRequest& req) const {
  KAVREL_ASSIGN_OR_RETURN(model::AgentTask task, GetTask(ctx, req.task_id));
  // The lookup accepts the id in any letter case; the sequence and the documents of the run name
  // the task as stored, as every query of its runs does.
  const std::string task_id = task.id.ToHex();
  if (!task.request_params.has_value()) {
    // Every creation path stores parameters; a task without them can be neither priced nor run.
    return absl::FailedPreconditionError(
        common::Sprintf("task has no request params,taskId:%v", task_id));
  }
  const model::AgentRequestParams& params = *task.request_params;
  // The price of one unit, worked out once and charged for each unit in the loop below.
  const int64_t price = power::CalculatePower(params);
  const std::string_view follow_up = FollowUpTaskType(req.next_status);

  return mongodb::MainDB().ExecuteWithTransaction(
      ctx, [&](mongo::Session& s) -> absl::StatusOr<RunTaskResult> {
        const Time now = Time::Now();
        // Without max_runs the number of runs is not limited. With max_runs = 3, a count of 2 lets
        // this run go ahead as the third, and a count of 3 is refused. The check comes before the
        // sequence is advanced.
        if (req.max_runs.has_value()) {
          KAVREL_ASSIGN_OR_RETURN(int64_t runs, CountLiveExecutions(s, task_id));
          if (runs >= *req.max_runs) return ErrTaskRunLimit();
        }
        // The sequence's namespace is built from the task id, so each task numbers its own runs.
        // Unlike the task number in CreateTask, this one is drawn through the session.
        KAVREL_ASSIGN_OR_RETURN(int64_t seq, id_seq::DefaultIdSeqService().NextId(
                                                 s, id_seq::ExecutionSeqNamespace(task_id), 1));

        model::AgentTaskExecution execution;
        execution.id = mongo::ObjectId::Generate();
        execution.uid = task.uid;
        execution.task_id = task_id;
        execution.agent_name = req.agent_name;
        execution.agent_version = req.agent_version;
        execution.execute_seq = seq;
        execution.source = req.source;
        execution.callback_url = req.callback_url;
        execution.api_key_id = req.api_key_id;
        // A copy of the task's parameters as they are now, so a later SaveTask does not change
        // what this execution records.
        execution.request_params = params;
        execution.status = req.next_status;
        execution.is_deleted = false;
        execution.create_time = now;
        execution.update_time = now;
        // Kept as text because the units, the published task and the result all refer to the
        // execution this way.
        const std::string execution_id = execution.id.ToHex();
        auto inserted =
            mongodb::MainDB().agent_task_execution.InsertOne(s, mongodb::codec::ToBson(execution));
        if (!inserted.ok()) {
          log::Errorf("inset Agent task execution error,taskId:%v,err:%v", task_id,
                      inserted.status());
          return inserted.status();
        }

        // Units are numbered from 1. With batch_count = 4 and a price of 2, four units are
        // inserted and 2 is reserved four times, 8 in total. A batch_count of 0 creates an
        // execution without units and reserves nothing.
        for (int64_t idx = 1; idx <= params.batch_count; ++idx) {
          model::AgentTaskExecutionUnit unit;
          // The unit's id is also the biz_id of its reservation, which links each charge to a
          // single unit.
          unit.id = mongo::ObjectId::Generate();
          unit.uid = task.uid;
          unit.idx = idx;
          unit.agent_name = req.agent_name;
          unit.agent_version = req.agent_version;
          unit.task_id = task_id;
          unit.execution_id = execution_id;
          unit.status = std::string(model::unit_status::kPreProcess);
          unit.is_deleted = false;
          unit.create_time = now;
          unit.update_time = now;
          auto unit_inserted = mongodb::MainDB().agent_task_execution_unit.InsertOne(
              s, mongodb::codec::ToBson(unit));
          if (!unit_inserted.ok()) {
            log::Errorf("inset agent task execution unit error,taskId:%v,executionId:%v,err:%v",
                        task_id, execution_id, unit_inserted.status());
            return unit_inserted.status();
          }
          // Each reservation sees the ones before it in this transaction, so a balance that
          // covers only part of the batch fails the whole run.
          KAVREL_RETURN_IF_ERROR(power::UserPowerService().PreConsumeUserPower(
              s, {.user_id = task.uid,
                  .amount = price,
                  .biz_type = std::string(model::power_biz_type::kGenerateImage),
                  .biz_id = unit.id.ToHex(),
                  .description = common::Sprintf("生成图片1张(%s)", task.name)}));
        }

        // Takes the session rather than ctx, so the time stamp belongs to the same transaction as
        // the run it records.
        if (absl::Status stamped = UpdateLastRunTimeByTaskId(s, task_id); !stamped.ok()) {
          log::Errorf("error occurred while updating agent Task to mongo , taskId%v ,err:%v",
                      task_id, stamped);
          return stamped;
        }

        // Published last, after the execution and its units have been written, and through the
        // same session.
        if (!follow_up.empty()) {
          KAVREL_RETURN_IF_ERROR(async_task::PublishTask(s, follow_up, execution_id, std::nullopt,
                                                         async_task::PublishOptions{.max_retry = 3})
                                     .status());
        }
        // The power given back is the price of one unit, not the sum over the batch.
        return RunTaskResult{.task_id = task_id, .execution_id = execution_id, .power = price};
      });
}

// Changes the name and the update time only, and only on a task that is not deleted. An error is
// returned when the update itself fails; the number of matched documents is not looked at.
absl::Status AgentTaskServiceImpl::RenameTask(mongo::Ctx ctx, const RenameTaskRequest& req) const {
  Doc filter{{"_id", req.task_id}, {"isDeleted", false}};
  Doc update{{"$set", Doc{{"name", req.name}, {"updateTime", Time::Now()}}}};
  auto updated = mongodb::MainDB().agent_task.UpdateOne(ctx, filter, update);
  if (!updated.ok()) {
    log::Errorf("rename task error,taskId:%v,err:%v", req.task_id.ToHex(), updated.status());
    return updated.status();
  }
  return absl::OkStatus();
}

absl::Status AgentTaskServiceImpl::UpdateLastRunTimeByTaskId(mongo::Ctx ctx,
                                                             std::string_view task_id) const {
  // The id arrives as text here, unlike in RenameTask, so a malformed one is reported before the
  // database is asked.
  absl::StatusOr<mongo::ObjectId> id = mongo::ObjectId::FromHex(task_id);
  if (!id.ok()) {
    log::Errorf("parse task id error,taskId:%v,err:%v", task_id, id.status());
    return id.status();
  }
  // Matches by id alone, whether or not the task is deleted, and leaves updateTime as it was.
  auto updated = mongodb::MainDB().agent_task.UpdateOne(
      ctx, {{"_id", *id}}, {{"$set", Doc{{"lastRunTime", Time::Now()}}}});
  if (!updated.ok()) {
    log::Errorf("error occurred while updating AgentTask to mongo , taskId%v ,err:%v", task_id,
                updated.status());
    return updated.status();
  }
  return absl::OkStatus();
}

// The static local is built on the first call and C++ makes that initialisation happen once even
// with several threads, so all callers share one instance.
const AgentTaskServiceImpl& AgentTaskService() {
  static const AgentTaskServiceImpl service;
  return service;
}

// Built from the single-task and the batch-task service, so the first call here also brings the
// single-task instance into being if nothing used it before.
const AgentServiceRouterImpl& AgentServiceRouter() {
  static const AgentServiceRouterImpl router(AgentTaskService(), AgentBatchTaskService());
  return router;
}

}  // namespace kavrel::agent
