/*
 * Exercises both kinds of wait on a hand-driven clock, where hours pass by calling Advance, and
 * the context wait on the real steady clock.
 */
#include "base/clock.h"

#include <future>

#include <gtest/gtest.h>

#include "base/manual_clock_for_test.h"
#include "base/mutex_for_test.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, AWaitEndsWhenTheClockIsMovedToItsDeadlineOrItsContextEnds) {
  ManualClock clock;
  const Clock::time_point start = clock.Now();
  ContextPtr ctx = Context::WithCancel(Context::Background());
  auto waited = std::async(std::launch::async, [&] { return clock.WaitUntil(*ctx, start + 1h); });
  // The deadline is a fixed point in time, so the outcome does not depend on whether the other
  // thread is already waiting when the clock moves.
  clock.Advance(59min);
  EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout);  // not there yet
  clock.Advance(1min);
  EXPECT_FALSE(waited.get());  // the deadline came, not the context's end
  EXPECT_EQ(clock.Now(), start + 1h);

  // The clock stays at one hour here, so cancellation alone can end this wait.
  waited = std::async(std::launch::async, [&] { return clock.WaitUntil(*ctx, start + 2h); });
  ctx->Cancel();
  EXPECT_TRUE(waited.get());
}

TEST(ManualClockTest, AConditionVariableWaitReturnsOnceItsDeadlineHasCome) {
  ManualClock clock;
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  const Clock::time_point deadline = clock.Now() + 5s;
  clock.Advance(5s);
  clock.WaitUntil(mu, cv, deadline);  // returns at once: its time has come
  EXPECT_FALSE(FreeForAnotherThread(mu));  // and hands the mutex back held
}

TEST(SteadyClockTest, WaitsEndAtAPassedDeadlineOrAnEndedContext) {
  const Clock& clock = SteadyClock();
  ContextPtr ctx = Context::WithCancel(Context::Background());
  // The context is still live, so a deadline one second back gives false.
  EXPECT_FALSE(clock.WaitUntil(*ctx, clock.Now() - 1s));
  ctx->Cancel();
  EXPECT_TRUE(clock.WaitUntil(*ctx, clock.Now() + 1h));
}

}  // namespace
}  // namespace kavrel
