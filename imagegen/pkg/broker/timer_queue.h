// One thread that runs short callbacks at given times: the broker's heartbeats, supply passes and
// queue searches are timer callbacks rather than a thread (or a sleeping task) per sidecar.
//
//   TimerQueue timers;
//   timers.Schedule(std::chrono::seconds(2), [session] { session->Heartbeat(); });
//
// Callbacks run one at a time on the queue's thread, in deadline order (ties in scheduling
// order); they must not block, since every other timer waits behind them. There is no
// cancellation: a callback whose work has become moot checks its own state and returns.
//
// Deadlines are rounded up to the next multiple of `resolution`, so that the thousands of
// timers of a busy broker (a heartbeat and a supply pass per idle sidecar) share wake-ups: a
// callback never runs early and at most `resolution` late. Time is read on `clock`, the steady
// clock unless a test drives the queue with a manual one.
//
// Thread-safety: Schedule may be called from any thread, including from a callback.
// Destruction stops the thread and drops callbacks that have not run.
#pragma once

#include <chrono>
#include <cstdint>
#include <queue>
#include <thread>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "base/clock.h"
#include "base/mutex.h"

namespace imagegen::broker {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kDefaultResolution{5};

  explicit TimerQueue(Clock::duration resolution = kDefaultResolution,
                      const kavrel::Clock& clock = kavrel::SteadyClock());
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  void Schedule(Clock::duration delay, absl::AnyInvocable<void()> callback);

 private:
  struct Entry {
    Clock::time_point deadline;
    uint64_t seq;
    // mutable: priority_queue only hands out const references, and the callback is moved out
    // right before the entry is popped.
    mutable absl::AnyInvocable<void()> callback;
    bool operator>(const Entry& other) const {
      return deadline != other.deadline ? deadline > other.deadline : seq > other.seq;
    }
  };

  void Run() ABSL_LOCKS_EXCLUDED(mu_);

  const Clock::duration resolution_;
  const kavrel::Clock& clock_;
  kavrel::Mutex mu_;
  kavrel::CondVar cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_ ABSL_GUARDED_BY(mu_);
  uint64_t next_seq_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: started after the fields it uses exist
};

}  // namespace imagegen::broker
