// The shared steps of the category handlers: turning a save request into the parameters a task
// stores, and checking a stored task's parameters before it runs.
//
// Creating:  BuildBasicParams, SetShowImage (no stored task), then the creation.
// Updating:  CheckTaskToUpdate, BuildBasicParams, the parser of the request's
//            parameter type, SetShowImage (with the stored task), then the save.
// Running:   the check of the stored parameter type; "" means the task may run.
//
//   absl::StatusOr<model::AgentTask> task = CheckTaskToUpdate(uid, req);
//   if (!task.ok()) return task.status();
//   model::AgentRequestParams params = BuildBasicParams(req);
//   KAVREL_RETURN_IF_ERROR(ParseTemplateParams(params, req));
//
// Parsers take present optional values unchanged (an empty text too) and leave absent ones
// absent; lists and dictionaries are taken whole. A step that refuses answers a failure carrying
// its code (codes.h). No step writes to the database; the look-ups log their own failures.
// Checks answer a message key (i18n.h): the first failed test's, "ResFail" when a service they
// consult failed, "" when the task passes; CheckKeyToCode is the code a handler answers for it.
//
// Thread-safety: no state; every step may run in many requests at once.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/biz/codes/codes.h"
#include "appserver/biz/i18n/i18n.h"
#include "appserver/biz/schema/schema.h"
#include "appserver/pkg/mongodb/model/tasks.h"

namespace kavrel::biz {

// Parameter type, image, mask, and a batch count of 4; nothing else.
model::AgentRequestParams BuildBasicParams(const schema::SaveAgentTaskRequest& req);

// The stored task, or a failure answering NoTask() when there is none (or it is deleted),
// ResParamError when the look-up failed otherwise (a malformed id included), ResDenial when
// another user owns it.
absl::StatusOr<model::AgentTask> CheckPermissionByUidAndTaskId(const std::string& uid,
                                                               std::string_view task_id);

// The stored task a later save names: CheckPermissionByUidAndTaskId's answers, ResParamError
// without a task id, and ResParamError when the task belongs to another category than the
// request's (its parameters would be replaced by ones it cannot run with).
absl::StatusOr<model::AgentTask> CheckTaskToUpdate(const std::string& uid,
                                                   const schema::SaveAgentTaskRequest& req);

// Sets params.show_image: the stored task's when it has one (a task keeps its first show image),
// else one made from the request's image when it has one, else none. ResFail when the image
// suffix cannot be made.
absl::Status SetShowImage(const std::string& uid, const model::AgentTask* stored,
                          model::AgentRequestParams& params,
                          const schema::SaveAgentTaskRequest& req);

// Tags, fashion model, scene template; for agent "accessory" the template is the category's
// special one (ResParamError when it has none).
absl::Status ParseTemplateParams(model::AgentRequestParams& params,
                                 const schema::SaveAgentTaskRequest& req);
// Positive and negative prompt, denoise type.
absl::Status ParsePromptParams(model::AgentRequestParams& params,
                               const schema::SaveAgentTaskRequest& req);
// The text description.
absl::Status ParseTextDescriptionParams(model::AgentRequestParams& params,
                                        const schema::SaveAgentTaskRequest& req);
// The replicate source; a named source unit must be the user's (ResDenial), finished, and hold a
// result that is not flagged and is the request's image, named as answers show it or as stored
// (tools::SameStoredImage; else ResParamError). The image is kept as the request names it.
absl::Status ParseReplicateParams(const std::string& uid, model::AgentRequestParams& params,
                                  const schema::SaveAgentTaskRequest& req);
// Prompts, the catalogue batch count, and new playground parameters: every setting of the
// request but the other form's (text to image drops the inpainting settings, image to image the
// high-resolution pass).
absl::Status ParsePlaygroundTxt2ImageParams(model::AgentRequestParams& params,
                                            const schema::SaveAgentTaskRequest& req);
absl::Status ParsePlaygroundImage2ImageParams(model::AgentRequestParams& params,
                                              const schema::SaveAgentTaskRequest& req);

// Execute-time checks of a stored task; `need_mask` is false only for tasks of source "openapi".
i18n::ReturnMessageKey ExecuteTaskPromptCheckRequestParams(const model::AgentTask& task,
                                                           bool need_mask);
i18n::ReturnMessageKey ExecuteTaskTemplateCheckRequestParams(const model::AgentTask& task,
                                                             bool need_mask);
i18n::ReturnMessageKey ExecuteTaskCommandCheckRequestParams(const model::AgentTask& task,
                                                            bool need_mask);
i18n::ReturnMessageKey ExcuteTaskReplicateCheckRequestParams(const model::AgentTask& task,
                                                             bool need_mask);
// The studio check of the task's stored parameter type (prompt, template, text description, and
// replicate where the category takes it); ResParamError for another type.
i18n::ReturnMessageKey ExecuteStudioTaskCheckRequestParams(const model::AgentTask& task,
                                                           bool need_mask, bool accepts_replicate);
i18n::ReturnMessageKey ExecutePlaygroundTaskImage2ImageCheckRequestParams(
    const model::AgentTask& task, bool need_mask);
i18n::ReturnMessageKey ExecutePlaygroundTaskText2ImageCheckRequestParams(
    const model::AgentTask& task, bool need_mask);

// Inner steps, exposed for the handlers of other categories.
i18n::ReturnMessageKey checkImageParams(const model::AgentTask& task);
i18n::ReturnMessageKey checkPromptParams(const model::AgentTask& task);
i18n::ReturnMessageKey checkPlayGroundNormalParams(const model::AgentTask& task);
i18n::ReturnMessageKey checkPlayGroundNormalParamsWhenBatchTask(const model::AgentTask& task);

// The code a handler answers for a failed check: ResFail for "ResFail", else {2002, key}.
codes::ResultCodeEnum CheckKeyToCode(i18n::ReturnMessageKey key);
// OK for "" (the task may run), else a failure answering CheckKeyToCode(key).
absl::Status CheckKeyToStatus(i18n::ReturnMessageKey key);

// Whether a task's stored parameters need a mask: every source but "openapi".
bool NeedMask(const model::AgentTask& task);

}  // namespace kavrel::biz
