/*
 * Turns a save request into a task's parameters and checks the parameters a stored task holds.
 * BuildBasicParams lays down the common fields and the Parse functions add those of the chosen
 * form, largely copying and leaving the judgement to the checks. The check functions read the task
 * and return a message key: an empty key means passed, and the first failing rule decides the
 * answer, so their order is visible to the user. CheckKeyToStatus turns the key into a status.
 */
#include "appserver/biz/agent/util.h"

#include "appserver/biz/codes/answer.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_batch_task_service.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/agent/playground/queries.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/nsfw/nsfw.h"
#include "appserver/pkg/plan/plan.h"
#include "appserver/pkg/template/template.h"
#include "appserver/pkg/tools/tools.h"

namespace kavrel::biz {
namespace {

using i18n::ReturnMessageKey;

constexpr int64_t kMinBatchCount = 1;
constexpr int64_t kMaxBatchCount = 128;
constexpr int64_t kBasicBatchCount = 4;
// The scene template id that the accessory category's special template carries.
constexpr int64_t kAccessoryTemplateLocation = -8;

ReturnMessageKey CheckMask(const model::AgentRequestParams& p) {
  if (!p.mask_base64.has_value() || p.mask_base64->empty()) return i18n::kResImageMaskCanNotBeEmpty;
  return "";
}

// The NSFW service's verdict on a text, as a key.
ReturnMessageKey CheckWithNsfwService(const std::string& text) {
  // A service error refuses the text with kResFail instead of letting it pass, so the caller can
  // tell an outage from a verdict.
  absl::StatusOr<bool> flagged = nsfw::NsfwChecker().CheckText(text);
  if (!flagged.ok()) {
    log::Errorf("error occurred while checking nsfw, text:%v err:%v", text, flagged.status());
    return i18n::kResFail;
  }
  return *flagged ? i18n::kResContainsSensitiveWords : "";
}

// Asks the stored word list first and the service only when the list finds nothing, so a listed
// word is refused without a service call. If the list cannot be read, the check ends with kResFail
// and the service is not asked.
ReturnMessageKey CheckSensitiveText(const std::string& text) {
  nsfw::WordCheck words = nsfw::CheckTextWithMongoWords(mongo::Background(), text);
  if (!words.error.ok()) {
    log::Errorf("error occurred while checking nsfw, text:%v err:%v", text, words.error);
    return i18n::kResFail;
  }
  if (words.not_safe) return i18n::kResContainsSensitiveWords;
  return CheckWithNsfwService(text);
}

// Both ends are allowed: 1 and 128 pass, 0 and 129 are refused.
ReturnMessageKey CheckBatchCount(int64_t count) {
  return count < kMinBatchCount || count > kMaxBatchCount ? i18n::kResParamError : "";
}

// An empty list passes. An entry without an id, or with one the catalogue lacks, is a parameter
// error, while a hidden one asks the user to choose again; the first bad entry decides.
ReturnMessageKey CheckLoras(const model::PlaygroundParams& pp) {
  for (const model::SdLora& lora : pp.sd_lora) {
    if (!lora.id.has_value()) return i18n::kResParamError;
    playground::LoraConfigPtr entry = playground::GetLora(*lora.id);
    if (!entry) return i18n::kResParamError;
    if (entry->is_hiden) return i18n::kResReselectLora;
  }
  return "";
}

// Empty, unknown, valueless and hidden ids share one key, so a checkpoint hidden after a task was
// saved asks the user for another choice.
ReturnMessageKey CheckCheckpointId(std::string_view id) {
  if (id.empty()) return i18n::kResReselectCheckpoint;
  playground::CheckpointPtr ckpt = playground::GetCheckpoint(id);
  if (!ckpt || ckpt->value.empty() || ckpt->is_hiden) return i18n::kResReselectCheckpoint;
  return "";
}

ReturnMessageKey CheckSamplerId(std::string_view id) {
  if (id.empty()) return i18n::kResParamError;
  playground::SamplingMethodPtr sampler = playground::GetSamplingMethod(id);
  if (!sampler || sampler->value.empty()) return i18n::kResParamError;
  return "";
}

ReturnMessageKey CheckSteps(const model::PlaygroundParams& pp) {
  if (!pp.sd_sampling_steps.has_value() ||
      playground::GetSdSamplingStepsValue(*pp.sd_sampling_steps) == 0) {
    return i18n::kResParamError;
  }
  return "";
}

ReturnMessageKey CheckSizeAndScale(const model::PlaygroundParams& pp) {
  if (!pp.sd_width_and_height.width.has_value()) return i18n::kResParamError;
  if (!pp.sd_width_and_height.height.has_value()) return i18n::kResParamError;
  if (!pp.sd_cfg_scale.has_value()) return i18n::kResParamError;
  return "";
}

// The reference points into `task` or to a shared empty object, so it must not outlive the task.
// With the empty object the callers' has_value tests find nothing, and no caller needs a null
// test.
const model::AgentRequestParams& ParamsOf(const model::AgentTask& task) {
  static const model::AgentRequestParams kEmpty;
  return task.request_params.has_value() ? *task.request_params : kEmpty;
}

// The single or the batch check of a playground task.
ReturnMessageKey CheckPlaygroundChoice(const model::AgentTask& task) {
  const model::AgentRequestParams& p = ParamsOf(task);
  if (!p.playground_params.has_value()) return i18n::kResParamError;
  // A batch task without a checkpoint of its own takes its choices from the batch document; one
  // that has a checkpoint is checked like a single task.
  if (!task.batch_id.empty() && !p.playground_params->sd_checkpoint.has_value()) {
    return checkPlayGroundNormalParamsWhenBatchTask(task);
  }
  return checkPlayGroundNormalParams(task);
}

// Returns from the enclosing function when the key is not empty, and evaluates `expr` once. The
// do-while makes it a single statement, so it can follow `if (need_mask)` without braces.
#define KAVREL_RETURN_IF_KEY(expr)          \
  do {                                      \
    if (ReturnMessageKey k_ = (expr); !k_.empty()) return k_; \
  } while (false)

}  // namespace

// Has to run before the form parsers: they add to this object, and ParsePlaygroundCommon leaves
// batch_count at the 4 set here when the request gives no known count.
model::AgentRequestParams BuildBasicParams(const schema::SaveAgentTaskRequest& req) {
  model::AgentRequestParams params;
  params.param_type = req.param_type;
  params.image = req.image;
  params.mask_base64 = req.mask_base64;
  params.batch_count = kBasicBatchCount;
  return params;
}

// Ownership is judged by the uid on the stored task, so knowing an id is not enough: another
// user's task answers ResDenial.
absl::StatusOr<model::AgentTask> CheckPermissionByUidAndTaskId(const std::string& uid,
                                                               std::string_view task_id) {
  absl::StatusOr<model::AgentTask> task =
      agent::AgentTaskService().GetTask(mongo::Background(), task_id);
  if (!task.ok()) return codes::WithFallback(task.status(), codes::ResParamError);
  if (task->uid != uid) return codes::Error(codes::ResDenial);
  return task;
}

absl::StatusOr<model::AgentTask> CheckTaskToUpdate(const std::string& uid,
                                                   const schema::SaveAgentTaskRequest& req) {
  if (!req.task_id.has_value()) return codes::Error(codes::ResParamError);
  absl::StatusOr<model::AgentTask> task = CheckPermissionByUidAndTaskId(uid, *req.task_id);
  if (!task.ok()) return task;
  if (task->agent_name != req.agent_name) {
    log::Infof("save names another category,uid:%v,taskId:%v,agentName:%v,stored:%v", uid,
               task->id.ToHex(), req.agent_name, task->agent_name);
    return codes::Error(codes::ResParamError);
  }
  return task;
}

absl::Status SetShowImage(const std::string& uid, const model::AgentTask* stored,
                          model::AgentRequestParams& params,
                          const schema::SaveAgentTaskRequest& req) {
  // A show image already stored wins over the request and is carried over unchanged, without
  // asking for the plan's limit. `stored` may be null, and then the request's image is used.
  if (stored != nullptr && stored->request_params.has_value() &&
      stored->request_params->show_image.has_value()) {
    params.show_image = stored->request_params->show_image;
    return absl::OkStatus();
  }
  // With no image in the request either, show_image stays as it was and the result is still OK;
  // checkImageParams refuses a task that lacks it.
  if (req.image.has_value()) {
    const int limit = plan::UserPlanService().GetImageResolutionLimitation(uid);
    absl::StatusOr<std::string> shown =
        tools::AddCdnImageSuffixByResolutionLimitation(*req.image, limit);
    if (!shown.ok()) {
      log::Errorf("Add image suffix error,%v", shown.status());
      return codes::WithCode(shown.status(), codes::ResFail);
    }
    params.show_image = *std::move(shown);
  }
  return absl::OkStatus();
}

absl::Status ParseTemplateParams(model::AgentRequestParams& params,
                                 const schema::SaveAgentTaskRequest& req) {
  params.tag_ids = req.tag_ids;
  params.fashion_model_id = req.fashion_model_id;
  params.location_id = req.location_id;
  // For accessories the location_id copied from the request is overwritten by the special
  // template's id. ExecuteTaskTemplateCheckRequestParams accepts only -8 for this category, so the
  // special template has to carry that id.
  if (req.agent_name == model::agent_name::kAccessory) {
    std::optional<tmpl::Location> special =
        tmpl::LocationService().GetSpecialTemplateIdByAgentAndVersionAndType(
            mongo::Background(), req.agent_name, req.agent_version,
            std::string(tmpl::kTemplateTypeDefault));
    if (!special.has_value()) return codes::Error(codes::ResParamError);
    params.location_id = special->id;
  }
  return absl::OkStatus();
}

absl::Status ParsePromptParams(model::AgentRequestParams& params,
                               const schema::SaveAgentTaskRequest& req) {
  params.pos_prompt = req.pos_prompt;
  params.neg_prompt = req.neg_prompt;
  params.denoise_type = req.denoise_type;
  return absl::OkStatus();
}

absl::Status ParseTextDescriptionParams(model::AgentRequestParams& params,
                                        const schema::SaveAgentTaskRequest& req) {
  params.text_description = req.text_description;
  return absl::OkStatus();
}

absl::Status ParseReplicateParams(const std::string& uid, model::AgentRequestParams& params,
                                  const schema::SaveAgentTaskRequest& req) {
  // A request without a unit id is accepted here, but replicate_from_image stays unset, and
  // ExcuteTaskReplicateCheckRequestParams then refuses the task.
  if (req.replicate_from_unit_id.has_value() && !req.replicate_from_unit_id->empty()) {
    absl::StatusOr<model::AgentTaskExecutionUnit> unit =
        agent::AgentTaskService().GetTaskExecutionUnit(mongo::Background(),
                                                       *req.replicate_from_unit_id);
    if (!unit.ok()) return codes::WithCode(unit.status(), codes::ResParamError);
    if (unit->uid != uid) return codes::Error(codes::ResDenial);
    if (unit->status != model::unit_status::kSuccess) return codes::Error(codes::ResParamError);
    const model::AgentTaskExecutionUnitResult* match = nullptr;
    if (req.replicate_from_image.has_value()) {
      // The image has to be one of the unit's own results, otherwise a request could name any
      // picture beside a valid unit id. Blocked results are passed over even when the image
      // matches.
      for (const model::AgentTaskExecutionUnitResult& r : unit->results) {
        if (!r.is_nsfw && tools::SameStoredImage(r.final_image, *req.replicate_from_image)) {
          match = &r;
          break;
        }
      }
    }
    // `match` is also null when the request gave no image, so a unit id without an image is
    // refused.
    if (match == nullptr || match->final_image.empty()) return codes::Error(codes::ResParamError);
    params.replicate_from_image = req.replicate_from_image;
  }
  params.replicate_from_unit_id = req.replicate_from_unit_id;
  params.replicate_from_task_no = req.replicate_from_task_no;
  params.replicate_from_execute_seq = req.replicate_from_execute_seq;
  return absl::OkStatus();
}

namespace {

using Settings = model::PlaygroundParams;

// Resets the named settings: a form keeps only the settings it shows.
template <auto... kMembers>
void Drop(Settings& pp) {
  ((pp.*kMembers = {}), ...);
}

// The parts both playground parsers share: every setting the request carries.
Settings ParsePlaygroundCommon(model::AgentRequestParams& params,
                               const schema::SaveAgentTaskRequest& req) {
  if (req.batch_count.has_value() && !req.batch_count->empty()) {
    if (std::optional<int> count = playground::GetSdBatchCountValue(*req.batch_count)) {
      params.batch_count = *count;
    }
  }
  params.pos_prompt = req.pos_prompt;
  params.neg_prompt = req.neg_prompt;
  // Copies the whole PlaygroundParams part of the request, so a setting added to that struct is
  // carried over without a change here; if it belongs to one form only, it has to be named in the
  // other form's Drop.
  return static_cast<const Settings&>(req);
}

}  // namespace

absl::Status ParsePlaygroundTxt2ImageParams(model::AgentRequestParams& params,
                                            const schema::SaveAgentTaskRequest& req) {
  Settings pp = ParsePlaygroundCommon(params, req);
  // Inpainting belongs to the image-to-image form.
  Drop<&Settings::sd_mask_blur, &Settings::sd_inpaint, &Settings::sd_inpainting_mask_invert,
       &Settings::sd_inpainting_fill, &Settings::sd_inpaint_full_res,
       &Settings::sd_inpaint_full_res_padding>(pp);
  params.playground_params = std::move(pp);
  return absl::OkStatus();
}

absl::Status ParsePlaygroundImage2ImageParams(model::AgentRequestParams& params,
                                              const schema::SaveAgentTaskRequest& req) {
  Settings pp = ParsePlaygroundCommon(params, req);
  // The high-resolution pass belongs to the text-to-image form.
  Drop<&Settings::sd_hr_enable, &Settings::sd_hr_scale, &Settings::sd_hr_upscaler,
       &Settings::sd_hr_step>(pp);
  params.playground_params = std::move(pp);
  return absl::OkStatus();
}

ReturnMessageKey checkImageParams(const model::AgentTask& task) {
  const model::AgentRequestParams& p = ParamsOf(task);
  if (!p.image.has_value() || !p.show_image.has_value()) return i18n::kResImageCanNotBeEmpty;
  return "";
}

// Only an absent prompt is refused here; an empty text still goes to the service. The word list of
// CheckSensitiveText is not consulted.
ReturnMessageKey checkPromptParams(const model::AgentTask& task) {
  const model::AgentRequestParams& p = ParamsOf(task);
  if (!p.pos_prompt.has_value()) return i18n::kResPromptCanNotBeEmpty;
  return CheckWithNsfwService(*p.pos_prompt);
}

// The local checks come first, so a task without an image or a needed mask is refused without a
// call to the NSFW service.
ReturnMessageKey ExecuteTaskPromptCheckRequestParams(const model::AgentTask& task,
                                                     bool need_mask) {
  KAVREL_RETURN_IF_KEY(checkImageParams(task));
  if (need_mask) KAVREL_RETURN_IF_KEY(CheckMask(ParamsOf(task)));
  return checkPromptParams(task);
}

ReturnMessageKey ExecuteTaskTemplateCheckRequestParams(const model::AgentTask& task,
                                                       bool need_mask) {
  KAVREL_RETURN_IF_KEY(checkImageParams(task));
  const model::AgentRequestParams& p = ParamsOf(task);
  if (need_mask) KAVREL_RETURN_IF_KEY(CheckMask(p));
  if (!p.location_id.has_value()) return i18n::kResTemplatePlaceIsNeeded;
  // Accessories need exactly -8, other categories 0 or more. So location 5 passes for another
  // category and fails for accessories, and -8 the other way round.
  if (task.agent_name == model::agent_name::kAccessory) {
    if (*p.location_id != kAccessoryTemplateLocation) return i18n::kResTemplatePlaceIsNeeded;
  } else if (*p.location_id < 0) {
    return i18n::kResTemplatePlaceIsNeeded;
  }
  return "";
}

ReturnMessageKey ExecuteTaskCommandCheckRequestParams(const model::AgentTask& task,
                                                      bool need_mask) {
  KAVREL_RETURN_IF_KEY(checkImageParams(task));
  const model::AgentRequestParams& p = ParamsOf(task);
  if (need_mask) KAVREL_RETURN_IF_KEY(CheckMask(p));
  // Unlike a prompt, an empty command is refused as well as an absent one. Text that remains goes
  // through both the word list and the service.
  if (!p.text_description.has_value() || p.text_description->empty()) {
    return i18n::kResCommandCanNotBeEmpty;
  }
  return CheckSensitiveText(*p.text_description);
}

// Checks presence only: that the unit belongs to the user, succeeded and holds the image is
// settled by ParseReplicateParams when it fills these fields.
ReturnMessageKey ExcuteTaskReplicateCheckRequestParams(const model::AgentTask& task,
                                                       bool need_mask) {
  KAVREL_RETURN_IF_KEY(checkImageParams(task));
  const model::AgentRequestParams& p = ParamsOf(task);
  if (need_mask) KAVREL_RETURN_IF_KEY(CheckMask(p));
  if (!p.replicate_from_image.has_value() || p.replicate_from_image->empty() ||
      !p.replicate_from_unit_id.has_value() || p.replicate_from_unit_id->empty()) {
    return i18n::kResReplicatedImageCanNotBeEmpty;
  }
  return "";
}

ReturnMessageKey ExecuteStudioTaskCheckRequestParams(const model::AgentTask& task, bool need_mask,
                                                     bool accepts_replicate) {
  namespace pt = model::param_type;
  // Mixing the member with a temporary makes this a copy in either case, and the const reference
  // keeps that copy alive to the end of the function.
  const std::string& type =
      task.request_params.has_value() ? task.request_params->param_type : std::string();
  if (type == pt::kPrompt) return ExecuteTaskPromptCheckRequestParams(task, need_mask);
  if (type == pt::kTemplate) return ExecuteTaskTemplateCheckRequestParams(task, need_mask);
  if (type == pt::kTextDescription) return ExecuteTaskCommandCheckRequestParams(task, need_mask);
  if (accepts_replicate && type == pt::kReplicate) {
    return ExcuteTaskReplicateCheckRequestParams(task, need_mask);
  }
  return i18n::kResParamError;
}

ReturnMessageKey ExecutePlaygroundTaskImage2ImageCheckRequestParams(const model::AgentTask& task,
                                                                    bool need_mask) {
  KAVREL_RETURN_IF_KEY(checkImageParams(task));
  KAVREL_RETURN_IF_KEY(checkPromptParams(task));
  const model::AgentRequestParams& p = ParamsOf(task);
  if (!p.playground_params.has_value()) return i18n::kResParamError;
  const model::PlaygroundParams& pp = *p.playground_params;
  // A mask is needed only when inpainting is switched on and the caller requires one; with
  // sd_inpaint absent or other than 1 none is asked for.
  if (pp.sd_inpaint.has_value() && *pp.sd_inpaint == 1 && need_mask) {
    KAVREL_RETURN_IF_KEY(CheckMask(p));
  }
  if (!pp.sd_denoising_strength.has_value()) return i18n::kResParamError;
  return CheckPlaygroundChoice(task);
}

ReturnMessageKey ExecutePlaygroundTaskText2ImageCheckRequestParams(const model::AgentTask& task,
                                                                   bool /*need_mask*/) {
  KAVREL_RETURN_IF_KEY(checkPromptParams(task));
  return CheckPlaygroundChoice(task);
}

// Stops at the first bad setting, in the order count, LoRAs, checkpoint, face restoring, sampler,
// steps, size and scale. A missing checkpoint asks for a new choice, a missing sampler is a
// parameter error.
ReturnMessageKey checkPlayGroundNormalParams(const model::AgentTask& task) {
  const model::AgentRequestParams& p = ParamsOf(task);
  KAVREL_RETURN_IF_KEY(CheckBatchCount(p.batch_count));
  if (!p.playground_params.has_value()) return i18n::kResParamError;
  const model::PlaygroundParams& pp = *p.playground_params;
  KAVREL_RETURN_IF_KEY(CheckLoras(pp));
  if (!pp.sd_checkpoint.has_value()) return i18n::kResReselectCheckpoint;
  KAVREL_RETURN_IF_KEY(CheckCheckpointId(*pp.sd_checkpoint));
  if (!pp.sd_restore_faces.has_value()) return i18n::kResParamError;
  if (!pp.sd_sampling_method.has_value()) return i18n::kResParamError;
  KAVREL_RETURN_IF_KEY(CheckSamplerId(*pp.sd_sampling_method));
  KAVREL_RETURN_IF_KEY(CheckSteps(pp));
  return CheckSizeAndScale(pp);
}

ReturnMessageKey checkPlayGroundNormalParamsWhenBatchTask(const model::AgentTask& task) {
  const model::AgentRequestParams& p = ParamsOf(task);
  if (!p.playground_params.has_value()) return i18n::kResParamError;
  const model::PlaygroundParams& pp = *p.playground_params;
  // CheckPlaygroundChoice comes here when the task has no checkpoint. Checkpoint and sampler then
  // both come from the batch, so a sampler set on the task alone asks for the checkpoint again.
  if (pp.sd_sampling_method.has_value()) return i18n::kResReselectCheckpoint;
  absl::StatusOr<std::optional<model::AgentBatchTask>> batch =
      agent::AgentBatchTaskService().GetAgentBatchTaskById(mongo::Background(), task.batch_id);
  // An unreadable batch and a missing one both end in kResFail, which CheckKeyToCode turns into
  // ResFail and not into a parameter error.
  if (!batch.ok() || !batch->has_value()) return i18n::kResFail;
  const model::AgentBatchTask& b = **batch;
  if (b.request_params.has_value()) {
    // Each listed id is put to the same test as a single task's choice, so one hidden checkpoint
    // among several refuses the whole task.
    for (const std::string& id : b.request_params->sd_checkpoints) {
      KAVREL_RETURN_IF_KEY(CheckCheckpointId(id));
    }
    for (const std::string& id : b.request_params->sd_sampling_methods) {
      KAVREL_RETURN_IF_KEY(CheckSamplerId(id));
    }
  }
  KAVREL_RETURN_IF_KEY(CheckBatchCount(p.batch_count));
  KAVREL_RETURN_IF_KEY(CheckLoras(pp));
  if (!pp.sd_restore_faces.has_value()) return i18n::kResParamError;
  KAVREL_RETURN_IF_KEY(CheckSteps(pp));
  return CheckSizeAndScale(pp);
}

// kResFail keeps its own code, so a failed look-up is not reported as wrong input; other keys
// travel inside ResParamError.
codes::ResultCodeEnum CheckKeyToCode(ReturnMessageKey key) {
  if (key == i18n::kResFail) return codes::ResFail;
  return codes::WithKey(codes::ResParamError, key);
}

// The empty key has to be sorted out before CheckKeyToCode, which would make a ResParamError of
// it.
absl::Status CheckKeyToStatus(ReturnMessageKey key) {
  return key.empty() ? absl::OkStatus() : codes::Error(CheckKeyToCode(key));
}

bool NeedMask(const model::AgentTask& task) {
  return task.task_source != model::source::kOpenApi;
}

}  // namespace kavrel::biz
