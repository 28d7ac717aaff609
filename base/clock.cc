/*
 * Serves steady time and waits through one shared object without state.
 */
#include "base/clock.h"

namespace kavrel {
namespace {

class SteadyClockImpl final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }

  void WaitUntil(Mutex& mu, CondVar& cv, time_point deadline) const override
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    cv.WaitUntil(mu, deadline);
  }

  bool WaitUntil(const Context& ctx, time_point deadline) const override {
    const time_point now = Now();
    // A passed deadline must not sleep, but an ended context still has to be reported.
    if (deadline <= now) return ctx.Done();
    return ctx.WaitFor(deadline - now);
  }
};

}  // namespace

// Built on the first call; C++ makes that initialisation happen once across threads.
const Clock& SteadyClock() {
  static const SteadyClockImpl clock;
  return clock;
}

}  // namespace kavrel
