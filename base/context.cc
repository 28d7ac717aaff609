/*
 * Builds a tree of contexts in which cancellation travels down through stop callbacks, while
 * deadlines are copied into the child at creation and compared with the clock on each look.
 */
#include "base/context.h"

#include <functional>

#include "base/mutex.h"

namespace kavrel {

ContextPtr Context::Background() { return ContextPtr(new Context()); }

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  ContextPtr child(new Context());
  child->parent_ = parent;
  child->deadline_ = parent->deadline_;
  // The callback holds a raw pointer: it is unregistered in ~Context before the child goes away.
  Context* raw = child.get();
  // If the parent is already stopped, the constructor runs the callback at once and the child
  // starts out cancelled.
  child->link_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      parent->source_.get_token(), std::function<void()>([raw] { raw->source_.request_stop(); }));
  return child;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  ContextPtr child = WithCancel(parent);
  const Clock::time_point deadline = Clock::now() + timeout;
  if (!child->deadline_ || deadline < *child->deadline_) child->deadline_ = deadline;
  return child;
}

// Destroying the callback waits for a run in progress on another thread, so source_ outlives that
// run.
Context::~Context() { link_.reset(); }

void Context::Cancel() { source_.request_stop(); }

bool Context::Done() const { return !Err().ok(); }

absl::Status Context::Err() const {
  if (source_.stop_requested()) return absl::CancelledError("context canceled");
  if (deadline_ && Clock::now() >= *deadline_) {
    return absl::DeadlineExceededError("context deadline exceeded");
  }
  return absl::OkStatus();
}

bool Context::WaitFor(Clock::duration d) const {
  Clock::time_point until = Clock::now() + d;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  Mutex mu;
  StoppableCondVar cv;
  MutexLock lock(mu);
  std::stop_token token = source_.get_token();
  // The predicate is never true, so a notification cannot end the sleep: only the stop token or
  // `until` does.
  cv.WaitUntil(mu, token, until, [] { return false; });
  return Done();
}

}  // namespace kavrel
