// Steady time from a source that a test can drive. The timers of long-running components (the
// broker's timer queue and Load cache, the sidecar's progress replies and background checks) read
// the time and wait through a Clock: the process's steady clock in production, a ManualClock
// (manual_clock_for_test.h) in tests whose subject is a period.
//
//   const kavrel::Clock& clock = kavrel::SteadyClock();
//   kavrel::Clock::time_point next = clock.Now() + period;
//   if (clock.WaitUntil(*ctx, next)) return;  // the context ended first
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/mutex.h"

namespace kavrel {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual time_point Now() const = 0;

  // Blocks on `cv` as cv.WaitUntil(mu, deadline) does, with the deadline read on this clock:
  // returns once it has come, or earlier when `cv` is notified or spuriously. Callers look at
  // their state and at Now() again.
  virtual void WaitUntil(Mutex& mu, CondVar& cv, time_point deadline) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) = 0;

  // Sleeps until `deadline` on this clock or until `ctx` ends (cancelled, or past its own
  // deadline); true when `ctx` has ended.
  virtual bool WaitUntil(const Context& ctx, time_point deadline) const = 0;
};

// The process's steady clock (std::chrono::steady_clock).
const Clock& SteadyClock();

}  // namespace kavrel
