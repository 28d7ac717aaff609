// A fixed set of worker threads that run posted closures in posting order (per thread, first come
// first served). The broker's timer thread only keeps time and decides; whatever follows from its
// decisions (a call's continuation after a hand-over, a session's release, the end of a queue
// search, log lines) is posted here, so that a slow continuation or a slow standard output never
// delays a heartbeat.
//
//   Executor executor(2);
//   executor.Post([call] { call->OnAcquired(); });
//   ...
//   executor.Stop();   // later posts are dropped; queued closures are destroyed without running
//
// Closures must not block for long: every other posted closure may wait behind them.
//
// Thread-safety: Post may be called from any thread, including from a closure; Stop from any
// thread but the executor's own (it joins them). Destruction stops and joins.
#pragma once

#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "base/mutex.h"

namespace imagegen::broker {

class Executor {
 public:
  static constexpr int kDefaultThreads = 2;

  explicit Executor(int threads = kDefaultThreads);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `closure`. After Stop it is destroyed at once, without running.
  void Post(absl::AnyInvocable<void()> closure) ABSL_LOCKS_EXCLUDED(mu_);

  // Ends the threads after the closures that are running; queued ones are dropped. Idempotent.
  void Stop() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  void Run() ABSL_LOCKS_EXCLUDED(mu_);

  kavrel::Mutex mu_;
  kavrel::CondVar cv_;
  std::deque<absl::AnyInvocable<void()>> queue_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;              // written only by the constructor and Stop
  std::once_flag joined_;
};

}  // namespace imagegen::broker
