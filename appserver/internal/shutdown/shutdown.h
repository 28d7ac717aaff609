// Shutdown hooks of `web` and `scheduler`: callbacks run once, highest priority first, at the end
// of the stop sequence; and the wait for the signal that starts that sequence.
//
//   kavrel::shutdown::AddHook([](std::stop_token stop) { FlushUntil(stop); }, 5);
//   ...
//   kavrel::shutdown::RunShutdownHooks();   // hooks see a stop request 10 s after this call
//
// Hooks run one after another in the calling thread. The stop token is how a hook learns that
// its time is up; ExecuteShutdownHooks does not watch it itself, so a hook that ignores it
// blocks the stop sequence.
//
// Thread-safety: AddHook is for start-up; the execute functions run in the stopping thread only.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace kavrel::shutdown {

using HookFn = std::function<void(std::stop_token)>;
using HookFnPriority = int;

inline constexpr std::chrono::seconds kShutdownLimit{10};

// Appends a hook; higher priority runs earlier, equal priorities in no defined order.
void AddHook(HookFn fn, HookFnPriority priority);

// Sorts the hooks by priority (highest first) and calls each with `stop`, waiting for each.
void ExecuteShutdownHooks(std::stop_token stop);

// ExecuteShutdownHooks with a token that is stopped `limit` after the call.
void RunShutdownHooks(std::chrono::milliseconds limit = kShutdownLimit);

// Empties the hook list; for tests.
void ClearHooksForTest();

// The stop signals of both programs, SIGINT and SIGTERM. BlockStopSignals blocks them in the
// calling thread and in every thread started after it (call it before starting any), so that
// WaitForStopSignal receives them; WaitForStopSignal blocks until one arrives and returns its
// number.
void BlockStopSignals();
int WaitForStopSignal();

}  // namespace kavrel::shutdown
