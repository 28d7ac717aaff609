// Cancellation contexts for long-running work (jobs, workers, outgoing calls): a tree in which
// cancelling a context cancels all of its descendants, and a context may carry a deadline (its own
// or an ancestor's, whichever is earlier). The root context of the program bounds every task.
//
//   ContextPtr root = Context::Background();
//   ContextPtr check = Context::WithTimeout(root, std::chrono::seconds(15));
//   if (check->WaitFor(std::chrono::seconds(3))) return check->Err();  // ended early
//   root->Cancel();  // check->Done() is now true, check->Err() is "context canceled"
//
// Cancellation is pushed to descendants at once (and to StopToken() callbacks, so blocking calls
// can be woken); a deadline is noticed by whoever looks: Done(), Err() and WaitFor() compare the
// clock. Blocking calls that honour a context therefore wake on cancellation and check the
// deadline themselves.
//
// Thread-safety: every member may be called from any thread; Cancel() is idempotent.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "absl/status/status.h"

namespace kavrel {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static ContextPtr Background();
  // A child that ends with `parent` or when cancelled itself.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that also ends `timeout` from now.
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this context and its descendants. Later calls do nothing.
  void Cancel();
  // True once cancelled (here or in an ancestor) or past the deadline.
  bool Done() const;
  // OK while not done; CancelledError("context canceled") or
  // DeadlineExceededError("context deadline exceeded"); a cancellation wins over a passed deadline.
  absl::Status Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Stopped on cancellation (not on the deadline); for waking blocked calls with stop_callback.
  std::stop_token StopToken() const { return source_.get_token(); }
  // Sleeps for `d` or until the context ends; returns true when it has ended.
  bool WaitFor(Clock::duration d) const;

 private:
  Context() = default;
  std::stop_source source_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<Context> parent_;  // keeps the chain of stop callbacks alive
  std::unique_ptr<std::stop_callback<std::function<void()>>> link_;
};

}  // namespace kavrel
