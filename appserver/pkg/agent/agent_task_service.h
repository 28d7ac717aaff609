// Task services: a user's tasks ("img2img_task"), their runs (executions,
// "img2img_task_execution") and the image slots of a run (units, "img2img_task_execution_unit").
//
// Every task service fulfils AgentInterface; AgentServiceRouter() picks the single-task service
// (AgentTaskService()) or the batch-task service for a task:
//
//   const agent::AgentInterface& svc = agent::AgentServiceRouter().Route(is_batch_task);
//   KAVREL_ASSIGN_OR_RETURN(agent::RunTaskResult run, svc.RunTask(mongo::Background(), {
//       .task_id = task_id, .agent_name = "model", .agent_version = "v1.0",
//       .source = "workspase", .next_status = "PreProcess"}));
//   if (power::IsInsufficientBalance(run.status())) ...   // passes through unchanged
//
//   absl::StatusOr<model::AgentTaskExecution> e =
//       agent::AgentTaskService().GetExecution(ctx, execution_id_hex);
//   if (mongodb::IsNoDocuments(e.status())) ...           // missing or deleted
//
// A run is one transaction: the execution number, the execution and its units, the power
// reserved for every unit, the task's last run time and the queued preprocess task are stored
// together or not at all. Deleting a task is soft (isDeleted true) and refunds the power still
// reserved for its units that had not finished.
//
// Ids travel as text of 24 lower-case hexadecimal digits. A malformed id is logged and answered
// with the parser's InvalidArgument error; a single-document lookup that finds nothing answers
// mongodb::ErrNoDocuments() (IsNoDocuments / absl::IsNotFound).
//
// `ctx` is the caller's store context: mongo::Background() outside any transaction, or the
// session of an enclosing transaction, which reads and writes then join.
//
// Thread-safety: the services hold no state; any number of threads may use them at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/driver/ctx.h"
#include "appserver/pkg/mongodb/driver/doc.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "appserver/pkg/power/pricing.h"

namespace kavrel::agent {

// The error a single-document lookup gives when nothing matches.
using mongodb::ErrNoDocuments;
using mongodb::IsNoDocuments;

struct CreateTaskRequest {
  // Required: the task's request parameters, stored as given.
  std::optional<model::AgentRequestParams> params{};
  std::string uid{};
  // Prefix of the generated name ("%s%d" of prefix and task number) when no task_name is given.
  std::string task_prefix{};
  std::string agent_name{};
  // "v1.0" when empty.
  std::string agent_version{};
  // Used unchanged; an empty text gives a task without a name.
  std::optional<std::string> task_name{};
  // Required by the single-task service ("workspase" from the site, "openapi").
  std::optional<std::string> source{};
  std::string segment_status{};
  std::string segment_body_status{};
  // Read only by the batch service.
  std::optional<power::BatchAgentTaskParam> batch_agent_task_param{};
};

struct CreateTaskResult {
  std::string task_id{};  // 24 lower-case hexadecimal digits
  int64_t task_number = 0;
};

struct SaveTaskRequest {
  mongo::ObjectId task_id{};
  // Required: replaces the stored request parameters as a whole (the stored mask survives unless
  // source is "openapi").
  std::optional<model::AgentRequestParams> params{};
  std::optional<std::string> source{};
  // Read only by the batch service.
  std::optional<power::BatchAgentTaskParam> batch_agent_task_param{};
  std::optional<std::string> pos_prompt{};
};

struct RunTaskRequest {
  std::string task_id{};  // hexadecimal
  std::string agent_name{};
  std::string agent_version{};
  std::string source{};
  std::string callback_url{};
  int64_t api_key_id = 0;
  // The status the new execution starts in: "PreProcess" (queues the preprocess task),
  // "Segmenting" (queues "AgentTaskExecution_Segmenting"), anything else queues nothing; an empty
  // text stores an execution without a status.
  std::string next_status{};
  // When set, the run is refused (ErrTaskRunLimit) while the task has this many live executions,
  // counted in the run's transaction. The batch service ignores it.
  std::optional<int64_t> max_runs{};
};

struct RunTaskResult {
  std::string task_id{};
  std::string execution_id{};               // hexadecimal; single-task runs
  std::vector<std::string> execution_ids{};  // batch runs only
  int64_t power = 0;                         // the price of one image
};

struct RenameTaskRequest {
  mongo::ObjectId task_id{};
  std::string name{};  // stored as given, an empty text included
};

// `taskSegStatus`: the segmentation states of a task.
struct TaskSegStatus {
  std::string segment_status{};
  std::string segment_body_status{};
};

// The refusal of a run whose task already has RunTaskRequest::max_runs live executions.
absl::Status ErrTaskRunLimit();
bool IsTaskRunLimit(const absl::Status& status);

// A task whose stored document would be above MongoDB's limit: mongo::DocumentTooLargeError
// (mongo::IsDocumentTooLarge), logged. Creation checks it before anything is written, its task
// number included; saves and runs meet the store's own check (collection.h).
absl::Status CheckTaskFitsStore(const model::AgentTask& task);

// The contract of every task service (`AgentInterface`).
class AgentInterface {
 public:
  virtual ~AgentInterface() = default;

  virtual absl::StatusOr<CreateTaskResult> CreateTask(mongo::Ctx ctx,
                                                      const CreateTaskRequest& req) const = 0;
  // Only the task's `_id` is read.
  virtual absl::Status DeleteTask(mongo::Ctx ctx, const model::AgentTask& task) const = 0;
  virtual absl::StatusOr<RunTaskResult> RunTask(mongo::Ctx ctx,
                                                const RunTaskRequest& req) const = 0;
  // `segment_body_status` is accepted and ignored by both services.
  virtual absl::Status SaveTask(mongo::Ctx ctx, const SaveTaskRequest& req,
                                std::string_view segment_body_status) const = 0;
};

// `agentTaskService`: the single-task service and the lookups every program uses.
class AgentTaskServiceImpl : public AgentInterface {
 public:
  // Draws the task number from the sequence "task_number" (step random in 1..task.idStepLen)
  // outside any transaction, then inserts the task under `ctx`. InvalidArgument without params or
  // source. A failed insert leaves the number used.
  absl::StatusOr<CreateTaskResult> CreateTask(mongo::Ctx ctx,
                                              const CreateTaskRequest& req) const override;

  // Marks the task, all of its executions and units, and the stars of those executions deleted,
  // with one updateTime, in one transaction; in the same transaction refunds the power reserved
  // for every unit of the task that had not finished and was not yet deleted: waiting units keep
  // their status, "Running" ones become "Failed" (no job runs a deleted unit again, and a late
  // success of its run no longer applies), and marks the task's batch task deleted when it has
  // one (a `batch_id` that does not parse is logged and left alone). Only `_id` and `batch_id` of
  // `task` are read. Deleting an already deleted task succeeds again (nothing is refunded twice).
  absl::Status DeleteTask(mongo::Ctx ctx, const model::AgentTask& task) const override;

  // Reads the task (GetTask, outside the transaction), then in one transaction: the count of the
  // task's live executions against max_runs, the next execution number, the execution, one unit
  // per image each with its power reserved ("GenerateImage", the unit's id), the task's
  // lastRunTime, and the follow-up asynchronous task for next_status. Every run of a task writes
  // its number sequence, so runs sent at once conflict, and the one that runs again counts the
  // other's execution: the limit holds for them too. Any failure (ErrTaskRunLimit,
  // ErrInsufficientBalance, the no-document error of a missing or deleted task, a parse error)
  // leaves nothing behind.
  absl::StatusOr<RunTaskResult> RunTask(mongo::Ctx ctx, const RunTaskRequest& req) const override;

  // Replaces the task's request parameters (filter: not deleted) and updateTime. Unless source is
  // "openapi" the stored mask and mask type are kept (read with GetTask, whose failure is
  // returned). A filter that matches nothing is no error.
  absl::Status SaveTask(mongo::Ctx ctx, const SaveTaskRequest& req,
                        std::string_view segment_body_status) const override;

  // Sets name and updateTime of a task that is not deleted; no match is no error.
  absl::Status RenameTask(mongo::Ctx ctx, const RenameTaskRequest& req) const;

  // Sets lastRunTime of the task, deleted or not (updateTime untouched); no match is no error.
  absl::Status UpdateLastRunTimeByTaskId(mongo::Ctx ctx, std::string_view task_id) const;

  // Single-document lookups: the document that is not deleted (GetTaskExecutionWithDeleted:
  // deleted or not), ErrNoDocuments() when none, the parse error of a malformed id.
  absl::StatusOr<model::AgentTask> GetTask(mongo::Ctx ctx, std::string_view task_id) const;
  absl::StatusOr<model::AgentTask> GetTaskByNumber(mongo::Ctx ctx, int64_t number) const;
  absl::StatusOr<model::AgentTaskExecution> GetExecution(mongo::Ctx ctx,
                                                         std::string_view execution_id) const;
  absl::StatusOr<model::AgentTaskExecution> GetTaskExecution(mongo::Ctx ctx,
                                                             std::string_view execution_id) const;
  absl::StatusOr<model::AgentTaskExecution> GetTaskExecutionWithDeleted(
      mongo::Ctx ctx, std::string_view execution_id) const;
  absl::StatusOr<model::AgentTaskExecutionUnit> GetExecutionUnit(mongo::Ctx ctx,
                                                                 std::string_view unit_id) const;
  absl::StatusOr<model::AgentTaskExecutionUnit> GetTaskExecutionUnit(
      mongo::Ctx ctx, std::string_view unit_id) const;
  absl::StatusOr<TaskSegStatus> GetTaskSegStatus(mongo::Ctx ctx, std::string_view task_id) const;

  // The units of the execution that are not deleted, in the database's order; an empty list when
  // it has none. `projection` (field inclusions or exclusions) or whole documents. The find and
  // the read together are bounded by 10 s.
  absl::StatusOr<std::vector<model::AgentTaskExecutionUnit>> GetTaskExecutionUnits(
      mongo::Ctx ctx, std::string_view execution_id,
      const std::optional<mongo::Doc>& projection = std::nullopt) const;

  // Counts by the caller's filter.
  absl::StatusOr<int64_t> CountTask(mongo::Ctx ctx, const mongo::Doc& filter) const;
  absl::StatusOr<int64_t> CountExecutions(mongo::Ctx ctx, const mongo::Doc& filter) const;
  // The task's executions that are not deleted: what the per-task run limit counts.
  absl::StatusOr<int64_t> CountLiveExecutions(mongo::Ctx ctx, std::string_view task_id) const;
};

// `agentServiceRouter`.
class AgentServiceRouterImpl {
 public:
  AgentServiceRouterImpl(const AgentInterface& single, const AgentInterface& batch)
      : single_(single), batch_(batch) {}

  // The batch-task service when true, else the single-task service.
  const AgentInterface& Route(bool is_batch_task) const {
    return is_batch_task ? batch_ : single_;
  }

 private:
  const AgentInterface& single_;
  const AgentInterface& batch_;
};

// Package-level instances, alive for the whole program.
const AgentTaskServiceImpl& AgentTaskService();
// Routes to AgentTaskService() and AgentBatchTaskService() (agent_batch_task_service.h).
const AgentServiceRouterImpl& AgentServiceRouter();

}  // namespace kavrel::agent
