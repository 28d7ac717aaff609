// BoundedQueue: a hand-off queue of fixed capacity between a producer thread and worker threads,
// whose waits end when the caller's context is cancelled.
//
//   concurrency::BoundedQueue<model::AgentTask> tasks(10);
//   if (!tasks.Push(std::move(task), ctx)) return;          // ctx ended while the queue was full
//   std::optional<model::AgentTask> next = tasks.Pop(ctx);  // nullopt once ctx has ended
//
// Thread-safety: any number of threads may push and pop at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace kavrel::concurrency {

template <typename T>
class BoundedQueue {
 public:
  // `capacity` at least 1.
  explicit BoundedQueue(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while the queue is full. False, and nothing queued, when `ctx` ended first.
  bool Push(T value, const ContextPtr& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!not_full_.wait(lock, ctx->StopToken(), [&] { return items_.size() < capacity_; })) {
      return false;
    }
    items_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item; nullopt when `ctx` ended first.
  std::optional<T> Pop(const ContextPtr& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!not_empty_.wait(lock, ctx->StopToken(), [&] { return !items_.empty(); })) {
      return std::nullopt;
    }
    T value = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return value;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_full_;
  std::condition_variable_any not_empty_;
  std::deque<T> items_;
};

}  // namespace kavrel::concurrency
