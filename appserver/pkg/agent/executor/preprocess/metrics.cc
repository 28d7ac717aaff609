/*
 * Builds the package's histograms on first use and records durations in them; RegisterMetrics
 * forces both builds early, which InitSettings in payload.cc does at start-up.
 */
#include "appserver/pkg/agent/executor/preprocess/metrics.h"

#include "appserver/internal/metrics/metrics.h"
#include "prometheus/registry.h"

namespace kavrel::preprocess {
namespace {

const prometheus::Histogram::BucketBoundaries& Buckets() {
  static const auto* buckets =
      new prometheus::Histogram::BucketBoundaries{1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
  return *buckets;
}

prometheus::Family<prometheus::Histogram>& Build(const char* name) {
  try {
    return prometheus::BuildHistogram()
        .Name(name)
        .Labels(metrics::MetricsConstLabels())
        .Register(metrics::MetricsRegistry());
  } catch (const std::exception&) {
    // Refused by the shared registry (a clash of names): keep the family to ourselves.
    static auto* own = new prometheus::Registry();
    // A refused family still accepts observations, though without the constant labels. Refused
    // families share this one registry, which is never destroyed.
    return prometheus::BuildHistogram().Name(name).Register(*own);
  }
}

}  // namespace

prometheus::Family<prometheus::Histogram>& PreprocessHistogram() {
  static auto& family = Build("ai_backend_task_execution_preprocess");
  return family;
}

prometheus::Family<prometheus::Histogram>& PromptRewriteHistogram() {
  static auto& family = Build("ai_backend_command_prompt_rewrite");
  return family;
}

void RegisterMetrics() {
  PreprocessHistogram();
  PromptRewriteHistogram();
}

void Observe(prometheus::Family<prometheus::Histogram>& family, bool success,
             std::chrono::steady_clock::duration elapsed) {
  // Add returns the existing histogram when this label was used before, so the buckets matter only
  // the first time. 1500 ms is observed as 1.5 and falls in the bucket up to 2.
  family.Add({{"success", success ? "true" : "false"}}, Buckets())
      .Observe(std::chrono::duration<double>(elapsed).count());
}

}  // namespace kavrel::preprocess
