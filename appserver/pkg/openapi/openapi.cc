#include "appserver/pkg/openapi/openapi.h"

#include "appserver/internal/log/log.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"

namespace kavrel::openapi {

absl::StatusOr<model::UserApiPlan> UserApiPlanServiceImpl::GetActiveUserApiPlan(
    const std::string& user_id) const {
  using mongo::Doc;
  const auto now = mongodb::codec::Time::Now();
  Doc filter;
  filter.AppendUtf8("userId", user_id);
  mongodb::AppendValidAt(filter, now.UnixMillis());
  filter.AppendBool("isDeleted", false);
  mongo::FindOneOptions options;
  Doc sort;
  sort.AppendInt32("createTime", -1);
  options.sort = sort;
  auto plan =
      mongodb::FindOneAs<model::UserApiPlan>(mongodb::MainDB().user_api_plan, filter, options);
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
