#include "appserver/http/handlers/segment_routes.h"

#include <string>

#include "appserver/http/json_body.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/agent/segment/segment_web.h"
#include "appserver/pkg/mongodb/model/words.h"

namespace kavrel::http {
namespace {

using mongodb::codec::F;

struct UpdateSegmentRequest {
  std::string task_id;
  std::string image;
};
constexpr auto CodecFields(const UpdateSegmentRequest*) {
  return std::make_tuple(F("taskId", &UpdateSegmentRequest::task_id),
                         F("image", &UpdateSegmentRequest::image));
}

}  // namespace

void SegmentHandler::GetSegment(Context& c) const {
  const std::string image = c.request().QueryOr("image");
  const std::string uid = Uid(c).first;
  absl::StatusOr<model::AgentTask> task =
      agent::AgentTaskService().GetTask(mongo::Background(), c.request().QueryOr("taskId"));
  if (!task.ok()) return WriteErrorResponse(c, codes::ResFail);
  if (task->uid != uid) return WriteErrorResponse(c, codes::ResDenial);
  // The lookup reads the id in any letter case; segmentation records name the task as stored.
  const std::string task_id = task->id.ToHex();
  auto stored = segment::ImageSegmentWebService().GetSegmentAnythingDataAndStatus(
      mongo::Background(), task_id);
  if (!stored.ok()) return WriteErrorResponse(c, codes::ResFail);
  std::string status;
  Json data = Json(nullptr);
  if (stored->has_value()) {
    status = (*stored)->status;
    if ((*stored)->data.has_value()) data = *(*stored)->data;
  } else {
    absl::StatusOr<agent::TaskSegStatus> seg =
        agent::AgentTaskService().GetTaskSegStatus(mongo::Background(), task_id);
    if (!seg.ok()) {
      log::Errorf("error occurred while query task seg status, uid:%v, taskId:%v, image:%v , err:%v",
                  uid, task_id, image, seg.status());
      return WriteErrorResponse(c, codes::ResFail);
    }
    if (seg->segment_status == model::segment_status::kClosed &&
        !segment::ImageSegmentWebService().StartAutoSeg(mongo::Background(), task_id).ok()) {
      return WriteErrorResponse(c, codes::ResFail);
    }
    status = std::string(model::execution_status::kSegmenting);
  }
  WriteSuccessResponse(c, Json{{"taskId", task_id}, {"status", status}, {"data", std::move(data)}});
}

void SegmentHandler::UpdateSegment(Context& c) const {
  absl::StatusOr<UpdateSegmentRequest> req = BindJson<UpdateSegmentRequest>(c.request().body());
  if (!req.ok()) {
    log::Errorf("parse request body error, err: %v", req.status());
    return WriteErrorResponse(c, codes::ResParamError);
  }
  absl::StatusOr<model::AgentTask> task =
      agent::AgentTaskService().GetTask(mongo::Background(), req->task_id);
  if (!task.ok()) return WriteErrorResponse(c, task.status());
  if (task->uid != Uid(c).first) return WriteErrorResponse(c, codes::ResDenial);
  if (!segment::ImageSegmentWebService()
           .ResetImageSegment(mongo::Background(), *task, req->image)
           .ok()) {
    return WriteErrorResponse(c, codes::ResFail);
  }
  WriteSuccessResponse(c);
}

}  // namespace kavrel::http
