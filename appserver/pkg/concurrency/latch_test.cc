/*
 * Fills a ConcurrencyLatch up to its limit with real threads and short sleeps, then checks what
 * one more Aquire does. The outcomes covered are a slot coming free, the caller's context ending
 * first, and one Releasable being released twice. InUse confirms how many slots are still taken
 * once the blocking is over.
 */
#include "appserver/pkg/concurrency/latch.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace kavrel::concurrency {
namespace {

using namespace std::chrono_literals;

TEST(ConcurrencyLatchTest, ThirdCallerWaitsForAFreedSlot) {
  ConcurrencyLatch latch(2);
  ContextPtr ctx = Context::Background();
  absl::StatusOr<Releasable> a = latch.Aquire(ctx);
  absl::StatusOr<Releasable> b = latch.Aquire(ctx);
  ASSERT_TRUE(a.ok() && b.ok());
  std::atomic<bool> third_in{false};
  std::thread third([&] {
    absl::StatusOr<Releasable> c = latch.Aquire(ctx);
    EXPECT_TRUE(c.ok());
    third_in = true;
  });
  // A slow start of the thread cannot fail the check below, because third_in stays false until
  // Aquire has returned.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(third_in.load());
  a->Release();
  third.join();
  EXPECT_TRUE(third_in.load());
  EXPECT_EQ(latch.InUse(), 1);  // b; the third caller's slot went back with it
}

TEST(ConcurrencyLatchTest, ReleasingTwiceFreesOneSlot) {
  ConcurrencyLatch latch(1);
  ContextPtr ctx = Context::Background();
  absl::StatusOr<Releasable> first = latch.Aquire(ctx);
  ASSERT_TRUE(first.ok());
  first->Release();
  first->Release();
  absl::StatusOr<Releasable> second = latch.Aquire(ctx);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(latch.InUse(), 1);
  // `second` holds the only slot, so this call has to run into its 30 ms deadline; success would
  // mean that the repeated Release had created an extra slot.
  absl::StatusOr<Releasable> blocked = latch.Aquire(Context::WithTimeout(ctx, 30ms));
  EXPECT_EQ(blocked.status().code(), absl::StatusCode::kDeadlineExceeded);
}

TEST(ConcurrencyLatchTest, AWaiterWhoseContextEndsTakesNoSlot) {
  ConcurrencyLatch latch(1);
  ContextPtr root = Context::Background();
  absl::StatusOr<Releasable> held = latch.Aquire(root);
  ASSERT_TRUE(held.ok());
  ContextPtr waiter = Context::WithCancel(root);
  std::thread cancel([&] {
    std::this_thread::sleep_for(30ms);
    waiter->Cancel();
  });
  absl::StatusOr<Releasable> got = latch.Aquire(waiter);
  cancel.join();
  EXPECT_EQ(got.status().code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(latch.InUse(), 1);
  EXPECT_EQ(ConcurrencyLatch(0).Aquire(Context::WithTimeout(root, 10ms)).status().code(),
            absl::StatusCode::kDeadlineExceeded);
}

}  // namespace
}  // namespace kavrel::concurrency
