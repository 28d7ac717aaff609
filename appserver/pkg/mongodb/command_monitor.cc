#include "appserver/pkg/mongodb/command_monitor.h"

#include <bson/bson.h>

#include "appserver/internal/log/log.h"
#include "appserver/internal/metrics/metrics.h"

namespace kavrel::mongodb {

prometheus::Histogram::BucketBoundaries MongoOperationBuckets() {
  prometheus::Histogram::BucketBoundaries bounds;
  double bound = 10;
  for (int i = 0; i < 10; ++i) {
    bounds.push_back(bound);
    bound *= 20;
  }
  return bounds;
}

namespace {

prometheus::Family<prometheus::Histogram>& BuildFamily(prometheus::Registry& registry,
                                                       const std::string& name,
                                                       const prometheus::Labels& const_labels) {
  return prometheus::BuildHistogram().Name(name).Help("").Labels(const_labels).Register(registry);
}

const prometheus::Histogram::BucketBoundaries& Buckets() {
  static const auto* buckets = new prometheus::Histogram::BucketBoundaries(MongoOperationBuckets());
  return *buckets;
}

}  // namespace

std::string MongoCommandMonitor::StartedText(const StartedEvent& e) {
  return common::Sprintf(
      "{Command:%v DatabaseName:%v CommandName:%v RequestID:%v ConnectionID:%v "
      "ServerConnectionID:%v}",
      e.command.empty() ? std::string() : e.command.ToJson(), e.database_name, e.command_name, e.request_id, e.host,
      e.server_connection_id);
}

MongoCommandMonitor::MongoCommandMonitor(prometheus::Registry& registry)
    : operations_(BuildFamily(registry, "ai_backend_mongodb_operation",
                              metrics::MetricsConstLabels())),
      slow_operations_(BuildFamily(registry, "ai_backend_slow_mongodb_operation",
                                   metrics::MetricsConstLabels())) {}

MongoCommandMonitor& MongoCommandMonitor::Default() {
  static MongoCommandMonitor* monitor = new MongoCommandMonitor(metrics::MetricsRegistry());
  return *monitor;
}

mongo::CommandHooks MongoCommandMonitor::Hooks() {
  mongo::CommandHooks hooks;
  hooks.started = [this](const mongo::CommandStartedEvent& e) { Started(e); };
  hooks.succeeded = [this](const mongo::CommandFinishedEvent& e) { Succeeded(e); };
  hooks.failed = [this](const mongo::CommandFinishedEvent& e) { Failed(e); };
  return hooks;
}

void MongoCommandMonitor::Started(const mongo::CommandStartedEvent& event) {
  StartedEvent started{
      .command = event.command != nullptr ? mongo::Doc::CopyNative(event.command) : mongo::Doc(),
      .database_name = std::string(event.database_name),
      .command_name = std::string(event.command_name),
      .request_id = event.request_id,
      .host = event.host,
      .server_connection_id = event.server_connection_id};
  absl::MutexLock lock(&mu_);
  started_.insert_or_assign(Key{std::this_thread::get_id(), event.request_id}, std::move(started));
}

void MongoCommandMonitor::Finished(const mongo::CommandFinishedEvent& event, bool success) {
  std::optional<StartedEvent> started;
  {
    absl::MutexLock lock(&mu_);
    auto it = started_.find(Key{std::this_thread::get_id(), event.request_id});
    if (it != started_.end()) {
      started = std::move(it->second);
      started_.erase(it);
    }
  }
  const int64_t ms = event.duration.count() / 1000;
  const prometheus::Labels labels{{"command", std::string(event.command_name)},
                                  {"success", success ? "true" : "false"}};
  operations_.Add(labels, Buckets()).Observe(static_cast<double>(ms));
  if (ms > kSlowThresholdMs) {
    slow_operations_.Add(labels, Buckets()).Observe(static_cast<double>(ms));
    log::Warnf("slow mongo opration event:%v,duration:%v",
               started ? StartedText(*started) : std::string(), ms);
  }
}

size_t MongoCommandMonitor::PendingForTest() const {
  absl::MutexLock lock(&mu_);
  return started_.size();
}

}  // namespace kavrel::mongodb
