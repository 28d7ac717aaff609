// A value computed in a thread of its own while the build goes on, handed over once.
//
//   AsyncValue<model::WebuiInferenceOptions> options(ctx, [&](const ContextPtr& c) {
//     return GetSdOptions(execution, c);
//   });
//   ... build the payload ...
//   return Holder(payload, options.Take());
//
// The handover never waits for the build: the thread stores its value and ends. A build that
// gives up early simply drops the AsyncValue; its destructor cancels the thread's context (a
// child of the build's) and joins, so no thread outlives the objects it reads. The function must
// not throw; if it does, Take() gives `T{}`.
#pragma once

#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "base/context.h"

namespace kavrel::preprocess::internal {

template <typename T>
class AsyncValue {
 public:
  AsyncValue(const ContextPtr& parent, std::function<T(const ContextPtr&)> fn)
      : ctx_(Context::WithCancel(parent)), future_(promise_.get_future()) {
    thread_ = std::thread([this, fn = std::move(fn)] {
      try {
        promise_.set_value(fn(ctx_));
      } catch (...) {
        promise_.set_value(T{});
      }
    });
  }
  ~AsyncValue() {
    ctx_->Cancel();
    if (thread_.joinable()) thread_.join();
  }
  AsyncValue(const AsyncValue&) = delete;
  AsyncValue& operator=(const AsyncValue&) = delete;

  // Waits for the value; call at most once.
  T Take() { return future_.get(); }

 private:
  ContextPtr ctx_;
  std::promise<T> promise_;
  std::future<T> future_;
  std::thread thread_;
};

}  // namespace kavrel::preprocess::internal
