/*
 * Turns upload requests into calls on the upload service and the task service, and maps their
 * outcomes to the response envelope. Both multipart routes take their picture through ImagePart,
 * so a broken form and a missing file give the client the same parameter error. The JSON route
 * loads the task first, compares its owner with the caller, and only then stores the mask.
 */
#include "appserver/http/handlers/upload_routes.h"

#include <optional>

#include "appserver/biz/codes/answer.h"
#include "appserver/biz/upload/upload.h"
#include "appserver/http/json_body.h"
#include "appserver/http/multipart.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_task_service.h"

namespace kavrel::http {
namespace {

struct SaveMaskRequest {
  // Optional, so that SaveMask can tell a body without the key from one that carries an empty
  // string.
  std::optional<std::string> task_id;
  std::optional<std::string> mask;
};
constexpr auto CodecFields(const SaveMaskRequest*) {
  using mongodb::codec::F;
  return std::make_tuple(F("taskId", &SaveMaskRequest::task_id),
                         F("mask", &SaveMaskRequest::mask));
}

// The form's file part "image"; none (logged) when the form is broken or has no such file.
std::optional<upload::FilePart> ImagePart(const Request& r) {
  absl::StatusOr<std::vector<FormPart>> parts = ParseMultipartForm(r);
  if (!parts.ok()) {
    log::Warnf("parse upload form error,uri:%v,err:%v", r.target(), parts.status());
    return std::nullopt;
  }
  // The returned pointer refers to an element of `parts`, so it is usable only while that vector
  // lives.
  const FormPart* file = FindFormFile(*parts, "image");
  if (file == nullptr) {
    log::Warnf("parse upload form error,uri:%v,err:%v", r.target(), "no file in field image");
    return std::nullopt;
  }
  return upload::FilePart{file->filename, file->content};
}

}  // namespace

void UploadHandler::Upload(Context& c) const {
  std::optional<upload::FilePart> file = ImagePart(c.request());
  if (!file) return WriteErrorResponse(c, codes::ResParamError);
  absl::StatusOr<nlohmann::ordered_json> r =
      upload::UploadService().UploadImageGetUrl(*file, Uid(c).first);
  if (!r.ok()) return WriteErrorResponse(c, r.status());
  WriteSuccessResponse(c, *std::move(r));
}

void UploadHandler::UploadMask(Context& c) const {
  const std::string task_id = c.request().QueryOr("taskId");
  std::optional<upload::FilePart> file = ImagePart(c.request());
  if (!file) return WriteErrorResponse(c, codes::ResParamError);
  absl::StatusOr<nlohmann::ordered_json> r =
      upload::UploadService().UploadMask(*file, Uid(c).first, task_id);
  if (!r.ok()) return WriteErrorResponse(c, r.status());
  WriteSuccessResponse(c, *std::move(r));
}

void SaveMaskHandler::SaveMask(Context& c) const {
  absl::StatusOr<SaveMaskRequest> req = BindJson<SaveMaskRequest>(c.request().body());
  // A missing taskId is folded into the failed status, so one branch below logs and answers both
  // cases. An empty taskId passes here and is left to the lookup.
  if (req.ok() && !req->task_id.has_value()) req = absl::InvalidArgumentError("taskId is required");
  if (!req.ok()) {
    log::Errorf("parse request body error , err:%v", req.status());
    return WriteErrorResponse(c, codes::ResParamError);
  }
  absl::StatusOr<model::AgentTask> task =
      agent::AgentTaskService().GetTask(mongo::Background(), *req->task_id);
  if (!task.ok()) {
    return WriteErrorResponse(c, codes::WithFallback(task.status(), codes::ResParamError));
  }
  // The owner is known only once the task is loaded, and this comparison has to stay ahead of the
  // save: without it a caller could change the mask of another user's task.
  if (task->uid != Uid(c).first) return WriteErrorResponse(c, codes::ResDenial);
  // The mask goes on as an optional, so a body without one still reaches SaveMaskOnTask.
  if (absl::Status saved = upload::SaveMaskOnTask(*task, req->mask); !saved.ok()) {
    return WriteErrorResponse(c, upload::MaskNotSaved(saved));
  }
  WriteSuccessResponse(c);
}

}  // namespace kavrel::http
