// Documents of the user and what the user may spend and use: the account ("merchant"), plans
// ("plan", "user_plan", "user_api_plan"), power packages and usage records
// ("user_power_package", "user_power_usage_record") and the reference documents tasks point to
// (fashion models "models", tags "tags", forbidden words "NSFW_word"). Every key is left out when
// empty unless its field is marked "always" below. Apart from usage records and package balances
// the system only reads these.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "appserver/pkg/mongodb/model/words.h"

namespace kavrel::model {

// A login at another provider; the system only checks whether an entry exists.
struct ThirdPartyInfo {
  int64_t third_code = 0;
  std::string third_id{};
  std::string third_name{};
  std::string access_token{};
  std::string refresh_token{};
  int64_t expire_time = 0;
  ValueMap extra{};
  Time update_time{};
};
// The pointer parameter is unnamed and its value is not read; it serves to select the overload for
// ThirdPartyInfo. The returned tuple pairs each stored key with a member, and its order is the
// order in which the keys are written, so moving an entry changes the encoded document.
constexpr auto CodecFields(const ThirdPartyInfo*) {
  using namespace mongodb::codec;
  using I = ThirdPartyInfo;
  constexpr uint32_t o = kOmitEmpty;
  // kInt64 forces a 64-bit BSON integer whatever the value. Without it a small int64_t is written
  // as a 32-bit one, so a thirdCode of 3 is stored as an int32 and an expireTime of 3 as an int64.
  return std::make_tuple(F("thirdCode", &I::third_code, o), F("thirdId", &I::third_id, o),
                         F("thirdName", &I::third_name, o),
                         F("accessToken", &I::access_token, o),
                         F("refreshToken", &I::refresh_token, o),
                         F("expireTime", &I::expire_time, o | kInt64), F("extra", &I::extra, o),
                         F("updateTime", &I::update_time, o));
}
inline constexpr std::string_view kThirdPartyShopify = "shopify";

// MerchantDoc, collection "merchant": the user account. `allow_nsfw` is always written.
struct MerchantDoc {
  ObjectId id{};
  std::string email{};
  std::string phone_number{};
  std::string shop_link{};
  // Zero is left out when writing, and a missing key reads back as this default, so an explicit 0
  // and an absent dailyLimit cannot be told apart here.
  int64_t daily_limit = 0;
  int64_t minuts_limit = 0;
  bool allow_nsfw = false;
  Time create_time{};
  Time update_time{};
  std::string wx_external_user_id{};
  int64_t access_wxkf = 0;
  bool give_free = false;
  bool is_employee = false;
  bool special_merchant = false;
  bool accessory_access = false;
  bool is_agency = false;
  std::string invitation_id{};
  std::string wx_service_account_openid{};
  // Optional so that a purchase time that was never set stays distinct from the zero Time that a
  // plain field would hold.
  std::optional<Time> first_invited_purchase_time{};
  bool is_user_agreement_checked = false;
  std::map<std::string, ThirdPartyInfo> third_party{};
};
constexpr auto CodecFields(const MerchantDoc*) {
  using namespace mongodb::codec;
  using M = MerchantDoc;
  constexpr uint32_t o = kOmitEmpty;
  // Keys must match the stored ones exactly, as BSON keys are case-sensitive: accessWXKF and
  // invitationID cannot be derived from the member names by plain camel case, and minutsLimit
  // keeps its own spelling. Changing one here would leave the value in existing documents unread.
  return std::make_tuple(
      F("_id", &M::id, o), F("email", &M::email, o), F("phoneNumber", &M::phone_number, o),
      F("shopLink", &M::shop_link, o), F("dailyLimit", &M::daily_limit, o),
      F("minutsLimit", &M::minuts_limit, o), F("allowNsfw", &M::allow_nsfw),
      F("createTime", &M::create_time, o), F("updateTime", &M::update_time, o),
      F("wxExternalUserId", &M::wx_external_user_id, o), F("accessWXKF", &M::access_wxkf, o),
      F("giveFree", &M::give_free, o), F("isEmployee", &M::is_employee, o),
      F("specialMerchant", &M::special_merchant, o),
      F("accessoryAccess", &M::accessory_access, o), F("isAgency", &M::is_agency, o),
      F("invitationID", &M::invitation_id, o),
      F("wxServiceAccountOpenid", &M::wx_service_account_openid, o),
      F("firstInvitedPurchaseTime", &M::first_invited_purchase_time, o),
      F("isUserAgreementChecked", &M::is_user_agreement_checked, o),
      F("thirdParty", &M::third_party, o));
}

// One benefit of a plan. `data` keeps the stored number types: a "limit" or "amount" counts only
// when stored as a 32-bit integer (see codec::Lookup<int32_t>).
struct PlanBenefits {
  std::string type{};
  // Read with Lookup<int32_t>, a stored int32 5 under "limit" is found, while an int64 5 or a
  // double 2.0 gives a null pointer. Converting the numbers on the way through would therefore
  // change which benefits count.
  ValueMap data{};
};
constexpr auto CodecFields(const PlanBenefits*) {
  using namespace mongodb::codec;
  return std::make_tuple(F("type", &PlanBenefits::type, kOmitEmpty),
                         F("data", &PlanBenefits::data, kOmitEmpty));
}
using ApiPlanBenefits = PlanBenefits;

struct PlanBenefitsDescription {
  std::vector<std::string> enabled{};
  std::vector<std::string> disabled{};
};
constexpr auto CodecFields(const PlanBenefitsDescription*) {
  using namespace mongodb::codec;
  return std::make_tuple(F("enabled", &PlanBenefitsDescription::enabled, kOmitEmpty),
                         F("disabled", &PlanBenefitsDescription::disabled, kOmitEmpty));
}
using ApiPlanBenefitsDescription = PlanBenefitsDescription;

// Plan, collection "plan". The three flags are always written.
struct Plan {
  std::string id{};
  std::string level{};
  int64_t sort = 0;
  std::string description{};
  std::string detail_desc{};
  std::string tips{};
  std::string name{};
  // Stored as a 64-bit integer even when small, through kInt64 in the table below; sort and
  // duration lack that flag.
  int64_t price = 0;
  std::string currency{};
  std::string unit{};
  int64_t duration = 0;
  std::vector<PlanBenefits> benefits{};
  std::optional<PlanBenefitsDescription> benefits_description{};
  // Written even when false, because a MongoDB filter on isDeleted equal to false does not match a
  // document that lacks the key.
  bool is_deleted = false;
  bool is_default = false;
  bool is_extra_purchasable = false;
  Time create_time{};
  Time update_time{};
};
constexpr auto CodecFields(const Plan*) {
  using namespace mongodb::codec;
  using P = Plan;
  constexpr uint32_t o = kOmitEmpty;
  // The three flag entries pass no option, which is what keeps them in the document when false.
  // Adding o to one would drop the key from each written plan where it is false.
  return std::make_tuple(
      F("_id", &P::id, o), F("level", &P::level, o), F("sort", &P::sort, o),
      F("description", &P::description, o), F("detailDesc", &P::detail_desc, o),
      F("tips", &P::tips, o), F("name", &P::name, o), F("price", &P::price, o | kInt64),
      F("currency", &P::currency, o), F("unit", &P::unit, o), F("duration", &P::duration, o),
      F("benefits", &P::benefits, o), F("benefitsDescription", &P::benefits_description, o),
      F("isDeleted", &P::is_deleted), F("isDefault", &P::is_default),
      F("isExtraPurchasable", &P::is_extra_purchasable), F("createTime", &P::create_time, o),
      F("updateTime", &P::update_time, o));
}

// UserPlan, collection "user_plan": a plan held by a user.
struct UserPlan {
  ObjectId id{};
  std::string user_id{};
  std::string plan{};
  std::string level{};
  // Embedded in the user's own document, so editing the Plan document alone leaves these benefits
  // as they were.
  std::vector<PlanBenefits> benefits{};
  std::optional<PlanBenefitsDescription> benefits_description{};
  Time effective_time{};
  Time expired_time{};
  bool is_deleted = false;
  Time create_time{};
  Time update_time{};
};
constexpr auto CodecFields(const UserPlan*) {
  using namespace mongodb::codec;
  using P = UserPlan;
  constexpr uint32_t o = kOmitEmpty;
  return std::make_tuple(
      F("_id", &P::id, o), F("userId", &P::user_id, o), F("plan", &P::plan, o),
      F("level", &P::level, o), F("benefits", &P::benefits, o),
      F("benefitsDescription", &P::benefits_description, o),
      F("effectiveTime", &P::effective_time, o), F("expiredTime", &P::expired_time, o),
      F("isDeleted", &P::is_deleted), F("createTime", &P::create_time, o),
      F("updateTime", &P::update_time, o));
}

// UserApiPlan, collection "user_api_plan": the fields of UserPlan and the plan's duration.
struct UserApiPlan {
  ObjectId id{};
  std::string user_id{};
  std::string plan{};
  std::string level{};
  // ApiPlanBenefits is an alias of PlanBenefits, so the codec table of PlanBenefits serves here
  // too; a second CodecFields for the alias would be a redefinition.
  std::vector<ApiPlanBenefits> benefits{};
  std::optional<ApiPlanBenefitsDescription> benefits_description{};
  Time effective_time{};
  Time expired_time{};
  bool is_deleted = false;
  Time create_time{};
  Time update_time{};
  int64_t duration = 0;
};
constexpr auto CodecFields(const UserApiPlan*) {
  using namespace mongodb::codec;
  using P = UserApiPlan;
  constexpr uint32_t o = kOmitEmpty;
  // Repeats the UserPlan entries in the same order and puts duration after updateTime. The two
  // tables are separate, so a key added to one has to be added to the other by hand if both should
  // have it.
  return std::make_tuple(
      F("_id", &P::id, o), F("userId", &P::user_id, o), F("plan", &P::plan, o),
      F("level", &P::level, o), F("benefits", &P::benefits, o),
      F("benefitsDescription", &P::benefits_description, o),
      F("effectiveTime", &P::effective_time, o), F("expiredTime", &P::expired_time, o),
      F("isDeleted", &P::is_deleted), F("createTime", &P::create_time, o),
      F("updateTime", &P::update_time, o), F("duration", &P::duration, o));
}

// Whether a user plan is active at `now`: not deleted and now within [effective, expired].
template <typename P>
bool IsPlanActive(const P& plan, Time now) {
  // Both ends count: with a period of 100 to 200 the plan is active at 100 and at 200 but not at
  // 201. An unset expired_time is the zero time in year 1, so such a plan has already run out,
  // while an unset effective_time has already begun. P needs these three members, which UserPlan
  // and UserApiPlan have and Plan does not.
  return !plan.is_deleted && plan.effective_time <= now && plan.expired_time >= now;
}

// UserPowerPackage, collection "user_power_package": a package of power credit.
struct UserPowerPackage {
  ObjectId id{};
  std::string user_id{};
  std::string description{};
  std::string biz_type{};
  std::string biz_id{};
  int64_t sort = 0;
  int64_t amount = 0;
  // A balance of 0 is left out when this struct is encoded and reads back as 0 through the
  // default. A query on the stored field has to allow for that, since a missing key does not match
  // a comparison such as $lte 0.
  int64_t balance = 0;
  Time effective_time{};
  Time expired_time{};
  Time create_time{};
  Time update_time{};
};
constexpr auto CodecFields(const UserPowerPackage*) {
  using namespace mongodb::codec;
  using P = UserPowerPackage;
  constexpr uint32_t o = kOmitEmpty;
  return std::make_tuple(
      F("_id", &P::id, o), F("userId", &P::user_id, o), F("description", &P::description, o),
      F("bizType", &P::biz_type, o), F("bizId", &P::biz_id, o), F("sort", &P::sort, o),
      F("amount", &P::amount, o | kInt64), F("balance", &P::balance, o | kInt64),
      F("effectiveTime", &P::effective_time, o), F("expiredTime", &P::expired_time, o),
      F("createTime", &P::create_time, o), F("updateTime", &P::update_time, o));
}

// The share of one spending taken from one package. UserPowerUsageRecord holds a list of these, so
// a spending can draw on several packages: 5 might be made up of 3 from one and 2 from another.
struct UserPowerConsumptionItem {
  ObjectId power_package_id{};
  int64_t amount = 0;
};
constexpr auto CodecFields(const UserPowerConsumptionItem*) {
  using namespace mongodb::codec;
  using I = UserPowerConsumptionItem;
  return std::make_tuple(F("powerPackageId", &I::power_package_id, kOmitEmpty),
                         F("amount", &I::amount, kOmitEmpty | kInt64));
}

// UserPowerUsageRecord, collection "user_power_usage_record": one spending. Its `_id` is assigned
// on insertion (a zero id is left out when writing).
struct UserPowerUsageRecord {
  mongo::ObjectId id{};
  std::string user_id{};
  std::string biz_type{};
  std::string biz_id{};
  std::string description{};
  std::string status{};
  int64_t amount = 0;
  std::vector<UserPowerConsumptionItem> consumption_detail{};
  Time create_time{};
  Time update_time{};
};
constexpr auto CodecFields(const UserPowerUsageRecord*) {
  using namespace mongodb::codec;
  using R = UserPowerUsageRecord;
  constexpr uint32_t o = kOmitEmpty;
  return std::make_tuple(
      F("_id", &R::id, o), F("userId", &R::user_id, o), F("bizType", &R::biz_type, o),
      F("bizId", &R::biz_id, o),
      F("description", &R::description, o), F("status", &R::status, o),
      F("amount", &R::amount, o | kInt64), F("consumptionDetail", &R::consumption_detail, o),
      F("createTime", &R::create_time, o), F("updateTime", &R::update_time, o));
}

// AgentFashionModel, collection "models" (integer `_id`). The last four keys are always written.
struct AgentFashionModel {
  // Written as an int32 when small, since the table has no kInt64 for it; an id of 0 is left out
  // entirely.
  int64_t id = 0;
  std::string image{};
  std::string ethnicity{};
  std::string gender{};
  bool use_bra = false;
  std::string checkpoint{};
  std::string vae{};
  std::string agent_version{};
};
constexpr auto CodecFields(const AgentFashionModel*) {
  using namespace mongodb::codec;
  using M = AgentFashionModel;
  constexpr uint32_t o = kOmitEmpty;
  // The entries without o write false or an empty string for an unset value, so a reader can count
  // on useBra, checkpoint, vae and agentVersion being present in documents written through this
  // table.
  return std::make_tuple(F("_id", &M::id, o), F("image", &M::image, o),
                         F("ethnicity", &M::ethnicity, o), F("gender", &M::gender, o),
                         F("useBra", &M::use_bra), F("checkpoint", &M::checkpoint),
                         F("vae", &M::vae), F("agentVersion", &M::agent_version));
}

// Img2ImgTag, collection "tags" (integer `_id`).
struct Img2ImgTag {
  int64_t id = 0;
  std::string name{};
  std::string prompt{};
  ValueMap params{};
  std::vector<ValueMap> rules{};
  std::string image{};
  std::string agent_version{};
};
constexpr auto CodecFields(const Img2ImgTag*) {
  using namespace mongodb::codec;
  using T = Img2ImgTag;
  constexpr uint32_t o = kOmitEmpty;
  // agentVersion has no o and is written as an empty string when unset: a tag with id 1 and name
  // "n" becomes _id, name and agentVersion.
  return std::make_tuple(F("_id", &T::id, o), F("name", &T::name, o), F("prompt", &T::prompt, o),
                         F("params", &T::params, o), F("rules", &T::rules, o),
                         F("image", &T::image, o), F("agentVersion", &T::agent_version));
}

// notSafeWordRecord, collection "NSFW_word": one forbidden word as the `_id`.
struct NotSafeWordRecord {
  // MongoDB keeps _id unique within a collection, so a word can be stored once at most and is
  // found through the built-in index.
  std::string word{};
};
constexpr auto CodecFields(const NotSafeWordRecord*) {
  using namespace mongodb::codec;
  return std::make_tuple(F("_id", &NotSafeWordRecord::word, kOmitEmpty));
}

}  // namespace kavrel::model
