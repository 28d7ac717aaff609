// The segmentation operations that only `web` has: reading a task's stored segmentation with its
// state, switching a task's segmentation on, and throwing a result away so the executor takes the
// task again.
//
//   absl::StatusOr<std::optional<segment::SegmentAnythingDataAndStatus>> r =
//       segment::ImageSegmentWebService().GetSegmentAnythingDataAndStatus(ctx, task_id);
//   if (r.ok() && !r->has_value()) {      // nothing stored yet
//     (void)segment::ImageSegmentWebService().StartAutoSeg(ctx, task_id);
//   }
//
// The executor (segment_executor.h) only takes tasks whose `updateTime` lies within the last 24
// hours, so both ways of putting a task back in its queue stamp `updateTime`.
//
// Thread-safety: no state; Init (segment_service.h) must have run before GetSegmentServer is used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/fileserver/fileserver.h"
#include "appserver/pkg/mongodb/driver/ctx.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/mongodb/model/tasks.h"

namespace kavrel::segment {

// `getSegmentAnythingDataAndStatusResult`: "Error" (no data), "OutOfDate" or "Success" (with
// the data text).
struct SegmentAnythingDataAndStatus {
  std::string status{};
  std::optional<std::string> data{};
};

// The web side of `segmentService`.
class SegmentWebServiceImpl {
 public:
  // `data_store` null: SegmentDataFileServer(), looked up at use.
  explicit SegmentWebServiceImpl(const fileserver::IFileServer* data_store = nullptr)
      : data_store_(data_store) {}

  // Switches the task's automatic segmentation on (`StartAutoSeg` of `segmentBodyService`): a task
  // that is still "Closed" becomes "Pending" with a new `updateTime`; any other task (or none) is
  // left alone without an error. A malformed id is logged and returned.
  absl::Status StartAutoSeg(mongo::Ctx ctx, std::string_view task_id) const;

  // The stored segmentation of the task, nullopt when there is none.
  absl::StatusOr<std::optional<model::ImageSegment>> GetImageSegment(
      mongo::Ctx ctx, std::string_view task_id) const;

  // The stored segmentation's state and data, nullopt when none is stored. "OutOfDate" when it
  // was made by an older version than the task's segmentation server (GetSegmentServer) now has.
  absl::StatusOr<std::optional<SegmentAnythingDataAndStatus>> GetSegmentAnythingDataAndStatus(
      mongo::Ctx ctx, std::string_view task_id) const;

  // In one transaction: the task "Pending" with a new `updateTime`, and its stored segmentation
  // deleted (none stored is no error). `image` plays no part.
  absl::Status ResetImageSegment(mongo::Ctx ctx, const model::AgentTask& task,
                                 std::string_view image) const;

  // The data text stored under `key` in the segmentation-data file store: a file holding one JSON
  // string gives that string decoded, any other content comes back unchanged.
  absl::StatusOr<std::string> GetSegmentAnythingData(std::string_view key) const;

 private:
  const fileserver::IFileServer* data_store_;
};
const SegmentWebServiceImpl& ImageSegmentWebService();

}  // namespace kavrel::segment
