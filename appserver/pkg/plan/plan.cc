#include "appserver/pkg/plan/plan.h"

#include "appserver/internal/log/log.h"
#include "appserver/pkg/configs/config_store.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/words.h"

namespace kavrel::plan {
namespace {

using mongo::Doc;
using mongodb::codec::Time;

int BenefitLimit(const std::vector<model::PlanBenefits>& benefits, std::string_view type,
                 int fallback) {
  for (const auto& b : benefits) {
    if (b.type != type) continue;
    const int32_t* limit = mongodb::codec::Lookup<int32_t>(b.data, "limit");
    return limit ? *limit : fallback;
  }
  return fallback;
}

}  // namespace

absl::StatusOr<model::Plan> PlanService::GetPlan(const std::string& plan_id) const {
  Doc filter;
  filter.AppendUtf8("_id", plan_id).AppendBool("isDeleted", false);
  auto plan = mongodb::FindOneAs<model::Plan>(mongodb::MainDB().plan, filter);
  if (!plan.ok()) {
    log::Errorf("error occurred while querying plan,filter:%v , err:%v", filter, plan.status());
  }
  return plan;
}

absl::StatusOr<model::Plan> PlanService::GetFreePlan() const {
  return GetPlan(std::string(model::kFreePlanId));
}

int PlanService::GetPlanResolutionLimitation(const std::vector<model::PlanBenefits>& benefits) const {
  return BenefitLimit(benefits, model::plan_benefit_type::kResolutionLimitation,
                      kDefaultResolutionLimitation);
}

int PlanService::GetPlanExecutionLimitation(const std::vector<model::PlanBenefits>& benefits) const {
  return BenefitLimit(benefits, model::plan_benefit_type::kExecutionLimitation,
                      kDefaultExecutionLimitation);
}

absl::StatusOr<model::UserPlan> UserPlanServiceImpl::GetActiveUserPlan(
    const std::string& user_id) const {
  const Time now = Time::Now();
  Doc filter;
  filter.AppendUtf8("userId", user_id);
  mongodb::AppendValidAt(filter, now.UnixMillis());
  filter.AppendBool("isDeleted", false);
  mongo::FindOneOptions options;
  Doc sort;
  sort.AppendInt32("createTime", -1);
  options.sort = sort;
  auto plan = mongodb::FindOneAs<model::UserPlan>(mongodb::MainDB().user_plan, filter, options);
  if (plan.ok() || mongodb::IsNoDocuments(plan.status())) return plan;
  log::Errorf("error occurred while querying actived user plan , filter:%v , err:%v", filter,
              plan.status());
  return plan;
}

bool UserPlanServiceImpl::CheckPlanPaid(const std::string& user_id) const {
  if (txt2img_and_img2img_available_) return true;
  Doc filter;
  filter.AppendUtf8("userId", user_id);
  auto found = mongodb::MainDB().user_plan.FindOne(filter);
  return found.ok() && found->has_value();
}

int UserPlanServiceImpl::GetImageResolutionLimitation(const std::string&) const {
  return kImageResolutionLimitation;
}

int UserPlanServiceImpl::GetUserExecutionLimitation(const std::string& user_id) const {
  if (auto active = GetActiveUserPlan(user_id); active.ok()) {
    auto plan = PlanQueryService().GetPlan(active->plan);
    return plan.ok() ? PlanQueryService().GetPlanExecutionLimitation(plan->benefits)
                     : kDefaultExecutionLimitation;
  }
  auto free_plan = PlanQueryService().GetFreePlan();
  return free_plan.ok() ? PlanQueryService().GetPlanExecutionLimitation(free_plan->benefits)
                        : kDefaultExecutionLimitation;
}

const PlanService& PlanQueryService() {
  static const PlanService service;
  return service;
}

const UserPlanServiceImpl& UserPlanService() {
  static const UserPlanServiceImpl* service =
      new UserPlanServiceImpl(configs::Store().GetBool("txt2ImgAndImg2ImgAvailable"));
  return *service;
}

}  // namespace kavrel::plan
