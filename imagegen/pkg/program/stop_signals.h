// SIGINT and SIGTERM for a server program: taken by one watcher thread, never by a handler and
// never by whichever thread the kernel picks.
//
//   imagegen::program::StopSignals signals;   // in main(), before any other thread exists
//   ... start the server and its threads (they inherit the blocked mask) ...
//   signals.WatchDetached([server] { server->Shutdown(); });
//
// After the first signal both stay blocked: later ones change nothing.
#pragma once

#include <signal.h>

#include <functional>

namespace imagegen::program {

class StopSignals {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread and so in every thread started after.
  StopSignals();

  // Starts a detached thread that waits for the first of the two and then runs `on_signal` once.
  void WatchDetached(std::function<void()> on_signal) const;

 private:
  sigset_t signals_;
};

}  // namespace imagegen::program
