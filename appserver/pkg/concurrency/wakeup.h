// `Wakeup`: a doorbell between the scheduler's jobs in one process. A job that has just made work
// for another (units moved to "Pending", a unit finished, a split published) rings the other's
// bell; the other, sleeping its poll because its last pass found nothing, wakes at once instead
// of at the end of the poll.
//
//   concurrency::Wakeup& bell = ...;             // shared by the ringing and the waiting job
//   while (!ctx->Done()) {
//     if (RunOnePass() > 0) continue;
//     bell.WaitFor(ctx, std::chrono::seconds(1)); // the old poll stays the upper bound
//   }
//   ...
//   bell.Notify();                                // from any thread, after the work is committed
//
// A notify is remembered until the next WaitFor returns: one that arrives while the job is in
// the middle of a pass makes the job's next WaitFor return at once, so the work that the pass may
// have missed is looked at in the next pass. Notifies coalesce: any number of them before a
// WaitFor wake it once, and the WaitFor after that sleeps its full timeout again, so a job that
// keeps finding nothing never spins. The bell only shortens a sleep: the job still runs one pass
// at a time on its own thread with all of its checks.
//
// Process-wide switch: with SetWakeupsEnabled(false) every Notify does nothing and every WaitFor
// sleeps its whole timeout, which is the plain poll (the baseline of the latency benchmark).
//
// Thread-safety: Notify and WaitFor may be called from any thread. One thread waits on a bell at
// a time (a second waiter would share the remembered notify with the first).
#pragma once

#include <atomic>
#include <chrono>

#include "base/context.h"
#include "base/mutex.h"

namespace kavrel::concurrency {

// Why WaitFor returned.
enum class WakeReason {
  kNotified,   // a Notify since the last WaitFor returned
  kTimeout,    // the timeout passed (or the context's deadline)
  kCancelled,  // the context was cancelled
};

// Switches the wake-ups of this process on (the default) or off; meant for start-up, before the
// jobs run.
void SetWakeupsEnabled(bool enabled);
bool WakeupsEnabled();

class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Rings the bell: wakes the waiter now, or the next WaitFor when nobody waits.
  void Notify() ABSL_LOCKS_EXCLUDED(mu_);

  // Sleeps until a Notify (also one that arrived since the last WaitFor returned), `timeout`, or
  // the end of `ctx`, whichever comes first; consumes the remembered notify.
  WakeReason WaitFor(const ContextPtr& ctx, Context::Clock::duration timeout)
      ABSL_LOCKS_EXCLUDED(mu_);

  // Threads inside WaitFor now (tests use it to know that a job has parked).
  int Waiters() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  mutable Mutex mu_;
  StoppableCondVar rung_;
  bool pending_ ABSL_GUARDED_BY(mu_) = false;
  int waiters_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace kavrel::concurrency
