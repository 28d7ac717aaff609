// Id sequences against the MongoDB stand-in.
#include "appserver/pkg/id_seq/id_seq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/testing/test_store.h"

namespace kavrel::id_seq {
namespace {

// The suite shares one database and one installed service, and nothing here clears the collection
// between tests, so each test counts in namespaces of its own; reusing a name would shift the
// expected numbers.
class IdSeqTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Same order as at program start-up: the database first, then the service that works on its
    // handle.
    db_ = &mongodb::testing::InstallTestMainDB("id_seq");
    Init();
  }
  // Static because SetUpTestSuite runs before any test object exists.
  static mongodb::KavrelMongoDB* db_;
};
mongodb::KavrelMongoDB* IdSeqTest::db_ = nullptr;

TEST_F(IdSeqTest, StepsAddUpFromTheFirstCall) {
  IIdSeqService& ids = DefaultIdSeqService();
  // A new namespace counts from 0: 0 + 3 = 3, then 3 + 2 = 5.
  EXPECT_EQ(*ids.NextId(mongo::Background(), "steps", 3), 3);
  EXPECT_EQ(*ids.NextId(mongo::Background(), "steps", 2), 5);
  EXPECT_EQ(*ids.CurrentId(mongo::Background(), "steps"), 5);

  auto doc = db_->id_seq.FindOne(mongo::Background(), {{"_id", "steps"}});
  ASSERT_TRUE(doc.ok() && doc->has_value());
  // The value 5 would fit an int32, so this shows that the counter is stored as 64-bit whatever
  // its size.
  EXPECT_EQ((*doc)->Find("seq")->type(), mongo::BsonType::kInt64);
}

TEST_F(IdSeqTest, CurrentIdOfAnUnusedNamespaceIsOne) {
  IIdSeqService& ids = DefaultIdSeqService();
  EXPECT_EQ(*ids.CurrentId(mongo::Background(), "never_used"), 1);
  // An unused namespace and one whose last value is 1 both read as 1, so the first number taken is
  // still 1, not 2.
  EXPECT_EQ(*NextIdWithoutTransaction("current", 1), 1);
  EXPECT_EQ(*ids.CurrentId(mongo::Background(), "current"), 1);
  EXPECT_EQ(*NextIdWithoutTransaction("current", 1), 2);
  EXPECT_EQ(*ids.CurrentId(mongo::Background(), "current"), 2);
}

TEST_F(IdSeqTest, ExecutionNumbersCountPerTask) {
  const std::string a = ExecutionSeqNamespace("65a1b2c3d4e5f60718293a4b");
  const std::string b = ExecutionSeqNamespace("65a1b2c3d4e5f60718293a4c");
  EXPECT_EQ(a, "img2img_task_execution_seq_65a1b2c3d4e5f60718293a4b");
  IIdSeqService& ids = DefaultIdSeqService();
  // Each pass commits its own transaction, so the second one continues from the stored 1.
  for (int64_t want : {1, 2}) {
    auto seq = db_->ExecuteWithTransaction(
        mongo::Background(), [&](mongo::Session& s) { return ids.NextId(s, a, 1); });
    ASSERT_TRUE(seq.ok()) << seq.status();
    EXPECT_EQ(*seq, want);
  }
  // The ids differ only in their last digit, yet this counter starts at 1 while the other stands
  // at 2.
  EXPECT_EQ(*ids.NextId(mongo::Background(), b, 1), 1);
}

TEST_F(IdSeqTest, NumberTakenInAnAbortedTransactionIsGivenBack) {
  IIdSeqService& ids = DefaultIdSeqService();
  // Commits a 1 first and takes 2 in the transaction, so a kept increment would show as 2 below.
  ASSERT_EQ(*ids.NextId(mongo::Background(), "aborted", 1), 1);
  absl::Status st = db_->ExecuteWithTransaction(mongo::Background(), [&](mongo::Session& s) -> absl::Status {
    auto seq = ids.NextId(s, "aborted", 1);
    if (!seq.ok()) return seq.status();
    EXPECT_EQ(*seq, 2);
    // A non-OK status from the callback aborts the transaction and reaches the caller unchanged.
    return absl::InternalError("run failed after taking its number");
  });
  EXPECT_EQ(st, absl::InternalError("run failed after taking its number"));
  EXPECT_EQ(*ids.CurrentId(mongo::Background(), "aborted"), 1);
  // Outside the transaction the increment stays even though the caller's transaction aborts.
  st = db_->ExecuteWithTransaction(mongo::Background(), [&](mongo::Session&) -> absl::Status {
    EXPECT_EQ(*NextIdWithoutTransaction("aborted", 1), 2);
    return absl::InternalError("abort");
  });
  EXPECT_EQ(*ids.CurrentId(mongo::Background(), "aborted"), 2);
}

TEST_F(IdSeqTest, ConcurrentCallersGetDistinctIncreasingNumbers) {
  constexpr int kThreads = 6;
  constexpr int kCalls = 15;
  // One list per thread, sized before the threads start, so they append without a lock.
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto v = NextIdWithoutTransaction("concurrent", 1);
        // A failed ASSERT leaves only this lambda; the thread's list stays short and the size
        // check below fails too.
        ASSERT_TRUE(v.ok()) << v.status();
        got[t].push_back(*v);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (const auto& seq : got) {
    // is_sorted accepts equal neighbours; duplicates show up in the size of the set instead.
    EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end()));
    all.insert(seq.begin(), seq.end());
  }
  // 6 * 15 = 90 distinct values with minimum 1 and maximum 90 leave no room for a gap.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kCalls));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kCalls);
}

TEST_F(IdSeqTest, ConcurrentTransactionsOnOneNamespaceNeverShareANumber) {
  constexpr int kThreads = 4;
  std::vector<int64_t> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // All four transactions update the same document and may conflict, yet each call is expected
      // to succeed.
      auto v = db_->ExecuteWithTransaction(mongo::Background(), [&](mongo::Session& s) {
        return DefaultIdSeqService().NextId(s, "txn_concurrent", 1);
      });
      ASSERT_TRUE(v.ok()) << v.status();
      got[t] = *v;
    });
  }
  for (auto& th : threads) th.join();
  // Threads finish in no fixed order, so only the sorted numbers can be compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace kavrel::id_seq
