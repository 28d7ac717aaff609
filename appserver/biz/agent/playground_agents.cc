// The two playground categories, "text2image" and "image2image": the generation parameters are
// set by hand, and a task may be a batch task that runs a product of checkpoints, samplers and
// prompt variants under a schedule strategy. Saves are routed to the single-task or the batch-task
// service by the request's batch flag, runs by the stored task's batch id; save answers carry the
// price of one run, or of the whole batch with its split.
#include <string>

#include "appserver/biz/agent/agent_handler.h"
#include "appserver/biz/agent/create_task.h"
#include "appserver/biz/agent/run.h"
#include "appserver/biz/agent/util.h"
#include "appserver/biz/codes/answer.h"
#include "appserver/biz/i18n/i18n.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/power/pricing.h"
#include "base/status_macros.h"

namespace kavrel::biz {
namespace {

namespace pt = model::param_type;
namespace seg = model::segment_status;

// What distinguishes the two members.
struct Member {
  std::string_view param_type;  // required on update
  bool image_to_image;
};
constexpr Member kText2Image{pt::kText2Image, false};
constexpr Member kImage2Image{pt::kImage2Image, true};

power::BatchAgentTaskParam BatchParamOf(const schema::SaveAgentTaskRequest& req) {
  return power::BatchAgentTaskParam{req.pos_prompt, req.batch_task, req.schedule_strategy,
                                    req.sd_checkpoints, req.sd_sampling_methods};
}

// The price a save answers: one run, or the whole batch with its split.
absl::StatusOr<schema::SaveAgentTaskResponse> PricedAnswer(
    std::string task_id, const model::AgentRequestParams& params,
    const power::BatchAgentTaskParam& batch) {
  absl::StatusOr<power::PowerQuote> quote =
      power::CalculatePowerCommon(params, CopyAgentBatchTaskParam(batch));
  if (!quote.ok()) {
    log::Errorf("calculate power error,taskId:%v,err:%v", task_id, quote.status());
    return codes::WithCode(quote.status(), codes::ResParamError);
  }
  schema::SaveAgentTaskResponse answer;
  answer.task_id = std::move(task_id);
  answer.show_image = params.show_image;
  if (quote->split.has_value()) {
    answer.power = quote->split->total_execute_power_consume;
    answer.power_detail = CopyPowerDetail(*quote->split);
  } else {
    answer.power = quote->total * params.batch_count;
  }
  return answer;
}

class PlaygroundAgent : public AgentHanlder {
 public:
  explicit PlaygroundAgent(const Member& member) : member_(member) {}

  absl::StatusOr<schema::SaveAgentTaskResponse> CreateTask(
      const std::string& uid, schema::SaveAgentTaskRequest req,
      const translation::Localizer* localizer) const override {
    model::AgentRequestParams params = BuildBasicParams(req);
    if (member_.image_to_image) {
      KAVREL_RETURN_IF_ERROR(SetShowImage(uid, nullptr, params, req));
    }
    CreateTaskRequest create;
    create.source = std::string(model::source::kWorkspace);
    create.agent_name = req.agent_name;
    create.agent_version = req.agent_version;
    create.task_prefix = i18n::GetMessage(
        localizer, req.batch_task ? i18n::kGenBatchTaskPrefix : i18n::kGenImgTaskPrefix);
    create.request_params = params;
    create.segment_status = std::string(seg::kClosed);
    create.segment_body_status = std::string(seg::kClosed);
    create.batch_agent_task_param = BatchParamOf(req);
    absl::StatusOr<CreateTaskResponse> made = CreateTaskService().CreateTask(uid, create);
    if (!made.ok()) return made.status();
    // Priced as created: a batch without a strategy was stored under the default one.
    return PricedAnswer(made->task_id, params, *create.batch_agent_task_param);
  }

  absl::StatusOr<schema::SaveAgentTaskResponse> UpdateTask(
      const std::string& uid, schema::SaveAgentTaskRequest req) const override {
    absl::StatusOr<model::AgentTask> task = CheckTaskToUpdate(uid, req);
    if (!task.ok()) return task.status();
    const power::BatchAgentTaskParam batch = BatchParamOf(req);
    model::AgentRequestParams params = BuildBasicParams(req);
    if (req.param_type != member_.param_type) return codes::Error(codes::ResParamError);
    KAVREL_RETURN_IF_ERROR(member_.image_to_image ? ParsePlaygroundImage2ImageParams(params, req)
                                                  : ParsePlaygroundTxt2ImageParams(params, req));
    if (member_.image_to_image) {
      KAVREL_RETURN_IF_ERROR(SetShowImage(uid, &task.value(), params, req));
    } else {
      // A text-to-image task keeps the picture it was created with.
      params.image = task->request_params.has_value() ? task->request_params->image : std::nullopt;
      params.show_image = std::nullopt;
    }
    agent::SaveTaskRequest save;
    save.task_id = task->id;
    save.params = params;
    save.batch_agent_task_param = batch;
    absl::Status saved = agent::AgentServiceRouter()
                             .Route(req.batch_task)
                             .SaveTask(mongo::Background(), save, task->segment_body_status);
    if (!saved.ok()) return SaveFailure(saved);
    return PricedAnswer(task->id.ToHex(), params, batch);
  }

  absl::StatusOr<schema::ExecuteAgentTaskResponse> ExecuteTask(
      const std::string& uid, schema::ExecuteAgentTaskRequest req) const override {
    absl::StatusOr<model::AgentTask> task = CheckPermissionByUidAndTaskId(uid, req.task_id);
    if (!task.ok()) return task.status();
    const bool need_mask = NeedMask(*task);
    const i18n::ReturnMessageKey key =
        member_.image_to_image ? ExecutePlaygroundTaskImage2ImageCheckRequestParams(*task, need_mask)
                               : ExecutePlaygroundTaskText2ImageCheckRequestParams(*task, need_mask);
    KAVREL_RETURN_IF_ERROR(CheckKeyToStatus(key));
    // A task of a batch whose parameters name one checkpoint runs as a single run.
    const bool named_checkpoint = task->request_params.has_value() &&
                                  task->request_params->playground_params.has_value() &&
                                  task->request_params->playground_params->sd_checkpoint.has_value();
    const bool batch = !task->batch_id.empty() && !named_checkpoint;
    KAVREL_RETURN_IF_ERROR(CheckExecuteLimit(uid, task->id.ToHex(), req.source, batch));
    absl::StatusOr<agent::RunTaskResult> result =
        RunStoredTask(agent::AgentServiceRouter().Route(batch), *task, req);
    if (!result.ok()) {
      // Failures of a kind the answer names (a short balance, a task gone) are not logged.
      if (codes::AnswerCode(result.status()) == codes::ResFail) {
        log::Errorf("run playground task error,taskId:%v,err:%v", task->id.ToHex(),
                    result.status());
      }
      return result.status();
    }
    return RunAnswer(uid, *result);
  }

 private:
  Member member_;
};

}  // namespace

std::unique_ptr<AgentHanlder> NewPlaygroundTxt2ImageAgent() {
  return std::make_unique<PlaygroundAgent>(kText2Image);
}
std::unique_ptr<AgentHanlder> NewPlaygroundImage2ImageAgent() {
  return std::make_unique<PlaygroundAgent>(kImage2Image);
}

}  // namespace kavrel::biz
