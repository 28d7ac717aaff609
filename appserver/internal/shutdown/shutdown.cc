/*
 * Keeps a process-wide list of stop callbacks, runs them by priority under a time limit, and
 * handles the signals that begin a stop. RunShutdownHooks starts a timer thread and runs the hooks
 * in its own thread; the two share a done flag under a mutex. Signals must be blocked before
 * WaitForStopSignal can collect them reliably.
 */
#include "appserver/internal/shutdown/shutdown.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace kavrel::shutdown {
namespace {

struct Hook {
  HookFn fn;
  HookFnPriority priority;
};

std::vector<Hook>& Hooks() {
  static auto* hooks = new std::vector<Hook>();
  return *hooks;
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void AddHook(HookFn fn, HookFnPriority priority) { Hooks().push_back({std::move(fn), priority}); }

void ExecuteShutdownHooks(std::stop_token stop) {
  std::vector<Hook>& hooks = Hooks();
  std::sort(hooks.begin(), hooks.end(),
            [](const Hook& a, const Hook& b) { return a.priority > b.priority; });
  for (const Hook& hook : hooks) hook.fn(stop);
}

void RunShutdownHooks(std::chrono::milliseconds limit) {
  // Avoids starting a timer thread when there is nothing to limit.
  if (Hooks().empty()) return;
  std::stop_source source;
  struct {
    Mutex mu;
    CondVar cv;
    bool done ABSL_GUARDED_BY(mu) = false;
  } hooks;
  // The timer ends the hooks' context when the limit passes, or quietly once they are done.
  std::thread timer([&] {
    MutexLock lock(hooks.mu);
    auto done = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(hooks.mu) { return hooks.done; };
    // WaitFor gives the final value of done, so false means that the limit passed while hooks were
    // still running.
    if (!hooks.cv.WaitFor(hooks.mu, limit, done)) source.request_stop();
  });
  ExecuteShutdownHooks(source.get_token());
  {
    MutexLock lock(hooks.mu);
    // Set under the mutex so that the timer cannot check the flag, miss the change and sleep
    // through the notification.
    hooks.done = true;
  }
  hooks.cv.NotifyAll();
  // The timer refers to locals of this function, so it must end before they do.
  timer.join();
}

void ClearHooksForTest() { Hooks().clear(); }

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStopSignal() {
  sigset_t set = StopSignals();
  int received = 0;
  // sigwait returns nonzero on an error, not on a signal, so the wait is simply repeated.
  while (sigwait(&set, &received) != 0) {
  }
  return received;
}

}  // namespace kavrel::shutdown
