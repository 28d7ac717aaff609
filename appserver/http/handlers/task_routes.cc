/*
 * Handles the changes a user makes to a task: save, run, suspend, delete and rename. Each handler
 * validates its input first, takes the user id from the context and then passes the work to a
 * service. Save and run go through a handler object chosen by agent name, while delete and rename
 * load the task here and compare its owner before changing it. Body errors are logged and answered
 * with the parameter error code.
 */
#include "appserver/http/handlers/task_routes.h"

#include <optional>
#include <string>

#include "appserver/biz/agent/agent_handler.h"
#include "appserver/biz/agent/suspend.h"
#include "appserver/biz/schema/schema.h"
#include "appserver/http/json_body.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/mongodb/model/words.h"

namespace kavrel::http {
namespace {

// Counted in code points, not bytes, so a name of 20 three-byte characters (60 bytes) still fits.
constexpr size_t kMaxTaskNameLength = 20;

// Optional members let the handler tell a missing key from an empty string.
struct RunTaskRequest {
  std::optional<std::string> task_id;
  std::optional<std::string> agent_name;
};
constexpr auto CodecFields(const RunTaskRequest*) {
  using mongodb::codec::F;
  return std::make_tuple(F("taskId", &RunTaskRequest::task_id),
                         F("agentName", &RunTaskRequest::agent_name));
}

struct SuspendTaskRequest {
  std::optional<std::string> task_id;
};
constexpr auto CodecFields(const SuspendTaskRequest*) {
  using mongodb::codec::F;
  return std::make_tuple(F("taskId", &SuspendTaskRequest::task_id));
}

struct TaskRenameRequest {
  std::optional<std::string> task_id;
  std::optional<std::string> name;
};
constexpr auto CodecFields(const TaskRenameRequest*) {
  using mongodb::codec::F;
  return std::make_tuple(F("taskId", &TaskRenameRequest::task_id),
                         F("name", &TaskRenameRequest::name));
}

void LogBodyError(const absl::Status& err) {
  log::Errorf("parse request body error , err:%v", err);
}

}  // namespace

// Counts UTF-8 characters without rejecting bad input: a byte that does not begin a well-formed
// sequence counts as one. The bytes 61 C3 A9 give 2, and a lone C3 gives 1.
size_t CountCodePoints(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length: E4 shifted right by 4 is 0xe, so 3
    // bytes. A continuation byte in lead position matches no case and gets 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // The length check comes before the loop below, which can then read the following bytes
    // without passing the end of the text.
    bool valid = len > 0 && i + len <= text.size() && (len > 1 || c < 0x80);
    for (size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    }
    // Advancing by at least one byte guarantees that the loop ends. A sequence cut short, such as
    // E4 BD at the end, is counted byte by byte and gives 2.
    i += valid ? len : 1;
    ++count;
  }
  return count;
}

void SaveTaskHandler::SaveTask(Context& c) const {
  absl::StatusOr<nlohmann::json> body = ParseJsonObject(c.request().body());
  // A JSON failure is carried over into req, so that malformed JSON and invalid fields share the
  // one error branch below.
  absl::StatusOr<schema::SaveAgentTaskRequest> req =
      body.ok() ? schema::ParseSaveAgentTaskRequest(*body) : body.status();
  if (!req.ok()) {
    LogBodyError(req.status());
    return WriteErrorResponse(c, codes::ResParamError);
  }
  const std::string uid = Uid(c).first;
  std::unique_ptr<biz::AgentHanlder> handler = biz::NewAgentHanlder(req->agent_name);
  // A null handler means the agent name is not one that can be served, which is reported as a
  // parameter error.
  if (!handler) return WriteErrorResponse(c, codes::ResParamError);
  // The presence of a task id alone decides between update and create; only creation takes the
  // localizer.
  absl::StatusOr<schema::SaveAgentTaskResponse> result =
      req->task_id.has_value() ? handler->UpdateTask(uid, *req)
                               : handler->CreateTask(uid, *req, c.localizer());
  if (!result.ok()) return WriteErrorResponse(c, result.status());
  WriteSuccessResponse(c, schema::ToJson(*result));
}

void RunTaskHandler::RunTask(Context& c) const {
  absl::StatusOr<RunTaskRequest> req = BindJson<RunTaskRequest>(c.request().body());
  // A missing field is turned into an error status so that it is logged and answered like a body
  // that failed to parse. Past that check both optionals can be dereferenced.
  if (req.ok() && (!req->task_id.has_value() || !req->agent_name.has_value())) {
    req = absl::InvalidArgumentError("taskId and agentName are required");
  }
  if (!req.ok()) {
    LogBodyError(req.status());
    return WriteErrorResponse(c, codes::ResParamError);
  }
  const std::string uid = Uid(c).first;
  std::unique_ptr<biz::AgentHanlder> handler = biz::NewAgentHanlder(*req->agent_name);
  if (!handler) return WriteErrorResponse(c, codes::ResParamError);
  // A run started from the page is marked with the workspace source and carries no callback
  // address and a zero key id. The status passed along is one of the two that the task list shows
  // as "Pending".
  schema::ExecuteAgentTaskRequest run;
  run.task_id = *req->task_id;
  run.source = std::string(model::source::kWorkspace);
  run.callback_url = "";
  run.api_key_id = 0;
  run.next_status = std::string(model::execution_status::kPreProcess);
  absl::StatusOr<schema::ExecuteAgentTaskResponse> result = handler->ExecuteTask(uid, run);
  if (!result.ok()) return WriteErrorResponse(c, result.status());
  WriteSuccessResponse(c, schema::ToJson(*result));
}

void SuspendTaskHandler::SuspendTask(Context& c) const {
  absl::StatusOr<SuspendTaskRequest> req = BindJson<SuspendTaskRequest>(c.request().body());
  if (req.ok() && !req->task_id.has_value()) {
    req = absl::InvalidArgumentError("taskId is required");
  }
  if (!req.ok()) {
    LogBodyError(req.status());
    return WriteErrorResponse(c, codes::ResParamError);
  }
  // No task is loaded in this handler, so the user id is passed along with the task id for the
  // service to work with.
  absl::Status done = biz::SuspendTaskService().SuspendTask(*req->task_id, Uid(c).first);
  if (!done.ok()) return WriteErrorResponse(c, done);
  WriteSuccessResponse(c, true);
}

void TaskHandler::DelTask(Context& c) const {
  const std::string task_id = c.request().QueryOr("taskId");
  if (task_id.empty()) return WriteErrorResponse(c, codes::ResParamError);
  // The document is loaded first because both the owner check and DeleteTask need it.
  absl::StatusOr<model::AgentTask> task =
      agent::AgentTaskService().GetTask(mongo::Background(), task_id);
  if (!task.ok()) return WriteErrorResponse(c, task.status());
  if (task->uid != Uid(c).first) return WriteErrorResponse(c, codes::ResDenial);
  if (!agent::AgentTaskService().DeleteTask(mongo::Background(), *task).ok()) {
    return WriteErrorResponse(c, codes::ResFail);
  }
  WriteSuccessResponse(c);
}

void TaskHandler::TaskRename(Context& c) const {
  absl::StatusOr<TaskRenameRequest> req = BindJson<TaskRenameRequest>(c.request().body());
  if (!req.ok()) {
    LogBodyError(req.status());
    return WriteErrorResponse(c, codes::ResParamError);
  }
  const std::string uid = Uid(c).first;
  std::optional<model::AgentTask> task;
  // A missing task id is not reported yet; the name is checked first. A 21-character name without
  // a task id is therefore answered with the task name error, not the parameter error.
  if (req->task_id.has_value()) {
    absl::StatusOr<model::AgentTask> found =
        agent::AgentTaskService().GetTask(mongo::Background(), *req->task_id);
    if (!found.ok()) return WriteErrorResponse(c, codes::ResParamError);
    if (found->uid != uid) return WriteErrorResponse(c, codes::ResDenial);
    // Kept outside this block because the rename below uses the id of the loaded document, not the
    // text from the request.
    task = *std::move(found);
  }
  if (!req->name.has_value()) return WriteErrorResponse(c, codes::ResParamError);
  const size_t length = CountCodePoints(*req->name);
  // Accepts 1 to 20 characters; an empty name is refused with the same message as one that is too
  // long.
  if (length < 1 || length > kMaxTaskNameLength) {
    return WriteErrorResponse(c, codes::WithKey(codes::ResFail, i18n::kResValidTaskNameError));
  }
  // From here on the task is known to exist and to belong to the user, since the owner was
  // compared when it was loaded.
  if (!task.has_value()) return WriteErrorResponse(c, codes::ResParamError);
  if (!agent::AgentTaskService()
           .RenameTask(mongo::Background(), {.task_id = task->id, .name = *req->name})
           .ok()) {
    return WriteErrorResponse(c, codes::ResFail);
  }
  WriteSuccessResponse(c, Json{{"name", *req->name}});
}

}  // namespace kavrel::http
