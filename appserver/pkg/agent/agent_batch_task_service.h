// The batch-task service: a task that also owns one "agent_batch_task" document and fans a run
// out over checkpoints, samplers and prompt variants, one execution per combination (a split),
// released later by the scheduler's batch strategies.
//
//   const agent::AgentInterface& svc = agent::AgentServiceRouter().Route(/*is_batch_task=*/true);
//   KAVREL_ASSIGN_OR_RETURN(agent::CreateTaskResult made, svc.CreateTask(ctx, {
//       .params = params, .uid = uid, .task_prefix = "T", .agent_name = "text2image",
//       .source = "workspase",
//       .batch_agent_task_param = power::BatchAgentTaskParam{
//           .pos_prompt = "a {red|blue} car", .batch_task = true, .schedule_strategy = "offPeak",
//           .sd_checkpoints = {"c1", "c2"}, .sd_sampling_methods = {"Eulera"}}}));
//   KAVREL_ASSIGN_OR_RETURN(agent::RunTaskResult run, svc.RunTask(ctx, {.task_id = made.task_id,
//       .agent_name = "text2image", .agent_version = "v1.0", .source = "workspase"}));
//   // run.execution_ids: one per split, in split order; run.power: the price of one image
//
// Splits: every combination of the batch's checkpoints, samplers and the variants of its positive
// prompt (tools::GeneratePrompts), the checkpoint varying slowest and the prompt fastest; none
// when any of the three is absent or empty. `totalCount` is the number of splits times the task's
// images per run (`batchcount`).
//
// A run makes, in one transaction, for every split an execution and its units in
// "waitingSchedule" with each unit's power reserved at the strategy's price (the price of one
// image times the strategy factor, rounded up), and sets the batch task "waitingSchedule"; the
// strategies publish the splits later. A run or a save is accepted only while the batch task is
// "init" or "finished": one that is still being scheduled would otherwise be given executions that
// no strategy ever releases, with their power held. Both reset the splits' execution ids,
// statuses and counts and the batch task's counters and total.
//
// Refused with a clear error, before anything is written and without holding power: a task
// without a batch task, a batch task being scheduled, a batch without a schedule strategy, an
// unknown strategy (also on create and save), a run of splits for a task without playground
// parameters. A run of a batch task without splits creates nothing and leaves it "finished" (no
// image to wait for).
//
// `ctx` as in agent_task_service.h. Thread-safety: no state.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "appserver/pkg/power/pricing.h"

namespace kavrel::agent {

// `agentBatchTaskService`.
class AgentBatchTaskServiceImpl : public AgentInterface {
 public:
  // Inserts the task (number drawn outside any transaction, as for single tasks) and its batch
  // task ("init", counters 0, `scheduleStrategy` the request's or "balance", sampling methods
  // ["Eulera"] when none are given, which does not make splits) in one transaction.
  // InvalidArgument without params or batch parameters, for an unknown strategy, or for a prompt
  // with too many variants.
  absl::StatusOr<CreateTaskResult> CreateTask(mongo::Ctx ctx,
                                              const CreateTaskRequest& req) const override;

  // Soft-deletes the task as the single-task service does, which marks the batch task deleted in
  // the same transaction (a batch id that does not parse is logged and left alone).
  absl::Status DeleteTask(mongo::Ctx ctx, const model::AgentTask& task) const override;

  // See the file comment. The task, its batch task and the pricing are checked before the
  // transaction and read again inside it. Errors: those of GetTask and GetAgentBatchTaskById
  // unchanged, FailedPrecondition for a task without batch task, a batch task being scheduled, no
  // strategy, no request or playground parameters, InvalidArgument for an unknown strategy,
  // power::ErrInsufficientBalance() when the balance does not cover every unit.
  absl::StatusOr<RunTaskResult> RunTask(mongo::Ctx ctx, const RunTaskRequest& req) const override;

  // Replaces the task's parameters (keeping the stored mask unless source is "openapi") and the
  // batch task's strategy (stored as given, empty included), request parameters, fresh splits and
  // total, in one transaction. FailedPrecondition while the batch task is being scheduled.
  absl::Status SaveTask(mongo::Ctx ctx, const SaveTaskRequest& req,
                        std::string_view segment_body_status) const override;

  // An empty id answers no batch task and no error; a malformed id the parse error; otherwise the
  // batch task that is not deleted, or ErrNoDocuments().
  absl::StatusOr<std::optional<model::AgentBatchTask>> GetAgentBatchTaskById(
      mongo::Ctx ctx, std::string_view batch_id) const;
};

const AgentBatchTaskServiceImpl& AgentBatchTaskService();

// `getSplitParam`: the splits of a batch, each "init" (InvalidArgument for a prompt with too many
// variants).
absl::StatusOr<std::vector<model::AgentBatchTaskSplitParam>> GetSplitParam(
    const power::BatchAgentTaskParam& param);

}  // namespace kavrel::agent
