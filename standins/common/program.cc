/*
 * Splits listen addresses and turns stop signals into a blocking wait.
 */
#include "standins/common/program.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace standins {

bool SplitHostPort(const std::string& addr, std::string* host, int* port) {
  // The last colon counts, so "[::1]:80" splits into "[::1]" and 80.
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  *host = colon == 0 ? "127.0.0.1" : addr.substr(0, colon);
  try {
    *port = std::stoi(addr.substr(colon + 1));
  } catch (const std::exception&) {
    // std::stoi throws for text without a number and for one too large for int; the host has
    // already been written by then.
    return false;
  }
  return true;
}

bool ParsePortFlag(const std::string& flag, std::string* host, int* port) {
  if (SplitHostPort(flag, host, port)) return true;
  std::fprintf(stderr, "-port wants host:port, got %s\n", flag.c_str());
  return false;
}

StopSignals::StopSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

void StopSignals::Wait() const {
  int received = 0;
  // sigwait needs the signals blocked, which the constructor saw to.
  sigwait(&signals_, &received);
}

}  // namespace standins
