/*
 * Builds the profile answer for the signed-in user and ends a session by deleting the login
 * cookie. UserInfo gathers the profile, plan, API plan, paid state and power balance from separate
 * services. Only a failed profile lookup fails the request; the other parts fall back to empty,
 * false or zero values, so the answer keeps the same keys.
 */
#include "appserver/http/handlers/user_routes.h"

#include <optional>

#include "appserver/biz/i18n/i18n.h"
#include "appserver/pkg/configs/env.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/openapi/openapi.h"
#include "appserver/pkg/plan/plan.h"
#include "appserver/pkg/power/power.h"
#include "appserver/pkg/tools/tools.h"
#include "appserver/pkg/user/user.h"

namespace kavrel::http {
namespace {

// `getUserPlan`: the active plan's document, else the free plan, else none.
std::optional<model::Plan> GetUserPlan(const std::string& uid) {
  // Both steps must succeed, the user's active plan and then the plan document it names. If either
  // fails, control falls through to the free plan.
  absl::StatusOr<model::UserPlan> active =
      plan::UserPlanService().GetActiveUserPlan(mongo::Background(), uid);
  if (active.ok()) {
    absl::StatusOr<model::Plan> p = plan::PlanQueryService().GetPlan(mongo::Background(), active->plan);
    if (p.ok()) return *std::move(p);
  }
  absl::StatusOr<model::Plan> free = plan::PlanQueryService().GetFreePlan(mongo::Background());
  if (free.ok()) return *std::move(free);
  return std::nullopt;
}

}  // namespace

std::string DisplayName(const std::string& phone_number, const std::string& email,
                        bool bound_to_shopify) {
  if (!phone_number.empty()) return tools::MaskStr(phone_number);
  if (bound_to_shopify) {
    const size_t first = email.find('_');
    if (first != std::string::npos) {
      // With "shop_anna_7", first is 4 and second is 9, so substr(5, 4) gives "anna". With
      // "shop_anna" there is no second "_" and the rest of the text is taken.
      const size_t second = email.find('_', first + 1);
      return email.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                  : second - first - 1);
    }
  }
  return email;
}

void UserHandler::UserInfo(Context& c) const {
  const std::string uid = Uid(c).first;
  absl::StatusOr<user::UserServiceImpl::Profile> profile =
      user::UserService().GetProfileById(mongo::Background(), uid);
  if (!profile.ok()) return WriteErrorResponse(c, codes::ResFail);
  // Points into `profile`, which therefore has to outlive every use of `u` below.
  const model::MerchantDoc* u = &profile->user;
  const bool bound_to_shopify = profile->bound_to_shopify;

  std::optional<model::Plan> user_plan = GetUserPlan(uid);
  absl::StatusOr<model::UserApiPlan> api =
      openapi::UserApiPlanService().GetActiveUserApiPlan(mongo::Background(), uid);
  // Both stay empty without an active API plan, and apiAccess is then false.
  std::string api_duration, api_expire;
  if (api.ok()) {
    api_duration = std::to_string(api->duration) + GetMessage(c, i18n::kResApiPlanDurationUnit);
    api_expire = tools::FormatDate(api->expired_time.ToAbsl());
  }
  const bool paid = plan::UserPlanService().CheckPlanPaid(mongo::Background(), uid);
  int64_t balance = 0;
  absl::StatusOr<std::vector<model::UserPowerPackage>> packages =
      power::UserPowerService().GetNotExpiredUserPowerPackages(mongo::Background(), uid);
  // A failed lookup leaves the balance at 0.
  if (packages.ok()) {
    for (const model::UserPowerPackage& p : *packages) balance += p.balance;
  }
  Json data = Json::object();
  data["uid"] = uid;
  data["planName"] = user_plan ? user_plan->name : "";
  data["planLevel"] = user_plan ? user_plan->level : "";
  // Phone number and e-mail come from the request context, whereas uname is worked out from the
  // stored user document; the two sources are read independently.
  data["phoneNumber"] = std::string(c.Get(kPhoneNumberKey).value_or(""));
  data["email"] = std::string(c.Get(kEmailKey).value_or(""));
  data["uname"] = DisplayName(u->phone_number, u->email, bound_to_shopify);
  data["specialMerchant"] = u->special_merchant;
  data["isEmployee"] = u->is_employee;
  data["accessoryAccess"] = u->accessory_access;
  data["isAgency"] = u->is_agency;
  data["powerBalanceAmount"] = balance;
  data["isPlanPaidUser"] = paid;
  data["apiAccess"] = api.ok();
  data["apiPlanDuration"] = api_duration;
  data["apiPlanExipreDate"] = api_expire;
  data["isBindShopify"] = bound_to_shopify;
  WriteSuccessResponse(c, std::move(data));
}

void LogoutHandler::Logout(Context& c) const {
  const std::string domain = tools::GetRootDomain(env::AppSite());
  // A browser replaces a cookie only when name, domain and path match, so these values have to
  // agree with those the login cookie was set with; otherwise the old cookie stays.
  DeleteCookie(c, env::CookieTokenKey(), "/", domain, /*secure=*/true, /*http_only=*/false);
  WriteSuccessResponse(c, true);
}

}  // namespace kavrel::http
