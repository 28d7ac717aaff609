// One machine-readable line per figure, printed by a benchmark beside its own table, so that
// scripts/bench.sh can gather every program's figures into one table:
//
//   BENCH<TAB>name<TAB>value<TAB>unit<TAB>baseline<TAB>target
//
//   kavrel::bench::Report("broker.relay_20MiB.p50", relayed_p50, "ms", direct_p50,
//                         kavrel::bench::RatioAtMost(1.5));
//   kavrel::bench::Report("web.executions_poll.mongo_ops", ops, "ops", plain,
//                         kavrel::bench::ValueAtMost(40));
//
// `baseline` is the comparable figure measured in the same run ("-" without one). `target` is
// "-", or "value" or "ratio" (value / baseline), then "<=" or ">=", then the limit:
// "ratio<=1.5", "value>=0.7". Numbers are printed with enough digits to be read back exactly
// enough for a table; names carry no tabs or spaces.
//
// Thread-safety: each line is written with one call, so lines of different threads never mix.
#pragma once

#include <optional>
#include <string_view>

namespace kavrel::bench {

struct Target {
  enum class Of { kNone, kValue, kRatio };
  Of of = Of::kNone;
  bool at_most = true;  // else at least
  double limit = 0;
};

inline constexpr Target NoTarget() { return {}; }
inline constexpr Target ValueAtMost(double limit) { return {Target::Of::kValue, true, limit}; }
inline constexpr Target ValueAtLeast(double limit) { return {Target::Of::kValue, false, limit}; }
inline constexpr Target RatioAtMost(double limit) { return {Target::Of::kRatio, true, limit}; }
inline constexpr Target RatioAtLeast(double limit) { return {Target::Of::kRatio, false, limit}; }

// Prints the line on standard output and flushes it. A ratio target needs a baseline.
void Report(std::string_view name, double value, std::string_view unit,
            std::optional<double> baseline, Target target = NoTarget());

}  // namespace kavrel::bench
