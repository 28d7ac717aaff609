/*
 * Answers which plan a user holds and which limits follow from it. A subscription holds just a
 * plan id, so finding a user's run limit takes two look-ups: the active subscription, then the
 * plan it names, whose benefits BenefitLimit searches. The limit getters turn failures into a
 * default number, whereas the plan and subscription look-ups return the error.
 */
#include "appserver/pkg/plan/plan.h"

#include "appserver/internal/log/log.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/words.h"

namespace kavrel::plan {
namespace {

using mongo::Doc;
using mongodb::codec::Time;

// Stops at the first entry of the type even if its limit is unusable. With 7.5 followed by an
// int32 9, the result is `fallback`, not 9.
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

absl::StatusOr<model::Plan> PlanService::GetPlan(mongo::Ctx ctx, const std::string& plan_id) const {
  Doc filter{{"_id", plan_id}, {"isDeleted", false}};
  auto plan = mongodb::FindOneAs<model::Plan>(ctx, mongodb::MainDB().plan, filter);
  // Covers a missing plan too, so an unknown id is logged as an error, unlike a missing
  // subscription in GetActiveUserPlan.
  if (!plan.ok()) {
    log::Errorf("error occurred while querying plan,filter:%v , err:%v", filter, plan.status());
  }
  return plan;
}

absl::StatusOr<model::Plan> PlanService::GetFreePlan(mongo::Ctx ctx) const {
  return GetPlan(ctx, std::string(model::kFreePlanId));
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
    mongo::Ctx ctx, const std::string& user_id) const {
  const Time now = Time::Now();
  Doc filter{{"userId", user_id}};
  // The validity test and the sort work together: future or expired subscriptions drop out first,
  // then the latest created of the rest wins.
  mongodb::AppendValidAt(filter, now.UnixMillis());
  filter.AppendBool("isDeleted", false);
  auto plan = mongodb::FindOneAs<model::UserPlan>(ctx, mongodb::MainDB().user_plan, filter,
                                                  {.sort = Doc{{"createTime", -1}}});
  if (plan.ok() || mongodb::IsNoDocuments(plan.status())) return plan;
  log::Errorf("error occurred while querying actived user plan , filter:%v , err:%v", filter,
              plan.status());
  return plan;
}

bool UserPlanServiceImpl::CheckPlanPaid(mongo::Ctx ctx, const std::string& user_id) const {
  if (txt2img_and_img2img_available_) return true;
  // Filters on the user alone, with no validity or deletion test, so a past subscription is
  // enough.
  auto found = mongodb::MainDB().user_plan.FindOne(ctx, {{"userId", user_id}});
  return found.ok() && found->has_value();
}

// The same for each user; the plan's own resolution benefit is not consulted.
int UserPlanServiceImpl::GetImageResolutionLimitation(const std::string&) const {
  return kImageResolutionLimitation;
}

int UserPlanServiceImpl::GetUserExecutionLimitation(mongo::Ctx ctx,
                                                    const std::string& user_id) const {
  // An active subscription settles the matter here: if its plan cannot be loaded, the result is
  // the default 20, not the free plan's limit. The free plan is reached when GetActiveUserPlan
  // gives any error, a failed query included.
  if (auto active = GetActiveUserPlan(ctx, user_id); active.ok()) {
    auto plan = PlanQueryService().GetPlan(ctx, active->plan);
    return plan.ok() ? PlanQueryService().GetPlanExecutionLimitation(plan->benefits)
                     : kDefaultExecutionLimitation;
  }
  auto free_plan = PlanQueryService().GetFreePlan(ctx);
  return free_plan.ok() ? PlanQueryService().GetPlanExecutionLimitation(free_plan->benefits)
                        : kDefaultExecutionLimitation;
}

const PlanService& PlanQueryService() {
  static const PlanService service;
  return service;
}

const UserPlanServiceImpl& UserPlanService() {
  // Created on first use and kept until the process ends, so the flag is fixed from then on and
  // later changes to the settings do not reach it.
  static const UserPlanServiceImpl* service =
      new UserPlanServiceImpl(configs::Loaded().plan.every_user_paying);
  return *service;
}

}  // namespace kavrel::plan
