/*
 * Stores new tasks under a per-user creation rate and decides whether a run may start. Creation
 * counts the user's recent tasks first, then copies the request into the form of the task services
 * and lets the router choose between the single and the batch service. The run check counts the
 * user's open executions and then the live ones of the task, and stops at the first limit reached.
 * None of the functions keeps state between calls; every decision comes from a fresh count in the
 * store.
 */
#include "appserver/biz/agent/create_task.h"

#include <chrono>

#include "appserver/biz/agent/run.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/plan/plan.h"

namespace kavrel::biz {

absl::StatusOr<CreateTaskResponse> CreateTaskServiceImpl::CreateTask(const std::string& uid,
                                                                     CreateTaskRequest& req) const {
  // A failed plan lookup does not stop the creation; it only leaves the user with the lower limit
  // below.
  absl::StatusOr<model::UserPlan> plan =
      plan::UserPlanService().GetActiveUserPlan(mongo::Background(), uid);
  const auto since = std::chrono::system_clock::now() - kCreateWindow;
  // The filter does not look at `isDeleted`, so deleting a task does not free a place in the
  // window.
  absl::StatusOr<int64_t> recent = agent::AgentTaskService().CountTask(
      mongo::Background(), mongo::Doc{{"uid", uid}, {"createTime", mongo::Doc{{"$gt", since}}}});
  if (!recent.ok()) return codes::WithCode(recent.status(), codes::ResFail);
  const int64_t limit = plan.ok() && plan->level == kTeamPlanLevel ? kTeamCreateLimit : kCreateLimit;
  // The count does not include the task about to be made. With a limit of 3, the fourth creation
  // sees 3 and passes, and the fifth sees 4 and is refused.
  if (*recent > limit) return codes::Error(codes::RestrictedRequest);

  // Batch parameters with `batch_task` false still go to the single-task service.
  const bool batch = req.batch_agent_task_param.has_value() && req.batch_agent_task_param->batch_task;
  agent::CreateTaskRequest create;
  create.params = req.request_params;
  create.uid = uid;
  create.task_prefix = req.task_prefix;
  create.agent_name = req.agent_name;
  create.agent_version = req.agent_version;
  create.task_name = req.task_name;
  create.source = req.source;
  create.segment_status = req.segment_status;
  create.segment_body_status = req.segment_body_status;
  create.batch_agent_task_param = req.batch_agent_task_param;
  absl::StatusOr<agent::CreateTaskResult> made =
      agent::AgentServiceRouter().Route(batch).CreateTask(mongo::Background(), create);
  if (!made.ok()) return SaveFailure(made.status());
  // The batch service stores a batch without a strategy under the default one; the caller prices
  // the batch with what was stored.
  if (batch && req.batch_agent_task_param->schedule_strategy.empty()) {
    req.batch_agent_task_param->schedule_strategy = std::string(model::schedule_strategy::kDefault);
  }
  return CreateTaskResponse{made->task_id};
}

const CreateTaskServiceImpl& CreateTaskService() {
  static const CreateTaskServiceImpl service;
  return service;
}

std::pair<std::string_view, absl::Status> CheckRunTaskLimit(const std::string& uid,
                                                            const std::string& source) {
  namespace s = model::execution_status;
  absl::StatusOr<int64_t> open = agent::AgentTaskService().CountExecutions(
      mongo::Background(),
      mongo::Doc{{"uid", uid},
                 {"isDeleted", false},
                 {"source", source},
                 {"status", mongo::Doc{{"$in", mongo::Array{s::kPreProcess, s::kPending, s::kRunning}}}}});
  // The word means nothing when the status is an error, so callers have to look at the status
  // first.
  if (!open.ok()) return {kNotExceed, open.status()};
  // The run being asked for is not stored yet, hence `>=`: 199 open runs let one more start, 200
  // do not.
  return {*open >= kOpenRunLimit ? kExceedConcurrencyLimit : kNotExceed, absl::OkStatus()};
}

absl::Status CheckExecuteLimit(const std::string& uid, const std::string& task_id,
                               const std::string& source, bool batch) {
  if (batch) return absl::OkStatus();
  auto [word, err] = CheckRunTaskLimit(uid, source);
  if (!err.ok()) {
    // Only logged: the run goes on to the limit of the task, whose failed count does refuse it.
    log::Errorf("check rate limit error ,uid:%v , err:%v", uid, err);
  } else if (word == kExceedConcurrencyLimit) {
    return codes::Error(codes::WithKey(codes::ResParamError, i18n::kResExceedPlanConcLimit));
  }
  absl::StatusOr<int64_t> runs =
      agent::AgentTaskService().CountLiveExecutions(mongo::Background(), task_id);
  if (!runs.ok()) return codes::WithCode(runs.status(), codes::ResFail);
  const int limit = plan::UserPlanService().GetUserExecutionLimitation(mongo::Background(), uid);
  // As above, the new run is not counted yet: with 20 allowed, the twentieth run sees 19 and
  // passes.
  if (*runs >= limit) {
    return codes::Error(codes::WithKey(codes::ResFail, i18n::kResExceedTaskExecLimit));
  }
  return absl::OkStatus();
}

power::BatchAgentTaskParam CopyAgentBatchTaskParam(const power::BatchAgentTaskParam& param) {
  // The values are matched by position, so this list has to follow the member order of the struct.
  return power::BatchAgentTaskParam{param.pos_prompt, param.batch_task, param.schedule_strategy,
                                    param.sd_checkpoints, param.sd_sampling_methods};
}

schema::PowerDetail CopyPowerDetail(const power::BatchTaskSplitInfo& split) {
  schema::PowerDetail d;
  d.check_point_cnt = split.check_point_cnt;
  d.sd_sampling_method_cnt = split.sd_sampling_method_cnt;
  d.pos_prompt_cnt = split.pos_prompt_cnt;
  d.total_execute_cnt = split.total_execute_cnt;
  d.per_execute_power_consume = split.per_execute_power_consume;
  d.total_execute_power_consume = split.total_execute_power_consume;
  d.schedule_strategy = split.schedule_strategy;
  return d;
}

}  // namespace kavrel::biz
