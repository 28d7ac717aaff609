/*
 * Pairs the start of a MongoDB command with its finish to time it and log it when slow, and on
 * request writes distinct query shapes to a file. The hooks feed Started, which parks a copy of
 * the event under thread and request id, and Finished, which takes it out again, observes the
 * duration and decides whether the command was slow. Two mutexes keep the paths apart: mu_ guards
 * the parked events, shapes_mu_ the shapes already written. Neither is held while the other is
 * taken.
 */
#include "appserver/pkg/mongodb/command_monitor.h"

#include <bson/bson.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "appserver/internal/log/log.h"
#include "appserver/internal/metrics/metrics.h"
#include "appserver/pkg/mongodb/query_shape.h"

namespace kavrel::mongodb {

prometheus::Histogram::BucketBoundaries MongoOperationBuckets() {
  prometheus::Histogram::BucketBoundaries bounds;
  double bound = 10;
  // Bound i is 10 * 20^i milliseconds, so the last of the ten is 10 * 20^9 = 5.12e12.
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
  // Left on the heap for good, so a command finishing while static objects are destroyed can still
  // use it.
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
  if (event.command != nullptr && shape_log_fd_.load(std::memory_order_acquire) >= 0) {
    RecordShapes(event.command);
  }
  // The event's pointer and names are borrowed from the caller, so copies are kept: the finish
  // arrives after this call has returned.
  StartedEvent started{
      .command = event.command != nullptr ? mongo::Doc::CopyNative(event.command) : mongo::Doc(),
      .database_name = std::string(event.database_name),
      .command_name = std::string(event.command_name),
      .request_id = event.request_id,
      .host = event.host,
      .server_connection_id = event.server_connection_id};
  MutexLock lock(mu_);
  started_.insert_or_assign(Key{std::this_thread::get_id(), event.request_id}, std::move(started));
}

void MongoCommandMonitor::Finished(const mongo::CommandFinishedEvent& event, bool success) {
  // Moved out under the lock but used after it, so turning the command into JSON does not hold up
  // other threads. Stays empty when no start was recorded; the command is then still observed,
  // against the plain threshold.
  std::optional<StartedEvent> started;
  {
    MutexLock lock(mu_);
    auto it = started_.find(Key{std::this_thread::get_id(), event.request_id});
    if (it != started_.end()) {
      started = std::move(it->second);
      started_.erase(it);
    }
  }
  // Microseconds to whole milliseconds: 150,999 becomes 150, which the strict comparison below
  // does not count as slow.
  const int64_t ms = event.duration.count() / 1000;
  const prometheus::Labels labels{{"command", std::string(event.command_name)},
                                  {"success", success ? "true" : "false"}};
  operations_.Add(labels, Buckets()).Observe(static_cast<double>(ms));
  int64_t slow_after = kSlowThresholdMs;
  if (started.has_value() && started->command_name == "getMore") {
    // A getMore with maxTimeMS 1000 gets a threshold of 1150 ms; one without the field keeps 150.
    slow_after += started->command.GetInt64("maxTimeMS").value_or(0);
  }
  if (ms > slow_after) {
    slow_operations_.Add(labels, Buckets()).Observe(static_cast<double>(ms));
    log::Warnf("slow mongo opration event:%v,duration:%v",
               started ? StartedText(*started) : std::string(), ms);
  }
}

absl::Status MongoCommandMonitor::RecordQueryShapes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    return absl::InternalError(common::Sprintf("open %v: %v", path, std::strerror(errno)));
  }
  MutexLock lock(shapes_mu_);
  // Shapes already in an earlier file must appear in the new one too. The set and the descriptor
  // change under one lock, so RecordShapes sees both old or both new. A failed open has returned
  // before this point and leaves an earlier recording running.
  shapes_seen_.clear();
  // The old descriptor stays open: a command running right now may still be writing to it.
  shape_log_fd_.store(fd, std::memory_order_release);
  return absl::OkStatus();
}

void MongoCommandMonitor::RecordShapes(const bson_t* command) {
  std::vector<QueryShape> shapes = QueryShapesOf(mongo::Doc::CopyNative(command));
  if (shapes.empty()) return;
  MutexLock lock(shapes_mu_);
  // Read again under the lock, since RecordQueryShapes may have switched files after the check in
  // Started.
  const int fd = shape_log_fd_.load(std::memory_order_acquire);
  for (const QueryShape& shape : shapes) {
    std::string line = shape.ToDoc().ToJson();
    if (!shapes_seen_.insert(line).second) continue;
    line.push_back('\n');
    // One write per line: appends of several processes do not interleave within it.
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      log::Warnf("write query shape error, %v", std::strerror(errno));
    }
  }
}

size_t MongoCommandMonitor::PendingForTest() const {
  MutexLock lock(mu_);
  return started_.size();
}

}  // namespace kavrel::mongodb
