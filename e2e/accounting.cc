/*
 * Checks that a user's generation runs and the power charged for them agree in the database. A
 * snapshot of the package balances is taken before the work starts; afterwards the executions,
 * units, usage records, packages and batch tasks are read into one scope and compared with each
 * other and with that snapshot. Disagreements are collected as violations in a report, while a
 * failed read ends the check with an error status. Because work may still be running, the check
 * can be repeated until nothing unfinished is left or a time limit passes.
 */
#include "e2e/accounting.h"

#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/model/accounts.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "appserver/pkg/mongodb/model/words.h"

namespace kavrel::e2e {
namespace {

using mongo::Doc;
using mongo::ObjectId;
using mongodb::codec::Time;

namespace unit_status = model::unit_status;
namespace usage = model::power_usage_status;

// Everything one check compares, read before the comparing begins. The checks keep pointers into
// these vectors, so they must not change once they are filled.
struct Scope {
  std::vector<model::AgentTaskExecution> executions;
  std::vector<model::AgentTaskExecutionUnit> units;
  std::vector<model::UserPowerUsageRecord> records;
  std::vector<model::UserPowerPackage> packages;
  std::vector<model::AgentBatchTask> batches;
  // The executions that the batch tasks' splits name, and their units (deleted ones too).
  std::map<std::string, model::AgentTaskExecution> split_executions;
  // Keyed by the execution's hexadecimal id, the form in which units and splits refer to it.
  std::map<std::string, std::vector<model::AgentTaskExecutionUnit>> split_units;
  std::set<std::string> deleted_tasks;  // of the batch tasks, by hexadecimal id
};

// The batch tasks of the executions in scope and the user's created since the snapshot, with what
// their counts are checked against.
absl::Status ReadBatches(const mongodb::KavrelMongoDB& db, const PowerSnapshot& before, Scope& scope) {
  // An execution without a batch id belongs to no batch and is passed over, but an id that is
  // present and cannot be parsed ends the read with an error. The same batch may be listed several
  // times; the $in query still returns it once.
  std::vector<ObjectId> ids;
  for (const auto& e : scope.executions) {
    if (e.batch_id.empty()) continue;
    absl::StatusOr<ObjectId> id = ObjectId::FromHex(e.batch_id);
    if (!id.ok()) return id.status();
    ids.push_back(*id);
  }
  // The second branch also finds batches of which no execution is in scope, such as one whose
  // splits have not run yet.
  absl::StatusOr<std::vector<model::AgentBatchTask>> batches = mongodb::FindAllAs<model::AgentBatchTask>(
      mongo::Background(), db.agent_batch_task,
      Doc{{"$or", mongo::Array{Doc{{"_id", Doc{{"$in", mongo::Array::Of(ids)}}}},
                               Doc{{"uid", before.uid}, {"createTime", Doc{{"$gte", before.taken_at}}}}}}},
      {.sort = Doc{{"_id", 1}}});
  if (!batches.ok()) return batches.status();
  scope.batches = *std::move(batches);

  std::vector<ObjectId> execution_ids;
  std::vector<std::string> execution_hex;
  std::vector<ObjectId> task_ids;
  for (const auto& b : scope.batches) {
    // A task id that cannot be parsed is left out, so its batch is later treated as one whose task
    // still exists.
    if (absl::StatusOr<ObjectId> task = ObjectId::FromHex(b.task_id); task.ok()) task_ids.push_back(*task);
    for (const auto& split : b.split_params) {
      absl::StatusOr<ObjectId> id = ObjectId::FromHex(split.execution_id);
      if (!id.ok()) continue;  // a split that was never run
      // The same id is kept in two forms because executions are looked up by ObjectId and units by
      // the hexadecimal string.
      execution_ids.push_back(*id);
      execution_hex.push_back(split.execution_id);
    }
  }
  // Read separately from the executions in scope, since a batch may also have splits that ran
  // before the snapshot and were not named by the caller. Its counters cover those as well.
  absl::StatusOr<std::vector<model::AgentTaskExecution>> executions =
      mongodb::FindAllAs<model::AgentTaskExecution>(mongo::Background(), db.agent_task_execution,
                                                    Doc{{"_id", Doc{{"$in", mongo::Array::Of(execution_ids)}}}});
  if (!executions.ok()) return executions.status();
  // The key is built from the id before the contents are moved, because std::move by itself
  // changes nothing.
  for (auto& e : *executions) scope.split_executions[e.id.ToHex()] = std::move(e);
  absl::StatusOr<std::vector<model::AgentTaskExecutionUnit>> units =
      mongodb::FindAllAs<model::AgentTaskExecutionUnit>(
          mongo::Background(), db.agent_task_execution_unit,
          Doc{{"executionId", Doc{{"$in", mongo::Array::Of(execution_hex)}}}});
  if (!units.ok()) return units.status();
  for (auto& u : *units) scope.split_units[u.execution_id].push_back(std::move(u));
  // The ids of deleted tasks are all that is needed, so the query filters on the flag and fetches
  // no other field.
  absl::StatusOr<std::vector<model::AgentTask>> tasks = mongodb::FindAllAs<model::AgentTask>(
      mongo::Background(), db.agent_task,
      Doc{{"_id", Doc{{"$in", mongo::Array::Of(task_ids)}}}, {"isDeleted", true}},
      {.projection = Doc{{"_id", 1}}});
  if (!tasks.ok()) return tasks.status();
  for (const auto& t : *tasks) scope.deleted_tasks.insert(t.id.ToHex());
  return absl::OkStatus();
}

// Reads in order of dependence: executions give the unit query its ids, units give the record
// query its ids, and the batches start from the executions. These are separate queries, so a run
// that is still writing may be seen half changed. A named execution that does not exist becomes a
// violation, but a malformed id is an error.
absl::StatusOr<Scope> ReadScope(const mongodb::KavrelMongoDB& db, const PowerSnapshot& before,
                                const std::vector<std::string>& execution_ids,
                                std::vector<Violation>& violations) {
  Scope scope;
  std::vector<ObjectId> named;
  for (const std::string& hex : execution_ids) {
    absl::StatusOr<ObjectId> id = ObjectId::FromHex(hex);
    if (!id.ok()) return id.status();
    named.push_back(*id);
  }
  // The named executions and every execution of the user since the snapshot, deleted or not.
  Doc filter{{"$or", mongo::Array{Doc{{"_id", Doc{{"$in", mongo::Array::Of(named)}}}},
                                  Doc{{"uid", before.uid}, {"createTime", Doc{{"$gte", before.taken_at}}}}}}};
  absl::StatusOr<std::vector<model::AgentTaskExecution>> executions =
      mongodb::FindAllAs<model::AgentTaskExecution>(mongo::Background(), db.agent_task_execution,
                                                    filter, {.sort = Doc{{"_id", 1}}});
  if (!executions.ok()) return executions.status();
  scope.executions = *std::move(executions);
  // The query silently leaves out ids it does not find, so the named ones are compared with what
  // came back.
  std::set<ObjectId> found;
  for (const auto& e : scope.executions) found.insert(e.id);
  for (const ObjectId& id : named) {
    if (!found.contains(id)) {
      violations.push_back({std::string(violation::kExecutionMissing), id.ToHex(), "no such execution"});
    }
  }

  // Units store their execution's id as a hexadecimal string, so a query with ObjectId values
  // would match nothing.
  std::vector<std::string> hex_ids;
  for (const auto& e : scope.executions) hex_ids.push_back(e.id.ToHex());
  absl::StatusOr<std::vector<model::AgentTaskExecutionUnit>> units =
      mongodb::FindAllAs<model::AgentTaskExecutionUnit>(
          mongo::Background(), db.agent_task_execution_unit,
          Doc{{"executionId", Doc{{"$in", mongo::Array::Of(hex_ids)}}}}, {.sort = Doc{{"_id", 1}}});
  if (!units.ok()) return units.status();
  scope.units = *std::move(units);

  std::vector<std::string> unit_ids;
  for (const auto& u : scope.units) unit_ids.push_back(u.id.ToHex());
  // Looks from both sides: records that pay for a unit in scope, whatever their age, and the
  // user's records since the snapshot, whatever they pay for. The second branch is what brings a
  // charge without a known unit to light.
  absl::StatusOr<std::vector<model::UserPowerUsageRecord>> records =
      mongodb::FindAllAs<model::UserPowerUsageRecord>(
          mongo::Background(), db.user_power_usage_record,
          Doc{{"$or", mongo::Array{Doc{{"bizId", Doc{{"$in", mongo::Array::Of(unit_ids)}}}},
                                   Doc{{"userId", before.uid},
                                       {"createTime", Doc{{"$gte", before.taken_at}}}}}}},
          {.sort = Doc{{"_id", 1}}});
  if (!records.ok()) return records.status();
  scope.records = *std::move(records);

  // No limit by time or by snapshot, so packages that appeared later are read too and can be
  // reported.
  absl::StatusOr<std::vector<model::UserPowerPackage>> packages =
      mongodb::FindAllAs<model::UserPowerPackage>(mongo::Background(), db.user_power_package,
                                                  Doc{{"userId", before.uid}}, {.sort = Doc{{"_id", 1}}});
  if (!packages.ok()) return packages.status();
  scope.packages = *std::move(packages);
  // Has to follow the execution read, because the batch ids come from scope.executions.
  if (absl::Status read = ReadBatches(db, before, scope); !read.ok()) return read;
  return scope;
}

// A deleted unit has ended too, unless it was generating: nothing runs or settles it any more.
bool Final(const model::AgentTaskExecutionUnit& u) {
  // A deleted "Pending" unit is final, for example, while a deleted one still marked as running is
  // not.
  if (u.is_deleted) return u.status != unit_status::kRunning;
  return u.status == unit_status::kSuccess || u.status == unit_status::kFailed;
}

// The three counters that a split and its batch both store, here as recomputed from the units.
struct SplitCounts {
  int64_t success = 0;
  int64_t failed = 0;
  int64_t suspend = 0;
};

// What a split's counts must be: its execution's live "Success" and "Failed" units, and the
// units of its run that are no longer live.
SplitCounts CountSplit(const model::AgentTaskExecution& e,
                       const std::vector<model::AgentTaskExecutionUnit>& units) {
  SplitCounts c;
  int64_t live = 0;
  for (const auto& u : units) {
    if (u.is_deleted) continue;
    ++live;
    if (u.status == unit_status::kSuccess) ++c.success;
    if (u.status == unit_status::kFailed) ++c.failed;
  }
  // Without request parameters the run is taken to have made no units, so nothing can count as
  // suspended.
  const int64_t made = e.request_params ? e.request_params->batch_count : 0;
  // With a batch count of 4 and three live units, two "Success" and one "Failed", the result is
  // 2/1/1. Deleted units and units absent from the collection both end up in the difference. More
  // live units than planned give 0, never a negative count.
  c.suspend = made > live ? made - live : 0;
  return c;
}

// Compares each split with its own units first, then the batch's counters with the sum over its
// splits, so one batch can produce several violations.
void CheckBatches(const Scope& scope, AccountingReport& report) {
  auto add = [&](std::string_view kind, const ObjectId& id, std::string detail) {
    report.violations.push_back({std::string(kind), id.ToHex(), std::move(detail)});
  };
  // A named empty vector lets the conditional below yield a reference; a temporary there would
  // copy the units.
  static const std::vector<model::AgentTaskExecutionUnit> kNoUnits;
  for (const model::AgentBatchTask& b : scope.batches) {
    ++report.batches;
    // A deleted batch need not have finished, though its counts are still checked unless its task
    // is deleted too.
    if (!b.is_deleted && b.status != model::batch_status::kFinished) {
      add(violation::kBatchNotFinished, b.id, absl::StrCat("status \"", b.status, "\""));
    }
    // Deleted with its task: its counts are no longer kept.
    if (scope.deleted_tasks.contains(b.task_id)) continue;
    SplitCounts sum;
    for (size_t i = 0; i < b.split_params.size(); ++i) {
      const model::AgentBatchTaskSplitParam& split = b.split_params[i];
      auto e = scope.split_executions.find(split.execution_id);
      if (e == scope.split_executions.end()) continue;  // never run
      auto units = scope.split_units.find(split.execution_id);
      const SplitCounts want =
          CountSplit(e->second, units == scope.split_units.end() ? kNoUnits : units->second);
      // Sums the recomputed counts, not those stored in the split, so a wrong split does not
      // distort the check of the batch's own counters.
      sum.success += want.success;
      sum.failed += want.failed;
      sum.suspend += want.suspend;
      if (split.success_count != want.success || split.failed_count != want.failed ||
          split.suspend_count != want.suspend) {
        add(violation::kBatchCount, b.id,
            absl::StrCat("split ", i, " counts ", split.success_count, "/", split.failed_count, "/",
                         split.suspend_count, " (success/failed/suspended), its units ", want.success,
                         "/", want.failed, "/", want.suspend));
      }
    }
    // Splits that never ran add nothing, so a batch without a single run has to stand at 0/0/0.
    if (b.success_count != sum.success || b.failed_count != sum.failed || b.suspend_count != sum.suspend) {
      add(violation::kBatchCount, b.id,
          absl::StrCat("counters ", b.success_count, "/", b.failed_count, "/", b.suspend_count,
                       " (success/failed/suspended), the splits' units ", sum.success, "/", sum.failed,
                       "/", sum.suspend));
    }
  }
}

}  // namespace

// Sums the balances as they were at the snapshot; a user without packages gives 0.
int64_t PowerSnapshot::Total() const {
  int64_t total = 0;
  for (const auto& [id, balance] : package_balances) total += balance;
  return total;
}

// The time is fixed before the packages are read, so anything created during the read already
// counts as since the snapshot. Power that is spent between the two moments would be missing from
// the starting balance, so this should be called while the user has no work running.
absl::StatusOr<PowerSnapshot> SnapshotPower(const mongodb::KavrelMongoDB& db, std::string_view uid) {
  PowerSnapshot snapshot{.uid = std::string(uid), .taken_at = Time::Now()};
  absl::StatusOr<std::vector<model::UserPowerPackage>> packages =
      mongodb::FindAllAs<model::UserPowerPackage>(mongo::Background(), db.user_power_package,
                                                  Doc{{"userId", snapshot.uid}});
  if (!packages.ok()) return packages.status();
  for (const auto& p : *packages) snapshot.package_balances[p.id] = p.balance;
  return snapshot;
}

// Looks only for the four kinds that further progress can clear. A wrong balance or a duplicate
// record does not hold it back, so a settled report can still contain violations, and one without
// violations is settled.
bool AccountingReport::Settled() const {
  for (const Violation& v : violations) {
    if (v.kind == violation::kUnitNotFinal || v.kind == violation::kExecutionNotFinished ||
        v.kind == violation::kRecordOpen || v.kind == violation::kBatchNotFinished) {
      return false;
    }
  }
  return true;
}

// The equation subtracts consumed power alone. While records are still reserved, the actual
// balance is therefore expected to be lower than the result shown.
std::string AccountingReport::Summary() const {
  return absl::StrCat("executions ", executions, ", units ", units, " (", succeeded, " Success, ",
                      failed, " Failed, ", suspended, " suspended), records ", records, " (",
                      consumed, " Consumed, ", cancelled, " Cancelled), batches ", batches,
                      ", balance ", start_balance,
                      " - ", consumed_power, " = ", start_balance - consumed_power, " (actual ",
                      balance, "), ", violations.size(), " violations");
}

// Puts each violation on a line of its own below the summary.
std::string AccountingReport::ToString() const {
  std::string out = Summary();
  for (const Violation& v : violations) absl::StrAppend(&out, "\n  ", v.kind, " ", v.id, ": ", v.detail);
  return out;
}

// Returns an error only when reading the scope fails; whatever the comparison finds is in the
// report, so callers have to look at the violations as well as the status.
absl::StatusOr<AccountingReport> CheckAccounting(const mongodb::KavrelMongoDB& db,
                                                 const PowerSnapshot& before,
                                                 const std::vector<std::string>& execution_ids) {
  AccountingReport report;
  // Refers to the report's own list, so violations found while reading and those added by the
  // batch check land in one place, in the order found.
  std::vector<Violation>& out = report.violations;
  absl::StatusOr<Scope> scope = ReadScope(db, before, execution_ids, out);
  if (!scope.ok()) return scope.status();
  auto add = [&](std::string_view kind, const ObjectId& id, std::string detail) {
    out.push_back({std::string(kind), id.ToHex(), std::move(detail)});
  };

  // Executions and their units.
  std::map<std::string, std::vector<const model::AgentTaskExecutionUnit*>> units_of;
  // Holds pointers into the scope, which is not changed after this point.
  for (const auto& u : scope->units) units_of[u.execution_id].push_back(&u);
  for (const auto& e : scope->executions) {
    if (e.is_deleted) continue;  // every unit suspended; the units are checked below all the same
    ++report.executions;
    if (e.status != model::execution_status::kSuccess) {
      add(violation::kExecutionNotFinished, e.id, absl::StrCat("status \"", e.status, "\""));
    }
    const auto& units = units_of[e.id.ToHex()];
    // An execution without parameters should have no units, so any it has are reported as a wrong
    // count.
    const int64_t wanted = e.request_params ? e.request_params->batch_count : 0;
    if (static_cast<int64_t>(units.size()) != wanted) {
      add(violation::kUnitCount, e.id, absl::StrCat(units.size(), " units, batchcount ", wanted));
    }
    std::map<int64_t, int> per_idx;
    for (const auto* u : units) {
      // Reports at exactly the second occurrence, so three units with the same idx give one
      // violation and not two.
      if (++per_idx[u->idx] == 2) {
        add(violation::kUnitDuplicate, u->id, absl::StrCat("idx ", u->idx, " of execution ", e.id.ToHex()));
      }
    }
  }

  // Power records by the unit they pay for.
  std::map<std::string, std::vector<const model::UserPowerUsageRecord*>> records_of;
  std::set<std::string> unit_ids;
  for (const auto& u : scope->units) unit_ids.insert(u.id.ToHex());
  // Covers records of any status but "Cancelled", since a reservation has already been taken from
  // its package and a cancelled one has been given back.
  std::map<ObjectId, int64_t> still_taken;  // package -> what the records keep of it
  for (const auto& r : scope->records) {
    ++report.records;
    if (r.status == usage::kConsumed) {
      ++report.consumed;
      report.consumed_power += r.amount;
    } else if (r.status == usage::kCancelled) {
      ++report.cancelled;
    } else if (r.status == usage::kPreConsume) {
      add(violation::kRecordOpen, r.id, absl::StrCat("unit ", r.biz_id, " still \"PreConsume\""));
    } else {
      add(violation::kRecordStatus, r.id, absl::StrCat("status \"", r.status, "\""));
    }
    // A record's items have to add up to its amount: 6 and 4 pass for an amount of 10, while 6 and
    // 3 are reported as taking 9.
    int64_t items = 0;
    for (const auto& item : r.consumption_detail) {
      items += item.amount;
      // An item that takes nothing or gives power back is reported by itself, since the sum could
      // still come out right.
      if (item.amount <= 0) {
        add(violation::kRecordItems, r.id, absl::StrCat("item of package ", item.power_package_id.ToHex(),
                                                        " takes ", item.amount));
      }
      if (r.status != usage::kCancelled) still_taken[item.power_package_id] += item.amount;
    }
    if (items != r.amount) {
      add(violation::kRecordItems, r.id, absl::StrCat("items take ", items, ", amount ", r.amount));
    }
    // Records of other business types count towards the sums above, as they move the balance too,
    // but they have no unit to be matched with. This test therefore has to stay below the sums.
    if (r.biz_type != model::power_biz_type::kGenerateImage) continue;
    if (!unit_ids.contains(r.biz_id)) {
      add(violation::kRecordOrphan, r.id, absl::StrCat("unit ", r.biz_id, " is not in the run"));
      continue;
    }
    records_of[r.biz_id].push_back(&r);
  }

  // Puts each unit in exactly one group: not final, suspended, succeeded or failed.
  for (const auto& u : scope->units) {
    ++report.units;
    const std::string hex = u.id.ToHex();
    if (!Final(u)) {
      add(violation::kUnitNotFinal, u.id,
          absl::StrCat(u.is_deleted ? "deleted, " : "", "status \"", u.status, "\", retryTime ",
                       u.retry_time));
    } else if (u.is_deleted) {
      // Deletion is tested before the status, so a unit that succeeded and was then deleted counts
      // as suspended here, although its charge stays.
      ++report.suspended;
    } else if (u.status == unit_status::kSuccess) {
      ++report.succeeded;
    } else {
      ++report.failed;
    }
    // The lookup adds an empty list for a unit without records, which the next test then reports.
    const auto& records = records_of[hex];
    if (records.empty()) {
      add(violation::kRecordMissing, u.id, absl::StrCat("status \"", u.status, "\""));
      continue;
    }
    // Several records for one unit are listed with their statuses, and each is still compared with
    // the expected status below.
    if (records.size() > 1) {
      std::string ids;
      for (const auto* r : records) absl::StrAppend(&ids, ids.empty() ? "" : ", ", r->id.ToHex(), " ", r->status);
      add(violation::kRecordDuplicate, u.id, absl::StrCat(records.size(), " records: ", ids));
    }
    // Until a unit has ended, there is no final status to hold its record to.
    if (!Final(u)) continue;
    // A unit that succeeded keeps its charge also when its task is deleted afterwards.
    const std::string_view wanted =
        u.status == unit_status::kSuccess ? usage::kConsumed : usage::kCancelled;
    // A "Success" unit expects "Consumed", and a failed unit or a deleted "Pending" one expects
    // "Cancelled". A record still at "PreConsume" is left out here because it was already reported
    // as open.
    for (const auto* r : records) {
      if (r->status != wanted && r->status != usage::kPreConsume) {
        add(violation::kRecordMismatch, u.id,
            absl::StrCat(u.is_deleted ? "suspended" : u.status, " unit, record ", r->id.ToHex(), " \"",
                         r->status, "\""));
      }
    }
  }

  CheckBatches(*scope, report);

  // Balances: every package holds its start minus what the records still take from it.
  for (const auto& p : scope->packages) {
    // Added before the snapshot lookup, so a package created later counts towards the total even
    // though it has no starting value to compare with.
    report.balance += p.balance;
    auto start = before.package_balances.find(p.id);
    if (start == before.package_balances.end()) {
      add(violation::kPackageUnknown, p.id, absl::StrCat("created after the snapshot, balance ", p.balance));
      continue;
    }
    // From a start of 100 with 30 consumed, 10 reserved and 20 cancelled, 60 must be left. A
    // package that no record touches is entered with 0 and has to be unchanged.
    const int64_t expected = start->second - still_taken[p.id];
    if (p.balance != expected) {
      add(violation::kPackageBalance, p.id,
          absl::StrCat("balance ", p.balance, ", expected ", start->second, " - ", still_taken[p.id],
                       " = ", expected));
    }
  }
  report.start_balance = before.Total();
  // Power still reserved has left the packages but is not yet in consumed_power, so it is
  // subtracted separately.
  int64_t open_power = 0;
  for (const auto& r : scope->records) {
    if (r.status == usage::kPreConsume) open_power += r.amount;
  }
  // Checks the total by the records' amounts, where the package check went by their items, so the
  // two can disagree. It also catches a snapshot package with a balance that no longer exists,
  // which the loop above never visits. In the example above, 100 - 30 - 10 gives the same 60.
  if (report.balance != report.start_balance - report.consumed_power - open_power) {
    // This violation concerns the user as a whole, so it carries the user id where the others
    // carry a document's id.
    out.push_back({std::string(violation::kBalance), before.uid,
                   absl::StrCat("balance ", report.balance, ", expected ", report.start_balance, " - ",
                                report.consumed_power, " consumed - ", open_power, " reserved = ",
                                report.start_balance - report.consumed_power - open_power)});
  }
  return report;
}

// Repeats the whole check until the report is settled or the limit has passed, then returns the
// last result. At the limit that may be an unsettled report or an error, so the caller still has
// to examine it.
absl::StatusOr<AccountingReport> WaitUntilSettled(const mongodb::KavrelMongoDB& db,
                                                  const PowerSnapshot& before,
                                                  const std::vector<std::string>& execution_ids,
                                                  std::chrono::milliseconds limit,
                                                  std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Every round reads the database afresh. A read error does not end the waiting, so a brief
    // failure is retried, but a malformed execution id also keeps failing until the limit.
    absl::StatusOr<AccountingReport> report = CheckAccounting(db, before, execution_ids);
    // The clock is read after the check, so even a limit of zero gets one full check. With a limit
    // of 1000 and a poll of 300 milliseconds, quick checks start at about 0, 300, 600, 900 and
    // 1200, so the return can come later than the limit.
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if ((report.ok() && report->Settled()) || late) return report;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace kavrel::e2e
