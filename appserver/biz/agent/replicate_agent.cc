// The category "replicate": a new task in the likeness of one result of an earlier run, steered
// by a prompt, a scene template or a text description. The source (task number, run number, unit,
// image and the source's category as the page knows it) is stored with the task: the unit and
// image when saved (they must be the user's own finished result), the run before every run: the source run must still exist and be of a category that may be replicated.
#include <string>

#include "appserver/biz/agent/agent_handler.h"
#include "appserver/biz/agent/create_task.h"
#include "appserver/biz/agent/run.h"
#include "appserver/biz/agent/util.h"
#include "appserver/biz/i18n/i18n.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/agent/execution_queries.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/power/pricing.h"

namespace kavrel::biz {
namespace {

namespace pt = model::param_type;
namespace an = model::agent_name;
namespace seg = model::segment_status;

// The run downloads the source image and copies the source unit's options and prompts, so both
// are checked as the other categories check theirs: the unit is the user's (else ResDenial),
// finished, and the image one of its results (else ResParamError). An image without a unit
// could not be checked at all.
codes::MaybeCode CopyReplicateSource(const std::string& uid, model::AgentRequestParams& params,
                                     const schema::SaveAgentTaskRequest& req) {
  const bool has_unit =
      req.replicate_from_unit_id.has_value() && !req.replicate_from_unit_id->empty();
  codes::MaybeCode refused;
  if (!has_unit && req.replicate_from_image.has_value() && !req.replicate_from_image->empty()) {
    refused = codes::ResParamError;
  } else {
    refused = ParseReplicateParams(uid, params, req);
  }
  if (refused) {
    log::Infof(
        "replicate source refused,uid:%v,replicateFromUnitId:%v,replicateFromImage:%v,code:%v", uid, req.replicate_from_unit_id.value_or(""), req.replicate_from_image.value_or(""),
               refused->Code);
    return refused;
  }
  params.replicate_from_task_agent_name = req.replicate_from_task_agent_name;
  return std::nullopt;
}

// `checkReplicateAgentSpecialRequestParams`: "" when the stored source may be replicated.
i18n::ReturnMessageKey CheckReplicateSource(const model::AgentTask& task) {
  if (!task.request_params.has_value()) return i18n::kResParamError;
  const model::AgentRequestParams& p = *task.request_params;
  if (!p.replicate_from_task_no.has_value() || !p.replicate_from_execute_seq.has_value() ||
      !p.replicate_from_task_agent_name.has_value()) {
    return i18n::kResParamError;
  }
  absl::StatusOr<model::AgentTaskExecution> source =
      agent::AgentExecutionQueries().GetExecutionByTaskNumAndSeq(
          mongo::Background(), *p.replicate_from_task_no, *p.replicate_from_execute_seq);
  if (!source.ok()) return i18n::kResParamError;
  return an::IsReplicable(source->agent_name) ? "" : i18n::kResValidTaskNumber;
}

class ReplicateAgent : public AgentHanlder {
 public:
  codes::Result<schema::SaveAgentTaskResponse> CreateTask(
      const std::string& uid, schema::SaveAgentTaskRequest req,
      const translation::Localizer* localizer) const override {
    model::AgentRequestParams params = BuildBasicParams(req);
    if (codes::MaybeCode refused = CopyReplicateSource(uid, params, req)) return *refused;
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
    codes::Result<CreateTaskResponse> made = CreateTaskService().CreateTask(uid, create);
    if (!made.ok()) return made.code();
    return schema::SaveAgentTaskResponse{made->task_id, std::nullopt, OneRunPrice(params),
                                         std::nullopt};
  }

  codes::Result<schema::SaveAgentTaskResponse> UpdateTask(
      const std::string& uid, schema::SaveAgentTaskRequest req) const override {
    if (!req.task_id.has_value()) return codes::ResParamError;
    codes::Result<model::AgentTask> task = CheckPermissionByUidAndTaskId(uid, *req.task_id);
    if (!task.ok()) return task.code();
    model::AgentRequestParams params = BuildBasicParams(req);
    // Written again on every save: a field the body leaves out is removed.
    if (codes::MaybeCode refused = CopyReplicateSource(uid, params, req)) return *refused;
    codes::MaybeCode parsed;
    if (req.param_type == pt::kPrompt) {
      parsed = ParsePromptParams(params, req);
    } else if (req.param_type == pt::kTemplate) {
      parsed = ParseTemplateParams(params, req);
    } else if (req.param_type == pt::kTextDescription) {
      parsed = ParseTextDescriptionParams(params, req);
    } else {
      return codes::ResParamError;
    }
    if (parsed) return *parsed;
    if (codes::MaybeCode code = SetShowImage(uid, &task.value(), params, req)) return *code;
    agent::SaveTaskRequest save;
    save.task_id = task->id;
    save.params = params;
    absl::Status saved =
        agent::AgentTaskService().SaveTask(mongo::Background(), save, task->segment_body_status);
    if (!saved.ok()) return SaveFailureCode(saved);
    return schema::SaveAgentTaskResponse{task->id.ToHex(), params.show_image, OneRunPrice(params),
                                         std::nullopt};
  }

  codes::Result<schema::ExecuteAgentTaskResponse> ExecuteTask(
      const std::string& uid, schema::ExecuteAgentTaskRequest req) const override {
    codes::Result<model::AgentTask> task = CheckPermissionByUidAndTaskId(uid, req.task_id);
    if (!task.ok()) return task.code();
    i18n::ReturnMessageKey key = CheckReplicateSource(*task);
    if (key.empty()) {
      const bool need_mask = NeedMask(*task);
      const std::string& type = task->request_params->param_type;
      if (type == pt::kPrompt) {
        key = ExecuteTaskPromptCheckRequestParams(*task, need_mask);
      } else if (type == pt::kTemplate) {
        key = ExecuteTaskTemplateCheckRequestParams(*task, need_mask);
      } else if (type == pt::kTextDescription) {
        key = ExecuteTaskCommandCheckRequestParams(*task, need_mask);
      } else {
        key = i18n::kResParamError;
      }
    }
    if (key == i18n::kResValidTaskNumber) return codes::ResValidTaskNumber;
    if (!key.empty()) return CheckKeyToCode(key);
    if (codes::MaybeCode limit = CheckExecuteLimit(uid, task->id.ToHex(), req.source, false)) {
      return *limit;
    }
    absl::StatusOr<agent::RunTaskResult> result =
        RunStoredTask(agent::AgentTaskService(), *task, req);
    if (!result.ok()) return RunFailureCode(result.status()).value_or(codes::ResFail);
    schema::ExecuteAgentTaskResponse answer = RunAnswer(uid, *result);
    answer.power = power::CalculatePower(*task->request_params);
    return answer;
  }
};

}  // namespace

std::unique_ptr<AgentHanlder> NewReplicateAgent() { return std::make_unique<ReplicateAgent>(); }

}  // namespace kavrel::biz
