// Helpers for the stand-in programs (the local run), not for the stand-in libraries:
//
//   std::string host; int port;
//   if (!standins::ParsePortFlag(FLAGS_port, &host, &port)) return 2;
//   standins::StopSignals signals;     // before any thread starts
//   ... start the stand-in ...
//   signals.Wait();                    // until SIGINT or SIGTERM
#pragma once

#include <signal.h>

#include <string>

namespace standins {

// "host:port" into its parts; an empty host (":8080") is 127.0.0.1. False when there is no colon
// or the port is not a number.
bool SplitHostPort(const std::string& addr, std::string* host, int* port);

// SplitHostPort for the programs' -port flag; a value that is no host:port is reported on stderr.
bool ParsePortFlag(const std::string& flag, std::string* host, int* port);

// SIGINT and SIGTERM taken by a waiting thread, never by a handler.
class StopSignals {
 public:
  // Blocks both in the calling thread and so in every thread started after.
  StopSignals();
  // Waits for the first of them.
  void Wait() const;

 private:
  sigset_t signals_;
};

}  // namespace standins
