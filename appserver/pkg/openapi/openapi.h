// API plans ("user_api_plan"): a user's access to the open API, shown in the profile.
//
//   auto api_plan = openapi::UserApiPlanService().GetActiveUserApiPlan(ctx, uid);
//   if (api_plan.ok()) show(api_plan->duration, api_plan->expired_time);
//
// Thread-safety: no state; look-ups may run at once.
#pragma once

#include <string>

#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/driver/ctx.h"
#include "appserver/pkg/mongodb/model/accounts.h"

namespace kavrel::openapi {

// `userApiPlanService`.
class UserApiPlanServiceImpl {
 public:
  // The newest (by createTime) API plan that is not deleted and valid now; a NotFound error when
  // none (not logged), other failures logged and returned.
  absl::StatusOr<model::UserApiPlan> GetActiveUserApiPlan(mongo::Ctx ctx,
                                                          const std::string& user_id) const;
};

const UserApiPlanServiceImpl& UserApiPlanService();

}  // namespace kavrel::openapi
