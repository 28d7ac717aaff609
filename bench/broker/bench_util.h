// Shared pieces of the broker benchmarks: statistics and a silent process logger.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "imagegen/pkg/log/log.h"
#include "spdlog/sinks/null_sink.h"

namespace bench {

inline void SilenceLogs() {
  imagegen::log::SetProcessLoggerForTest(
      imagegen::log::NewLogger(std::make_shared<spdlog::sinks::null_sink_mt>()));
}

// Sorts its own copy and picks the nearest rank; p is in percent. Adding 0.5 before truncation
// rounds the index: four values at p = 50 give 0.5 * 3 + 0.5 = 2, the third smallest.
inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Reads the steady clock, so wall-clock adjustments cannot distort an interval.
inline double MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace bench
