// The sidecar's own metrics, created with empty help texts and CommonLabels() and registered into
// PushRegistry() on the first call of SidecarMetrics() (call it during process start). Histogram
// values are seconds.
//
//   name                                    kind       labels             buckets
//   sd_webui_sidecar_running                gauge      queue, task        -
//   sd_webui_sidecar_sd_txt2img             histogram  sidecar            kSdCallBuckets
//   sd_webui_sidecar_sd_img2img             histogram  sidecar            kSdCallBuckets
//   sd_webui_sidecar_sd_interrupt           histogram  sidecar            kSdCallBuckets
//   sd_webui_sidecar_sd_switch_queue        histogram  sidecar            kSwitchBuckets
//   sd_webui_sidecar_sd_controlnet_detect   histogram  module, sidecar    kSwitchBuckets
//   sd_webui_sidecar_sd_interrogate         histogram  model, sidecar     kSwitchBuckets
//
//   const auto& m = imagegen::monitor::SidecarMetrics();
//   m.running.Add({{"queue", queue}, {"task", "txt2img"}}).Set(1);
//   m.txt2img.Add({{"sidecar", name}}, m.SdCallBuckets()).Observe(seconds);
//
// Thread-safety: the families and their children may be used from any thread.
#pragma once

#include "prometheus/family.h"
#include "prometheus/gauge.h"
#include "prometheus/histogram.h"

namespace imagegen::monitor {

struct SidecarMetricFamilies {
  prometheus::Family<prometheus::Gauge>& running;
  prometheus::Family<prometheus::Histogram>& txt2img;
  prometheus::Family<prometheus::Histogram>& img2img;
  prometheus::Family<prometheus::Histogram>& interrupt;
  prometheus::Family<prometheus::Histogram>& switch_queue;
  prometheus::Family<prometheus::Histogram>& controlnet_detect;
  prometheus::Family<prometheus::Histogram>& interrogate;

  // 10, 100, ..., 1e10 (ten buckets): txt2img, img2img, interrupt.
  static prometheus::Histogram::BucketBoundaries SdCallBuckets();
  // 1, 3, 9, ..., 19683 (ten buckets): switch_queue, controlnet_detect, interrogate.
  static prometheus::Histogram::BucketBoundaries SwitchBuckets();
};

const SidecarMetricFamilies& SidecarMetrics();

}  // namespace imagegen::monitor
