// Accounting checks for runs of the whole system: after the work has settled, every execution
// unit is in exactly one final state, every power reservation was confirmed or refunded exactly
// once, the user's packages hold what they held before minus what was consumed, every execution
// and batch task has ended, and every batch task's counters are what its splits' units say.
//
//   e2e::PowerSnapshot before = e2e::SnapshotPower(db, uid).value();
//   ... start runs, inject faults ...
//   absl::StatusOr<e2e::AccountingReport> report =
//       e2e::WaitUntilSettled(db, before, execution_ids, std::chrono::seconds(60));
//   EXPECT_TRUE(report->ok()) << report->ToString();
//
// The scope of a check is the executions named by the caller plus every execution of the user
// created since the snapshot, their units (deleted ones too), the user's power records of those
// units or created since the snapshot, and the batch tasks of those executions or of the user
// created since the snapshot. Everything is read with plain reads (no transaction), so run a
// check when no work of the user is in flight, or poll with WaitUntilSettled.
//
// Final states: a unit is "Success" or "Failed", or deleted (suspended, or its task deleted)
// while it was not generating; its record is "Consumed" for "Success" and "Cancelled" otherwise.
// An execution is "Success" or deleted. A batch task is "finished" or deleted; unless it was
// deleted with its task, each split's successCount, failedCount and suspendCount are its
// execution's live "Success" units, live "Failed" units and units no longer live, and the batch
// task's counters are their sums.
//
// Thread-safety: the functions keep no state; reads go through `db`, which is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/codec/time.h"
#include "appserver/pkg/mongodb/driver/doc.h"
#include "appserver/pkg/mongodb/mongodb.h"

namespace kavrel::e2e {

// The user's power packages as they stood before the work started.
struct PowerSnapshot {
  std::string uid{};
  mongodb::codec::Time taken_at{};
  std::map<mongo::ObjectId, int64_t> package_balances{};  // package id -> balance

  int64_t Total() const;
};

// Reads every power package of `uid` (expired or not) and notes the time. Take it before any
// work of the user is started.
absl::StatusOr<PowerSnapshot> SnapshotPower(const mongodb::KavrelMongoDB& db, std::string_view uid);

// Kinds of violation, each reported with the id of the document it concerns.
namespace violation {
inline constexpr std::string_view kExecutionNotFinished = "execution-not-finished";
inline constexpr std::string_view kExecutionMissing = "execution-missing";
inline constexpr std::string_view kUnitCount = "unit-count";          // units != batchcount
inline constexpr std::string_view kUnitNotFinal = "unit-not-final";
inline constexpr std::string_view kUnitDuplicate = "unit-duplicate";  // two units, same idx
inline constexpr std::string_view kRecordMissing = "record-missing";  // a unit without power
inline constexpr std::string_view kRecordDuplicate = "record-duplicate";  // reserved twice
inline constexpr std::string_view kRecordOpen = "record-open";        // still "PreConsume"
inline constexpr std::string_view kRecordStatus = "record-status";    // another, unknown word
// The unit's outcome and its power disagree ("Success" refunded, "Failed" consumed).
inline constexpr std::string_view kRecordMismatch = "record-mismatch";
inline constexpr std::string_view kRecordOrphan = "record-orphan";    // for no unit in scope
inline constexpr std::string_view kRecordItems = "record-items";      // items != amount
// A package's balance is not its start minus what the records still take from it (a refund
// or deduction applied twice, lost, or made without a record).
inline constexpr std::string_view kPackageBalance = "package-balance";
inline constexpr std::string_view kPackageUnknown = "package-unknown";  // not in the snapshot
inline constexpr std::string_view kBalance = "balance";  // total != start - consumed
inline constexpr std::string_view kBatchNotFinished = "batch-not-finished";
// A split's counts differ from its execution's units, or a batch counter from the splits' sum.
inline constexpr std::string_view kBatchCount = "batch-count";
}  // namespace violation

struct Violation {
  std::string kind{};
  std::string id{};  // 24 hexadecimal digits
  std::string detail{};
};

struct AccountingReport {
  int executions = 0;
  int units = 0;
  int succeeded = 0;
  int failed = 0;
  int suspended = 0;  // deleted units
  int records = 0;
  int consumed = 0;
  int cancelled = 0;
  int batches = 0;
  int64_t start_balance = 0;
  int64_t consumed_power = 0;
  int64_t balance = 0;
  std::vector<Violation> violations{};

  bool ok() const { return violations.empty(); }
  // Whether the work has come to rest: no open unit, execution, batch task or power record.
  bool Settled() const;
  // "executions 3, units 12 (9 Success, 3 Failed, 0 suspended), records 12 (9 Consumed,
  // 3 Cancelled), batches 0, balance 1000 - 45 = 955 (actual 955), 0 violations"
  std::string Summary() const;
  // The summary and one line per violation.
  std::string ToString() const;
};

// One check, as the documents stand now. `execution_ids` are 24 hexadecimal digits each.
absl::StatusOr<AccountingReport> CheckAccounting(const mongodb::KavrelMongoDB& db,
                                                 const PowerSnapshot& before,
                                                 const std::vector<std::string>& execution_ids);

// Checks every `poll` until the report is Settled() or `limit` has passed, and returns the last
// report (read errors are retried until the limit, then returned).
absl::StatusOr<AccountingReport> WaitUntilSettled(
    const mongodb::KavrelMongoDB& db, const PowerSnapshot& before,
    const std::vector<std::string>& execution_ids, std::chrono::milliseconds limit,
    std::chrono::milliseconds poll = std::chrono::milliseconds(250));

}  // namespace kavrel::e2e
