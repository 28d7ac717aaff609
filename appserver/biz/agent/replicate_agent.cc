// The category "replicate": a new task in the likeness of one result of an earlier run, steered
// by a prompt, a scene template or a text description. The source (task number, run number, unit,
// image and the source's category as the page knows it) is stored with the task: the unit and
// image when saved (they must be the user's own finished result), the run before every run: the source run must still exist and be of a category that may be replicated.
#include <string>

#include "appserver/biz/agent/agent_handler.h"
#include "appserver/biz/agent/create_task.h"
#include "appserver/biz/agent/run.h"
#include "appserver/biz/agent/util.h"
#include "appserver/biz/codes/answer.h"
#include "appserver/biz/i18n/i18n.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/agent/execution_queries.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "base/status_macros.h"

namespace kavrel::biz {
namespace {

namespace pt = model::param_type;
namespace an = model::agent_name;
namespace seg = model::segment_status;

// The run downloads the source image and copies the source unit's options and prompts, so both
// are checked as the other categories check theirs: the unit is the user's (else ResDenial),
// finished, and the image one of its results (else ResParamError). An image without a unit
// could not be checked at all.
absl::Status CopyReplicateSource(const std::string& uid, model::AgentRequestParams& params,
                                 const schema::SaveAgentTaskRequest& req) {
  const bool has_unit =
      req.replicate_from_unit_id.has_value() && !req.replicate_from_unit_id->empty();
  absl::Status refused;
  if (!has_unit && req.replicate_from_image.has_value() && !req.replicate_from_image->empty()) {
    refused = codes::Error(codes::ResParamError);
  } else {
    refused = ParseReplicateParams(uid, params, req);
  }
  if (!refused.ok()) {
    log::Infof(
        "replicate source refused,uid:%v,replicateFromUnitId:%v,replicateFromImage:%v,code:%v", uid, req.replicate_from_unit_id.value_or(""), req.replicate_from_image.value_or(""),
               codes::AnswerCode(refused).Code);
    return refused;
  }
  params.replicate_from_task_agent_name = req.replicate_from_task_agent_name;
  return absl::OkStatus();
}

// `checkReplicateAgentSpecialRequestParams`: OK when the stored source may be replicated; a source
// of a category that cannot be replicated answers ResValidTaskNumber.
absl::Status CheckReplicateSource(const model::AgentTask& task) {
  if (!task.request_params.has_value()) return codes::Error(codes::ResParamError);
  const model::AgentRequestParams& p = *task.request_params;
  if (!p.replicate_from_task_no.has_value() || !p.replicate_from_execute_seq.has_value() ||
      !p.replicate_from_task_agent_name.has_value()) {
    return codes::Error(codes::ResParamError);
  }
  absl::StatusOr<model::AgentTaskExecution> source =
      agent::AgentExecutionQueries().GetExecutionByTaskNumAndSeq(
          mongo::Background(), *p.replicate_from_task_no, *p.replicate_from_execute_seq);
  if (!source.ok()) return codes::WithCode(source.status(), codes::ResParamError);
  if (!an::IsReplicable(source->agent_name)) return codes::Error(codes::ResValidTaskNumber);
  return absl::OkStatus();
}

class ReplicateAgent : public AgentHanlder {
 public:
  absl::StatusOr<schema::SaveAgentTaskResponse> CreateTask(
      const std::string& uid, schema::SaveAgentTaskRequest req,
      const translation::Localizer* localizer) const override {
    model::AgentRequestParams params = BuildBasicParams(req);
    KAVREL_RETURN_IF_ERROR(CopyReplicateSource(uid, params, req));
    // The type's fields are taken as they come; a type outside the three is still accepted here
    // and refused by the first run.
    if (req.param_type == pt::kTemplate) {
      params.location_id = req.location_id;
      params.fashion_model_id = req.fashion_model_id;
      params.tag_ids = req.tag_ids;
    } else if (req.param_type == pt::kTextDescription) {
      params.text_description = req.text_description;
    } else if (req.param_type == pt::kPrompt) {
      params.pos_prompt = req.pos_prompt;
      params.neg_prompt = req.neg_prompt;
      params.denoise_type = req.denoise_type;
    }
    CreateTaskRequest create;
    create.source = std::string(model::source::kWorkspace);
    create.agent_name = req.agent_name;
    create.agent_version = req.agent_version;
    create.task_prefix = i18n::GetMessage(localizer, i18n::kGenImgTaskPrefix);
    create.request_params = params;
    create.segment_status = std::string(seg::kPending);
    create.segment_body_status = std::string(seg::kClosed);
    absl::StatusOr<CreateTaskResponse> made = CreateTaskService().CreateTask(uid, create);
    if (!made.ok()) return made.status();
    return schema::SaveAgentTaskResponse{made->task_id, std::nullopt, OneRunPrice(params),
                                         std::nullopt};
  }

  absl::StatusOr<schema::SaveAgentTaskResponse> UpdateTask(
      const std::string& uid, schema::SaveAgentTaskRequest req) const override {
    absl::StatusOr<model::AgentTask> task = CheckTaskToUpdate(uid, req);
    if (!task.ok()) return task.status();
    model::AgentRequestParams params = BuildBasicParams(req);
    // Written again on every save: a field the body leaves out is removed.
    KAVREL_RETURN_IF_ERROR(CopyReplicateSource(uid, params, req));
    absl::Status parsed;
    if (req.param_type == pt::kPrompt) {
      parsed = ParsePromptParams(params, req);
    } else if (req.param_type == pt::kTemplate) {
      parsed = ParseTemplateParams(params, req);
    } else if (req.param_type == pt::kTextDescription) {
      parsed = ParseTextDescriptionParams(params, req);
    } else {
      return codes::Error(codes::ResParamError);
    }
    KAVREL_RETURN_IF_ERROR(parsed);
    KAVREL_RETURN_IF_ERROR(SetShowImage(uid, &task.value(), params, req));
    agent::SaveTaskRequest save;
    save.task_id = task->id;
    save.params = params;
    absl::Status saved =
        agent::AgentTaskService().SaveTask(mongo::Background(), save, task->segment_body_status);
    if (!saved.ok()) return SaveFailure(saved);
    return schema::SaveAgentTaskResponse{task->id.ToHex(), params.show_image, OneRunPrice(params),
                                         std::nullopt};
  }

  absl::StatusOr<schema::ExecuteAgentTaskResponse> ExecuteTask(
      const std::string& uid, schema::ExecuteAgentTaskRequest req) const override {
    absl::StatusOr<model::AgentTask> task = CheckPermissionByUidAndTaskId(uid, req.task_id);
    if (!task.ok()) return task.status();
    KAVREL_RETURN_IF_ERROR(CheckReplicateSource(*task));
    return RunCheckedStudioTask(
        uid, *task, req,
        ExecuteStudioTaskCheckRequestParams(*task, NeedMask(*task), /*accepts_replicate=*/false));
  }
};

}  // namespace

std::unique_ptr<AgentHanlder> NewReplicateAgent() { return std::make_unique<ReplicateAgent>(); }

}  // namespace kavrel::biz
