/*
 * Runs the condition-variable waits and MutexLock's Unlock and Lock against real threads.
 * Ownership is probed through FreeForAnotherThread, because a thread must not call try_lock on a
 * std::mutex it already holds. Bools set by a waiter thread are read only after join(), which
 * orders the write before the read.
 */
#include "base/mutex.h"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/mutex_for_test.h"

namespace kavrel {
namespace {

using namespace std::chrono_literals;

TEST(CondVarTest, APredicateWaitReturnsHoldingTheMutexOnceAnotherThreadMadeItTrue) {
  struct {
    Mutex mu;
    CondVar cv;
    bool ready ABSL_GUARDED_BY(mu) = false;
  } s;
  bool still_held = false;
  std::thread waiter([&] {
    MutexLock lock(s.mu);
    s.cv.Wait(s.mu, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) { return s.ready; });
    still_held = !FreeForAnotherThread(s.mu);
  });
  {
    MutexLock lock(s.mu);
    s.ready = true;
  }
  // Either order of the two threads works: if the waiter has not begun to wait yet, its predicate
  // finds ready already true and it never sleeps.
  s.cv.NotifyOne();
  waiter.join();
  EXPECT_TRUE(still_held);
}

// Each wait borrows the caller's lock and must give it back held, however it ends.
TEST(CondVarTest, AWaitThatTimesOutOrWhosePredicateThrowsLeavesTheMutexHeldByItsLock) {
  Mutex mu;
  CondVar cv;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(cv.WaitFor(mu, 1ms, [] { return false; }));
    EXPECT_EQ(cv.WaitUntil(mu, std::chrono::steady_clock::now() - 1s), std::cv_status::timeout);
    EXPECT_THROW(cv.Wait(mu, []() -> bool { throw std::runtime_error("predicate"); }),
                 std::runtime_error);
    EXPECT_FALSE(FreeForAnotherThread(mu));
  }
  EXPECT_TRUE(FreeForAnotherThread(mu));
}

TEST(StoppableCondVarTest, AStopRequestEndsAWaitThatNoNotifyWouldEnd) {
  Mutex mu;
  StoppableCondVar cv;
  std::stop_source stop;
  bool waited = true;
  std::thread waiter([&] {
    MutexLock lock(mu);
    waited = cv.Wait(mu, stop.get_token(), [] { return false; });
  });
  // May run before the waiter sleeps; the wait checks the token as well, so an early request still
  // ends it.
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(waited);
}

TEST(MutexLockTest, UnlockLetsOtherThreadsInUntilLockTakesTheMutexAgain) {
  Mutex mu;
  MutexLock lock(mu);
  EXPECT_FALSE(FreeForAnotherThread(mu));
  lock.Unlock();
  EXPECT_TRUE(FreeForAnotherThread(mu));
  lock.Lock();
  EXPECT_FALSE(FreeForAnotherThread(mu));
}

}  // namespace
}  // namespace kavrel
