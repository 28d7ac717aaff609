// Power credits: the user's power packages and the pre-consumption, refund and balance of
// power for work that costs it.
//
// A pre-consumption takes the price from the user's active packages, soonest-expiring first,
// with conditional decrements (balance at least the part taken), and records which package gave
// how much in a usage record in status "PreConsume". A cancellation gives every package back
// exactly what it gave, even one that has expired since, and marks the record "Cancelled". Both
// run through ExecuteWithTransaction: inside a caller's transaction they join it, so a failure
// aborts the caller's whole transaction; otherwise they run in their own. Either way a failure
// leaves packages and records as they were.
//
//   absl::Status s = power::UserPowerService().PreConsumeUserPower(session, {
//       .user_id = uid, .amount = price, .biz_type = "GenerateImage",
//       .biz_id = unit_id.ToHex(), .description = "..."});
//   if (power::IsInsufficientBalance(s)) ...   // survives the caller's transaction unchanged
//
// `ctx` is the caller's context: its running transaction, or none. Thread-safety: no state in
// memory; MongoDB is the only shared state, and the conditional updates inside transactions keep
// concurrent deductions from taking a package below zero.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/driver/session.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/model/accounts.h"

namespace kavrel::power {

struct PreConsumeUserPowerRequest {
  std::string user_id;
  int64_t amount = 0;
  std::string biz_type;  // "GenerateImage" or "UpscaleImage"
  std::string biz_id;
  std::string description;
};

// What a pre-consumption is confirmed or cancelled by: its usage record's business type and id.
struct PowerUsageKey {
  std::string biz_type;
  std::string biz_id;
};
using CancelConsumeUserPowerRequest = PowerUsageKey;
using ConfirmConsumeUserPowerRequest = PowerUsageKey;

// The key of the power reserved for one image of a run: "GenerateImage" and the execution unit's
// id in hexadecimal.
PowerUsageKey GenerateImagePower(const mongo::ObjectId& unit_id);

// The one "insufficient balance error". Compare with IsInsufficientBalance (or ==): the value
// reaches callers unchanged, also through their transactions.
const absl::Status& ErrInsufficientBalance();
bool IsInsufficientBalance(const absl::Status& status);

// The error a look-up gives when no document matches (absl::IsNotFound is true for it).
using mongodb::ErrNoDocuments;

// (sum of amount, sum of balance) over `packages`.
std::pair<int64_t, int64_t> CalculateUserTotalPowerAmount(
    const std::vector<model::UserPowerPackage>& packages);

// `userPowerService`: holds no state.
class UserPowerServiceImpl {
 public:
  // Packages of the user that can be spent now (effective, not expired, balance above 0), sorted
  // by expiry, soonest first.
  absl::StatusOr<std::vector<model::UserPowerPackage>> GetActiveUserPowerPackages(
      mongo::Ctx ctx, const std::string& user_id) const;
  // Packages of the user not yet expired (also not yet effective or empty ones), by expiry.
  absl::StatusOr<std::vector<model::UserPowerPackage>> GetNotExpiredUserPowerPackages(
      mongo::Ctx ctx, const std::string& user_id) const;
  // Sum of the active packages' balances.
  absl::StatusOr<int64_t> GetGetActiveUserPowerAmount(mongo::Ctx ctx,
                                                      const std::string& user_id) const;
  // ErrInsufficientBalance when the active balance is below the amount (an equal balance is
  // enough); kInvalidArgument for a negative amount.
  absl::Status PreConsumeUserPower(mongo::Ctx ctx, const PreConsumeUserPowerRequest& req) const;
  // Fails (and changes nothing) when the pair has no "PreConsume" record: never pre-consumed,
  // already confirmed or already cancelled.
  absl::Status CancelConsumeUserPower(mongo::Ctx ctx,
                                      const CancelConsumeUserPowerRequest& req) const;
  // Marks the pair's "PreConsume" record "Consumed". One update in whatever transaction `ctx`
  // carries (it starts none of its own). Fails with FailedPrecondition "failed to confirm user
  // power usage , filter:%v" when there is no such record (never reserved, already confirmed or
  // cancelled).
  absl::Status ConfirmConsumeUserPower(mongo::Ctx ctx,
                                       const ConfirmConsumeUserPowerRequest& req) const;

 private:
  absl::StatusOr<model::UserPowerUsageRecord> getPreConsumedPowerUsageRecord(
      mongo::Ctx ctx, const std::string& biz_type, const std::string& biz_id) const;
};

// The package-level instance `UserPowerService` (uses MainDB()).
const UserPowerServiceImpl& UserPowerService();

}  // namespace kavrel::power
