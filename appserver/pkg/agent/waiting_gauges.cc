/*
 * Registers a fixed set of gauge families in the shared metrics registry, once per process,
 * passing each name through one local helper.
 */
#include "appserver/pkg/agent/waiting_gauges.h"

#include <exception>
#include <mutex>

#include "appserver/internal/metrics/metrics.h"
#include "prometheus/gauge.h"

namespace kavrel::agent {

void RegisterWaitingTaskGauges() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto define = [](const char* name, bool with_series) {
      // Caught per gauge, so a refused name does not stop the later ones; an exception escaping
      // call_once would leave the flag unset and the next call would run everything again.
      try {
        auto& family = prometheus::BuildGauge()
                           .Name(name)
                           .Help("")
                           .Labels(metrics::MetricsConstLabels())
                           .Register(metrics::MetricsRegistry());
        // Adding a child with no labels makes the gauge export 0 at once; a family without
        // children exports no sample.
        if (with_series) family.Add({});
      } catch (const std::exception&) {
        // The registry refuses a name that is already taken by another kind of metric.
      }
    };
    define("ai_backend_img2img_task_waiting_count", false);
    define("face_detect_task_waiting_count", true);
    define("upscale_task_waiting_count", true);
    define("segment_task_waiting_count", true);
    define("segment_body_task_waiting_count", true);
  });
}

}  // namespace kavrel::agent
