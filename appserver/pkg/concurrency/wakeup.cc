/*
 * Keeps one flag under a mutex, which Notify raises and WaitFor sleeps on and then clears, while a
 * process-wide atomic switch turns both into a plain poll.
 */
#include "appserver/pkg/concurrency/wakeup.h"

namespace kavrel::concurrency {
namespace {

std::atomic<bool>& Enabled() {
  static std::atomic<bool> enabled{true};
  return enabled;
}

}  // namespace

void SetWakeupsEnabled(bool enabled) { Enabled().store(enabled, std::memory_order_relaxed); }

bool WakeupsEnabled() { return Enabled().load(std::memory_order_relaxed); }

void Wakeup::Notify() {
  if (!WakeupsEnabled()) return;
  {
    // The flag changes under the waiter's mutex, so a notify cannot slip between the waiter's test
    // of the flag and its sleep.
    MutexLock lock(mu_);
    pending_ = true;
  }
  rung_.NotifyAll();
}

WakeReason Wakeup::WaitFor(const ContextPtr& ctx, Context::Clock::duration timeout) {
  if (!WakeupsEnabled()) {
    ctx->WaitFor(timeout);
    return ctx->StopToken().stop_requested() ? WakeReason::kCancelled : WakeReason::kTimeout;
  }
  Context::Clock::time_point until = Context::Clock::now() + timeout;
  if (std::optional<Context::Clock::time_point> deadline = ctx->Deadline();
      deadline && *deadline < until) {
    until = *deadline;
  }
  MutexLock lock(mu_);
  ++waiters_;
  // The stop token wakes the wait when the context is cancelled.
  auto rang = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return pending_; };
  const bool rung = rung_.WaitUntil(mu_, ctx->StopToken(), until, rang);
  --waiters_;
  // Cleared whatever ended the wait, so a notify that coincides with a cancellation is consumed as
  // well, and kCancelled is reported.
  pending_ = false;
  if (ctx->StopToken().stop_requested()) return WakeReason::kCancelled;
  return rung ? WakeReason::kNotified : WakeReason::kTimeout;
}

int Wakeup::Waiters() const {
  MutexLock lock(mu_);
  return waiters_;
}

}  // namespace kavrel::concurrency
