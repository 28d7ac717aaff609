// Metrics of the preprocess, in MetricsRegistry (no help text, no constant labels), each a
// histogram with one label "success" ("true" or "false") and buckets 1, 2, 4, ... 512 seconds:
//   ai_backend_task_execution_preprocess   duration of one preprocessing (Process)
//   ai_backend_command_prompt_rewrite      duration of one prompt-rewrite call
//
// Thread-safety: safe from any thread.
#pragma once

#include <chrono>

#include "prometheus/family.h"
#include "prometheus/histogram.h"

namespace kavrel::preprocess {

// Registers both families (once; a refused registration is ignored).
void RegisterMetrics();

prometheus::Family<prometheus::Histogram>& PreprocessHistogram();
prometheus::Family<prometheus::Histogram>& PromptRewriteHistogram();

// One observation of `elapsed` seconds under success "true" / "false".
void Observe(prometheus::Family<prometheus::Histogram>& family, bool success,
             std::chrono::steady_clock::duration elapsed);

}  // namespace kavrel::preprocess
