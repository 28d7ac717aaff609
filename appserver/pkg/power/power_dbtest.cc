/*
 * Checks pre-consumption, refund and confirmation of power against a MongoDB test database,
 * judging them by the package balances and usage records left behind. The fixture installs the
 * main database that the service itself uses, makes up a user, and wraps the service calls so that
 * a test gives little more than an amount and a business id. Its helpers read back through the
 * background context, so they see committed state and not a transaction still running. Later tests
 * race threads over the same packages or record, and a second fixture makes the server fail chosen
 * commands to exercise the retries.
 */
#include <atomic>
#include <map>
#include <thread>

#include "absl/time/time.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/testing/test_store.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/power/power.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kavrel::power {
namespace {

using mongo::Doc;
using mongo::ObjectId;
using mongodb::codec::Time;

class PowerDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must run before any service call, because the service works on MainDB() and the helpers must
    // look at the same database.
    db_ = &mongodb::testing::InstallTestMainDB("power");
    // The service selects packages by user, so a fresh id keeps packages of other tests out of
    // this test's active set.
    user_ = ObjectId::Generate().ToHex();
  }

  // A package of the test user valid from `from` to `to` (relative to now).
  ObjectId AddPackage(int64_t balance, absl::Duration from, absl::Duration to) {
    // A new package starts full, with balance equal to amount. A negative `from` makes it
    // effective already, and a negative `to` makes it expired from the start.
    model::UserPowerPackage p;
    p.id = ObjectId::Generate();
    p.user_id = user_;
    p.amount = balance;
    p.balance = balance;
    p.effective_time = Time::Now().Add(from);
    p.expired_time = Time::Now().Add(to);
    p.create_time = Time::Now();
    // EXPECT is used here because gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns an id.
    EXPECT_TRUE(db_->user_power_package.InsertOne(mongo::Background(), mongodb::codec::ToBson(p)).ok());
    return p.id;
  }

  int64_t Balance(const ObjectId& id) {
    auto doc = db_->user_power_package.FindOne(mongo::Background(), {{"_id", id}});
    EXPECT_TRUE(doc.ok() && doc->has_value());
    return (*doc)->GetInt64("balance").value();
  }

  // Reads the whole collection with no user filter, so the record counts in the tests hold only
  // while no other records are in this database.
  std::vector<model::UserPowerUsageRecord> Records() {
    auto docs = db_->user_power_usage_record.FindAll(mongo::Background(), Doc());
    EXPECT_TRUE(docs.ok());
    std::vector<model::UserPowerUsageRecord> out;
    for (const auto& d : *docs) out.push_back(mongodb::codec::FromBson<model::UserPowerUsageRecord>(d).value());
    return out;
  }

  // With the default context the call runs in a transaction of its own; passing a session makes it
  // join the caller's transaction instead.
  absl::Status PreConsume(int64_t amount, const std::string& biz_id,
                          mongo::Ctx ctx = mongo::Background()) {
    return UserPowerService().PreConsumeUserPower(
        ctx, {user_, amount, "GenerateImage", biz_id, "生成图片1张(test)"});
  }
  absl::Status Cancel(const std::string& biz_id) {
    return UserPowerService().CancelConsumeUserPower(mongo::Background(), {"GenerateImage", biz_id});
  }

  mongodb::KavrelMongoDB* db_ = nullptr;
  std::string user_;
};

TEST_F(PowerDbTest, DeductsSoonestExpiringFirstAcrossPackages) {
  const absl::Duration day = absl::Hours(24);
  // Inserted out of expiry order, so a deduction that followed insertion order would fail the
  // checks below.
  ObjectId third = AddPackage(10, -day, 3 * day);
  ObjectId first = AddPackage(3, -day, 1 * day);
  ObjectId second = AddPackage(4, -day, 2 * day);

  // 12 is taken as 3 from the first, 4 from the second and the remaining 5 from the third, which
  // keeps 5 of its 10.
  ASSERT_TRUE(PreConsume(12, "unit-1").ok());
  EXPECT_EQ(Balance(first), 0);
  EXPECT_EQ(Balance(second), 0);
  EXPECT_EQ(Balance(third), 5);

  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.status, "PreConsume");
  EXPECT_EQ(r.amount, 12);
  EXPECT_EQ(r.biz_id, "unit-1");
  EXPECT_EQ(r.user_id, user_);
  // The details must follow the order of deduction and carry the part taken from each package,
  // because a refund is worked out from them.
  ASSERT_EQ(r.consumption_detail.size(), 3u);
  EXPECT_EQ(r.consumption_detail[0].power_package_id, first);
  EXPECT_EQ(r.consumption_detail[0].amount, 3);
  EXPECT_EQ(r.consumption_detail[1].power_package_id, second);
  EXPECT_EQ(r.consumption_detail[1].amount, 4);
  EXPECT_EQ(r.consumption_detail[2].power_package_id, third);
  EXPECT_EQ(r.consumption_detail[2].amount, 5);
  EXPECT_EQ(UserPowerService().GetGetActiveUserPowerAmount(mongo::Background(), user_).value(), 5);
}

TEST_F(PowerDbTest, ExactBalanceIsEnoughAndEmptiesThePackages) {
  ObjectId a = AddPackage(2, -absl::Hours(1), absl::Hours(1));
  ObjectId b = AddPackage(3, -absl::Hours(1), absl::Hours(2));
  // 2 + 3 equals the price exactly, so this fails if the balance check demands more than the
  // amount.
  ASSERT_TRUE(PreConsume(5, "u").ok());
  EXPECT_EQ(Balance(a), 0);
  EXPECT_EQ(Balance(b), 0);
  // Emptied packages drop out of the active list although their time window is still open.
  EXPECT_TRUE(UserPowerService().GetActiveUserPowerPackages(mongo::Background(), user_)->empty());
  EXPECT_TRUE(IsInsufficientBalance(PreConsume(1, "v")));
  // The refused call must leave no record, so the count stays at that of the successful one.
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(PowerDbTest, PackagesOutsideTheirWindowAreNeverTouched) {
  // This package expires before the active one, so it would be drained first if the effective time
  // were ignored.
  ObjectId future = AddPackage(100, absl::Hours(24), absl::Hours(48));
  ObjectId expired = AddPackage(100, -absl::Hours(48), -absl::Hours(24));
  ObjectId active = AddPackage(10, -absl::Hours(1), absl::Hours(72));

  // The user holds 210 in all, but just 10 can be spent now, so 20 has to be refused.
  EXPECT_TRUE(IsInsufficientBalance(PreConsume(20, "too-much")));
  ASSERT_TRUE(PreConsume(10, "fits").ok());
  EXPECT_EQ(Balance(future), 100);
  EXPECT_EQ(Balance(expired), 100);
  EXPECT_EQ(Balance(active), 0);

  auto not_expired = UserPowerService().GetNotExpiredUserPowerPackages(mongo::Background(), user_);
  ASSERT_TRUE(not_expired.ok());
  ASSERT_EQ(not_expired->size(), 2u) << "the future package is listed, the expired one is not";
  // The list is sorted by expiry alone: 48 hours comes before 72, even though the first package
  // cannot be spent yet.
  EXPECT_EQ((*not_expired)[0].id, future);
  EXPECT_EQ((*not_expired)[1].id, active);
}

TEST_F(PowerDbTest, ZeroAmountWritesARecordWithoutItems) {
  ObjectId a = AddPackage(3, -absl::Hours(1), absl::Hours(1));
  // A free run still needs its record, since confirming or cancelling fails when there is none to
  // settle.
  ASSERT_TRUE(PreConsume(0, "free").ok());
  EXPECT_EQ(Balance(a), 3);
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].consumption_detail.empty());
}

TEST_F(PowerDbTest, RefundReachesAnExpiredPackageAndOnlyOnce) {
  ObjectId soon = AddPackage(4, -absl::Hours(1), absl::Hours(1));
  ObjectId later = AddPackage(10, -absl::Hours(1), absl::Hours(24));
  // 6 is split as 4 from the package expiring sooner and 2 from the later one, leaving 0 and 8.
  ASSERT_TRUE(PreConsume(6, "unit-9").ok());
  ASSERT_EQ(Balance(soon), 0);
  ASSERT_EQ(Balance(later), 8);

  // The first package expires before the refund.
  ASSERT_TRUE(db_->user_power_package
                  .UpdateOne(mongo::Background(), {{"_id", soon}},
                             {{"$set", Doc{{"expiredTime", Time::Now().Add(-absl::Minutes(1))}}}})
                  .ok());

  // The refund goes by the recorded parts, 4 and 2, and not by which packages are active now, so
  // the expired package gets its 4 back as well.
  ASSERT_TRUE(Cancel("unit-9").ok());
  EXPECT_EQ(Balance(soon), 4);
  EXPECT_EQ(Balance(later), 10);
  EXPECT_EQ(Records()[0].status, "Cancelled");

  // The record has left "PreConsume", so a repeated cancellation finds nothing to refund and must
  // not add the 6 a second time.
  absl::Status again = Cancel("unit-9");
  EXPECT_TRUE(absl::IsNotFound(again)) << again;
  EXPECT_EQ(Balance(soon), 4);
  EXPECT_EQ(Balance(later), 10);
  EXPECT_TRUE(absl::IsNotFound(Cancel("never-consumed")));
}

TEST_F(PowerDbTest, FailureInsideACallersTransactionRollsBackEverything) {
  ObjectId a = AddPackage(10, -absl::Hours(1), absl::Hours(1));
  absl::Status s = db_->ExecuteWithTransaction(mongo::Background(), [&](mongo::Session& session) -> absl::Status {
    // Joining through the session matters: run on its own, this deduction would be committed and
    // would survive the failure of the second.
    if (absl::Status first = PreConsume(5, "first", session); !first.ok()) return first;
    return PreConsume(6, "second", session);  // only 5 left in this transaction
  });
  EXPECT_TRUE(IsInsufficientBalance(s)) << s;
  EXPECT_EQ(s, ErrInsufficientBalance()) << "reaches the caller unchanged";
  // The first call had succeeded inside the transaction, so a balance of 10 and no records show
  // that its work was undone too.
  EXPECT_EQ(Balance(a), 10);
  EXPECT_TRUE(Records().empty());
}

TEST_F(PowerDbTest, ConcurrentPreConsumptionsNeverGoBelowZero) {
  ObjectId a = AddPackage(5, -absl::Hours(1), absl::Hours(1));
  ObjectId b = AddPackage(10, -absl::Hours(1), absl::Hours(2));
  // 16 attempts at 2 each ask for 32 power while just 15 exists, so some must be refused.
  constexpr int kThreads = 8, kPerThread = 2;
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the business ids
    // stay distinct that way.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) {
        if (PreConsume(2, "unit-" + std::to_string(t) + "-" + std::to_string(k)).ok()) ++succeeded;
      }
    });
  }
  for (auto& th : threads) th.join();

  const int64_t left_a = Balance(a), left_b = Balance(b);
  EXPECT_GE(left_a, 0);
  EXPECT_GE(left_b, 0);
  // Seven runs spend 14, and the last 1 cannot pay for another. Fewer than seven would mean that
  // an attempt was lost to a write conflict although there was power for it.
  EXPECT_EQ(succeeded.load(), 7) << "15 power pays for exactly seven runs of 2";
  auto records = Records();
  EXPECT_EQ(static_cast<int>(records.size()), succeeded.load());
  int64_t recorded = 0;
  for (const auto& r : records) {
    int64_t items = 0;
    for (const auto& i : r.consumption_detail) {
      EXPECT_GT(i.amount, 0);
      items += i.amount;
    }
    EXPECT_EQ(items, r.amount);
    recorded += r.amount;
  }
  // Nothing may vanish or be created: 14 recorded plus 1 left makes the 15 the packages started
  // with.
  EXPECT_EQ(recorded + left_a + left_b, 15);
}

TEST_F(PowerDbTest, NegativeAmountIsRefusedAndWritesNothing) {
  ObjectId a = AddPackage(10, -absl::Hours(1), absl::Hours(1));
  // A plain balance check would let this through, as 10 is not below -5, so the sign needs a check
  // of its own.
  absl::Status s = PreConsume(-5, "credit");
  EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument) << s;
  EXPECT_EQ(Balance(a), 10);
  EXPECT_TRUE(Records().empty());
}

// Two "PreConsume" records for one pair: each cancellation refunds exactly the record it marks.
TEST_F(PowerDbTest, CancelMarksTheRecordItRefunded) {
  ObjectId a = AddPackage(3, -absl::Hours(1), absl::Hours(1));
  ObjectId b = AddPackage(20, -absl::Hours(1), absl::Hours(2));
  ASSERT_TRUE(PreConsume(3, "dup").ok());  // all from a
  ASSERT_TRUE(PreConsume(5, "dup").ok());  // all from b
  ASSERT_EQ(Balance(a) + Balance(b), 15);

  // Either record may be picked. The sum rises from 15 to 18 if it is the one of 3, or to 20 if it
  // is the one of 5, so the check compares with the record actually marked.
  ASSERT_TRUE(Cancel("dup").ok());
  int cancelled = 0;
  int64_t refunded = 0;
  for (const auto& r : Records()) {
    if (r.status == "Cancelled") {
      ++cancelled;
      refunded = r.amount;
    }
  }
  ASSERT_EQ(cancelled, 1);
  EXPECT_EQ(Balance(a) + Balance(b), 15 + refunded) << "the refund matches the cancelled record";

  // The second call must take the record still in "PreConsume", after which both packages are full
  // again.
  ASSERT_TRUE(Cancel("dup").ok());
  EXPECT_EQ(Balance(a), 3);
  EXPECT_EQ(Balance(b), 20);
  for (const auto& r : Records()) EXPECT_EQ(r.status, "Cancelled");
  EXPECT_TRUE(absl::IsNotFound(Cancel("dup")));
}

// Races on one record settle it exactly once: two cancellations, or a cancellation against a
// confirmation (the confirmation is the scheduler's conditional status change).
TEST_F(PowerDbTest, ConfirmConsumesOnlyAPreConsumedRecord) {
  AddPackage(20, -absl::Hours(1), absl::Hours(1));
  ASSERT_TRUE(PreConsume(5, "confirmed").ok());
  ASSERT_TRUE(PreConsume(5, "cancelled").ok());
  ASSERT_TRUE(Cancel("cancelled").ok());

  ASSERT_TRUE(UserPowerService().ConfirmConsumeUserPower(mongo::Background(),
                                                         {"GenerateImage", "confirmed"}).ok());
  // Covers a record already consumed, one already cancelled and one that never existed; all three
  // must fail in the same way.
  for (std::string biz_id : {"confirmed", "cancelled", "never-reserved"}) {
    absl::Status again =
        UserPowerService().ConfirmConsumeUserPower(mongo::Background(), {"GenerateImage", biz_id});
    EXPECT_TRUE(absl::IsFailedPrecondition(again)) << biz_id << ": " << again;
    EXPECT_THAT(std::string(again.message()),
                ::testing::StartsWith("failed to confirm user power usage , filter:"));
  }
  std::map<std::string, std::string> status;
  for (const auto& r : Records()) status[r.biz_id] = r.status;
  EXPECT_EQ(status["confirmed"], "Consumed");
  EXPECT_EQ(status["cancelled"], "Cancelled");
  // Confirming gives nothing back.
  EXPECT_EQ(UserPowerService().GetGetActiveUserPowerAmount(mongo::Background(), user_).value(), 15);
}

TEST_F(PowerDbTest, ConcurrentSettlementsOfOneRecordHappenOnce) {
  enum class Other { kCancel, kConfirm };
  for (Other other : {Other::kCancel, Other::kConfirm}) {
    SCOPED_TRACE(other == Other::kCancel ? "cancel vs cancel" : "cancel vs confirm");
    // Records of the first round stay in the collection, so each round needs its own id for the
    // look-up by "bizId" below.
    const std::string biz = "race-" + ObjectId::Generate().ToHex();
    ObjectId a = AddPackage(10, -absl::Hours(1), absl::Hours(1));
    ASSERT_TRUE(PreConsume(4, biz).ok());
    // Both threads spin on this flag until it is set, which brings their starts close together and
    // makes a real overlap likelier.
    std::atomic<bool> go{false};
    absl::Status first, second;
    int64_t confirmed = 0;
    std::thread t1([&] {
      while (!go) std::this_thread::yield();
      first = Cancel(biz);
    });
    std::thread t2([&] {
      while (!go) std::this_thread::yield();
      if (other == Other::kCancel) {
        second = Cancel(biz);
      } else {
        auto r = db_->user_power_usage_record.UpdateOne(
            mongo::Background(), {{"bizType", "GenerateImage"}, {"bizId", biz}, {"status", "PreConsume"}},
            {{"$set", Doc{{"status", "Consumed"}, {"updateTime", Time::Now()}}}});
        // A failed ASSERT leaves just this lambda, so `confirmed` stays 0 and the checks after the
        // joins still run.
        ASSERT_TRUE(r.ok()) << r.status();
        confirmed = r->modified_count;
      }
    });
    go = true;
    // Both joins must come before the plain variables written by the threads are read.
    t1.join();
    t2.join();
    auto record = db_->user_power_usage_record.FindOne(mongo::Background(), {{"bizId", biz}});
    ASSERT_TRUE(record.ok() && record->has_value());
    const std::string status = (*record)->GetUtf8("status").value();
    if (other == Other::kCancel) {
      // Exactly one of the two may succeed; two successes would refund the 4 twice.
      EXPECT_NE(first.ok(), second.ok()) << first << " / " << second;
      EXPECT_EQ(status, "Cancelled");
      EXPECT_EQ(Balance(a), 10);
    } else {
      EXPECT_NE(first.ok(), confirmed == 1) << first;
      EXPECT_EQ(status, first.ok() ? "Cancelled" : "Consumed");
      // A winning cancellation restores 10, while a winning confirmation leaves 10 - 4 = 6.
      EXPECT_EQ(Balance(a), first.ok() ? 10 : 6);
    }
    // The next round uses the same user. A package left over from this round would expire slightly
    // sooner and pay in place of the new one, which would break the balance checks.
    ASSERT_TRUE(db_->user_power_package.DeleteMany(mongo::Background(), {{"userId", user_}}).ok());
  }
}

TEST_F(PowerDbTest, CancelInsideACallersAbortedTransactionRefundsNothing) {
  ObjectId a = AddPackage(10, -absl::Hours(1), absl::Hours(1));
  ASSERT_TRUE(PreConsume(4, "kept").ok());
  const absl::Status later = absl::AbortedError("caller gives up after the refund");
  absl::Status s = db_->ExecuteWithTransaction(mongo::Background(), [&](mongo::Session& session) {
    absl::Status cancelled =
        UserPowerService().CancelConsumeUserPower(session, {"GenerateImage", "kept"});
    EXPECT_TRUE(cancelled.ok()) << cancelled;
    // The cancellation itself succeeded; this error from the callback is what aborts the
    // transaction and with it the refund.
    return later;
  });
  EXPECT_EQ(s, later);
  // The 4 stay reserved and the record stays "PreConsume", so it can still be settled later.
  EXPECT_EQ(Balance(a), 6);
  EXPECT_EQ(Records()[0].status, "PreConsume");
}

// MongoDB's failCommand fail point, limited to a client of this test's own.
class PowerFailPointTest : public PowerDbTest {
 protected:
  // Replaces the base SetUp without calling it, because the client must be created with the
  // application name that the fail point matches on.
  void SetUp() override {
    app_ = "power-fp-" + ObjectId::Generate().ToHex();
    db_ = &mongodb::testing::InstallTestMainDB("powerfp", app_);
    user_ = ObjectId::Generate().ToHex();
  }

  // Makes the server answer the next `command` from this client with the given code and label. It
  // fires once and then switches itself off, so a retry gets through. The server must run with
  // test commands enabled. A failed ASSERT here returns from the helper but does not stop the
  // calling test.
  void FailNext(const std::string& command, int code, const std::string& label) {
    auto configured = db_->pool().GetDatabase("admin").RunCommand(
        mongo::Background(),
        Doc{{"configureFailPoint", "failCommand"},
            {"mode", Doc{{"times", 1}}},
            {"data", Doc{{"failCommands", mongo::Array{command}},
                         {"errorCode", code},
                         {"errorLabels", mongo::Array{label}},
                         {"appName", app_}}}});
    ASSERT_TRUE(configured.ok()) << configured.status();
  }

  std::string app_;
};

TEST_F(PowerFailPointTest, CommitRetriedOnUnknownCommitResultAppliesOnce) {
  ObjectId a = AddPackage(10, -absl::Hours(1), absl::Hours(1));
  FailNext("commitTransaction", 91, "UnknownTransactionCommitResult");  // ShutdownInProgress
  ASSERT_TRUE(PreConsume(4, "retried-commit").ok());
  // A deduction applied twice would leave 2 and two records instead of 6 and one.
  EXPECT_EQ(Balance(a), 6);
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(PowerFailPointTest, TransientErrorInAJoinedCallRerunsTheOuterCallback) {
  ObjectId a = AddPackage(10, -absl::Hours(1), absl::Hours(1));
  FailNext("update", 112, "TransientTransactionError");  // WriteConflict on the first deduction
  int runs = 0;
  absl::Status s = db_->ExecuteWithTransaction(mongo::Background(), [&](mongo::Session& session) {
    // Counts callback runs, not successes. A callback can run more than once, so whatever it
    // changes outside the database is not rolled back.
    ++runs;
    absl::Status first = PreConsume(3, "outer-1", session);
    // The failed deduction has to be handed up, as a joined call cannot restart a transaction it
    // does not own.
    if (!first.ok()) return first;
    return PreConsume(2, "outer-2", session);
  });
  ASSERT_TRUE(s.ok()) << s;
  // One run would mean that the inner call retried by itself; two show that the outer transaction
  // started over. The failed run left nothing, so 10 - 3 - 2 = 5.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(Balance(a), 5);
  EXPECT_EQ(Records().size(), 2u);
}

}  // namespace
}  // namespace kavrel::power
