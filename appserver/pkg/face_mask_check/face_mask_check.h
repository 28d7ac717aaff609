// Face-check records ("face_detect_task"), one per execution: `web` creates a record "Pending" on
// the first demand, a face-check worker outside the system completes it ("Completed" with a
// verdict in `result`, 0 for a pass) or fails it ("Failed" with `error`), and `web` queues a
// failed record again.
//
//   absl::StatusOr<std::optional<model::FaceDetectTask>> rec =
//       face_mask_check::FaceMaskService().GetFaceDetTask(ctx, execution_id);
//   if (rec.ok() && !rec->has_value()) {
//     (void)face_mask_check::FaceMaskService().NewFaceDetTask(ctx, execution_id, image, mask);
//   }
//
// Failures are logged and returned. Thread-safety: no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/driver/ctx.h"
#include "appserver/pkg/mongodb/model/records.h"

namespace kavrel::face_mask_check {

// `faceMaskService`.
class FaceMaskServiceImpl {
 public:
  // The execution's record that is not deleted; nullopt when there is none.
  absl::StatusOr<std::optional<model::FaceDetectTask>> GetFaceDetTask(
      mongo::Ctx ctx, std::string_view execution_id) const;
  // Inserts the "Pending" record; fails (duplicate key) when the execution already has one.
  absl::Status NewFaceDetTask(mongo::Ctx ctx, std::string_view execution_id,
                              std::string_view image, std::string_view mask) const;
  // A "Failed" record back to "Pending".
  absl::Status ReDetFailedTask(mongo::Ctx ctx, std::string_view execution_id) const;
  // One conditional change of a record that is not deleted; fails when nothing was modified.
  absl::Status UpdateFaceDetTaskStatus(mongo::Ctx ctx, std::string_view execution_id,
                                       std::string_view from, std::string_view to) const;
};
const FaceMaskServiceImpl& FaceMaskService();

}  // namespace kavrel::face_mask_check
