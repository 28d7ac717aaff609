// The segmentation executor (`segmentExecutor`): the scheduler job that segments the pictures of
// tasks whose `segmentStatus` is "Pending".
//
// A producer fetches the oldest pending task (updated within the last 24 hours, with a shown
// picture, not deleted, not already in work) and queues it; 10 workers segment the queued tasks
// through the task's endpoint and store each answer (segment_service.h); a collector forgets the
// ids of handed-back tasks. A task whose exchange failed in a retryable way stays "Pending" and is
// fetched again; after a transport failure its worker pauses first.
//
//   static segment::SegmentExecutor* executor = new segment::SegmentExecutor();
//   executor->Start(ctx);   // returns at once; the threads end when ctx is cancelled
//
// Thread-safety: Start once; the rest is internal.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/driver/doc.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "base/context.h"

namespace kavrel::segment {

struct SegmentExecutorOptions {
  int workers = 10;
  size_t queue_capacity = 10;
  // Producer pauses: nothing to fetch, a failed query.
  std::chrono::milliseconds idle_pause{100};
  std::chrono::milliseconds error_pause{3000};
  // A worker's pause after a transport failure of the exchange.
  std::chrono::milliseconds network_pause{3000};
};

class SegmentExecutor {
 public:
  explicit SegmentExecutor(SegmentExecutorOptions options = {});
  ~SegmentExecutor();
  SegmentExecutor(const SegmentExecutor&) = delete;
  SegmentExecutor& operator=(const SegmentExecutor&) = delete;

  // Starts the producer, the collector and the workers, logs "segment executor started" and
  // returns. Every thread ends once `ctx` is cancelled.
  absl::Status Start(const ContextPtr& ctx);
  // Waits for the threads after `ctx` was cancelled (tests).
  void Join();

  // The oldest fetchable task outside `exclude`; none when there is none.
  static absl::StatusOr<std::optional<model::AgentTask>> FetchOne(
      const std::vector<mongo::ObjectId>& exclude);
  // Segments one task through its endpoint and stores the outcome; a retryable failure is
  // returned without storing anything.
  static absl::Status DoSegment(const model::AgentTask& task, const ContextPtr& ctx);

 private:
  struct State;
  SegmentExecutorOptions options_{};
  std::shared_ptr<State> state_{};
};

// The package-level executor that the scheduler starts.
SegmentExecutor& DefaultSegmentExecutor();

}  // namespace kavrel::segment
