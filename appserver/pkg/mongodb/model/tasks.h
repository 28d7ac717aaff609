// Documents of a user's generation work: the task ("img2img_task"), its runs (executions,
// "img2img_task_execution"), the image slots of a run (units, "img2img_task_execution_unit") and
// the batch task that splits a task over checkpoints, samplers and prompts ("agent_batch_task").
//
// Each record lists its fields once (CodecFields); codec::ToBson / FromBson / ToSetUpdate and the
// JSON forms (json_codec.h) follow from that table. Integer members are 64-bit in memory; "int"
// fields are stored as 32-bit integers when the value fits, kInt64 fields always as 64-bit.
//
//   AgentTaskExecutionUnit unit{.uid = uid, .idx = 1, .status = std::string(unit_status::kPreProcess)};
//   mongo::Doc doc = codec::ToBson(unit);          // "idx" is an int32
//   auto task = codec::FromBson<AgentTask>(stored); // unknown keys ignored
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/codec/time.h"
#include "appserver/pkg/mongodb/codec/value.h"
#include "appserver/pkg/mongodb/driver/doc.h"
#include "appserver/pkg/mongodb/model/words.h"

namespace kavrel::model {

using mongodb::codec::Time;
using mongodb::codec::Value;
using mongodb::codec::ValueMap;
using mongo::ObjectId;

// A LoRA with its weight. Stored under "key", sent to clients as "id".
struct SdLora {
  std::optional<std::string> id{};
  std::optional<double> weight{};
};
constexpr auto CodecFields(const SdLora*) {
  using namespace mongodb::codec;
  return std::make_tuple(F("key", "id", &SdLora::id, kOmitEmpty),
                         F("weight", &SdLora::weight, kOmitEmpty));
}

struct SdWidthAndHeight {
  std::optional<int64_t> width{};
  std::optional<int64_t> height{};
};
constexpr auto CodecFields(const SdWidthAndHeight*) {
  using namespace mongodb::codec;
  return std::make_tuple(F("width", &SdWidthAndHeight::width, kOmitEmpty | kInt64),
                         F("height", &SdWidthAndHeight::height, kOmitEmpty | kInt64));
}

// Playground settings of a task. `sd_width_and_height` is always written (as {} when empty).
// The save body (schema::SaveAgentTaskRequest) reads them and the task detail shows them through
// this table, under the JSON keys: a new setting is a member and a line here.
struct PlaygroundParams {
  std::optional<std::string> sd_clip_stop_at_last_layers{};
  std::optional<std::string> sd_checkpoint{};
  std::optional<std::string> sd_vae{};
  std::vector<SdLora> sd_lora{};
  std::optional<std::string> sd_sampling_method{};
  std::optional<std::string> sd_sampling_steps{};
  SdWidthAndHeight sd_width_and_height{};
  std::optional<int64_t> sd_restore_faces{};
  std::optional<double> sd_cfg_scale{};
  std::optional<std::string> sd_controller{};
  std::optional<double> sd_denoising_strength{};
  std::optional<int64_t> sd_inpaint{};
  std::optional<int64_t> sd_mask_blur{};
  std::optional<std::string> sd_inpainting_mask_invert{};
  std::optional<std::string> sd_inpainting_fill{};
  std::optional<std::string> sd_inpaint_full_res{};
  std::optional<int64_t> sd_inpaint_full_res_padding{};
  std::vector<ValueMap> sd_controller_params{};
  std::vector<ValueMap> sd_adetailer_params{};
  std::optional<int64_t> sd_seed{};
  std::optional<double> sd_subseed_strength{};
  std::optional<bool> sd_hr_enable{};
  std::optional<double> sd_hr_scale{};
  std::optional<std::string> sd_hr_upscaler{};
  std::optional<int64_t> sd_hr_step{};
};
constexpr auto CodecFields(const PlaygroundParams*) {
  using namespace mongodb::codec;
  using P = PlaygroundParams;
  constexpr uint32_t o = kOmitEmpty;
  constexpr uint32_t o64 = kOmitEmpty | kInt64;
  return std::make_tuple(
      F("sdClipStopAtLastLayers", &P::sd_clip_stop_at_last_layers, o),
      F("sdCheckpoint", &P::sd_checkpoint, o), F("sdVae", &P::sd_vae, o),
      F("sdLora", &P::sd_lora, o), F("sdSamplingMethod", &P::sd_sampling_method, o),
      F("sdSamplingSteps", &P::sd_sampling_steps, o),
      F("sdWidthAndHeight", &P::sd_width_and_height, o),
      F("sdRestoreFaces", &P::sd_restore_faces, o64), F("sdCfgScale", &P::sd_cfg_scale, o),
      F("sdController", &P::sd_controller, o),
      F("sdDenoisingStrength", &P::sd_denoising_strength, o), F("sdInpaint", &P::sd_inpaint, o),
      F("sdMaskBlur", &P::sd_mask_blur, o64),
      F("sdInpaintingMaskInvert", &P::sd_inpainting_mask_invert, o),
      F("sdInpaintingFill", &P::sd_inpainting_fill, o),
      F("sdInpaintFullRes", &P::sd_inpaint_full_res, o),
      F("sdInpaintFullResPadding", &P::sd_inpaint_full_res_padding, o64),
      F("sdControllerParams", &P::sd_controller_params, o),
      F("sdADetailerParams", &P::sd_adetailer_params, o), F("sdSeed", &P::sd_seed, o64),
      F("sdSubseedStrength", &P::sd_subseed_strength, o), F("sdHrEnable", &P::sd_hr_enable, o),
      F("sdHrScale", &P::sd_hr_scale, o), F("sdHrUpscaler", &P::sd_hr_upscaler, o),
      F("sdHrStep", &P::sd_hr_step, o64));
}

// The parameters a task and an execution carry. Four JSON keys differ from the stored ones:
// batchcount/batchCount, showimage/showImage, maskbase64/mask, masktype/maskType.
struct AgentRequestParams {
  std::string param_type{};
  int64_t batch_count = 0;
  std::optional<std::string> image{};
  std::optional<std::string> show_image{};
  std::optional<std::string> mask_method{};
  std::optional<std::string> mask_base64{};
  std::optional<std::string> mask_type{};
  std::optional<std::string> text_description{};
  std::optional<std::string> pos_prompt{};
  std::optional<std::string> neg_prompt{};
  std::optional<int64_t> denoise_type{};
  std::optional<int64_t> location_id{};
  std::optional<int64_t> fashion_model_id{};
  std::vector<int64_t> tag_ids{};
  std::optional<int64_t> replicate_from_task_no{};
  std::optional<int64_t> replicate_from_execute_seq{};
  std::optional<std::string> replicate_from_unit_id{};
  std::optional<std::string> replicate_from_image{};
  std::optional<std::string> replicate_from_task_agent_name{};
  std::optional<PlaygroundParams> playground_params{};
};
constexpr auto CodecFields(const AgentRequestParams*) {
  using namespace mongodb::codec;
  using P = AgentRequestParams;
  constexpr uint32_t o = kOmitEmpty;
  constexpr uint32_t o64 = kOmitEmpty | kInt64;
  return std::make_tuple(
      F("paramType", &P::param_type, o), F("batchcount", "batchCount", &P::batch_count, o),
      F("image", &P::image, o), F("showimage", "showImage", &P::show_image, o),
      F("maskMethod", &P::mask_method, o), F("maskbase64", "mask", &P::mask_base64, o),
      F("masktype", "maskType", &P::mask_type, o),
      F("textDescription", &P::text_description, o), F("posPrompt", &P::pos_prompt, o),
      F("negPrompt", &P::neg_prompt, o), F("denoiseType", &P::denoise_type, o),
      F("locationId", &P::location_id, o), F("fashionModelId", &P::fashion_model_id, o),
      F("tagIds", &P::tag_ids, o), F("replicateFromTaskNo", &P::replicate_from_task_no, o64),
      F("replicateFromExecuteSeq", &P::replicate_from_execute_seq, o64),
      F("replicateFromUnitId", &P::replicate_from_unit_id, o),
      F("replicateFromImage", &P::replicate_from_image, o),
      F("replicateFromTaskAgentName", &P::replicate_from_task_agent_name, o),
      F("playgroundParams", &P::playground_params, o));
}

// AgentTask, collection "img2img_task".
struct AgentTask {
  ObjectId id{};
  int64_t number = 0;
  std::string name{};
  std::string uid{};
  std::string task_source{};
  std::string agent_name{};
  std::string agent_version{};
  std::optional<AgentRequestParams> request_params{};
  bool is_deleted = false;
  Time create_time{};
  Time update_time{};
  Time last_run_time{};
  std::string batch_id{};
  std::string segment_status{};
  std::string segment_body_status{};
};
constexpr auto CodecFields(const AgentTask*) {
  using namespace mongodb::codec;
  using T = AgentTask;
  constexpr uint32_t o = kOmitEmpty;
  return std::make_tuple(
      F("_id", &T::id, o), F("number", &T::number, o | kInt64), F("name", &T::name, o),
      F("uid", &T::uid, o), F("taskSource", &T::task_source, o),
      F("agentName", &T::agent_name, o), F("agentVersion", &T::agent_version, o),
      F("requestParams", &T::request_params, o), F("isDeleted", &T::is_deleted),
      F("createTime", &T::create_time, o), F("updateTime", &T::update_time, o),
      F("lastRunTime", &T::last_run_time, o), F("batchId", &T::batch_id, o),
      F("segmentStatus", &T::segment_status, o),
      F("segmentBodyStatus", &T::segment_body_status, o));
}

// Broker routing and web UI options of an execution, set by the preprocess.
struct WebuiInferenceOptions {
  std::string checkpoint{};
  std::string vae{};
  std::string queue{};
  int64_t priority = 0;
  std::map<std::string, std::string> sd_webui_options{};
  std::map<std::string, std::string> preference{};
};
constexpr auto CodecFields(const WebuiInferenceOptions*) {
  using namespace mongodb::codec;
  using W = WebuiInferenceOptions;
  constexpr uint32_t o = kOmitEmpty;
  return std::make_tuple(F("checkpoint", &W::checkpoint, o), F("vae", &W::vae, o),
                         F("queue", &W::queue, o), F("priority", &W::priority, o),
                         F("sdWebuiOptions", &W::sd_webui_options, o),
                         F("preference", &W::preference, o));
}

// AgentTaskExecution, collection "img2img_task_execution". An execution ended through the error
// path also carries "errorMsg", which this record does not read; update executions with
// codec::ToSetUpdate (or single-key $set) so that key survives.
struct AgentTaskExecution {
  ObjectId id{};
  std::string uid{};
  std::string task_id{};
  std::string agent_name{};
  std::string agent_version{};
  int64_t execute_seq = 0;
  std::string source{};
  int64_t api_key_id = 0;
  std::string callback_url{};
  std::optional<AgentRequestParams> request_params{};
  std::optional<std::string> inference_params_cos_key{};
  std::string status{};
  bool is_deleted = false;
  Time create_time{};
  Time update_time{};
  int64_t retry_time = 0;
  std::string batch_id{};
  std::optional<WebuiInferenceOptions> webui_inference_options{};
  ValueMap original_inference_params{};
  bool params_rewrite = false;
  std::optional<AgentRequestParams> replicate_request_params{};
  ValueMap inference_params{};
  std::string cluster_group{};
};
constexpr auto CodecFields(const AgentTaskExecution*) {
  using namespace mongodb::codec;
  using E = AgentTaskExecution;
  constexpr uint32_t o = kOmitEmpty;
  return std::make_tuple(
      F("_id", &E::id, o), F("uid", &E::uid, o), F("taskId", &E::task_id, o),
      F("agentName", &E::agent_name, o), F("agentVersion", &E::agent_version, o),
      F("executeSeq", &E::execute_seq, o | kInt64), F("source", &E::source, o),
      F("apiKeyId", &E::api_key_id, o | kInt64), F("callbackUrl", &E::callback_url, o),
      F("requestParams", &E::request_params, o),
      F("inferenceParamsCosKey", &E::inference_params_cos_key, o), F("status", &E::status, o),
      F("isDeleted", &E::is_deleted), F("createTime", &E::create_time, o),
      F("updateTime", &E::update_time, o), F("retryTime", &E::retry_time, o),
      F("batchId", &E::batch_id, o), F("webuiInferenceOptions", &E::webui_inference_options, o),
      F("originalInferenceParams", &E::original_inference_params, o),
      F("paramsRewrite", &E::params_rewrite, o),
      F("replicateRequestParams", &E::replicate_request_params, o),
      F("inferenceParams", &E::inference_params, o), F("clusterGroup", &E::cluster_group, o));
}
// The key written beside an execution's fields by the error path.
inline constexpr std::string_view kExecutionErrorMsgKey = "errorMsg";

// One generated image of a unit.
struct AgentTaskExecutionUnitResult {
  bool is_nsfw = false;
  std::string nsfw_image{};
  std::string final_image{};
  bool is_star = false;
};
constexpr auto CodecFields(const AgentTaskExecutionUnitResult*) {
  using namespace mongodb::codec;
  using R = AgentTaskExecutionUnitResult;
  return std::make_tuple(F("isNsfw", &R::is_nsfw, kOmitEmpty),
                         F("nsfwImage", &R::nsfw_image, kOmitEmpty),
                         F("finalImage", &R::final_image, kOmitEmpty),
                         F("isStar", &R::is_star, kOmitEmpty));
}

// AgentTaskExecutionUnit, collection "img2img_task_execution_unit".
struct AgentTaskExecutionUnit {
  ObjectId id{};
  std::string uid{};
  int64_t idx = 0;
  std::string agent_name{};
  std::string agent_version{};
  std::string task_id{};
  std::string execution_id{};
  std::vector<AgentTaskExecutionUnitResult> results{};
  std::string debug_info{};
  std::string show_error_msg{};
  std::string error_msg{};
  std::string status{};
  double progress = 0;
  bool is_deleted = false;
  Time create_time{};
  Time update_time{};
  int64_t retry_time = 0;
};
constexpr auto CodecFields(const AgentTaskExecutionUnit*) {
  using namespace mongodb::codec;
  using U = AgentTaskExecutionUnit;
  constexpr uint32_t o = kOmitEmpty;
  return std::make_tuple(
      F("_id", &U::id, o), F("uid", &U::uid, o), F("idx", &U::idx, o),
      F("agentName", &U::agent_name, o), F("agentVersion", &U::agent_version, o),
      F("taskId", &U::task_id, o), F("executionId", &U::execution_id, o),
      F("results", &U::results, o), F("debugInfo", &U::debug_info, o),
      F("showErrorMsg", &U::show_error_msg, o), F("errorMsg", &U::error_msg, o),
      F("status", &U::status, o), F("progress", &U::progress, o),
      F("isDeleted", &U::is_deleted), F("createTime", &U::create_time, o),
      F("updateTime", &U::update_time, o), F("retryTime", &U::retry_time, o));
}
// The message shown to the user for a failed unit unless the failure carries one meant for them.
inline constexpr std::string_view kDefaultShowErrorMsg = "系统错误";

struct AgentBatchTaskRequestParams {
  std::vector<std::string> sd_checkpoints{};
  std::vector<std::string> sd_sampling_methods{};
  std::optional<std::string> pos_prompt{};
};
constexpr auto CodecFields(const AgentBatchTaskRequestParams*) {
  using namespace mongodb::codec;
  using P = AgentBatchTaskRequestParams;
  return std::make_tuple(F("sdCheckpoints", &P::sd_checkpoints, kOmitEmpty),
                         F("sdSamplingMethods", &P::sd_sampling_methods, kOmitEmpty),
                         F("posPrompt", &P::pos_prompt, kOmitEmpty));
}
// The sampler a batch uses when it is created without any.
inline constexpr std::string_view kDefaultBatchSamplingMethod = "Eulera";

// One combination of checkpoint, sampler and prompt variant of a batch task.
struct AgentBatchTaskSplitParam {
  std::string execution_id{};
  std::string sd_checkpoint{};
  std::string sd_sampling_method{};
  std::string pos_prompt{};
  int64_t success_count = 0;
  int64_t failed_count = 0;
  int64_t suspend_count = 0;
  std::string status{};
};
constexpr auto CodecFields(const AgentBatchTaskSplitParam*) {
  using namespace mongodb::codec;
  using S = AgentBatchTaskSplitParam;
  constexpr uint32_t o = kOmitEmpty;
  return std::make_tuple(F("executionId", &S::execution_id, o),
                         F("sdCheckpoint", &S::sd_checkpoint, o),
                         F("sdSamplingMethod", &S::sd_sampling_method, o),
                         F("posPrompt", &S::pos_prompt, o),
                         F("successCount", &S::success_count, o),
                         F("failedCount", &S::failed_count, o),
                         F("suspendCount", &S::suspend_count, o), F("status", &S::status, o));
}

// Every combination of one checkpoint, one sampler and one prompt variant, checkpoints varying
// slowest and prompt variants fastest, each in status "init"; none when any list is empty.
std::vector<AgentBatchTaskSplitParam> MakeSplitParams(
    const std::vector<std::string>& checkpoints, const std::vector<std::string>& samplers,
    const std::vector<std::string>& prompt_variants);

// AgentBatchTask, collection "agent_batch_task". The four counters are always written.
struct AgentBatchTask {
  ObjectId id{};
  std::string agent_name{};
  std::string agent_version{};
  std::string uid{};
  std::string task_id{};
  int64_t total_count = 0;
  int64_t success_count = 0;
  int64_t failed_count = 0;
  int64_t suspend_count = 0;
  std::string status{};
  bool is_finished = false;
  std::string schedule_strategy{};
  std::optional<AgentBatchTaskRequestParams> request_params{};
  std::vector<AgentBatchTaskSplitParam> split_params{};
  bool is_deleted = false;
  Time create_time{};
  Time update_time{};
};
constexpr auto CodecFields(const AgentBatchTask*) {
  using namespace mongodb::codec;
  using B = AgentBatchTask;
  constexpr uint32_t o = kOmitEmpty;
  return std::make_tuple(
      F("_id", &B::id, o), F("agentName", &B::agent_name, o),
      F("agentVersion", &B::agent_version, o), F("uid", &B::uid, o),
      F("taskId", &B::task_id, o), F("totalCount", &B::total_count),
      F("successCount", &B::success_count), F("failedCount", &B::failed_count),
      F("suspendCount", &B::suspend_count), F("status", &B::status, o),
      F("isFinished", &B::is_finished, o), F("scheduleStrategy", &B::schedule_strategy, o),
      F("requestParams", &B::request_params, o), F("splitParams", &B::split_params, o),
      F("isDeleted", &B::is_deleted), F("createTime", &B::create_time, o),
      F("updateTime", &B::update_time, o));
}

}  // namespace kavrel::model
