// Request and response records of the task save and execute operations, as the save and execute
// routes bind and answer them.
//
//   absl::StatusOr<SaveAgentTaskRequest> req = http::BindJson<SaveAgentTaskRequest>(body);
//   if (req->task_id.has_value()) ...         // present (even "") -> update; absent or null -> create
//   http::Json data = ToJson(response);
//
// Every optional field tells absent (key missing or null) from present-and-empty; a value of the
// wrong JSON type fails the whole body. Numbers inside ControlNet and ADetailer units are kept as
// doubles, as a JSON number is.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "nlohmann/json.hpp"

namespace kavrel::schema {

using mongodb::codec::ValueMap;

// `SaveAgentTaskRequest`.
struct SaveAgentTaskRequest {
  std::string agent_name{};
  std::string agent_version{};
  std::optional<std::string> task_id{};
  std::optional<std::string> batch_count{};
  std::optional<std::string> image{};
  std::optional<std::string> show_image{};
  std::optional<std::string> mask_base64{};
  std::string param_type{};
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
  std::optional<std::string> sd_clip_stop_at_last_layers{};
  std::optional<std::string> sd_checkpoint{};
  std::optional<std::string> sd_vae{};
  std::vector<model::SdLora> sd_lora{};
  std::optional<std::string> sd_sampling_method{};
  std::optional<std::string> sd_sampling_steps{};
  model::SdWidthAndHeight sd_width_and_height{};
  std::optional<int64_t> sd_restore_faces{};
  std::optional<double> sd_cfg_scale{};
  std::optional<std::string> sd_controller{};
  std::optional<double> sd_denoising_strength{};
  std::optional<int64_t> sd_mask_blur{};
  std::optional<int64_t> sd_inpaint{};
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
  bool batch_task = false;
  std::string schedule_strategy{};
  std::vector<std::string> sd_checkpoints{};
  std::vector<std::string> sd_sampling_methods{};
};
constexpr auto CodecFields(const SaveAgentTaskRequest*) {
  using mongodb::codec::F;
  using R = SaveAgentTaskRequest;
  return std::make_tuple(
      F("agentName", &R::agent_name), F("agentVersion", &R::agent_version),
      F("taskId", &R::task_id), F("batchCount", &R::batch_count), F("image", &R::image),
      F("showImage", &R::show_image), F("mask", &R::mask_base64), F("paramType", &R::param_type),
      F("textDescription", &R::text_description), F("posPrompt", &R::pos_prompt),
      F("negPrompt", &R::neg_prompt), F("denoiseType", &R::denoise_type),
      F("locationId", &R::location_id), F("fashionModelId", &R::fashion_model_id),
      F("tagIds", &R::tag_ids), F("replicateFromTaskNo", &R::replicate_from_task_no),
      F("replicateFromExecuteSeq", &R::replicate_from_execute_seq),
      F("replicateFromUnitId", &R::replicate_from_unit_id),
      F("replicateFromImage", &R::replicate_from_image),
      F("replicateFromTaskAgentName", &R::replicate_from_task_agent_name),
      F("sdClipStopAtLastLayers", &R::sd_clip_stop_at_last_layers),
      F("sdCheckpoint", &R::sd_checkpoint), F("sdVae", &R::sd_vae), F("sdLora", &R::sd_lora),
      F("sdSamplingMethod", &R::sd_sampling_method),
      F("sdSamplingSteps", &R::sd_sampling_steps),
      F("sdWidthAndHeight", &R::sd_width_and_height),
      F("sdRestoreFaces", &R::sd_restore_faces), F("sdCfgScale", &R::sd_cfg_scale),
      F("sdController", &R::sd_controller),
      F("sdDenoisingStrength", &R::sd_denoising_strength), F("sdMaskBlur", &R::sd_mask_blur),
      F("sdInpaint", &R::sd_inpaint),
      F("sdInpaintingMaskInvert", &R::sd_inpainting_mask_invert),
      F("sdInpaintingFill", &R::sd_inpainting_fill),
      F("sdInpaintFullRes", &R::sd_inpaint_full_res),
      F("sdInpaintFullResPadding", &R::sd_inpaint_full_res_padding),
      F("sdControllerParams", &R::sd_controller_params),
      F("sdADetailerParams", &R::sd_adetailer_params), F("sdSeed", &R::sd_seed),
      F("sdSubseedStrength", &R::sd_subseed_strength), F("sdHrEnable", &R::sd_hr_enable),
      F("sdHrScale", &R::sd_hr_scale), F("sdHrUpscaler", &R::sd_hr_upscaler),
      F("sdHrStep", &R::sd_hr_step), F("batchTask", &R::batch_task),
      F("scheduleStrategy", &R::schedule_strategy), F("sdCheckpoints", &R::sd_checkpoints),
      F("sdSamplingMethods", &R::sd_sampling_methods));
}

// Reads a save body (a JSON object); InvalidArgument naming the key on a wrong type. Numbers in
// the ControlNet and ADetailer units become doubles.
absl::StatusOr<SaveAgentTaskRequest> ParseSaveAgentTaskRequest(const nlohmann::json& body);

// `ExecuteAgentTaskRequest`: built by the execute route.
struct ExecuteAgentTaskRequest {
  std::string task_id{};
  std::string source{};
  std::string callback_url{};
  int64_t api_key_id = 0;
  std::string next_status{};
};

// `PowerDetail`: every key left out when zero or empty.
struct PowerDetail {
  int64_t check_point_cnt = 0;
  int64_t sd_sampling_method_cnt = 0;
  int64_t pos_prompt_cnt = 0;
  int64_t total_execute_cnt = 0;
  int64_t per_execute_power_consume = 0;
  int64_t total_execute_power_consume = 0;
  std::string schedule_strategy{};
};

// `SaveAgentTaskResponse`: "taskId", "showImage" (when present), "power" (when not 0),
// "powerDetail" (when present).
struct SaveAgentTaskResponse {
  std::string task_id{};
  std::optional<std::string> show_image{};
  int64_t power = 0;
  std::optional<PowerDetail> power_detail{};
};

// `ExecuteAgentTaskResponse`: "executionId", "executionIds", "taskId" when not empty,
// "powerBalanceAmount" always, "powerConsumption" when not 0.
struct ExecuteAgentTaskResponse {
  std::string execution_id{};
  std::vector<std::string> execution_ids{};
  std::string task_id{};
  int64_t power_balance_amount = 0;
  int64_t power = 0;
};

nlohmann::ordered_json ToJson(const PowerDetail& d);
nlohmann::ordered_json ToJson(const SaveAgentTaskResponse& r);
nlohmann::ordered_json ToJson(const ExecuteAgentTaskResponse& r);

// Integers anywhere inside the value become doubles.
void NumbersToDoubles(ValueMap& map);

}  // namespace kavrel::schema
