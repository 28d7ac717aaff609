#include "appserver/pkg/openapi/openapi.h"

#include "appserver/internal/log/log.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/mongodb.h"

namespace kavrel::openapi {

absl::StatusOr<model::UserApiPlan> UserApiPlanServiceImpl::GetActiveUserApiPlan(
    const std::string& user_id) const {
  using mongo::Doc;
  const auto now = mongodb::codec::Time::Now();
  Doc filter;
  filter.AppendUtf8("userId", user_id);
  {
    mongo::SubDocBuilder effective = filter.BeginDocument("effectiveTime");
    effective.AppendDateTimeMs("$lte", now.UnixMillis());
  }
  {
    mongo::SubDocBuilder expired = filter.BeginDocument("expiredTime");
    expired.AppendDateTimeMs("$gte", now.UnixMillis());
  }
  filter.AppendBool("isDeleted", false);
  mongo::FindOneOptions options;
  Doc sort;
  sort.AppendInt32("createTime", -1);
  options.sort = sort;
  auto found = mongodb::MainDB().user_api_plan.FindOne(filter, options);
  if (found.ok() && !*found) return absl::NotFoundError("mongo: no documents in result");
  absl::Status err = found.status();
  if (err.ok()) {
    auto plan = mongodb::codec::FromBson<model::UserApiPlan>(**found);
    if (plan.ok()) return plan;
    err = plan.status();
  }
  log::Errorf("error occurred while querying actived user api plan , filter:%v , err:%v", filter, err);
  return err;
}

const UserApiPlanServiceImpl& UserApiPlanService() {
  static const UserApiPlanServiceImpl service;
  return service;
}

}  // namespace kavrel::openapi
