// Picking the source of a replicate task.
//
//   GET /api/v1/agent/task/replicableExecutions?taskNo=  -> {"list": [{"taskId","executionId",
//                                                            "executeSeq","results":[{"unitId","image"}]}]}
//   GET /api/v1/agent/task/executionFaceDetect?unitId=   -> {"status": "Pass"|"Fail"|"Pending"|"Error"}
//
// The face check itself is done by a worker outside the system, which completes the "Pending"
// records that the second route writes; a failed check is queued again on the next demand.
//
// Thread-safety: no state.
#pragma once

#include "appserver/http/context.h"
#include "appserver/http/handler.h"

namespace kavrel::http {

// `replicaTaskHandler`.
class ReplicaTaskHandler : public Handler {
 public:
  void ReplicableExecutions(Context& c) const;
  void FaceMaskCheck(Context& c) const;
};

}  // namespace kavrel::http
