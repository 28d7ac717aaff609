#include "appserver/internal/shutdown/shutdown.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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
  if (Hooks().empty()) return;
  std::stop_source source;
  std::mutex mu;
  std::condition_variable_any done_cv;
  bool done = false;
  // The timer ends the hooks' context when the limit passes, or quietly once they are done.
  std::thread timer([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (!done_cv.wait_for(lock, limit, [&] { return done; })) source.request_stop();
  });
  ExecuteShutdownHooks(source.get_token());
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  done_cv.notify_all();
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
  while (sigwait(&set, &received) != 0) {
  }
  return received;
}

}  // namespace kavrel::shutdown
