/*
 * Looks up a user's current API plan in one query on the main store. The service object holds no
 * data, so one shared instance serves every caller.
 */
#include "appserver/pkg/openapi/openapi.h"

#include "appserver/internal/log/log.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"

namespace kavrel::openapi {

absl::StatusOr<model::UserApiPlan> UserApiPlanServiceImpl::GetActiveUserApiPlan(
    mongo::Ctx ctx, const std::string& user_id) const {
  using mongo::Doc;
  const auto now = mongodb::codec::Time::Now();
  Doc filter{{"userId", user_id}};
  mongodb::AppendValidAt(filter, now.UnixMillis());
  filter.AppendBool("isDeleted", false);
  auto plan = mongodb::FindOneAs<model::UserApiPlan>(ctx, mongodb::MainDB().user_api_plan, filter,
                                                     {.sort = Doc{{"createTime", -1}}});
  // Having no plan is an ordinary answer, so it is returned without an error log.
  if (plan.ok() || mongodb::IsNoDocuments(plan.status())) return plan;
  log::Errorf("error occurred while querying actived user api plan , filter:%v , err:%v", filter,
              plan.status());
  return plan;
}

const UserApiPlanServiceImpl& UserApiPlanService() {
  static const UserApiPlanServiceImpl service;
  return service;
}

}  // namespace kavrel::openapi
