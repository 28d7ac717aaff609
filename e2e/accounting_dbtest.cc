// The accounting checker against hand-made end states: a settled run passes, and each kind of
// broken end state is reported with the id of the document concerned.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/codec/time.h"
#include "appserver/pkg/mongodb/model/accounts.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "appserver/pkg/mongodb/testing/test_store.h"
#include "e2e/accounting.h"

namespace kavrel::e2e {
namespace {

using mongo::ObjectId;
using mongodb::codec::Time;
namespace v = violation;

// One execution of two units as the system leaves it after a run in which unit 1 succeeded and
// unit 2 failed: 10 power consumed from the one package, 10 reserved and refunded.
struct EndState {
  // A fresh uid for each state is what keeps the checks apart: all tests share one database,
  // nothing here deletes documents between them, and a check takes in whatever the user created
  // since the snapshot.
  std::string uid = ObjectId::Generate().ToHex();
  model::UserPowerPackage package;
  model::AgentTaskExecution execution;
  std::vector<model::AgentTaskExecutionUnit> units;
  std::vector<model::UserPowerUsageRecord> records;
  std::optional<model::AgentBatchTask> batch;  // when the execution is a batch task's split
  std::optional<model::AgentTask> task;        // the batch task's task

  // The defaults must agree with one another, since each case breaks one point and expects just
  // the violations of that point: the batch_count of 2 matches the two units, and each record's
  // status matches its unit's outcome.
  EndState() {
    package = {.id = ObjectId::Generate(), .user_id = uid, .amount = 100, .balance = 100,
               .effective_time = Time::Now(), .expired_time = Time::Now().Add(absl::Hours(1))};
    execution = {.id = ObjectId::Generate(), .uid = uid, .status = "Success"};
    execution.request_params = model::AgentRequestParams{.batch_count = 2};
    for (int idx = 1; idx <= 2; ++idx) {
      units.push_back({.id = ObjectId::Generate(), .uid = uid, .idx = idx,
                       .execution_id = execution.id.ToHex(),
                       .status = idx == 1 ? "Success" : "Failed"});
      // The record is tied to its unit by the unit's id in biz_id, so the unit has to be pushed
      // first.
      records.push_back(Record(units.back().id.ToHex(), idx == 1 ? "Consumed" : "Cancelled"));
    }
  }
  // Both the amount and its single item are 10, so the record adds up unless a case edits one of
  // them. The creation time is left to Check.
  model::UserPowerUsageRecord Record(const std::string& unit, const std::string& status) const {
    return {.user_id = uid, .biz_type = "GenerateImage", .biz_id = unit, .status = status,
            .amount = 10, .consumption_detail = {{.power_package_id = package.id, .amount = 10}}};
  }
  // Makes the execution the one split of a finished batch task, counted as its units ended.
  void InBatch() {
    task = model::AgentTask{.id = ObjectId::Generate(), .uid = uid};
    batch = model::AgentBatchTask{.id = ObjectId::Generate(), .uid = uid, .task_id = task->id.ToHex(),
                                  .total_count = 2, .success_count = 1, .failed_count = 1,
                                  .status = "finished"};
    // The links run both ways, the split naming the execution and the execution naming the batch
    // by batch_id. The split's counts of 1 and 1 repeat the batch's own counters, which have to be
    // their sums.
    batch->split_params.push_back({.execution_id = execution.id.ToHex(), .success_count = 1,
                                   .failed_count = 1, .status = "finished"});
    execution.batch_id = batch->id.ToHex();
  }
};

class AccountingTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share one database.
  static void SetUpTestSuite() { db_ = &mongodb::testing::InstallTestMainDB("accounting"); }

  // Stores the package, takes the snapshot, moves the balance to `balance`, stores the run and
  // checks it.
  AccountingReport Check(const EndState& s, int64_t balance) {
    // The package has to be stored before the snapshot, which supplies the starting balance of 100
    // that the later balance is measured against.
    EXPECT_TRUE(db_->user_power_package.InsertOne(mongo::Background(), mongodb::codec::ToBson(s.package)).ok());
    absl::StatusOr<PowerSnapshot> before = SnapshotPower(*db_, s.uid);
    EXPECT_TRUE(before.ok()) << before.status();
    EXPECT_EQ(before->Total(), 100);
    // The balance is written directly and not worked out from the records, so a case can make the
    // two disagree.
    EXPECT_TRUE(db_->user_power_package
                    .UpdateOne(mongo::Background(), mongo::Doc{{"_id", s.package.id}},
                               mongo::Doc{{"$set", mongo::Doc{{"balance", balance}}}})
                    .ok());
    model::AgentTaskExecution execution = s.execution;
    // Stamped after the snapshot, as documents of a real run would be. For the records this
    // matters most: one whose biz_id names no unit of the run comes into scope only by being
    // created since the snapshot.
    execution.create_time = Time::Now();
    EXPECT_TRUE(db_->agent_task_execution.InsertOne(mongo::Background(), mongodb::codec::ToBson(execution)).ok());
    for (const auto& u : s.units) {
      EXPECT_TRUE(db_->agent_task_execution_unit.InsertOne(mongo::Background(), mongodb::codec::ToBson(u)).ok());
    }
    for (model::UserPowerUsageRecord r : s.records) {
      r.create_time = Time::Now();
      EXPECT_TRUE(db_->user_power_usage_record.InsertOne(mongo::Background(), mongodb::codec::ToBson(r)).ok());
    }
    if (s.batch) {
      model::AgentBatchTask batch = *s.batch;
      batch.create_time = Time::Now();
      EXPECT_TRUE(db_->agent_batch_task.InsertOne(mongo::Background(), mongodb::codec::ToBson(batch)).ok());
    }
    if (s.task) {
      EXPECT_TRUE(db_->agent_task.InsertOne(mongo::Background(), mongodb::codec::ToBson(*s.task)).ok());
    }
    absl::StatusOr<AccountingReport> report = CheckAccounting(*db_, *before, {s.execution.id.ToHex()});
    EXPECT_TRUE(report.ok()) << report.status();
    // The empty report has no violations, so its ok() is true; a failed check shows up through the
    // EXPECT above, not through the report returned here.
    return report.ok() ? *report : AccountingReport{};
  }

  // Collapses repeats, so the tests compare which kinds occur and not how often.
  static std::set<std::string> Kinds(const AccountingReport& r) {
    std::set<std::string> kinds;
    for (const Violation& v : r.violations) kinds.insert(v.kind);
    return kinds;
  }

  static mongodb::KavrelMongoDB* db_;
};

mongodb::KavrelMongoDB* AccountingTest::db_ = nullptr;

TEST_F(AccountingTest, ASettledRunPasses) {
  EndState s;
  // 90 is 100 less the 10 consumed for unit 1; the 10 reserved for unit 2 came back.
  AccountingReport r = Check(s, 90);
  EXPECT_TRUE(r.ok()) << r.ToString();
  EXPECT_TRUE(r.Settled());
  EXPECT_EQ(r.executions, 1);
  EXPECT_EQ(r.units, 2);
  EXPECT_EQ(r.succeeded, 1);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.consumed, 1);
  EXPECT_EQ(r.cancelled, 1);
  EXPECT_EQ(r.start_balance, 100);
  EXPECT_EQ(r.consumed_power, 10);
  EXPECT_EQ(r.balance, 90);
  EXPECT_THAT(r.Summary(), ::testing::HasSubstr("balance 100 - 10 = 90 (actual 90), 0 violations"));
}

TEST_F(AccountingTest, EachBrokenEndStateIsReportedWithItsId) {
  struct Case {
    std::string name;
    std::function<void(EndState&)> arrange;
    int64_t balance;  // the package's balance after the run
    // The exact set: an additional kind fails the case just as a missing one does.
    std::set<std::string> kinds;
    // Null skips the id check.
    std::function<std::string(const EndState&)> id;  // an id a violation must name
    // Settled is separate from correct: a wrong state with nothing left open is still at rest, and
    // waiting longer would not mend it.
    bool settled = true;
  };
  // These are functions because the ids are generated anew with each EndState, after the table is
  // built.
  auto unit2 = [](const EndState& s) { return s.units[1].id.ToHex(); };
  auto unit1 = [](const EndState& s) { return s.units[0].id.ToHex(); };
  auto package = [](const EndState& s) { return s.package.id.ToHex(); };
  auto execution = [](const EndState& s) { return s.execution.id.ToHex(); };
  // Balances are chosen so that only the intended kinds appear. A refunded success leaves 100 and
  // a consumed failure 80, both matching the records, so only the mismatch is reported. In the
  // last case the item says 7 and the record 10: a balance of 93 fits the items (100 - 7), so the
  // package passes, but the total should be 100 - 10 = 90, which gives the balance violation
  // beside the items one.
  std::vector<Case> cases = {
      {"a unit left running with its power reserved",
       [](EndState& s) {
         s.units[1].status = "Running";
         // The open reservation still holds its 10, hence 80: 100 less 10 consumed and 10
         // reserved. No balance kind is expected for it.
         s.records[1].status = "PreConsume";
       },
       80, {std::string(v::kUnitNotFinal), std::string(v::kRecordOpen)}, unit2, false},
      {"a refund applied twice", [](EndState&) {}, 100,
       {std::string(v::kPackageBalance), std::string(v::kBalance)}, package},
      {"a deduction without a record", [](EndState&) {}, 80,
       {std::string(v::kPackageBalance), std::string(v::kBalance)}, package},
      {"a succeeded unit whose power was refunded",
       [](EndState& s) { s.records[0].status = "Cancelled"; }, 100,
       {std::string(v::kRecordMismatch)}, unit1},
      {"a failed unit whose power was consumed",
       [](EndState& s) { s.records[1].status = "Consumed"; }, 80,
       {std::string(v::kRecordMismatch)}, unit2},
      {"a unit reserved twice",
       [](EndState& s) { s.records.push_back(s.Record(s.units[0].id.ToHex(), "Consumed")); }, 80,
       {std::string(v::kRecordDuplicate)}, unit1},
      {"a unit without a reservation", [](EndState& s) { s.records.pop_back(); }, 90,
       {std::string(v::kRecordMissing)}, unit2},
      {"a reservation of no unit of the run",
       [](EndState& s) { s.records.push_back(s.Record(ObjectId::Generate().ToHex(), "Consumed")); }, 80,
       {std::string(v::kRecordOrphan)}, nullptr},
      {"an execution not finished", [](EndState& s) { s.execution.status = "Running"; }, 90,
       {std::string(v::kExecutionNotFinished)}, execution, false},
      {"an execution short of a unit",
       [](EndState& s) { s.execution.request_params->batch_count = 3; }, 90,
       {std::string(v::kUnitCount)}, execution},
      {"two units of one index",
       [](EndState& s) { s.units[1].idx = 1; }, 90, {std::string(v::kUnitDuplicate)}, unit2},
      {"items that do not add up",
       [](EndState& s) { s.records[0].consumption_detail[0].amount = 7; }, 93,
       {std::string(v::kRecordItems), std::string(v::kBalance)}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndState s;
    c.arrange(s);
    AccountingReport r = Check(s, c.balance);
    EXPECT_EQ(Kinds(r), c.kinds) << r.ToString();
    EXPECT_EQ(r.Settled(), c.settled) << r.ToString();
    if (c.id) {
      bool named = false;
      // One violation with the id is enough; others may name other documents.
      for (const Violation& v : r.violations) named = named || v.id == c.id(s);
      EXPECT_TRUE(named) << "no violation names " << c.id(s) << "\n" << r.ToString();
    }
  }
}

TEST_F(AccountingTest, BatchTasksEndFinishedWithCountersOfTheirSplitsUnits) {
  struct Case {
    std::string name;
    std::function<void(EndState&)> arrange;
    std::set<std::string> kinds;
    bool settled = true;
  };
  std::vector<Case> cases = {
      {"counted as its units ended", [](EndState&) {}, {}},
      {"still being scheduled", [](EndState& s) { s.batch->status = "scheduleDone"; },
       {std::string(v::kBatchNotFinished)}, false},
      {"deleted", [](EndState& s) {
         // Deletion ends a batch whatever its status. Its task is still live, so the counts are
         // still compared, and they match.
         s.batch->status = "scheduling";
         s.batch->is_deleted = true;
       }, {}},
      {"a split counted twice", [](EndState& s) {
         // Raising both numbers keeps the batch equal to its split's sum, so the violation can
         // only come from the split's 2 against the one live "Success" unit.
         s.batch->split_params[0].success_count = 2;
         s.batch->success_count = 2;
       }, {std::string(v::kBatchCount)}},
      {"a counter short of its split", [](EndState& s) { s.batch->failed_count = 0; },
       {std::string(v::kBatchCount)}},
      {"a suspension not counted", [](EndState& s) {
         // The unit now counts as suspended, while the split still says one failed and none
         // suspended. Its "Cancelled" record stays right.
         s.units[1].is_deleted = true;
         s.units[1].status = "Pending";
       }, {std::string(v::kBatchCount)}},
      {"deleted with its task: no counts kept", [](EndState& s) {
         // With the task deleted too, the counts are not compared: the same failed_count of 0 is a
         // violation in the case above where the task is live.
         s.task->is_deleted = true;
         s.batch->is_deleted = true;
         s.batch->failed_count = 0;
       }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndState s;
    // Must come before arrange, which dereferences the batch and task that this fills in.
    s.InBatch();
    c.arrange(s);
    AccountingReport r = Check(s, 90);
    EXPECT_EQ(Kinds(r), c.kinds) << r.ToString();
    EXPECT_EQ(r.Settled(), c.settled) << r.ToString();
    EXPECT_EQ(r.batches, 1);
    // A split's wrong count is also reported under the batch task's id.
    for (const Violation& violation : r.violations) EXPECT_EQ(violation.id, s.batch->id.ToHex());
  }
}

// A deleted task's units: one that succeeded before keeps its charge; one that was generating
// has not ended.
TEST_F(AccountingTest, DeletedUnitsEndedUnlessTheyWereGenerating) {
  EndState s;
  for (auto& u : s.units) u.is_deleted = true;
  AccountingReport settled = Check(s, 90);
  EXPECT_TRUE(settled.ok()) << settled.ToString();
  // Deleted units count as suspended whatever their status, so the "Success" one is included
  // although its power stays consumed.
  EXPECT_EQ(settled.suspended, 2);

  EndState running;
  for (auto& u : running.units) u.is_deleted = true;
  // Only the unit is open here; its record remains "Cancelled", so no record violation joins the
  // one expected.
  running.units[1].status = "Running";
  AccountingReport r = Check(running, 90);
  EXPECT_EQ(Kinds(r), std::set<std::string>{std::string(v::kUnitNotFinal)}) << r.ToString();
  EXPECT_FALSE(r.Settled());
}

TEST_F(AccountingTest, SuspendedUnitsCountAsRefundedAndMissingExecutionsAreReported) {
  EndState s;
  s.units[1].is_deleted = true;
  s.units[1].status = "Pending";
  AccountingReport r = Check(s, 90);
  EXPECT_TRUE(r.ok()) << r.ToString();
  EXPECT_EQ(r.suspended, 1);

  // A second snapshot starts from the 90 now stored and postdates the first run, so that run is
  // out of scope and the missing execution is the sole violation.
  absl::StatusOr<PowerSnapshot> before = SnapshotPower(*db_, s.uid);
  ASSERT_TRUE(before.ok());
  const std::string gone = ObjectId::Generate().ToHex();
  absl::StatusOr<AccountingReport> missing = CheckAccounting(*db_, *before, {gone});
  ASSERT_TRUE(missing.ok()) << missing.status();
  ASSERT_EQ(missing->violations.size(), 1u) << missing->ToString();
  EXPECT_EQ(missing->violations[0].kind, v::kExecutionMissing);
  EXPECT_EQ(missing->violations[0].id, gone);
  // A malformed id fails the call itself, whereas a well-formed id with no document is a violation
  // inside a successful report.
  EXPECT_FALSE(CheckAccounting(*db_, *before, {"not-an-id"}).ok());
}

}  // namespace
}  // namespace kavrel::e2e
