#include "imagegen/pkg/program/stop_signals.h"

#include <pthread.h>

#include <thread>
#include <utility>

namespace imagegen::program {

StopSignals::StopSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

void StopSignals::WatchDetached(std::function<void()> on_signal) const {
  std::thread([signals = signals_, on_signal = std::move(on_signal)] {
    int received = 0;
    sigwait(&signals, &received);
    on_signal();
  }).detach();
}

}  // namespace imagegen::program
