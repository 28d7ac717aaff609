#include "appserver/http/handlers/replica_routes.h"

#include <string>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_queries.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/face_mask_check/face_mask_check.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/tools/tools.h"
#include "appserver/pkg/user/user.h"

namespace kavrel::http {
namespace {

namespace an = model::agent_name;
namespace pt = model::param_type;
namespace fs = model::face_detect_status;

bool IsPlayground(const std::optional<model::AgentRequestParams>& params) {
  return params.has_value() &&
         (params->param_type == pt::kImage2Image || params->param_type == pt::kText2Image);
}

}  // namespace

void ReplicaTaskHandler::ReplicableExecutions(Context& c) const {
  const std::optional<std::string> text = c.request().Query("taskNo");
  const std::optional<int64_t> number = text ? tools::ParseDecimal(*text) : std::nullopt;
  if (!number) return WriteErrorResponse(c, codes::ResParamError);
  absl::StatusOr<model::AgentTask> task =
      agent::AgentTaskService().GetTaskByNumber(mongo::Background(), *number);
  if (!task.ok()) return WriteErrorResponse(c, codes::ResValidTaskNumber);
  if (!an::IsReplicable(task->agent_name)) return WriteErrorResponse(c, codes::ResValidTaskNumber);
  if (task->uid != Uid(c).first) return WriteErrorResponse(c, codes::ResOtherUsersTaskNumber);
  if (IsPlayground(task->request_params)) {
    return WriteErrorResponse(c, codes::WithKey(codes::ResValidTaskNumber,
                                                i18n::kResCannotReplicateTask));
  }
  absl::StatusOr<agent::GetTaskExecutionAndUnitsResponse> runs =
      agent::AgentTaskQueries().GetTaskExecutionAndUnits(
          mongo::Background(), {.task_id = task->id.ToHex(), .page = 0, .page_size = 0},
          mongo::Doc{{"executeSeq", 1}, {"taskId", 1}, {"status", 1}},
          mongo::Doc{{"taskId", 1}, {"results", 1}, {"status", 1}, {"executionId", 1}});
  if (!runs.ok()) return WriteErrorResponse(c, codes::ResFail);
  Json list = Json::array();
  for (const agent::TaskExecutionAndUnits& run : runs->task_execution_and_units) {
    if (run.execution.status != model::execution_status::kSuccess) continue;
    Json results = Json::array();
    for (const model::AgentTaskExecutionUnit& unit : run.units) {
      if (unit.status != model::unit_status::kSuccess) continue;
      for (const model::AgentTaskExecutionUnitResult& r : unit.results) {
        if (r.is_nsfw) continue;
        Json entry = Json::object();
        entry["unitId"] = unit.id.ToHex();
        if (!r.final_image.empty()) entry["image"] = r.final_image;
        results.push_back(std::move(entry));
      }
    }
    if (results.empty()) continue;
    list.push_back(Json{{"taskId", run.execution.task_id},
                        {"executionId", run.execution.id.ToHex()},
                        {"executeSeq", run.execution.execute_seq},
                        {"results", std::move(results)}});
  }
  WriteSuccessResponse(c, Json{{"list", std::move(list)}});
}

void ReplicaTaskHandler::FaceMaskCheck(Context& c) const {
  const std::string uid = Uid(c).first;
  absl::StatusOr<model::MerchantDoc> user = user::UserService().GetUserById(mongo::Background(), uid);
  if (!user.ok()) return WriteErrorResponse(c, codes::ResFail);
  if (user->is_employee) return WriteSuccessResponse(c, Json{{"status", "Pass"}});
  absl::StatusOr<model::AgentTaskExecutionUnit> unit = agent::AgentTaskService().GetTaskExecutionUnit(
      mongo::Background(), c.request().QueryOr("unitId"));
  if (!unit.ok()) return WriteErrorResponse(c, codes::ResFail);
  if (unit->uid != uid) return WriteErrorResponse(c, codes::ResDenial);
  const face_mask_check::FaceMaskServiceImpl& faces = face_mask_check::FaceMaskService();
  auto record = faces.GetFaceDetTask(mongo::Background(), unit->execution_id);
  if (!record.ok()) return WriteErrorResponse(c, codes::ResFail);
  std::string_view status = "Pending";
  if (record->has_value()) {
    const model::FaceDetectTask& r = **record;
    if (r.status == fs::kFailed) {
      // Queued again for the worker; a failed re-queue is tried again on the next demand.
      (void)faces.ReDetFailedTask(mongo::Background(), unit->execution_id);
      status = "Error";
    } else if (r.status == fs::kCompleted) {
      status = r.result != 0 ? "Fail" : "Pass";
    }
    return WriteSuccessResponse(c, Json{{"status", status}});
  }
  absl::StatusOr<model::AgentTaskExecution> execution =
      agent::AgentTaskService().GetTaskExecution(mongo::Background(), unit->execution_id);
  if (!execution.ok()) return WriteErrorResponse(c, codes::ResFail);
  if (IsPlayground(execution->request_params)) {
    return WriteErrorResponse(c, codes::WithKey(codes::ResFail, i18n::kResCannotReplicateTask));
  }
  const std::optional<model::AgentRequestParams>& params = execution->request_params;
  if (!params.has_value() || !params->show_image.has_value() || !params->mask_base64.has_value()) {
    return WriteErrorResponse(c, codes::ResFail);
  }
  if (!faces.NewFaceDetTask(mongo::Background(), unit->execution_id, *params->show_image,
                            *params->mask_base64).ok()) {
    return WriteErrorResponse(c, codes::ResFail);
  }
  WriteSuccessResponse(c, Json{{"status", status}});
}

}  // namespace kavrel::http
