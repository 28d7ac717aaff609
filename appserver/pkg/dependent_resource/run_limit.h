// Run limits of the batch strategies: how many executions a user may have in flight before the
// scheduler releases another split of the user's batch tasks, and the plan concurrency behind it.
//
//   auto [verdict, err] = dependent_resource::CheckRunTaskLimit(ctx, batch.uid, "workspase");
//   if (!err.ok() || verdict != dependent_resource::kNotExceed) return;   // release nothing
//
// In flight means not deleted and "PreProcess", "Pending" or "Running", counted per source.
// Executions started from the workspace ("workspase") are limited by the user's plan
// (GetUserConcurrency), every other source by kOtherSourceConcurrency. `web` has a run limit of
// the same name with another limit; this is the scheduler's.
//
// The check is not atomic with the release that follows it: two strategies that look at the same
// user at once may both release, leaving the user one execution above the limit.
//
// Thread-safety: no state; every call reads the database afresh.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "appserver/pkg/mongodb/driver/ctx.h"
#include "appserver/pkg/mongodb/model/accounts.h"

namespace kavrel::dependent_resource {

// Verdicts of CheckRunTaskLimit.
inline constexpr std::string_view kNotExceed = "not_exceed";
inline constexpr std::string_view kExceedConcurrencyLimit = "exceed_concurrency_limit";

// The limit of a user, plan or benefit list that yields none.
inline constexpr int64_t kDefaultConcurrency = 3;
// The limit of every source other than "workspase".
inline constexpr int64_t kOtherSourceConcurrency = 12;

// (kExceedConcurrencyLimit, OK) when the user's executions of `source` in flight reach the limit;
// (kNotExceed, OK) below it; (kNotExceed, the error) when they cannot be counted. Callers must
// treat an error as a refusal.
std::pair<std::string_view, absl::Status> CheckRunTaskLimit(mongo::Ctx ctx, std::string_view uid,
                                                            std::string_view source);

// `GetUserConcurrency` of `userPlanService`: the concurrency of the plan named by the user's
// active subscription (kDefaultConcurrency when that plan cannot be read; the "Free" plan is then
// not consulted); without an active subscription the "Free" plan's, else kDefaultConcurrency.
// Never fails.
int64_t GetUserConcurrency(mongo::Ctx ctx, std::string_view uid);

// `GetPlanConcurrency` of `planService`: `data.amount` of the first benefit of type
// "Concurrency" when stored as a 32-bit integer (as the plan's other limits are read);
// kDefaultConcurrency when no benefit has that type or its amount is missing or stored otherwise.
int64_t GetPlanConcurrency(const std::vector<model::PlanBenefits>& benefits);

}  // namespace kavrel::dependent_resource
