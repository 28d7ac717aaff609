#include "imagegen/pkg/broker/executor.h"

namespace imagegen::broker {

Executor::Executor(int threads) {
  if (threads < 1) {
    threads = 1;
  }
  threads_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { Run(); });
  }
}

Executor::~Executor() { Stop(); }

void Executor::Post(absl::AnyInvocable<void()> closure) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(closure));
      closure = nullptr;
    }
  }
  if (closure) {
    closure = nullptr;  // stopped: destroyed here, outside the lock, without running
    return;
  }
  cv_.notify_one();
}

void Executor::Stop() {
  std::deque<absl::AnyInvocable<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  dropped.clear();  // what the closures captured is released outside the lock
  std::call_once(joined_, [this] {
    for (std::thread& thread : threads_) {
      thread.join();
    }
  });
}

void Executor::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) {
      return;
    }
    absl::AnyInvocable<void()> closure = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    closure();
    closure = nullptr;  // release what it captured before taking the lock again
    lock.lock();
  }
}

}  // namespace imagegen::broker
