// The body-segmentation reader: a worker outside the system segments the body in a task's picture
// and leaves its answer in "image_segment_body", one document per task (keyed by the task's id).
// The preprocess mask step reads it here: whether the answer is usable, and its mask and masked
// picture, taken from the document itself or from a file in the file store that it names.
//
//   KAVREL_ASSIGN_OR_RETURN(auto result, segment::SegmentBodyService().GetSegmentBodyDataAndStatus(
//                                            mongo::Background(), task_id_hex));
//   if (!result) ...                                   // no answer (yet), or an incomplete file
//   else if (result->status == "Error") ...            // the segmentation failed
//   else use(result->base64_masked_image);
//
// Errors keep their kind: a failed store query and a failed file-store read come back unchanged
// (so callers can tell an outage, worth another try, from a broken answer), while a file that
// cannot be read whole or decoded fails with kDataLoss.
//
// Thread-safety: no state; any number of threads may read at once. Nothing is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/driver/ctx.h"
#include "appserver/pkg/mongodb/model/records.h"

namespace kavrel::segment {

// The JSON content of a body-segmentation data file (keys matched without regard to case).
struct SegmentBodyData {
  std::optional<std::string> base64_mask;
  std::optional<std::string> base64_masked_image;
};

// `getSegmentBodyDataAndStatusResult`.
struct SegmentBodyDataAndStatusResult {
  std::string status;  // "Success" or "Error"
  std::string base64_masked_image;
  std::string base64_mask;
};

// `segmentBodyService`.
class SegmentBodyServiceImpl {
 public:
  // The task's document, newest by createTime; nullopt when there is none. A query failure is
  // logged ("error occurred while query image segment , taskId:%v , err:%v") and returned.
  absl::StatusOr<std::optional<model::ImageSegmentBody>> GetImageSegmentBody(
      mongo::Ctx ctx, std::string_view task_id) const;

  // nullopt without error when the task has no document, or its data file lacks an image
  // (logged "segment body data in cos are nil, taskId:%v, cosKey:%v, err:%v"). A document with an
  // error text, or without an image and without a data file, gives status "Error" and no images;
  // otherwise "Success" with the images of the data file when it names one, else its own.
  absl::StatusOr<std::optional<SegmentBodyDataAndStatusResult>> GetSegmentBodyDataAndStatus(
      mongo::Ctx ctx, std::string_view task_id) const;
};

const SegmentBodyServiceImpl& SegmentBodyService();

// Reads and decodes a data file of SegmentDataFileServer(): the file store's error unchanged;
// "read segment body data in cos error, key:%v, err:%v" or
// "Unmarshal segment body data error, key:%v, err:%v" (kDataLoss, both logged).
absl::StatusOr<SegmentBodyData> GetSegmentBodyData(std::string_view key);

}  // namespace kavrel::segment
