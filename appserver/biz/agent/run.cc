#include "appserver/biz/agent/run.h"

#include <vector>

#include "appserver/pkg/mongodb/driver/ctx.h"
#include "appserver/pkg/mongodb/driver/errors.h"
#include "appserver/pkg/plan/plan.h"
#include "appserver/pkg/power/power.h"
#include "appserver/pkg/power/pricing.h"

namespace kavrel::biz {

absl::StatusOr<agent::RunTaskResult> RunStoredTask(const agent::AgentInterface& service,
                                                   const model::AgentTask& task,
                                                   const schema::ExecuteAgentTaskRequest& req) {
  agent::RunTaskRequest run;
  run.task_id = req.task_id;
  run.agent_name = task.agent_name;
  run.agent_version = task.agent_version;
  run.source = req.source;
  run.callback_url = req.callback_url;
  run.api_key_id = req.api_key_id;
  run.next_status = req.next_status;
  run.max_runs = plan::UserPlanService().GetUserExecutionLimitation(mongo::Background(), task.uid);
  return service.RunTask(mongo::Background(), run);
}

absl::Status SaveFailure(absl::Status failure) {
  if (mongo::IsDocumentTooLarge(failure)) return failure;
  return codes::WithCode(std::move(failure), codes::ResFail);
}

schema::ExecuteAgentTaskResponse RunAnswer(const std::string& uid,
                                           const agent::RunTaskResult& run) {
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
  return power::CalculatePower(params) * params.batch_count;
}

}  // namespace kavrel::biz
