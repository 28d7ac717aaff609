// Finishing executions and units, with the power settled in the same transaction, against the
// MongoDB stand-in.
#include "appserver/pkg/agent/executor/executor_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/time/time.h"
#include "appserver/pkg/common/public_error.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/model/accounts.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/testing/test_store.h"
#include "appserver/pkg/power/power.h"

namespace kavrel::executor {
namespace {

using mongo::Doc;
using mongo::ObjectId;
using mongodb::codec::Time;
using ::testing::HasSubstr;

// A unit reserves 10 of the package's 1000, so three reserved units leave 970, and giving one back
// is visible as a difference of exactly 10.
constexpr int64_t kPrice = 10;
constexpr int64_t kBalance = 1000;

// googletest builds a fresh fixture for each test, so every test gets its own generated user with
// a single power package. The helpers write executions and units straight into the store,
// bypassing the scheduler, and read back the three things one finish must change together: the
// unit, its usage record and the package balance.
class ExecutorToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The code under test reaches the store through mongodb::MainDB(), so the test store has to be
    // installed before anything is inserted or finished.
    db_ = &mongodb::testing::InstallTestMainDB("executor_tool");
    user_ = ObjectId::Generate().ToHex();
    model::UserPowerPackage p;
    p.id = package_ = ObjectId::Generate();
    p.user_id = user_;
    p.amount = p.balance = kBalance;
    // The validity window opens an hour ago and closes a day from now, so the package is usable
    // for the whole test whatever small clock differences there are.
    p.effective_time = Time::Now().Add(-absl::Hours(1));
    p.expired_time = Time::Now().Add(absl::Hours(24));
    ASSERT_TRUE(db_->user_power_package.InsertOne(mongo::Background(), mongodb::codec::ToBson(p)).ok());
  }

  // Inserts the execution in whatever status the test asks for. No batch id is set, so
  // ErrorFinishExecution returns after failing the units and does not reach the counting of a
  // batch split.
  ObjectId AddExecution(const std::string& status) {
    model::AgentTaskExecution e;
    e.id = ObjectId::Generate();
    e.uid = user_;
    e.status = status;
    // The mask is stored so that its removal can be observed; the parameter type beside it shows
    // that the rest of the sub-document survives.
    e.replicate_request_params = model::AgentRequestParams{
        .param_type = "replicate", .mask_base64 = "data:image/png;base64,AAAA"};
    EXPECT_TRUE(db_->agent_task_execution.InsertOne(mongo::Background(), mongodb::codec::ToBson(e)).ok());
    return e.id;
  }

  // A unit with its power reserved; `record` is where its usage record is left afterwards.
  ObjectId AddUnit(const ObjectId& execution, const std::string& status, bool deleted = false,
                   const std::string& record = "PreConsume") {
    model::AgentTaskExecutionUnit u;
    u.id = ObjectId::Generate();
    u.uid = user_;
    // Units refer to their execution by the hex text of its id, not by the ObjectId, and
    // ErrorFinishExecution queries them by that text.
    u.execution_id = execution.ToHex();
    u.status = status;
    u.is_deleted = deleted;
    EXPECT_TRUE(db_->agent_task_execution_unit.InsertOne(mongo::Background(), mongodb::codec::ToBson(u)).ok());
    // The unit's hex id is the business id of the reservation. The same id is used to cancel or
    // confirm it, which is how a unit and its usage record are tied together without a shared
    // transaction here.
    EXPECT_TRUE(power::UserPowerService()
                    .PreConsumeUserPower(mongo::Background(),
                                         {user_, kPrice, "GenerateImage", u.id.ToHex(), "test"})
                    .ok());
    // The record is moved on separately from the unit's status, so a test must pass a matching
    // pair, such as "Success" with "Consumed". With the default "PreConsume" no branch is taken
    // and the reservation stays open.
    if (record == "Cancelled") {
      EXPECT_TRUE(power::UserPowerService()
                      .CancelConsumeUserPower(mongo::Background(), {"GenerateImage", u.id.ToHex()})
                      .ok());
    } else if (record == "Consumed") {
      EXPECT_TRUE(power::UserPowerService()
                      .ConfirmConsumeUserPower(mongo::Background(), {"GenerateImage", u.id.ToHex()})
                      .ok());
    } else if (record == "none") {
      // Only the record is deleted. The reserved 10 stays missing from the package, and a later
      // settlement finds nothing to settle, which is how tests provoke a failing refund or
      // confirmation.
      EXPECT_TRUE(db_->user_power_usage_record.DeleteMany(mongo::Background(), {{"bizId", u.id.ToHex()}}).ok());
    }
    return u.id;
  }

  model::AgentTaskExecutionUnit Unit(const ObjectId& id) {
    return mongodb::FindOneAs<model::AgentTaskExecutionUnit>(
               mongo::Background(), db_->agent_task_execution_unit, {{"_id", id}})
        .value();
  }
  // The raw document can tell an absent field from an empty one; the decoded form from Unit()
  // shows an empty string for both.
  Doc UnitDoc(const ObjectId& id) {
    return db_->agent_task_execution_unit.FindOne(mongo::Background(), {{"_id", id}})->value();
  }
  Doc ExecutionDoc(const ObjectId& id) {
    return db_->agent_task_execution.FindOne(mongo::Background(), {{"_id", id}})->value();
  }
  // Looks the record up by business id alone. A failed read gives "none" just like a missing
  // record.
  std::string RecordStatus(const ObjectId& unit) {
    auto doc = db_->user_power_usage_record.FindOne(mongo::Background(), {{"bizId", unit.ToHex()}});
    return doc.ok() && doc->has_value() ? (*doc)->GetUtf8("status").value() : "none";
  }
  // Reads the stored package again on each call, so a value taken before an operation can be
  // compared with one taken after it.
  int64_t Balance() {
    return db_->user_power_package.FindOne(mongo::Background(), {{"_id", package_}})
        ->value()
        .GetInt64("balance")
        .value();
  }

  // Points at the store that InstallTestMainDB returned by reference; the fixture does not own it.
  mongodb::KavrelMongoDB* db_ = nullptr;
  std::string user_;
  ObjectId package_;
};

TEST_F(ExecutorToolTest, ErrorFinishExecutionFailsAndRefundsEveryWaitingUnit) {
  ObjectId e = AddExecution("PreProcess");
  std::vector<ObjectId> units{AddUnit(e, "PreProcess"), AddUnit(e, "PreProcess"),
                              AddUnit(e, "PreProcess")};
  // 1000 - 3 * 10 = 970. Checking the reservations first gives the final balance its meaning:
  // without them, an unchanged 1000 would prove no refund.
  ASSERT_EQ(Balance(), kBalance - 3 * kPrice);

  ASSERT_TRUE(ExecutorTool().ErrorFinishExecution(mongo::Background(), e,
                                                  absl::InternalError("no payload")).ok());
  Doc execution = ExecutionDoc(e);
  // An error-finished execution ends as "Success"; the failure shows in its errorMsg and in the
  // units, which end as "Failed".
  EXPECT_EQ(execution.GetUtf8("status").value(), "Success");
  EXPECT_EQ(execution.GetUtf8("errorMsg").value(), "no payload");
  // The unset names a dotted path, so only the mask goes and its sibling paramType has to remain.
  EXPECT_FALSE(execution.Has("replicateRequestParams.maskbase64"));
  EXPECT_EQ(execution.GetUtf8("replicateRequestParams.paramType").value(), "replicate");
  for (const ObjectId& u : units) {
    model::AgentTaskExecutionUnit unit = Unit(u);
    EXPECT_EQ(unit.status, "Failed");
    // An internal error is not a public one, so the user-facing text falls back to the default
    // while errorMsg keeps the real cause.
    EXPECT_EQ(unit.show_error_msg, "系统错误");
    EXPECT_EQ(unit.error_msg, "no payload");
    EXPECT_EQ(RecordStatus(u), "Cancelled");
  }
  // Three refunds of 10 bring 970 back to 1000.
  EXPECT_EQ(Balance(), kBalance);
}

// Units that were suspended (deleted and refunded) or that already ended are passed over rather
// than failing the whole error-finish, which would otherwise be retried without end.
TEST_F(ExecutorToolTest, ErrorFinishExecutionPassesOverUnitsWithNothingLeftToFail) {
  ObjectId e = AddExecution("PreProcess");
  ObjectId live = AddUnit(e, "PreProcess");
  // Its status alone would allow failing it. Only the deleted flag keeps it out, so this unit
  // exercises the not-deleted filter rather than the status check.
  ObjectId suspended = AddUnit(e, "PreProcess", /*deleted=*/true, "Cancelled");
  ObjectId succeeded = AddUnit(e, "Success", false, "Consumed");
  ObjectId failed = AddUnit(e, "Failed", false, "Cancelled");
  // This status is not one a unit can fail from, so the unit is left alone with its reservation
  // still open, and the finish succeeds all the same.
  ObjectId waiting = AddUnit(e, "waitingSchedule");
  // Taken after every setup step, so the later comparison measures the finish alone: one live unit
  // refunded means 10 more than here.
  const int64_t before = Balance();

  ASSERT_TRUE(ExecutorTool().ErrorFinishExecution(mongo::Background(), e,
                                                  absl::InternalError("gave up")).ok());
  EXPECT_EQ(ExecutionDoc(e).GetUtf8("status").value(), "Success");
  EXPECT_EQ(Unit(live).status, "Failed");
  EXPECT_EQ(RecordStatus(live), "Cancelled");
  EXPECT_EQ(Unit(suspended).status, "PreProcess");
  EXPECT_EQ(Unit(succeeded).status, "Success");
  EXPECT_EQ(RecordStatus(succeeded), "Consumed");
  EXPECT_EQ(Unit(failed).status, "Failed");
  EXPECT_EQ(Unit(waiting).status, "waitingSchedule");
  EXPECT_EQ(RecordStatus(waiting), "PreConsume");
  EXPECT_EQ(Balance(), before + kPrice);  // exactly one refund
}

// The execution is updated before its units are failed, so by the time the refund fails there are
// already writes to undo. The test checks each of them: status, error text, mask, both units, the
// usage record and the balance.
TEST_F(ExecutorToolTest, ErrorFinishExecutionRollsBackAsAWholeWhenARefundFails) {
  ObjectId e = AddExecution("PreProcess");
  ObjectId first = AddUnit(e, "PreProcess");
  ObjectId second = AddUnit(e, "Pending", false, "none");  // nothing to refund: the refund fails
  // Both units reserved 10 and deleting a record returns nothing, so this is 980. A refund of the
  // first unit that outlived the rollback would show up as 990.
  const int64_t before = Balance();

  absl::Status s =
      ExecutorTool().ErrorFinishExecution(mongo::Background(), e, absl::InternalError("x"));
  EXPECT_FALSE(s.ok());
  Doc execution = ExecutionDoc(e);
  EXPECT_EQ(execution.GetUtf8("status").value(), "PreProcess");
  EXPECT_FALSE(execution.Has("errorMsg"));
  // The mask has to be back as well, since it was removed in the same update that set the status.
  EXPECT_TRUE(execution.Has("replicateRequestParams.maskbase64"));
  EXPECT_EQ(Unit(first).status, "PreProcess");
  EXPECT_EQ(Unit(second).status, "Pending");
  EXPECT_EQ(RecordStatus(first), "PreConsume");
  EXPECT_EQ(Balance(), before);
}

// Both ids fail for the same reason: the update filter wants this id with a status other than
// "Success", and neither a finished nor an unknown execution matches it.
TEST_F(ExecutorToolTest, ErrorFinishExecutionOfAFinishedOrMissingExecutionFails) {
  ObjectId done = AddExecution("Success");
  // This unit could be failed and is picked up when the units are read. It stays untouched because
  // the execution update finds no match and returns before any unit is written.
  ObjectId unit = AddUnit(done, "Pending");
  // The second id is never inserted, so it stands for a missing execution.
  for (const ObjectId& e : {done, ObjectId::Generate()}) {
    absl::Status s =
        ExecutorTool().ErrorFinishExecution(mongo::Background(), e, absl::InternalError("x"));
    EXPECT_TRUE(absl::IsFailedPrecondition(s)) << s;
    EXPECT_THAT(std::string(s.message()),
                HasSubstr("failed to update AgentTaskExecution status to success , executionId:" +
                          e.ToHex()));
  }
  EXPECT_FALSE(ExecutionDoc(done).Has("errorMsg"));
  EXPECT_EQ(Unit(unit).status, "Pending");
  EXPECT_EQ(RecordStatus(unit), "PreConsume");
}

// One row of the table below: a cause and the two texts it must leave on the unit. An error_msg of
// nullopt means that the field must be absent, not merely empty.
struct FailUnitCase {
  std::string name;
  absl::Status cause;
  std::string show_error_msg;
  std::optional<std::string> error_msg;
};

TEST_F(ExecutorToolTest, ErrorFinishExecutionUnitShowsOnlyPublicTexts) {
  // The public cause carries two texts: the one for users goes to showErrorMsg and the underlying
  // "image too small: 12px" goes to errorMsg. The other two rows must not reveal their cause to
  // users, and an OK cause has no text to store.
  const std::vector<FailUnitCase> cases = {
      {"public", common::AsPublicError(absl::InvalidArgumentError("image too small: 12px"),
                                       "图片不符合要求"),
       "图片不符合要求", "image too small: 12px"},
      {"system", absl::UnavailableError("broker down"), "系统错误", "broker down"},
      {"no cause", absl::OkStatus(), "系统错误", std::nullopt},
  };
  ObjectId e = AddExecution("Running");
  for (const FailUnitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new unit per case, because a unit that has failed once cannot be failed again.
    ObjectId u = AddUnit(e, "Running");
    ASSERT_TRUE(ExecutorTool().ErrorFinishExecutionUnit(mongo::Background(), u, c.cause,
                                                        std::nullopt).ok());
    Doc unit = UnitDoc(u);
    EXPECT_EQ(unit.GetUtf8("status").value(), "Failed");
    EXPECT_EQ(unit.GetUtf8("showErrorMsg").value(), c.show_error_msg);
    if (c.error_msg.has_value()) {
      EXPECT_EQ(unit.GetUtf8("errorMsg").value(), *c.error_msg);
    } else {
      // Checked on the raw document, since a decoded unit would not show whether the field had
      // been written.
      EXPECT_FALSE(unit.Has("errorMsg"));
    }
    EXPECT_EQ(RecordStatus(u), "Cancelled");
  }
}

TEST_F(ExecutorToolTest, ExtraFieldsAreSetAndReplaceFieldsOfTheSameKey) {
  ObjectId e = AddExecution("Running");
  ObjectId failed = AddUnit(e, "Running");
  ObjectId succeeded = AddUnit(e, "Running");
  // Two keys are new to the update, while showErrorMsg is also a base field. The base value is
  // dropped when the update is built, so the key occurs once and "custom" wins over the default
  // text.
  ExtraFields extra = mongodb::codec::ValueMap{{"sdApiRt", int64_t{7}},
                                               {"sdApiEndpoint", "sidecar-1"},
                                               {"showErrorMsg", "custom"}};
  ASSERT_TRUE(ExecutorTool().ErrorFinishExecutionUnit(mongo::Background(), failed,
                                                      absl::InternalError("x"), extra).ok());
  Doc f = UnitDoc(failed);
  EXPECT_EQ(f.GetUtf8("showErrorMsg").value(), "custom");
  // Read back as an integer: the extra value keeps its type on the way into the document.
  EXPECT_EQ(f.GetInt64("sdApiRt").value(), 7);
  EXPECT_EQ(f.GetUtf8("sdApiEndpoint").value(), "sidecar-1");

  // Holds only debugInfo, which is not a base field of a success, so it is added beside status,
  // results and updateTime and replaces none of them.
  ExtraFields status_override = mongodb::codec::ValueMap{{"debugInfo", "{\"seed\":1}"}};
  // Two different results show that the whole list is stored in its order, including a flagged one
  // without a final image.
  std::vector<model::AgentTaskExecutionUnitResult> results{{.final_image = "a.png"},
                                                           {.is_nsfw = true, .nsfw_image = "n.png"}};
  ASSERT_TRUE(ExecutorTool().SuccessFinishExecutionUnit(mongo::Background(), succeeded, results,
                                                        status_override).ok());
  model::AgentTaskExecutionUnit s = Unit(succeeded);
  EXPECT_EQ(s.status, "Success");
  EXPECT_EQ(s.debug_info, "{\"seed\":1}");
  ASSERT_EQ(s.results.size(), 2u);
  EXPECT_EQ(s.results[0].final_image, "a.png");
  EXPECT_TRUE(s.results[1].is_nsfw);
  EXPECT_EQ(RecordStatus(succeeded), "Consumed");
}

// A unit that has already ended is neither refunded nor confirmed a second time.
TEST_F(ExecutorToolTest, AFinishedUnitIsNotSettledTwice) {
  ObjectId e = AddExecution("Running");
  ObjectId failed = AddUnit(e, "Running");
  ObjectId succeeded = AddUnit(e, "Running");
  ASSERT_TRUE(ExecutorTool().ErrorFinishExecutionUnit(mongo::Background(), failed,
                                                      absl::InternalError("x"), std::nullopt).ok());
  // An empty result list is accepted: success does not depend on there being an image.
  ASSERT_TRUE(ExecutorTool().SuccessFinishExecutionUnit(mongo::Background(), succeeded, {},
                                                        std::nullopt).ok());
  // Taken once both units are settled, so any further refund or charge by the calls below would
  // change it.
  const int64_t balance = Balance();

  absl::Status again =
      ExecutorTool().ErrorFinishExecutionUnit(mongo::Background(), failed, absl::InternalError("y"),
                                              std::nullopt);
  EXPECT_TRUE(absl::IsFailedPrecondition(again));
  EXPECT_EQ(again.message(),
            "failed to update TaskExecutionUnit status to failed , unitId:" + failed.ToHex());
  // Success is refused from "Failed" and from "Success" alike, because the filter admits only the
  // statuses a unit can succeed from. Repeating a success is therefore an error, not a silent
  // no-op.
  for (const ObjectId& u : {failed, succeeded}) {
    absl::Status success =
        ExecutorTool().SuccessFinishExecutionUnit(mongo::Background(), u, {}, std::nullopt);
    EXPECT_TRUE(absl::IsFailedPrecondition(success));
    EXPECT_EQ(success.message(),
              "failed to update TaskExecutionUnit status to success , unitId:" + u.ToHex());
  }
  absl::Status fail_succeeded = ExecutorTool().ErrorFinishExecutionUnit(
      mongo::Background(), succeeded, absl::InternalError("z"), std::nullopt);
  EXPECT_TRUE(absl::IsFailedPrecondition(fail_succeeded));

  EXPECT_EQ(Unit(failed).status, "Failed");
  // The first cause stays: the refused second call must not replace "x" with "y".
  EXPECT_EQ(Unit(failed).error_msg, "x");
  EXPECT_EQ(Unit(succeeded).status, "Success");
  EXPECT_EQ(RecordStatus(failed), "Cancelled");
  EXPECT_EQ(RecordStatus(succeeded), "Consumed");
  EXPECT_EQ(Balance(), balance);
}

// The unit's status is written before its power is settled, so both calls have already changed the
// unit when the settlement fails. Only the rollback of the transaction puts "Running" back.
TEST_F(ExecutorToolTest, AUnitWhosePowerCannotBeSettledKeepsItsStatus) {
  ObjectId e = AddExecution("Running");
  ObjectId no_record = AddUnit(e, "Running", false, "none");
  EXPECT_FALSE(ExecutorTool().SuccessFinishExecutionUnit(mongo::Background(), no_record, {},
                                                         std::nullopt).ok());
  // The same unit can be used again because the first attempt left it "Running".
  EXPECT_FALSE(ExecutorTool().ErrorFinishExecutionUnit(mongo::Background(), no_record,
                                                       absl::InternalError("x"), std::nullopt).ok());
  model::AgentTaskExecutionUnit unit = Unit(no_record);
  EXPECT_EQ(unit.status, "Running");
  EXPECT_EQ(unit.error_msg, "");
}

// Passing the session as the context makes the finish part of the outer transaction, so its
// success is provisional until the caller commits.
TEST_F(ExecutorToolTest, JoinsTheCallersTransaction) {
  ObjectId e = AddExecution("Running");
  ObjectId u = AddUnit(e, "Running");
  const int64_t before = Balance();
  absl::Status s = mongodb::MainDB().ExecuteWithTransaction(
      mongo::Background(), [&](mongo::Session& session) -> absl::Status {
        absl::Status finished = ExecutorTool().ErrorFinishExecutionUnit(
            session, u, absl::InternalError("x"), std::nullopt);
        EXPECT_TRUE(finished.ok()) << finished;
        // The inner finish has succeeded by now; returning an error from the outer body is what
        // discards it, together with the refund.
        return absl::AbortedError("caller gives up");
      });
  EXPECT_TRUE(absl::IsAborted(s));
  EXPECT_EQ(Unit(u).status, "Running");
  EXPECT_EQ(RecordStatus(u), "PreConsume");
  EXPECT_EQ(Balance(), before);
}

}  // namespace
}  // namespace kavrel::executor
