// Segmentation status of a task's picture.
//
//   GET  /api/v1/agent/segment?taskId=&image=    -> {"taskId","status","data"}
//   POST /api/v1/agent/updateSegment             {"taskId","image"} -> no data
//
// "status" is "Error", "OutOfDate" or "Success" for a stored segmentation (with its data as a
// JSON text), "Segmenting" while none is stored (data null); asking switches a task whose
// segmentation is off ("Closed") on. updateSegment throws the stored result away and queues the
// task again.
//
// Thread-safety: no state.
#pragma once

#include "appserver/http/context.h"
#include "appserver/http/handler.h"

namespace kavrel::http {

// `segmentHandler`.
class SegmentHandler : public Handler {
 public:
  void GetSegment(Context& c) const;
  void UpdateSegment(Context& c) const;
};

}  // namespace kavrel::http
