#include "base/clock.h"

namespace kavrel {
namespace {

class SteadyClockImpl final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }

  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point deadline) const override {
    cv.wait_until(lock, deadline);
  }

  bool WaitUntil(const Context& ctx, time_point deadline) const override {
    const time_point now = Now();
    if (deadline <= now) return ctx.Done();
    return ctx.WaitFor(deadline - now);
  }
};

}  // namespace

const Clock& SteadyClock() {
  static const SteadyClockImpl clock;
  return clock;
}

}  // namespace kavrel
