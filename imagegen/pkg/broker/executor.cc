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
    kavrel::MutexLock lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(closure));
      closure = nullptr;
    }
  }
  if (closure) {
    closure = nullptr;  // stopped: destroyed here, outside the lock, without running
    return;
  }
  cv_.NotifyOne();
}

void Executor::Stop() {
  std::deque<absl::AnyInvocable<void()>> dropped;
  {
    kavrel::MutexLock lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.NotifyAll();
  dropped.clear();  // what the closures captured is released outside the lock
  std::call_once(joined_, [this] {
    for (std::thread& thread : threads_) {
      thread.join();
    }
  });
}

void Executor::Run() {
  kavrel::MutexLock lock(mu_);
  auto has_work = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return stopping_ || !queue_.empty();
  };
  while (true) {
    cv_.Wait(mu_, has_work);
    if (stopping_) {
      return;
    }
    absl::AnyInvocable<void()> closure = std::move(queue_.front());
    queue_.pop_front();
    lock.Unlock();
    closure();
    closure = nullptr;  // release what it captured before taking the lock again
    lock.Lock();
  }
}

}  // namespace imagegen::broker
