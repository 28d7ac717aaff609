/*
 * Registers the broker's metric families and updates their labelled children. Register keeps
 * references to families the registry owns, so the registry must outlive the returned struct.
 * AddGauge and Observe then take one of these families with the variable labels that select a
 * child.
 */
#include "imagegen/pkg/broker/metrics.h"

namespace imagegen::broker {
namespace {

prometheus::Family<prometheus::Gauge>& Gauge(prometheus::Registry& registry, const char* name,
                                             const prometheus::Labels& labels) {
  return prometheus::BuildGauge().Name(name).Help("").Labels(labels).Register(registry);
}

prometheus::Family<prometheus::Histogram>& Histogram(prometheus::Registry& registry,
                                                     const char* name,
                                                     const prometheus::Labels& labels) {
  return prometheus::BuildHistogram().Name(name).Help("").Labels(labels).Register(registry);
}

}  // namespace

// Initialisers match the struct's fields by position: swapping two of the same type still compiles
// but sends values to the wrong metric name.
std::unique_ptr<BrokerMetrics> BrokerMetrics::Register(prometheus::Registry& registry,
                                                       const prometheus::Labels& labels) {
  // Aggregate initialisation evaluates in order, which is the registration order.
  return std::unique_ptr<BrokerMetrics>(new BrokerMetrics{
      Gauge(registry, "sd_webui_broker_init_available_sidecars", labels),
      Gauge(registry, "sd_webui_broker_available_sidecars", labels),
      Gauge(registry, "sd_webui_broker_running_sidecars", labels),
      Histogram(registry, "sd_webui_broker_img2img", labels),
      Histogram(registry, "sd_webui_broker_txt2img", labels),
      Histogram(registry, "sd_webui_broker_controlnet_detect", labels),
      Histogram(registry, "sd_webui_broker_interrogate", labels),
      Gauge(registry, "sd_webui_broker_pending_requests", labels),
  });
}

const prometheus::Histogram::BucketBoundaries& BrokerMetrics::Buckets() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const prometheus::Histogram::BucketBoundaries* buckets = [] {
    auto* out = new prometheus::Histogram::BucketBoundaries;
    double bound = 10;
    // The bound grows tenfold after each push, so ten passes give 10 to 1e10; a value of 25
    // seconds falls in the bucket bounded by 100.
    for (int i = 0; i < 10; ++i, bound *= 10) {
      out->push_back(bound);
    }
    return out;
  }();
  return *buckets;
}

void BrokerMetrics::AddGauge(prometheus::Family<prometheus::Gauge>& family,
                             const prometheus::Labels& labels, double delta) {
  family.Add(labels).Increment(delta);
}

void BrokerMetrics::Observe(prometheus::Family<prometheus::Histogram>& family,
                            const prometheus::Labels& labels, double seconds) {
  // The boundaries count only when Add creates the child; later calls with equal labels get the
  // existing histogram.
  family.Add(labels, Buckets()).Observe(seconds);
}

}  // namespace imagegen::broker
