/*
 * Compares the number of executions a user has in flight with a limit. CheckRunTaskLimit settles
 * the limit first, for workspace executions through GetUserConcurrency and GetPlanConcurrency, and
 * then counts in the database. A failed plan lookup turns into the default limit, while a failed
 * count is returned to the caller.
 */
#include "appserver/pkg/dependent_resource/run_limit.h"

#include <string>

#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/mongodb/codec/value.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/plan/plan.h"

namespace kavrel::dependent_resource {

std::pair<std::string_view, absl::Status> CheckRunTaskLimit(mongo::Ctx ctx, std::string_view uid,
                                                            std::string_view source) {
  namespace s = model::execution_status;
  // The plan is looked up for the workspace source alone; other sources cost just the count.
  const int64_t limit =
      source == model::source::kWorkspace ? GetUserConcurrency(ctx, uid) : kOtherSourceConcurrency;
  absl::StatusOr<int64_t> in_flight = agent::AgentTaskService().CountExecutions(
      ctx,
      mongo::Doc{
          {"uid", uid},
          {"isDeleted", false},
          {"source", source},
          {"status", mongo::Doc{{"$in", mongo::Array{s::kPreProcess, s::kPending, s::kRunning}}}}});
  if (!in_flight.ok()) return {kNotExceed, in_flight.status()};
  // Reaching the limit already refuses: with a limit of 3, 2 in flight pass and 3 do not.
  return {*in_flight >= limit ? kExceedConcurrencyLimit : kNotExceed, absl::OkStatus()};
}

int64_t GetUserConcurrency(mongo::Ctx ctx, std::string_view uid) {
  const std::string user_id(uid);
  // The benefits come from the plan catalogue, never from the copy kept on the subscription.
  if (absl::StatusOr<model::UserPlan> active =
          plan::UserPlanService().GetActiveUserPlan(ctx, user_id);
      active.ok()) {
    absl::StatusOr<model::Plan> bought = plan::PlanQueryService().GetPlan(ctx, active->plan);
    return bought.ok() ? GetPlanConcurrency(bought->benefits) : kDefaultConcurrency;
  }
  // Any error from GetActiveUserPlan leads here, not just a missing subscription.
  absl::StatusOr<model::Plan> free_plan = plan::PlanQueryService().GetFreePlan(ctx);
  return free_plan.ok() ? GetPlanConcurrency(free_plan->benefits) : kDefaultConcurrency;
}

int64_t GetPlanConcurrency(const std::vector<model::PlanBenefits>& benefits) {
  for (const model::PlanBenefits& benefit : benefits) {
    if (benefit.type != model::plan_benefit_type::kConcurrency) continue;
    // The stored type has to match: a 64-bit 7 gives the default, and later benefits are not
    // tried.
    if (const int32_t* amount = mongodb::codec::Lookup<int32_t>(benefit.data, "amount")) {
      return *amount;
    }
    return kDefaultConcurrency;
  }
  return kDefaultConcurrency;
}

}  // namespace kavrel::dependent_resource
