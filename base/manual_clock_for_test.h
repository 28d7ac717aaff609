// A Clock that moves only when a test moves it, for tests whose subject is a period (a cache's
// lifetime, a poll, a progress reply, a health check): the test advances the clock by a period
// and waits for what that period brings, instead of waiting for wall time to pass.
//
//   kavrel::ManualClock clock;
//   BackgroundTimings timings;
//   timings.clock = &clock;
//   ... start the task ...
//   clock.Advance(timings.health_period);   // the next check is due now
//
// It starts at an arbitrary whole second. Waiters look at it again every millisecond of real time
// (the clock keeps no list of them), so they notice a move at once without the test notifying
// anyone; a wait on a context still ends when the context does.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>

#include "base/clock.h"

namespace kavrel {

class ManualClock final : public Clock {
 public:
  ManualClock() = default;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  time_point Now() const override { return time_point(duration(now_.load())); }

  void Advance(duration d) { now_.fetch_add(d.count()); }

  void WaitUntil(Mutex& mu, CondVar& cv, time_point deadline) const override
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (Now() < deadline) cv.WaitFor(mu, kLookAgain);
  }

  bool WaitUntil(const Context& ctx, time_point deadline) const override {
    while (!ctx.Done()) {
      if (Now() >= deadline) return false;
      ctx.WaitFor(kLookAgain);
    }
    return true;
  }

 private:
  static constexpr std::chrono::milliseconds kLookAgain{1};
  std::atomic<duration::rep> now_{
      std::chrono::duration_cast<duration>(std::chrono::hours(1)).count()};
};

}  // namespace kavrel
