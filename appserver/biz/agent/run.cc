/*
 * Takes a task that has been checked through its run and shapes the answer. RunCheckedStudioTask
 * tests the check's key, then the execution limit, and only then lets RunStoredTask build the
 * request and start the run; a failure in any of these returns before RunAnswer is reached. The
 * pricing and failure helpers also serve the saves of the category handlers.
 */
#include "appserver/biz/agent/run.h"

#include <vector>

#include "appserver/biz/agent/create_task.h"
#include "appserver/biz/agent/util.h"
#include "appserver/pkg/mongodb/driver/ctx.h"
#include "appserver/pkg/mongodb/driver/errors.h"
#include "appserver/pkg/plan/plan.h"
#include "appserver/pkg/power/power.h"
#include "appserver/pkg/power/pricing.h"
#include "base/status_macros.h"

namespace kavrel::biz {

absl::StatusOr<agent::RunTaskResult> RunStoredTask(const agent::AgentInterface& service,
                                                   const model::AgentTask& task,
                                                   const schema::ExecuteAgentTaskRequest& req) {
  agent::RunTaskRequest run;
  run.task_id = req.task_id;
  // Name and version come from the stored task, so a request cannot run it as another category.
  run.agent_name = task.agent_name;
  run.agent_version = task.agent_version;
  run.source = req.source;
  run.callback_url = req.callback_url;
  run.api_key_id = req.api_key_id;
  run.next_status = req.next_status;
  run.max_runs = plan::UserPlanService().GetUserExecutionLimitation(mongo::Background(), task.uid);
  return service.RunTask(mongo::Background(), run);
}

absl::StatusOr<schema::ExecuteAgentTaskResponse> RunCheckedStudioTask(
    const std::string& uid, const model::AgentTask& task,
    const schema::ExecuteAgentTaskRequest& req, i18n::ReturnMessageKey check) {
  KAVREL_RETURN_IF_ERROR(CheckKeyToStatus(check));
  KAVREL_RETURN_IF_ERROR(CheckExecuteLimit(uid, task.id.ToHex(), req.source, false));
  absl::StatusOr<agent::RunTaskResult> result = RunStoredTask(agent::AgentTaskService(), task, req);
  if (!result.ok()) return result.status();
  // A run answers the price of one image of the parameters read here; a save that of one run.
  schema::ExecuteAgentTaskResponse answer = RunAnswer(uid, *result);
  // Replaces the power RunAnswer copied from the run; a task without stored parameters is priced
  // from an empty value.
  answer.power = task.request_params.has_value() ? power::CalculatePower(*task.request_params)
                                                 : power::CalculatePower({});
  return answer;
}

absl::Status SaveFailure(absl::Status failure) {
  // This status keeps its own answer; wrapping it like the others would turn it into ResFail.
  if (mongo::IsDocumentTooLarge(failure)) return failure;
  return codes::WithCode(std::move(failure), codes::ResFail);
}

schema::ExecuteAgentTaskResponse RunAnswer(const std::string& uid,
                                           const agent::RunTaskResult& run) {
  // Stays 0 if the packages cannot be read: the run has already started, so that failure must not
  // replace its answer.
  int64_t balance = 0;
  absl::StatusOr<std::vector<model::UserPowerPackage>> packages =
      power::UserPowerService().GetNotExpiredUserPowerPackages(mongo::Background(), uid);
  if (packages.ok()) {
    for (const model::UserPowerPackage& p : *packages) balance += p.balance;
  }
  schema::ExecuteAgentTaskResponse answer;
  answer.task_id = run.task_id;
  answer.execution_id = run.execution_id;
  answer.execution_ids = run.execution_ids;
  answer.power_balance_amount = balance;
  answer.power = run.power;
  return answer;
}

int64_t OneRunPrice(const model::AgentRequestParams& params) {
  // At a price of 4 per image, a batch_count of 3 gives 12.
  return power::CalculatePower(params) * params.batch_count;
}

}  // namespace kavrel::biz
