// The broker's eight metric vectors, with empty help texts, the given constant labels (the
// process's CommonLabels in production) and registration into the given registry in this order.
// Histogram values are seconds; buckets 10, 100, ..., 1e10.
//
//   name                                        kind       labels
//   sd_webui_broker_init_available_sidecars     gauge      checkpoint
//   sd_webui_broker_available_sidecars          gauge      queue, checkpoint
//   sd_webui_broker_running_sidecars            gauge      queue, checkpoint
//   sd_webui_broker_img2img                     histogram  queue, sidecar
//   sd_webui_broker_txt2img                     histogram  queue, sidecar
//   sd_webui_broker_controlnet_detect           histogram  module, sidecar
//   sd_webui_broker_interrogate                 histogram  model, sidecar
//   sd_webui_broker_pending_requests            gauge      queue
//
// Thread-safety: the families and their children may be used from any thread.
#pragma once

#include <memory>
#include <string>

#include "prometheus/family.h"
#include "prometheus/gauge.h"
#include "prometheus/histogram.h"
#include "prometheus/labels.h"
#include "prometheus/registry.h"

namespace imagegen::broker {

struct BrokerMetrics {
  prometheus::Family<prometheus::Gauge>& init_available_sidecars;
  prometheus::Family<prometheus::Gauge>& available_sidecars;
  prometheus::Family<prometheus::Gauge>& running_sidecars;
  prometheus::Family<prometheus::Histogram>& img2img;
  prometheus::Family<prometheus::Histogram>& txt2img;
  prometheus::Family<prometheus::Histogram>& controlnet_detect;
  prometheus::Family<prometheus::Histogram>& interrogate;
  prometheus::Family<prometheus::Gauge>& pending_requests;

  static std::unique_ptr<BrokerMetrics> Register(prometheus::Registry& registry,
                                                 const prometheus::Labels& constant_labels);

  static const prometheus::Histogram::BucketBoundaries& Buckets();

  // Adds `delta` to the gauge child with `labels` (created at 0 on first use).
  static void AddGauge(prometheus::Family<prometheus::Gauge>& family,
                       const prometheus::Labels& labels, double delta);
  static void Observe(prometheus::Family<prometheus::Histogram>& family,
                      const prometheus::Labels& labels, double seconds);
};

}  // namespace imagegen::broker
