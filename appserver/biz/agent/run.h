// Starting one run of a stored task, the last step every category handler's ExecuteTask shares
// once its checks have passed, and the price a single task's save answers.
//
//   absl::StatusOr<agent::RunTaskResult> run =
//       RunStoredTask(agent::AgentTaskService(), *task, req);
//   if (!run.ok()) return run.status();   // answers by the table of answer.h
//   schema::ExecuteAgentTaskResponse answer = RunAnswer(uid, *run);
//
// Thread-safety: no state.
#pragma once

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/biz/codes/codes.h"
#include "appserver/biz/i18n/i18n.h"
#include "appserver/biz/schema/schema.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/mongodb/model/tasks.h"

namespace kavrel::biz {

// The stored task's run through `service` (single-task or batch), with the source, callback,
// API key and next status of the request, held to the per-task run limit of the owner's plan
// (the single-task service counts it in the run's transaction; batch runs bypass it). Its failures
// answer by the table of answer.h: ResInsufficientPowerError for a short balance, NoTask() for a
// task that is gone, {2001, "ResExceedTaskExecLimit"} for a task at its run limit, {2002,
// "ResTaskParamsTooLarge"} for parameters too large to store with the run, else ResFail.
absl::StatusOr<agent::RunTaskResult> RunStoredTask(const agent::AgentInterface& service,
                                                   const model::AgentTask& task,
                                                   const schema::ExecuteAgentTaskRequest& req);

// The run of a studio task whose stored parameters passed the check that answered `check` (a
// message key, "" when they passed): that answer, the per-task limits, the run, and the run's
// answer with the price of one image of its parameters.
absl::StatusOr<schema::ExecuteAgentTaskResponse> RunCheckedStudioTask(
    const std::string& uid, const model::AgentTask& task,
    const schema::ExecuteAgentTaskRequest& req, i18n::ReturnMessageKey check);

// A task that could not be created or saved: `failure` answering {2002, "ResTaskParamsTooLarge"}
// when its document would be above what the store keeps (no retry can help), else ResFail.
absl::Status SaveFailure(absl::Status failure);

// The answer to a started run: its task and execution ids, the power the run reports, and the
// user's power balance after it (0 when the packages cannot be read).
schema::ExecuteAgentTaskResponse RunAnswer(const std::string& uid,
                                           const agent::RunTaskResult& run);

// The price a single task's save answers: one image's price times the images of one run.
int64_t OneRunPrice(const model::AgentRequestParams& params);

}  // namespace kavrel::biz
