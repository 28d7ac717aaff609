// The six image categories: accessory, product and toy (parameter types "prompt", "template",
// "textDescription") and children, mannequin and model (the same and "replicate"). Members of a
// family differ only in the segmentation states a new task starts with.
#include <string>

#include "appserver/biz/agent/agent_handler.h"
#include "appserver/biz/agent/create_task.h"
#include "appserver/biz/agent/run.h"
#include "appserver/biz/agent/util.h"
#include "appserver/biz/i18n/i18n.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "base/status_macros.h"

namespace kavrel::biz {
namespace {

namespace pt = model::param_type;
namespace seg = model::segment_status;

// One row per kind of category, so the handler class below needs no subclasses. The two states are
// only what a new task is stored with; an update works with the state the task holds by then.
struct Category {
  bool accepts_replicate;  // family B
  std::string_view segment_status;
  std::string_view segment_body_status;
};

constexpr Category kFamilyA{false, seg::kClosed, seg::kPending};
// Accessory refuses "replicate" as product and toy do, yet starts with the states of the replicate
// family, so it fits neither row and has its own.
constexpr Category kAccessory{false, seg::kPending, seg::kClosed};
constexpr Category kFamilyB{true, seg::kPending, seg::kClosed};

class CategoryAgent : public AgentHanlder {
 public:
  explicit CategoryAgent(const Category& category) : category_(category) {}

  // Stores the basic parameters without looking at whether the parameter type suits the category.
  // A product task created as "replicate" is stored with that type, but without its source
  // numbers, and is then refused by UpdateTask and ExecuteTask.
  absl::StatusOr<schema::SaveAgentTaskResponse> CreateTask(
      const std::string& uid, schema::SaveAgentTaskRequest req,
      const translation::Localizer* localizer) const override {
    model::AgentRequestParams params = BuildBasicParams(req);
    if (category_.accepts_replicate && req.param_type == pt::kReplicate) {
      params.replicate_from_task_no = req.replicate_from_task_no;
      params.replicate_from_execute_seq = req.replicate_from_execute_seq;
    }
    // There is no stored task yet, hence the null. This has to come before `params` is copied into
    // `create`, so that the stored task and the answer carry the same show image.
    KAVREL_RETURN_IF_ERROR(SetShowImage(uid, nullptr, params, req));
    CreateTaskRequest create;
    create.source = std::string(model::source::kWorkspace);
    create.agent_name = req.agent_name;
    create.agent_version = req.agent_version;
    create.task_prefix = i18n::GetMessage(localizer, i18n::kGenImgTaskPrefix);
    create.request_params = params;
    create.segment_status = std::string(category_.segment_status);
    create.segment_body_status = std::string(category_.segment_body_status);
    // `create` is a named variable because the service takes it by non-const reference. No batch
    // parameters are set here, so the request goes to the single-task service.
    absl::StatusOr<CreateTaskResponse> made = CreateTaskService().CreateTask(uid, create);
    if (!made.ok()) return made.status();
    return schema::SaveAgentTaskResponse{made->task_id, params.show_image, OneRunPrice(params),
                                         std::nullopt};
  }

  absl::StatusOr<schema::SaveAgentTaskResponse> UpdateTask(
      const std::string& uid, schema::SaveAgentTaskRequest req) const override {
    // Owner and category are checked before the request is parsed, so a refused save writes
    // nothing.
    absl::StatusOr<model::AgentTask> task = CheckTaskToUpdate(uid, req);
    if (!task.ok()) return task.status();
    model::AgentRequestParams params = BuildBasicParams(req);
    absl::Status parsed;
    if (req.param_type == pt::kPrompt) {
      parsed = ParsePromptParams(params, req);
    } else if (req.param_type == pt::kTemplate) {
      parsed = ParseTemplateParams(params, req);
    } else if (req.param_type == pt::kTextDescription) {
      parsed = ParseTextDescriptionParams(params, req);
    } else if (category_.accepts_replicate && req.param_type == pt::kReplicate) {
      parsed = ParseReplicateParams(uid, params, req);
    } else {
      // Also reached by "replicate" in a category that does not accept it.
      return codes::Error(codes::ResParamError);
    }
    KAVREL_RETURN_IF_ERROR(parsed);
    // Given the stored task, this keeps the show image of the first save even when the request
    // brings another image.
    KAVREL_RETURN_IF_ERROR(SetShowImage(uid, &task.value(), params, req));
    agent::SaveTaskRequest save;
    save.task_id = task->id;
    save.params = params;
    // Passes the body state read from the stored task, not the starting state of the category.
    absl::Status saved =
        agent::AgentTaskService().SaveTask(mongo::Background(), save, task->segment_body_status);
    if (!saved.ok()) return SaveFailure(saved);
    // Answers the stored id, so a request that spelled the id in upper case gets the stored
    // spelling back.
    return schema::SaveAgentTaskResponse{task->id.ToHex(), params.show_image, OneRunPrice(params),
                                         std::nullopt};
  }

  absl::StatusOr<schema::ExecuteAgentTaskResponse> ExecuteTask(
      const std::string& uid, schema::ExecuteAgentTaskRequest req) const override {
    absl::StatusOr<model::AgentTask> task = CheckPermissionByUidAndTaskId(uid, req.task_id);
    if (!task.ok()) return task.status();
    // The parameter check is an argument, so it has finished before the run begins; its result is
    // handed on for RunCheckedStudioTask to act on.
    return RunCheckedStudioTask(uid, *task, req,
                                ExecuteStudioTaskCheckRequestParams(*task, NeedMask(*task),
                                                                    category_.accepts_replicate));
  }

 private:
  Category category_;
};

}  // namespace

std::unique_ptr<AgentHanlder> NewModelAgent() { return std::make_unique<CategoryAgent>(kFamilyB); }
std::unique_ptr<AgentHanlder> NewMannequinAgent() {
  return std::make_unique<CategoryAgent>(kFamilyB);
}
std::unique_ptr<AgentHanlder> NewChildrenAgent() {
  return std::make_unique<CategoryAgent>(kFamilyB);
}
std::unique_ptr<AgentHanlder> NewProductAgent() {
  return std::make_unique<CategoryAgent>(kFamilyA);
}
std::unique_ptr<AgentHanlder> NewToyAgent() { return std::make_unique<CategoryAgent>(kFamilyA); }
std::unique_ptr<AgentHanlder> NewAccessoryAgent() {
  return std::make_unique<CategoryAgent>(kAccessory);
}

}  // namespace kavrel::biz
