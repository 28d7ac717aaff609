// What both services of the broker share: the request pool manager, the metrics, the timer
// queue and the worker threads, the resource pools, the token checks and the timings.
#pragma once

#include <chrono>

#include "base/clock.h"
#include "imagegen/pkg/broker/res_pool.h"

namespace imagegen::broker {

class Executor;
class RequestPoolManager;
class TimerQueue;
class TokenChecker;
struct BrokerMetrics;

// Seconds on the steady clock since `start`: request durations in log lines and histograms.
inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The broker's timings (the defaults are the production values); tests shorten them, and tests
// about a period set its pace with a manual clock.
struct BrokerTimings {
  static constexpr std::chrono::milliseconds kDefaultHeartbeatInterval{2000};
  static constexpr std::chrono::milliseconds kDefaultSupplyPause{300};
  static constexpr std::chrono::milliseconds kDefaultForwardProbePause{10};
  static constexpr std::chrono::milliseconds kDefaultLoadCacheTtl{1000};

  std::chrono::milliseconds heartbeat_interval = kDefaultHeartbeatInterval;
  std::chrono::milliseconds supply_pause = kDefaultSupplyPause;
  std::chrono::milliseconds forward_probe_pause = kDefaultForwardProbePause;
  std::chrono::milliseconds load_cache_ttl = kDefaultLoadCacheTtl;
  // How late a timer may fire, so that many timers share one wake-up (timer_queue.h).
  std::chrono::milliseconds timer_resolution{5};
  // Where the timers and the Load cache read the time; outlives the server.
  const kavrel::Clock* clock = &kavrel::SteadyClock();
};

struct BrokerRuntime {
  RequestPoolManager* manager;
  BrokerMetrics* metrics;
  TimerQueue* timers;  // bookkeeping only: nothing that logs, blocks or copies a payload
  Executor* executor;  // everything that follows from a timer's decision
  const ResPoolMap* pools;
  const TokenChecker* tokens;  // null: no token checks
  BrokerTimings timings;
};

}  // namespace imagegen::broker
