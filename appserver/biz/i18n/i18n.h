// Message ids of the system and GetMessage, which turns an id into the text of the request's
// language. The texts live in the message files (resources/i18n); the program holds only ids.
//
//   std::string msg = kavrel::i18n::GetMessage(localizer, kavrel::i18n::kResSuccess);
//
// Thread-safety: GetMessage is safe from any thread once the bundle is loaded.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "appserver/internal/translation/translation.h"

namespace kavrel::i18n {

// A message id ("ResSuccess").
using ReturnMessageKey = std::string_view;

// Result codes.
inline constexpr ReturnMessageKey kResSuccess = "ResSuccess";
inline constexpr ReturnMessageKey kResFail = "ResFail";
inline constexpr ReturnMessageKey kResParamError = "ResParamError";
inline constexpr ReturnMessageKey kResDenial = "ResDenial";
inline constexpr ReturnMessageKey kResInsufficientPowerError = "ResInsufficientPowerError";
inline constexpr ReturnMessageKey kResValidTaskNumber = "ResValidTaskNumber";
inline constexpr ReturnMessageKey kRestrictedRequest = "RestrictedRequest";
// Validation and limit failures.
inline constexpr ReturnMessageKey kResNoTaskError = "ResNoTaskError";
inline constexpr ReturnMessageKey kResValidTaskNameError = "ResValidTaskNameError";
inline constexpr ReturnMessageKey kResCannotReplicateTask = "ResCannotReplicateTask";
inline constexpr ReturnMessageKey kResCommandCanNotBeEmpty = "ResCommandCanNotBeEmpty";
inline constexpr ReturnMessageKey kResContainsSensitiveWords = "ResContainsSensitiveWords";
inline constexpr ReturnMessageKey kResImageCanNotBeEmpty = "ResImageCanNotBeEmpty";
inline constexpr ReturnMessageKey kResImageMaskCanNotBeEmpty = "ResImageMaskCanNotBeEmpty";
inline constexpr ReturnMessageKey kResMustUploadImageBeforeUploadMask =
    "ResMustUploadImageBeforeUploadMask";
inline constexpr ReturnMessageKey kResPromptCanNotBeEmpty = "ResPromptCanNotBeEmpty";
inline constexpr ReturnMessageKey kResReplicatedImageCanNotBeEmpty =
    "ResReplicatedImageCanNotBeEmpty";
inline constexpr ReturnMessageKey kResReselectCheckpoint = "ResReselectCheckpoint";
inline constexpr ReturnMessageKey kResReselectLora = "ResReselectLora";
inline constexpr ReturnMessageKey kResTemplatePlaceIsNeeded = "ResTemplatePlaceIsNeeded";
inline constexpr ReturnMessageKey kResUpscaleImageTooManyFace = "ResUpscaleImageTooManyFace";
inline constexpr ReturnMessageKey kResExceedDailyQuota = "ResExceedDailyQuota";
inline constexpr ReturnMessageKey kResExceedQuota = "ResExceedQuota";
inline constexpr ReturnMessageKey kResExceedTaskExecLimit = "ResExceedTaskExecLimit";
inline constexpr ReturnMessageKey kResExceedPlanConcLimit = "ResExceedPlanConcLimit";
// Uploads and stored sizes.
inline constexpr ReturnMessageKey kResUploadMustBeImage = "ResUploadMustBeImage";
inline constexpr ReturnMessageKey kResTaskParamsTooLarge = "ResTaskParamsTooLarge";
inline constexpr ReturnMessageKey kResMaskTooLarge = "ResMaskTooLarge";
// Texts that are not failures.
inline constexpr ReturnMessageKey kGenImgTaskPrefix = "GenImgTaskPrefix";
inline constexpr ReturnMessageKey kGenBatchTaskPrefix = "GenBatchTaskPrefix";
inline constexpr ReturnMessageKey kUpscale2kImageDescription = "Upscale2kImageDescription";
inline constexpr ReturnMessageKey kResApiPlanDurationUnit = "ResApiPlanDurationUnit";
inline constexpr ReturnMessageKey kPanicErrorTypeBind = "PanicErrorTypeBind";
inline constexpr ReturnMessageKey kPanicErrorTypePrivate = "PanicErrorTypePrivate";

// Every id the system uses; each message file defines them all.
inline constexpr std::array<ReturnMessageKey, 34> kAllMessageKeys = {
    kResSuccess, kResFail, kResParamError, kResDenial, kResInsufficientPowerError,
    kResValidTaskNumber, kRestrictedRequest, kResNoTaskError, kResValidTaskNameError,
    kResCannotReplicateTask, kResCommandCanNotBeEmpty, kResContainsSensitiveWords,
    kResImageCanNotBeEmpty, kResImageMaskCanNotBeEmpty, kResMustUploadImageBeforeUploadMask,
    kResPromptCanNotBeEmpty, kResReplicatedImageCanNotBeEmpty, kResReselectCheckpoint,
    kResReselectLora, kResTemplatePlaceIsNeeded, kResUpscaleImageTooManyFace,
    kResExceedDailyQuota, kResExceedQuota, kResExceedTaskExecLimit, kResExceedPlanConcLimit,
    kResUploadMustBeImage, kResTaskParamsTooLarge, kResMaskTooLarge,
    kGenImgTaskPrefix, kGenBatchTaskPrefix, kUpscale2kImageDescription, kResApiPlanDurationUnit,
    kPanicErrorTypeBind, kPanicErrorTypePrivate};

// The text of `id` in the localizer's language, else in English, else `id` itself. A null
// localizer (a request that did not pass the language middleware) gives `id` unchanged.
std::string GetMessage(const translation::Localizer* localizer, ReturnMessageKey id);

}  // namespace kavrel::i18n
