/*
 * A worker thread sleeps until the earliest deadline in a heap, or until notified when the heap is
 * empty. Schedule pushes entries under mu_, and Run pops the ones that are due and calls them with
 * mu_ released.
 */
#include "imagegen/pkg/broker/timer_queue.h"

namespace imagegen::broker {

TimerQueue::TimerQueue(Clock::duration resolution, const kavrel::Clock& clock)
    : resolution_(resolution.count() > 0 ? resolution : Clock::duration(1)),
      clock_(clock),
      thread_([this] { Run(); }) {}

TimerQueue::~TimerQueue() {
  {
    kavrel::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.NotifyOne();
  thread_.join();
}

void TimerQueue::Schedule(Clock::duration delay, absl::AnyInvocable<void()> callback) {
  bool earliest = false;
  {
    kavrel::MutexLock lock(mu_);
    const auto exact = (clock_.Now() + delay).time_since_epoch();
    // Integer division rounds up: with a resolution of 5 ms, 12 ms becomes 15 ms and 15 ms stays
    // as it is.
    const auto rounded = (exact + resolution_ - Clock::duration(1)) / resolution_ * resolution_;
    Entry entry{Clock::time_point(rounded), next_seq_++, std::move(callback)};
    // Compared before the push, while top() is still the old earliest entry; a later deadline
    // needs no wake-up.
    earliest = heap_.empty() || entry.deadline < heap_.top().deadline;
    heap_.push(std::move(entry));
  }
  if (earliest) {
    cv_.NotifyOne();
  }
}

void TimerQueue::Run() {
  kavrel::MutexLock lock(mu_);
  while (!stopping_) {
    if (heap_.empty()) {
      cv_.Wait(mu_);
      continue;
    }
    const auto deadline = heap_.top().deadline;
    if (clock_.Now() < deadline) {
      clock_.WaitUntil(mu_, cv_, deadline);
      continue;  // woken early by a sooner timer, by stop, or spuriously: look again
    }
    absl::AnyInvocable<void()> callback = std::move(heap_.top().callback);
    heap_.pop();
    // Schedule takes mu_, so a callback that schedules another timer would deadlock if the lock
    // were still held.
    lock.Unlock();
    callback();
    callback = nullptr;  // release what it captured outside the lock
    lock.Lock();
  }
}

}  // namespace imagegen::broker
