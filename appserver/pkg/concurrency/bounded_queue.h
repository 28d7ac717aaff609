// BoundedQueue: a hand-off queue of fixed capacity between a producer thread and worker threads,
// whose waits end when the caller's context is cancelled.
//
//   concurrency::BoundedQueue<model::AgentTask> tasks(10);
//   if (!tasks.Push(std::move(task), ctx)) return;          // ctx ended while the queue was full
//   std::optional<model::AgentTask> next = tasks.Pop(ctx);  // nullopt once ctx has ended
//
// Thread-safety: any number of threads may push and pop at once.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/mutex.h"

namespace kavrel::concurrency {

template <typename T>
class BoundedQueue {
 public:
  // `capacity` at least 1.
  explicit BoundedQueue(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while the queue is full. False, and nothing queued, when `ctx` ended first.
  bool Push(T value, const ContextPtr& ctx) ABSL_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    auto has_room = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return items_.size() < capacity_; };
    if (!not_full_.Wait(mu_, ctx->StopToken(), has_room)) return false;
    items_.push_back(std::move(value));
    lock.Unlock();
    not_empty_.NotifyOne();
    return true;
  }

  // Waits for an item; nullopt when `ctx` ended first.
  std::optional<T> Pop(const ContextPtr& ctx) ABSL_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    auto has_item = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !items_.empty(); };
    if (!not_empty_.Wait(mu_, ctx->StopToken(), has_item)) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    lock.Unlock();
    not_full_.NotifyOne();
    return value;
  }

  size_t size() const ABSL_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable Mutex mu_;
  StoppableCondVar not_full_;
  StoppableCondVar not_empty_;
  std::deque<T> items_ ABSL_GUARDED_BY(mu_);
};

}  // namespace kavrel::concurrency
