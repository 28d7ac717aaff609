/*
 * Formats one benchmark figure and its target as a tab-separated line and writes it to standard
 * output, with "-" for a field that has no content.
 */
#include "bench/report/report.h"

#include <cstdio>
#include <string>

namespace kavrel::bench {
namespace {

std::string Number(double v) {
  char buffer[64];
  // Six significant digits: 1.5 stays "1.5", 1234567 becomes "1.23457e+06".
  std::snprintf(buffer, sizeof(buffer), "%.6g", v);
  return buffer;
}

std::string TargetText(const Target& target) {
  if (target.of == Target::Of::kNone) return "-";
  return std::string(target.of == Target::Of::kRatio ? "ratio" : "value") +
         (target.at_most ? "<=" : ">=") + Number(target.limit);
}

}  // namespace

void Report(std::string_view name, double value, std::string_view unit,
            std::optional<double> baseline, Target target) {
  // A baseline of zero is printed as "0"; only an absent one gives "-".
  const std::string line = "BENCH\t" + std::string(name) + "\t" + Number(value) + "\t" +
                           std::string(unit.empty() ? "-" : unit) + "\t" +
                           (baseline.has_value() ? Number(*baseline) : "-") + "\t" +
                           TargetText(target) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kavrel::bench
