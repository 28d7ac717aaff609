// MongoCommandMonitor: times every MongoDB command of the process into two histograms and warns
// about slow ones.
//
//   ai_backend_mongodb_operation{command, success}        every finished command
//   ai_backend_slow_mongodb_operation{command, success}   commands that took more than 150 ms
//
// Both observe whole milliseconds (the duration truncated), with buckets 10, 200, 4000, ...
// (start 10, factor 20, 10 buckets). A slow command is also logged at warning as
// "slow mongo opration event:%v,duration:%v" with the text form of its started event. A getMore
// that carries maxTimeMS (a change stream's read, which waits that long for a change by request)
// is slow only when it took more than 150 ms beyond that wait.
//
//   MongoCommandMonitor& monitor = MongoCommandMonitor::Default();   // on MetricsRegistry()
//   pool_options.hooks = monitor.Hooks();
//
// On request it also writes down the shape of every query the process sends (query_shape.h),
// each once, so that the indexes can be checked against what the programs really ask:
//
//   absl::Status recording = monitor.RecordQueryShapes("/var/log/web-query-shapes.jsonl");
//
// Thread-safety: the callbacks may run concurrently on any thread (each on the thread that runs
// its command); the started-event map is guarded by a mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "absl/status/status.h"
#include "appserver/pkg/mongodb/driver/pool.h"
#include "base/mutex.h"
#include "prometheus/family.h"
#include "prometheus/histogram.h"
#include "prometheus/registry.h"

namespace kavrel::mongodb {

class MongoCommandMonitor {
 public:
  // Commands slower than this are also observed in the slow histogram and logged.
  static constexpr int64_t kSlowThresholdMs = 150;

  // Creates the two histograms in `registry`. One monitor per registry: prometheus-cpp refuses a
  // second family of the same name.
  explicit MongoCommandMonitor(prometheus::Registry& registry);
  MongoCommandMonitor(const MongoCommandMonitor&) = delete;
  MongoCommandMonitor& operator=(const MongoCommandMonitor&) = delete;

  // The process monitor, with its histograms in kavrel::metrics::MetricsRegistry(). Built on first
  // use; never destroyed.
  static MongoCommandMonitor& Default();

  // Hooks for mongo::PoolOptions; they call the three callbacks below. The monitor must outlive
  // every pool that uses them.
  mongo::CommandHooks Hooks();

  void Started(const mongo::CommandStartedEvent& event);
  void Succeeded(const mongo::CommandFinishedEvent& event) { Finished(event, true); }
  void Failed(const mongo::CommandFinishedEvent& event) { Finished(event, false); }

  // Started events waiting for their command to finish (for tests).
  size_t PendingForTest() const;

  // From now on appends the shape of every query this process sends to the file `path`, the
  // first time it is seen: one relaxed extended JSON document a line (QueryShape::ToDoc), written
  // with one append each, so several processes may share the file. The file is created (mode
  // 0600) when missing. Shapes hold field names only, never values. Fails when the file cannot
  // be opened; calling it again switches to the new file.
  absl::Status RecordQueryShapes(const std::string& path);

 private:
  void Finished(const mongo::CommandFinishedEvent& event, bool success);

  // libmongoc numbers requests per client, so two pooled clients can use the same request id at
  // once; a command starts and finishes on the thread that runs it, so the thread id makes the
  // key unique.
  using Key = std::pair<std::thread::id, int64_t>;
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return absl::HashOf(std::hash<std::thread::id>{}(k.first), k.second);
    }
  };

  prometheus::Family<prometheus::Histogram>& operations_;
  prometheus::Family<prometheus::Histogram>& slow_operations_;
  mutable Mutex mu_;
  // What a slow command's log line shows of its started event. The command is kept as BSON and
  // turned into text only when the command turns out slow: most commands never need the text.
  struct StartedEvent {
    mongo::Doc command;
    std::string database_name;
    std::string command_name;
    int64_t request_id = 0;
    std::string host;
    int32_t server_connection_id = 0;
  };
  static std::string StartedText(const StartedEvent& e);

  absl::flat_hash_map<Key, StartedEvent, KeyHash> started_ ABSL_GUARDED_BY(mu_);

  void RecordShapes(const bson_t* command);

  // -1 until RecordQueryShapes; read on every command, so kept outside the mutex.
  std::atomic<int> shape_log_fd_{-1};
  Mutex shapes_mu_;
  absl::flat_hash_set<std::string> shapes_seen_ ABSL_GUARDED_BY(shapes_mu_);
};

// The bucket bounds of both histograms: 10, 200, 4000, ..., 5.12e12.
prometheus::Histogram::BucketBoundaries MongoOperationBuckets();

}  // namespace kavrel::mongodb
