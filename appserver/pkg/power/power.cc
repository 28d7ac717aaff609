/*
 * Keeps users' power balances, spread over packages with expiry dates, and charges them in two
 * steps. PreConsumeUserPower debits packages and stores a usage record of what it took from each;
 * later either ConfirmConsumeUserPower marks that record consumed, or CancelConsumeUserPower pays
 * the amounts back and marks it cancelled. The pair of business type and id links the steps, and
 * the record's status guards them: both closing steps require "PreConsume". Debit and refund run
 * in transactions, so balances and record change together.
 */
#include "appserver/pkg/power/power.h"

#include "appserver/internal/log/log.h"
#include "appserver/pkg/common/sprintf.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/words.h"

namespace kavrel::power {
namespace {

using mongo::Doc;
using mongodb::codec::Time;

// Sorted by expiry, soonest first. PreConsumeUserPower walks the list in this order, so power
// about to lapse is spent before power that lasts longer.
absl::StatusOr<std::vector<model::UserPowerPackage>> FindPackages(mongo::Ctx ctx, const Doc& filter) {
  auto packages = mongodb::FindAllAs<model::UserPowerPackage>(
      ctx, mongodb::MainDB().user_power_package, filter, {.sort = Doc{{"expiredTime", 1}}});
  if (!packages.ok()) {
    log::Errorf("error occurred while find UserPowerPackage,filter:%v,err:%v", filter,
                packages.status());
  }
  return packages;
}

std::string ResultText(const mongo::UpdateResult& result) {
  return common::Sprintf("matched:%v modified:%v", result.matched_count, result.modified_count);
}

}  // namespace

// Builds the key for one image unit; the same key must be used to reserve and later to confirm or
// cancel, as the record is found by it.
PowerUsageKey GenerateImagePower(const mongo::ObjectId& unit_id) {
  return {.biz_type = std::string(model::power_biz_type::kGenerateImage), .biz_id = unit_id.ToHex()};
}

const absl::Status& ErrInsufficientBalance() {
  static const absl::Status* err =
      new absl::Status(absl::StatusCode::kFailedPrecondition, "insufficient balance error");
  return *err;
}

// Status equality compares the message as well as the code. Other FailedPrecondition errors from
// this service, such as a package that could not be debited, are therefore not taken for this one.
bool IsInsufficientBalance(const absl::Status& status) { return status == ErrInsufficientBalance(); }

// Sums the granted amounts and what is left of them. Packages of 100 with 30 left and 50 with 50
// left give {150, 80}; an empty list gives {0, 0}.
std::pair<int64_t, int64_t> CalculateUserTotalPowerAmount(
    const std::vector<model::UserPowerPackage>& packages) {
  int64_t amount = 0, balance = 0;
  for (const auto& p : packages) {
    amount += p.amount;
    balance += p.balance;
  }
  return {amount, balance};
}

absl::StatusOr<std::vector<model::UserPowerPackage>> UserPowerServiceImpl::GetActiveUserPowerPackages(
    mongo::Ctx ctx, const std::string& user_id) const {
  Doc filter{{"userId", user_id}};
  mongodb::AppendValidAt(filter, Time::Now().UnixMillis());
  // Leaves out used-up packages, so each package PreConsumeUserPower visits can contribute at
  // least 1.
  filter.AppendDocument("balance", Doc{{"$gt", 0}});
  return FindPackages(ctx, filter);
}

absl::StatusOr<std::vector<model::UserPowerPackage>>
UserPowerServiceImpl::GetNotExpiredUserPowerPackages(mongo::Ctx ctx,
                                                     const std::string& user_id) const {
  // Unlike the active look-up, this sets no condition on the start time or balance, so packages
  // that are spent or not yet effective are included.
  return FindPackages(ctx, {{"userId", user_id}, {"expiredTime", Doc{{"$gte", Time::Now()}}}});
}

absl::StatusOr<int64_t> UserPowerServiceImpl::GetGetActiveUserPowerAmount(
    mongo::Ctx ctx, const std::string& user_id) const {
  auto packages = GetActiveUserPowerPackages(ctx, user_id);
  if (!packages.ok()) return packages.status();
  // The second sum is the remaining balance; the first would count power already spent.
  return CalculateUserTotalPowerAmount(*packages).second;
}

absl::Status UserPowerServiceImpl::PreConsumeUserPower(mongo::Ctx ctx,
                                                       const PreConsumeUserPowerRequest& req) const {
  // A negative amount would walk no package and record a credit that a later cancellation pays
  // out as a deduction the user never had: refuse it before anything is read.
  if (req.amount < 0) {
    return absl::InvalidArgumentError(
        common::Sprintf("power amount must not be negative, requestAmount:%v", req.amount));
  }
  // Fixed before the transaction, so a repeated callback writes the same time to packages and
  // record.
  const Time now = Time::Now();
  absl::StatusOr<int64_t> available = GetGetActiveUserPowerAmount(ctx, req.user_id);
  if (!available.ok()) return available.status();
  // Only a first test: the conditional updates inside the transaction decide.
  if (req.amount > *available) return ErrInsufficientBalance();

  return mongodb::MainDB().ExecuteWithTransaction(ctx, [&](mongo::Session& s) -> absl::Status {
    // Read again through the session, since balances may have changed after the first test. This
    // list, `taken` and `record` are local to the callback, so a repeated run starts from zero and
    // does not count deductions of an aborted run.
    auto packages = GetActiveUserPowerPackages(s, req.user_id);
    if (!packages.ok()) return packages.status();
    int64_t taken = 0;
    model::UserPowerUsageRecord record;
    for (const auto& pkg : *packages) {
      // Takes what is still missing, capped by the package's balance. A request for 70 against
      // balances 50 and 100 takes 50 from the first, then 20 from the second, and stops before any
      // third. A request for 0 takes nothing but still stores a record.
      int64_t need = req.amount - taken;
      if (need == 0) break;
      if (pkg.balance < need) need = pkg.balance;
      // The balance condition is checked together with the decrement, so a package that no longer
      // holds `need` is not matched and cannot drop below zero.
      Doc filter{{"_id", pkg.id}, {"balance", Doc{{"$gte", need}}}};
      Doc update{{"$inc", Doc{{"balance", -need}}}, {"$set", Doc{{"updateTime", now}}}};
      auto result = mongodb::MainDB().user_power_package.UpdateOne(s, filter, update);
      if (!result.ok()) {
        log::Errorf("error occurred while deduct user power package amount ,filter:%v update:%v,err:%v",
                    filter, update, result.status());
        return result.status();
      }
      // No change means that the package no longer met the filter. Returning an error undoes
      // deductions already made from earlier packages.
      if (result->modified_count == 0) {
        std::string text = common::Sprintf(
            "faild to deduct user power package amount, filter:%v update:%v,result:%v", filter,
            update, ResultText(*result));
        log::Errorf("%s", text);
        return absl::FailedPreconditionError(text);
      }
      // Notes the share taken from this package, which is what a cancellation pays back; for the
      // 70 above, the entries hold 50 and 20.
      record.consumption_detail.push_back({pkg.id, need});
      taken += need;
    }
    // Reached with too little when the packages read inside the transaction hold less than the
    // first test saw.
    if (taken != req.amount) {
      std::string text = common::Sprintf(
          "faild to deduct user power package amount, totalDeductAmount:%v requestAmount:%v", taken,
          req.amount);
      log::Errorf("%s", text);
      return absl::FailedPreconditionError(text);
    }
    record.user_id = req.user_id;
    record.biz_type = req.biz_type;
    record.biz_id = req.biz_id;
    record.description = req.description;
    record.status = std::string(model::power_usage_status::kPreConsume);
    record.amount = req.amount;
    record.create_time = now;
    record.update_time = now;
    Doc doc = mongodb::codec::ToBson(record);
    // Written in the same transaction as the deductions: without the record, a cancellation would
    // have nothing to refund from.
    auto inserted = mongodb::MainDB().user_power_usage_record.InsertOne(s, doc);
    if (!inserted.ok()) {
      log::Errorf("error occurred while inserting UserPowerUsageRecord, powerUsageRecord:%v,err:%v",
                  doc, inserted.status());
      return inserted.status();
    }
    return absl::OkStatus();
  });
}

absl::StatusOr<model::UserPowerUsageRecord> UserPowerServiceImpl::getPreConsumedPowerUsageRecord(
    mongo::Ctx ctx, const std::string& biz_type, const std::string& biz_id) const {
  Doc filter{{"bizType", biz_type},
             {"bizId", biz_id},
             {"status", model::power_usage_status::kPreConsume}};
  auto record = mongodb::FindOneAs<model::UserPowerUsageRecord>(
      ctx, mongodb::MainDB().user_power_usage_record, filter);
  // A missing record is logged too: unlike an absent plan, a caller cancelling a reservation
  // expects one to exist.
  if (!record.ok()) {
    log::Errorf(
        "error occurred while querying user pre consumed power usage record ,filter:%v , err:%v",
        filter, record.status());
  }
  return record;
}

absl::Status UserPowerServiceImpl::CancelConsumeUserPower(
    mongo::Ctx ctx, const CancelConsumeUserPowerRequest& req) const {
  return mongodb::MainDB().ExecuteWithTransaction(ctx, [&](mongo::Session& s) -> absl::Status {
    // Looking up the record by its open status prevents a double refund: once cancelled or
    // confirmed, it is not found, and the call fails before touching a package.
    auto record = getPreConsumedPowerUsageRecord(s, req.biz_type, req.biz_id);
    if (!record.ok()) return record.status();
    const Time now = Time::Now();
    for (const auto& item : record->consumption_detail) {
      // Matches by id alone, so the refund reaches a package that has expired or been emptied
      // since. Expiry is left as it was, so power returned to a lapsed package does not become
      // spendable again.
      Doc filter{{"_id", item.power_package_id}};
      Doc update{{"$inc", Doc{{"balance", item.amount}}}, {"$set", Doc{{"updateTime", now}}}};
      auto result = mongodb::MainDB().user_power_package.UpdateOne(s, filter, update);
      if (!result.ok()) {
        log::Errorf(
            "error occurred while rollback deducted user power package amount ,filter:%v update:%v,err:%v",
            filter, update, result.status());
        return result.status();
      }
      // Each recorded amount is above zero, so a matched package does change; no change means that
      // the package is gone. The error then rolls back refunds made earlier in the loop.
      if (result->modified_count == 0) {
        std::string text = common::Sprintf(
            "faild to rollback deducted user power package amount, filter:%v update:%v,result:%v",
            filter, update, ResultText(*result));
        log::Errorf("%s", text);
        return absl::FailedPreconditionError(text);
      }
    }
    // The record whose items were refunded is the one marked cancelled: with several
    // "PreConsume" records for one pair, marking whichever the store returns first could refund
    // one and cancel another.
    Doc filter{{"_id", record->id},
               {"bizType", req.biz_type},
               {"bizId", req.biz_id},
               {"status", model::power_usage_status::kPreConsume}};
    // Closing the record in the refund's transaction keeps the two in step: if this update fails,
    // the refunds are undone as well.
    Doc update{{"$set", Doc{{"updateTime", now}, {"status", model::power_usage_status::kCancelled}}}};
    auto result = mongodb::MainDB().user_power_usage_record.UpdateOne(s, filter, update);
    if (!result.ok()) {
      log::Errorf(
          "error occurred while updating user pre consumed power status to cancelled ,filter:%v , update:%v, err:%v",
          filter, update, result.status());
      return result.status();
    }
    if (result->modified_count == 0) {
      std::string text = common::Sprintf("failed to cancel user power usage , filter:%v", filter);
      log::Errorf("%s", text);
      return absl::FailedPreconditionError(text);
    }
    return absl::OkStatus();
  });
}

absl::Status UserPowerServiceImpl::ConfirmConsumeUserPower(
    mongo::Ctx ctx, const ConfirmConsumeUserPowerRequest& req) const {
  const Time now = Time::Now();
  // The balance was already debited when the power was reserved, so confirming just changes the
  // status. One update of one document is atomic by itself and needs no transaction here; given a
  // context inside one, it takes part in that.
  Doc filter{{"bizType", req.biz_type},
             {"bizId", req.biz_id},
             {"status", model::power_usage_status::kPreConsume}};
  Doc update{{"$set", Doc{{"updateTime", now}, {"status", model::power_usage_status::kConsumed}}}};
  auto result = mongodb::MainDB().user_power_usage_record.UpdateOne(ctx, filter, update);
  if (!result.ok()) {
    log::Errorf(
        "error occurred while updating user pre consumed power status to consumed ,filter:%v , update:%v, err:%v",
        filter, update, result.status());
    return result.status();
  }
  // Nothing matches when the reservation does not exist or is already confirmed or cancelled, so a
  // second confirmation reports an error rather than success.
  if (result->modified_count == 0) {
    std::string text = common::Sprintf("failed to confirm user power usage , filter:%v", filter);
    log::Errorf("%s", text);
    return absl::FailedPreconditionError(text);
  }
  return absl::OkStatus();
}

const UserPowerServiceImpl& UserPowerService() {
  static const UserPowerServiceImpl service;
  return service;
}

}  // namespace kavrel::power
