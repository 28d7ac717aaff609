#include "imagegen/pkg/monitor/sidecar_metrics.h"

#include "imagegen/pkg/monitor/monitor.h"

namespace imagegen::monitor {
namespace {

prometheus::Family<prometheus::Histogram>& Histogram(const char* name) {
  return prometheus::BuildHistogram().Name(name).Help("").Labels(CommonLabels()).Register(
      PushRegistry());
}

}  // namespace

prometheus::Histogram::BucketBoundaries SidecarMetricFamilies::SdCallBuckets() {
  prometheus::Histogram::BucketBoundaries bounds;
  for (double bound = 10; bounds.size() < 10; bound *= 10) {
    bounds.push_back(bound);
  }
  return bounds;
}

prometheus::Histogram::BucketBoundaries SidecarMetricFamilies::SwitchBuckets() {
  prometheus::Histogram::BucketBoundaries bounds;
  for (double bound = 1; bounds.size() < 10; bound *= 3) {
    bounds.push_back(bound);
  }
  return bounds;
}

const SidecarMetricFamilies& SidecarMetrics() {
  static const SidecarMetricFamilies families{
      .running = prometheus::BuildGauge()
                     .Name("sd_webui_sidecar_running")
                     .Help("")
                     .Labels(CommonLabels())
                     .Register(PushRegistry()),
      .txt2img = Histogram("sd_webui_sidecar_sd_txt2img"),
      .img2img = Histogram("sd_webui_sidecar_sd_img2img"),
      .interrupt = Histogram("sd_webui_sidecar_sd_interrupt"),
      .switch_queue = Histogram("sd_webui_sidecar_sd_switch_queue"),
      .controlnet_detect = Histogram("sd_webui_sidecar_sd_controlnet_detect"),
      .interrogate = Histogram("sd_webui_sidecar_sd_interrogate"),
  };
  return families;
}

}  // namespace imagegen::monitor
