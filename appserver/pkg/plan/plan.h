// Plans and plan benefits: the plan catalogue ("plan"), the users' subscriptions ("user_plan")
// and the limits their benefits set. Read only; plans and subscriptions are written elsewhere.
//
//   int max_runs = plan::UserPlanService().GetUserExecutionLimitation(ctx, uid);   // never fails
//   absl::StatusOr<model::UserPlan> active = plan::UserPlanService().GetActiveUserPlan(ctx, uid);
//   if (absl::IsNotFound(active.status())) ...   // no active subscription: the "Free" plan applies
//
// Thread-safety: no state besides a flag read once at creation; all look-ups may run at once.
#pragma once

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/model/accounts.h"

namespace kavrel::plan {

inline constexpr int kDefaultResolutionLimitation = 1024;
inline constexpr int kDefaultExecutionLimitation = 20;
// What every user may generate, whatever plan the user holds.
inline constexpr int kImageResolutionLimitation = 2048;

// The error a look-up gives when no document matches (absl::IsNotFound is true for it).
using mongodb::ErrNoDocuments;

// `planService`.
class PlanService {
 public:
  // The plan with that id that is not deleted; ErrNoDocuments() when none (logged).
  absl::StatusOr<model::Plan> GetPlan(mongo::Ctx ctx, const std::string& plan_id) const;
  absl::StatusOr<model::Plan> GetFreePlan(mongo::Ctx ctx) const;
  // The first benefit of the type decides: its data.limit when stored as a 32-bit integer, else
  // the default (1024 / 20); the default also when no benefit has the type.
  int GetPlanResolutionLimitation(const std::vector<model::PlanBenefits>& benefits) const;
  int GetPlanExecutionLimitation(const std::vector<model::PlanBenefits>& benefits) const;
};

// `userPlanService`.
class UserPlanServiceImpl {
 public:
  // `txt2img_and_img2img_available`: every user counts as a paying user.
  explicit UserPlanServiceImpl(bool txt2img_and_img2img_available)
      : txt2img_and_img2img_available_(txt2img_and_img2img_available) {}

  // The newest (by createTime) subscription that is not deleted and valid now;
  // ErrNoDocuments() when none.
  absl::StatusOr<model::UserPlan> GetActiveUserPlan(mongo::Ctx ctx, const std::string& user_id) const;
  // True when the flag is set or the user has any subscription at all (expired, future and
  // deleted ones count); false when none or the look-up fails.
  bool CheckPlanPaid(mongo::Ctx ctx, const std::string& user_id) const;
  int GetImageResolutionLimitation(const std::string& user_id) const;
  // The active plan's "ExecutionLimitation" (20 when that plan is unknown); without an active
  // plan the "Free" plan's, else 20.
  int GetUserExecutionLimitation(mongo::Ctx ctx, const std::string& user_id) const;

 private:
  bool txt2img_and_img2img_available_;
};

// Package-level instances. UserPlanService() takes `txt2ImgAndImg2ImgAvailable` from the
// process's settings (configs::Loaded()) when first called.
const PlanService& PlanQueryService();
const UserPlanServiceImpl& UserPlanService();

}  // namespace kavrel::plan
