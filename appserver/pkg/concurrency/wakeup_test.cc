#include "appserver/pkg/concurrency/wakeup.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace kavrel::concurrency {
namespace {

using namespace std::chrono_literals;

// A very long poll: a test that got here through the timeout would hang, not pass.
constexpr auto kForever = std::chrono::hours(1);

// Waits (without a time limit of its own) until a thread sits in bell.WaitFor.
void AwaitParked(const Wakeup& bell) {
  while (bell.Waiters() == 0) std::this_thread::sleep_for(1ms);
}

// Restores the process-wide switch after a test that turns it off.
class WakeupTest : public ::testing::Test {
 protected:
  void TearDown() override { SetWakeupsEnabled(true); }
};

TEST_F(WakeupTest, NotifyWakesAParkedWaiter) {
  Wakeup bell;
  WakeReason reason = WakeReason::kTimeout;
  std::thread job([&] { reason = bell.WaitFor(Context::Background(), kForever); });
  AwaitParked(bell);
  bell.Notify();
  job.join();
  EXPECT_EQ(reason, WakeReason::kNotified);
}

// A job's loop: a pass, then the poll's sleep on the bell. A notify that arrives while a pass
// runs (after its query) must make the next pass run, not wait for the end of the poll.
TEST_F(WakeupTest, NotifyDuringAPassRunsTheNextPass) {
  Wakeup bell;
  ContextPtr ctx = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  bool first_pass_may_end = false;
  std::thread job([&] {
    while (!ctx->Done()) {
      {
        std::unique_lock lock(mu);
        ++passes;
        cv.notify_all();
        if (passes == 1) cv.wait(lock, [&] { return first_pass_may_end; });
        if (passes == 2) return;
      }
      bell.WaitFor(ctx, kForever);
    }
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return passes == 1; });
    bell.Notify();  // the job is in the middle of its first pass
    first_pass_may_end = true;
    cv.notify_all();
  }
  job.join();  // returns only once the second pass ran
  EXPECT_EQ(passes, 2);
}

TEST_F(WakeupTest, NotifiesCoalesceAndAnIdleJobSleepsItsPollAgain) {
  Wakeup bell;
  ContextPtr ctx = Context::Background();
  for (int i = 0; i < 5; ++i) bell.Notify();
  EXPECT_EQ(bell.WaitFor(ctx, kForever), WakeReason::kNotified);
  // Nothing rang since: the next wait is the whole poll, however short it is here.
  EXPECT_EQ(bell.WaitFor(ctx, 20ms), WakeReason::kTimeout);
  EXPECT_EQ(bell.WaitFor(ctx, 20ms), WakeReason::kTimeout);
}

TEST_F(WakeupTest, CancellationEndsTheWait) {
  Wakeup bell;
  ContextPtr ctx = Context::WithCancel(Context::Background());
  WakeReason reason = WakeReason::kTimeout;
  std::thread job([&] { reason = bell.WaitFor(ctx, kForever); });
  AwaitParked(bell);
  ctx->Cancel();
  job.join();
  EXPECT_EQ(reason, WakeReason::kCancelled);
  EXPECT_EQ(bell.WaitFor(ctx, kForever), WakeReason::kCancelled);
}

TEST_F(WakeupTest, TheContextsDeadlineBoundsTheWait) {
  Wakeup bell;
  ContextPtr ctx = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_EQ(bell.WaitFor(ctx, kForever), WakeReason::kTimeout);
}

TEST_F(WakeupTest, SwitchedOffANotifyIsIgnoredAndTheWaitIsThePoll) {
  SetWakeupsEnabled(false);
  Wakeup bell;
  bell.Notify();
  EXPECT_EQ(bell.WaitFor(Context::Background(), 20ms), WakeReason::kTimeout);
  ContextPtr ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  EXPECT_EQ(bell.WaitFor(ctx, kForever), WakeReason::kCancelled);
}

}  // namespace
}  // namespace kavrel::concurrency
