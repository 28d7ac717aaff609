#include "imagegen/pkg/broker/timer_queue.h"

namespace imagegen::broker {

TimerQueue::TimerQueue(Clock::duration resolution, const kavrel::Clock& clock)
    : resolution_(resolution.count() > 0 ? resolution : Clock::duration(1)),
      clock_(clock),
      thread_([this] { Run(); }) {}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void TimerQueue::Schedule(Clock::duration delay, absl::AnyInvocable<void()> callback) {
  bool earliest = false;
  {
    std::lock_guard lock(mu_);
    const auto exact = (clock_.Now() + delay).time_since_epoch();
    const auto rounded = (exact + resolution_ - Clock::duration(1)) / resolution_ * resolution_;
    Entry entry{Clock::time_point(rounded), next_seq_++, std::move(callback)};
    earliest = heap_.empty() || entry.deadline < heap_.top().deadline;
    heap_.push(std::move(entry));
  }
  if (earliest) {
    cv_.notify_one();
  }
}

void TimerQueue::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (heap_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto deadline = heap_.top().deadline;
    if (clock_.Now() < deadline) {
      clock_.WaitUntil(lock, cv_, deadline);
      continue;  // woken early by a sooner timer, by stop, or spuriously: look again
    }
    absl::AnyInvocable<void()> callback = std::move(heap_.top().callback);
    heap_.pop();
    lock.unlock();
    callback();
    callback = nullptr;  // release what it captured outside the lock
    lock.lock();
  }
}

}  // namespace imagegen::broker
