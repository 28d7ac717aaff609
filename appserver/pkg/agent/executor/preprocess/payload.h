// Payload building blocks of the preprocess: what every parameter builder shares to turn an
// execution into the request body a Stable Diffusion web UI receives (the payload) and the
// inference options that choose its checkpoint and VAE.
//
//   Payload payload = PopulateBasicI2IParams();
//   KAVREL_RETURN_IF_ERROR(PopulateImage(params.show_image, payload));
//   KAVREL_RETURN_IF_ERROR(PopulateMask(params.mask_base64, params.mask_type, payload, task_id, ctx));
//   KAVREL_RETURN_IF_ERROR(PopulateTemplateParams(params.location_id, payload, ctx));
//   KAVREL_ASSIGN_OR_RETURN(std::string key, PutParamsToCos(execution_id_hex, payload, ctx));
//
// A payload is a JSON object. Numbers written here are integers unless a table says otherwise;
// template and tag values keep the kind they were stored with (integer or floating point), and
// the stored text writes whole floating-point numbers without a fraction (tools::EncodeJson).
// ControlNet units live under "alwayson_scripts" > "controlnet" > "args", always exactly three
// after PaddingControlnetParams.
//
// Errors are returned to the builder, which ends its build with them; the download failure of
// PopulateImage is the only public one ("图片不符合要求"). Store calls run outside any transaction.
//
// Thread-safety: the functions keep no state; InitSettings runs once at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "base/context.h"
#include "nlohmann/json.hpp"

namespace kavrel::preprocess {

using Payload = nlohmann::json;

// The fixed checkpoint and VAE pairs chosen by GetSdOptions.
inline constexpr std::string_view kBraCheckpoint = "bra_v5.safetensors";
inline constexpr std::string_view kBraVae = "Automatic";
inline constexpr std::string_view kRealisticCheckpoint = "realisticVisionV51_v51VAE.safetensors";
inline constexpr std::string_view kRealisticVae = "vae-ft-mse-840000-ema-pruned.safetensors";

// Switches read once at start-up (`sd.seed`, `sd.hires`; both true unless configured off).
struct Switches {
  bool seed = true;
  bool hires = true;
};
// Takes the switches from the process's settings (configs::Loaded(); once, later calls do nothing)
// and registers the package's metrics.
void InitSettings();
Switches GetSwitches();
void SetSwitchesForTest(Switches switches);

// A new default image-to-image payload (31 keys; no "prompt" and no "negative_prompt").
Payload PopulateBasicI2IParams();
// A new default text-to-image payload (12 keys).
Payload PopulateBasicT2IParams();
// {"enabled": false}: the unit that fills every padded ControlNet position.
const nlohmann::json& DisabledControlnetUnit();

// Downloads the show image (tools::DownloadImageAndCrop8ToBase64) into "init_images" (a
// one-element list) with "width" and "height" from ReCalculateWidhAndHeight. Absent:
// "populate Image error: showImage is nil"; a failed download: the public error "图片不符合要求"
// with details {"cause": "illegal image,<error>"}.
absl::Status PopulateImage(const std::optional<std::string>& show_image, Payload& payload);

// `reCalculateWidhAndHeight`: the size times `scale`, the longer side brought down to 2048 when
// it is longer, both rounded down to multiples of 8 (1000x1500 -> 1000x1496, 3000x2000 ->
// 2048x1360, 2215x1000 -> 2040x920, 7x7 -> 0x0).
std::pair<int64_t, int64_t> ReCalculateWidhAndHeight(int64_t width, int64_t height, double scale);

// The inpainting mask: the user's mask (maskType other than exactly "rgba"; absent counts as
// "rgb") through tools::MaskConvert, or with "rgba" the task's body segmentation through
// tools::MaskConvertFromRGBAtoGreyscale; then tools::CropBase64To8. Sets "mask" and the four
// inpainting values. Errors: "maskBase64 is nil" (no mask, whatever the type),
// "segmentBodyResult is nil", "SegmentBody base64MaskedImage is nil", and those of the lookups
// and conversions.
absl::Status PopulateMask(const std::optional<std::string>& mask,
                          const std::optional<std::string>& mask_type, Payload& payload,
                          const std::string& task_id, const ContextPtr& ctx);

// Merges the template (deleted ones too) into the payload and pads its ControlNet units; no id:
// nothing changes. The lookup's error is returned unchanged.
absl::Status PopulateTemplateParams(std::optional<int64_t> template_id, Payload& payload,
                                    const ContextPtr& ctx);

// Makes "alwayson_scripts" an object (keeping its other entries) whose "controlnet" is exactly
// {"args": [three units]}: the first three units found there, then disabled units. A unit list
// or a step on the way of another shape counts as no units.
void PaddingControlnetParams(Payload& payload);

// `agentUnitInfoResp`.
struct AgentUnitInfoResp {
  int64_t seed_value = 0;    // the debug info's "seed", truncated toward zero; 0 when absent
  std::string execution_id;  // hexadecimal
};
// The unit's seed and execution, by the unit's id (24 hexadecimal digits); a malformed id, a
// missing unit (the store's no-document error) or a debug info that is not a JSON object fails.
absl::StatusOr<AgentUnitInfoResp> GetDebugInfoAndExecutionIdByUnitId(const ContextPtr& ctx,
                                                                     std::string_view unit_id);

// The checkpoint and VAE of an execution: the fashion model's own pair when it has both, else the
// "bra" pair when the fashion model wants it or the classifier says so for the positive prompt or
// the text description, else the "realistic" pair (also when the fashion model cannot be
// loaded). sdWebuiOptions holds exactly "checkpoint" and "vae". Never fails.
model::WebuiInferenceOptions GetSdOptions(const model::AgentTaskExecution& execution,
                                          const ContextPtr& ctx);

// Stores the payload as JSON text under "<execution id>.inferenceParams" in the
// inference-parameters file store and answers the key. Errors (logged "while PutParamsToCos,
// Marshal error, err:%v" / "while PutParamsToCos, put error, err:%v") come back as they are, so
// a file-store outage stays recognisable to the caller.
absl::StatusOr<std::string> PutParamsToCos(std::string_view execution_id_hex, const Payload& payload,
                                           const ContextPtr& ctx);

}  // namespace kavrel::preprocess
