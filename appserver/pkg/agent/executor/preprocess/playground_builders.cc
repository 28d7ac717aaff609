// The playground builders: the user drives the web UI almost directly (checkpoint, VAE, LoRAs,
// sampler, steps, size, seed, hires fix, ControlNet and ADetailer units), and these turn the
// stored choices into a txt2img ("Text2Image") or img2img ("Image2Image") payload and the web UI
// options it must run under. Every build first has the web UI rescan its models and reloads the
// catalogue from it, so the chosen ids resolve against what the web UI has now.
#include <cstdio>
#include <string>
#include <vector>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/executor/preprocess/builders.h"
#include "appserver/pkg/agent/playground/option_values.h"
#include "appserver/pkg/agent/playground/queries.h"
#include "appserver/pkg/agent/playground/reload.h"
#include "appserver/pkg/mongodb/codec/json_codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/tools/image_tools.h"
#include "base/status_macros.h"

namespace kavrel::preprocess {
namespace {

using json = nlohmann::json;
using internal::RequestParams;

// Writes the line and its newline in one call and flushes, so the text shows up at once even when
// stdout is buffered.
void Print(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// ", <lora:VALUE:WEIGHT>" for every entry with an id and a weight, in order.
std::string LoraSuffix(const std::vector<model::SdLora>& loras, bool print) {
  std::string suffix;
  for (const model::SdLora& lora : loras) {
    // A half-filled entry is skipped without an error, so one incomplete LoRA does not fail the
    // build.
    if (!lora.id.has_value() || !lora.weight.has_value()) continue;
    const std::string value = playground::GetSdLoraValue(*lora.id);
    // The weight is printed in its shortest form: 0.8 gives "<lora:silk:0.8>" and 1.0 gives
    // "<lora:studio:1>".
    suffix += common::Sprintf(", <lora:%v:%v>", value, *lora.weight);
    if (print) Print(value + " read from config");
  }
  return suffix;
}

// Returns the payload's script map for writing, creating it when it is missing and replacing it
// when it is not an object. An existing object is kept, so ControlNet and ADetailer can each add
// their key without removing the other's. The reference points into `payload` and is valid only
// while that entry stays there.
json& Scripts(Payload& payload) {
  auto it = payload.find("alwayson_scripts");
  if (it == payload.end() || !it->is_object()) payload["alwayson_scripts"] = json::object();
  return payload["alwayson_scripts"];
}

// A non-empty text mode becomes its configured value, or `fallback` when it has none.
void MapMode(json& unit, const char* key, const char* fallback,
             std::string (*lookup)(std::string_view)) {
  // A missing key, a value that is not text and an empty text are all left as stored: a
  // "resize_mode" of 3 or a "control_mode" of "" passes through. With a fallback of "Balanced", an
  // unknown mode becomes "Balanced".
  auto it = unit.find(key);
  if (it == unit.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return;
  const std::string value = lookup(it->get<std::string>());
  *it = value.empty() ? std::string(fallback) : value;
}

// The execution's id as hex, the form used in the error texts below.
std::string Ids(const model::AgentTaskExecution& e) { return e.id.ToHex(); }

// Keys through which the web UI's ControlNet takes a picture, a mask or a folder of pictures: a
// text it decodes as base64 or opens as a file path on the GPU worker (and for "ipadapter_input"
// unpickles). A unit's picture comes through the checked download of its "imageUrl" alone, so
// whatever the user stored under these keys is dropped before that picture is set.
constexpr const char* kControlNetPictureKeys[] = {
    "image",         "input_image",           "mask",            "mask_image",
    "batch_images",  "batch_image_files",     "batch_mask_dir",  "effective_region_mask",
    "ipadapter_input",
};

}  // namespace

// `populatePlaygroundPrompt`.
std::string PopulatePlaygroundPrompt(const model::AgentTaskExecution& execution) {
  const model::AgentRequestParams& p = RequestParams(execution);
  // No prompt means an empty one, even when LoRAs were chosen: their tags are added to a prompt
  // and do not replace it.
  if (!p.pos_prompt.has_value()) return "";
  if (!p.playground_params.has_value() || p.playground_params->sd_lora.empty()) return *p.pos_prompt;
  Print("start to build lora parmas");
  // The suffix brings its own leading comma, so nothing goes between the two: "a red dress" with
  // silk at 0.8 gives "a red dress, <lora:silk:0.8>".
  return *p.pos_prompt + LoraSuffix(p.playground_params->sd_lora, /*print=*/true);
}

// `populatePlaygroundParams`.
absl::Status PopulatePlaygroundParams(Payload& payload, const model::AgentTaskExecution& execution,
                                      const ContextPtr& ctx) {
  (void)ctx;
  // Lays the user's choices over a payload that already holds the defaults. Sampler and steps are
  // required and must resolve; the other optional settings, when absent, leave the default
  // standing. An error can leave the payload partly filled, so the caller must drop it, as `Build`
  // does.
  const model::AgentRequestParams& p = RequestParams(execution);
  // Dereferenced without a check: the caller must make sure the playground parameters exist, which
  // `Build` does first.
  const model::PlaygroundParams& pg = *p.playground_params;
  payload["prompt"] = PopulatePlaygroundPrompt(execution);
  payload["negative_prompt"] = p.neg_prompt.value_or("");

  // An absent sampler and one the catalogue does not know both end as null and share one error;
  // the text tells them apart, as an absent one prints "<nil>".
  playground::SamplingMethodPtr sampler =
      pg.sd_sampling_method ? playground::GetSamplingMethod(*pg.sd_sampling_method) : nullptr;
  if (!sampler) {
    return absl::FailedPreconditionError(
        common::Sprintf("sampling method not support:%v , taskId:%v , executionId:%v",
                        pg.sd_sampling_method, execution.task_id, Ids(execution)));
  }
  payload["sampler_index"] = sampler->value;

  if (!pg.sd_sampling_steps.has_value()) {
    return absl::FailedPreconditionError(common::Sprintf(
        "playground Image2Image Params Builder error: SdSamplingSteps , taskId:%v , executionId:%v",
        execution.task_id, Ids(execution)));
  }
  // The lookup answers 0 for a choice the table does not hold, so 0 is treated as an error rather
  // than a step count: "20" gives 20, while "21" is refused.
  const int steps = playground::GetSdSamplingStepsValue(*pg.sd_sampling_steps);
  if (steps == 0) {
    return absl::FailedPreconditionError(common::Sprintf(
        "playground Image2Image Params Builder error: SdSamplingSteps:%v, taskId:%v , executionId:%v",
        *pg.sd_sampling_steps, execution.task_id, Ids(execution)));
  }
  payload["steps"] = steps;

  // The stored flag is a number and only 1 switches this on; 2, for example, writes false.
  if (pg.sd_restore_faces.has_value()) payload["restore_faces"] = *pg.sd_restore_faces == 1;
  // Width and height count only as a pair, since both are scaled together; with one of them
  // missing the payload keeps its own size.
  if (pg.sd_width_and_height.width.has_value() && pg.sd_width_and_height.height.has_value()) {
    // Stored sizes get the same cap and rounding as pictures: 1000x1500 becomes 1000x1496. For
    // image-to-image this overrides the size taken from the shown image.
    auto [w, h] = ReCalculateWidhAndHeight(*pg.sd_width_and_height.width,
                                           *pg.sd_width_and_height.height, 1.0);
    payload["width"] = w;
    payload["height"] = h;
  }
  if (pg.sd_cfg_scale.has_value()) payload["cfg_scale"] = *pg.sd_cfg_scale;
  if (pg.sd_denoising_strength.has_value()) payload["denoising_strength"] = *pg.sd_denoising_strength;

  // Read once, so both decisions below rest on the same switch values.
  const Switches switches = GetSwitches();
  // With this switch off, a seed the user stored is ignored and the payload's default stays.
  if (switches.seed) {
    if (pg.sd_seed.has_value()) payload["seed"] = *pg.sd_seed;
    if (pg.sd_subseed_strength.has_value()) payload["subseed_strength"] = *pg.sd_subseed_strength;
  }
  // Hires keys need the switch, a text-to-image request and an explicit choice by the user. An
  // image-to-image payload gets none of them, not even a false "enable_hr".
  if (switches.hires && p.param_type == "Text2Image" && pg.sd_hr_enable.has_value()) {
    payload["enable_hr"] = *pg.sd_hr_enable;
    // When hires is turned off, the step count, scale and upscaler are withheld even if stored, so
    // the payload carries just the false flag.
    if (*pg.sd_hr_enable) {
      if (pg.sd_hr_step.has_value()) payload["hr_second_pass_steps"] = *pg.sd_hr_step;
      if (pg.sd_hr_scale.has_value()) payload["hr_scale"] = *pg.sd_hr_scale;
      if (pg.sd_hr_upscaler.has_value()) payload["hr_upscaler"] = *pg.sd_hr_upscaler;
    }
  }
  return absl::OkStatus();
}

// `populatePlaygroundCtlNet`.
absl::Status PopulatePlaygroundCtlNet(Payload& payload, const model::AgentTaskExecution& execution,
                                      const ContextPtr& ctx) {
  (void)ctx;
  const model::PlaygroundParams& pg = *RequestParams(execution).playground_params;
  // Without units the payload is left as it is; the disabled units the web UI still gets come from
  // the padding step in `Build`.
  if (pg.sd_controller_params.empty()) return absl::OkStatus();
  json units = json::array();
  for (const mongodb::codec::ValueMap& stored : pg.sd_controller_params) {
    // A JSON copy: keys are dropped and replaced below, and the stored unit stays as the user
    // saved it.
    json unit = mongodb::codec::ToJson(stored);
    // Has to run before the download, because "image" is one of these keys: done afterwards, it
    // would erase the picture just fetched.
    for (const char* key : kControlNetPictureKeys) unit.erase(key);
    if (auto url = unit.find("imageUrl");
        url != unit.end() && url->is_string() && !url->get_ref<const std::string&>().empty()) {
      // A failed download ends the whole step, even for a late unit. The units go into the payload
      // after the loop, so nothing of them has been written by then.
      KAVREL_ASSIGN_OR_RETURN(tools::DownloadedImage image,
                              tools::DownloadImageAndCrop8ToBase64(url->get<std::string>()));
      // Added beside "imageUrl", which stays in the unit.
      unit["image"] = std::move(image.base64);
    }
    MapMode(unit, "control_mode", "Balanced", &playground::GetControlModeValue);
    MapMode(unit, "resize_mode", "Crop and Resize", &playground::GetControlResizeValue);
    // It may come with the stored units; the web UI never gets it.
    unit.erase("kavrelkey");
    // With pixel perfect on, ControlNet works out the preprocessor resolution itself, so the
    // stored one is dropped. Only the boolean true counts: the text "true" keeps "processor_res".
    if (auto pp = unit.find("pixel_perfect"); pp != unit.end() && pp->is_boolean() && pp->get<bool>()) {
      unit.erase("processor_res");
    }
    units.push_back(std::move(unit));
  }
  // Replaces whatever "controlnet" held before and keeps the other scripts. The number of units is
  // not limited here; `PaddingControlnetParams` does that afterwards.
  Scripts(payload)["controlnet"] = json{{"args", std::move(units)}};
  return absl::OkStatus();
}

// `populatePlaygroundADetailer`.
absl::Status PopulatePlaygroundADetailer(Payload& payload, const model::AgentTaskExecution& execution,
                                         const ContextPtr& ctx) {
  (void)ctx;
  const model::PlaygroundParams& pg = *RequestParams(execution).playground_params;
  // As with ControlNet, no units means no "ADetailer" key at all.
  if (pg.sd_adetailer_params.empty()) return absl::OkStatus();
  json units = json::array();
  for (const mongodb::codec::ValueMap& stored : pg.sd_adetailer_params) {
    json unit = mongodb::codec::ToJson(stored);
    // A missing, empty or non-text model is passed on unchanged; a non-empty text the catalogue
    // does not know becomes the face model.
    if (auto model = unit.find("ad_model");
        model != unit.end() && model->is_string() && !model->get_ref<const std::string&>().empty()) {
      const std::string value = playground::GetADetailerModelValue(model->get<std::string>());
      *model = value.empty() ? std::string("face_yolov8n.pt") : value;
    }
    if (auto lora = unit.find("ad_lora"); lora != unit.end()) {
      std::vector<model::SdLora> loras;
      // The list is a field of this service, not of the script, so it is read into LoRA records
      // and turned into prompt text. If it can't be read, for instance because it is a plain text,
      // the unit goes on without LoRAs and the build does not fail.
      absl::Status read =
          mongodb::codec::ReadJsonElement(*lora, &loras, /*flags=*/0);
      if (read.ok() && !loras.empty()) {
        const std::string suffix = LoraSuffix(loras, /*print=*/false);
        auto prompt = unit.find("ad_prompt");
        // A prompt that is not a text counts as none.
        std::string text = prompt != unit.end() && prompt->is_string() ? prompt->get<std::string>() : "";
        // "eyes" with studio at weight 1 becomes "eyes, <lora:studio:1>". Without a prompt the
        // text begins with the comma of the suffix.
        unit["ad_prompt"] = text + suffix;
      }
      // Dropped whether or not it could be read, so the list does not reach the script in either
      // case.
      unit.erase("ad_lora");
    }
    unit.erase("kavrelkey");
    units.push_back(std::move(unit));
  }
  // Unlike ControlNet, these units are neither padded nor cut to a fixed number.
  Scripts(payload)["ADetailer"] = json{{"args", std::move(units)}};
  return absl::OkStatus();
}

namespace {

// One builder for both playground kinds, which differ in their defaults, the image and mask steps
// and the type of holder returned. `Build` fills `params_` step by step and hands it over in the
// holder; `Save` then stores what that holder carries.
class PlaygroundBuilder : public ParamsBuilders {
 public:
  enum class Kind { kText2Image, kImage2Image };

  // Keeps references, so the task and the execution must outlive the builder.
  PlaygroundBuilder(Kind kind, const model::AgentTask& task, model::AgentTaskExecution& execution)
      : kind_(kind), task_(task), execution_(execution) {}

  absl::StatusOr<std::unique_ptr<ParamsHolder>> Build(const ContextPtr& ctx) override {
    playground::RefreshConfig();
    playground::ReloadConfig();
    // Must come before the steps below, which dereference these parameters without asking.
    if (!RequestParams(execution_).playground_params.has_value()) {
      return absl::FailedPreconditionError(common::Sprintf(
          "playground Params Builder error: playgroundParams is nil, taskId:%v , executionId:%v",
          execution_.task_id, Ids(execution_)));
    }
    const model::PlaygroundParams& pg = *RequestParams(execution_).playground_params;
    if (kind_ == Kind::kText2Image) {
      params_ = PopulateBasicT2IParams();
    } else {
      params_ = PopulateBasicI2IParams();
      // Sets the picture along with its width and height, so it has to run before the parameter
      // step, where a size chosen by the user may replace them.
      KAVREL_RETURN_IF_ERROR(PopulateImage(RequestParams(execution_).show_image, params_));
      // The mask is optional and used only when inpainting is exactly 1; the call goes to the
      // member below, not to the package-level step of the same name.
      if (pg.sd_inpaint.has_value() && *pg.sd_inpaint == 1) KAVREL_RETURN_IF_ERROR(PopulateMask(ctx));
    }
    KAVREL_RETURN_IF_ERROR(PopulatePlaygroundParams(params_, execution_, ctx));
    KAVREL_RETURN_IF_ERROR(PopulatePlaygroundCtlNet(params_, execution_, ctx));
    // Runs after the ControlNet step, which would otherwise overwrite its result. It also covers
    // the case without units: the payload then gets three disabled ones.
    PaddingControlnetParams(params_);
    KAVREL_RETURN_IF_ERROR(PopulatePlaygroundADetailer(params_, execution_, ctx));
    // Worked out before `params_` is moved, so an unknown checkpoint ends the build without a
    // holder.
    KAVREL_ASSIGN_OR_RETURN(model::WebuiInferenceOptions options, Options());
    if (kind_ == Kind::kText2Image) {
      // The move empties `params_`. A further `Build` is still possible, because it begins by
      // assigning fresh defaults.
      return std::unique_ptr<ParamsHolder>(
          std::make_unique<PlaygroundText2ImageHolder>(std::move(params_), std::move(options)));
    }
    return std::unique_ptr<ParamsHolder>(
        std::make_unique<PlaygroundImage2ImageHolder>(std::move(params_), std::move(options)));
  }

  // Takes payload and options from the holder, since `params_` has been moved out by the time a
  // build is saved.
  absl::Status Save(ParamsHolder& holder, const ContextPtr& ctx) override {
    return internal::SaveBuild(execution_, holder.GetParams(), holder.GetSdOptions(), mongo::Doc(), ctx);
  }

 private:
  absl::StatusOr<model::WebuiInferenceOptions> Options() {
    const model::PlaygroundParams& pg = *RequestParams(execution_).playground_params;
    // An absent choice is looked up as an empty id, and an id without a catalogue entry is an
    // error: a checkpoint has no fallback, unlike the VAE.
    playground::CheckpointPtr checkpoint = playground::GetCheckpoint(pg.sd_checkpoint.value_or(""));
    if (!checkpoint) {
      return absl::FailedPreconditionError(
          common::Sprintf("not supported checkPointId:%v,taskId:%v,executionid:%v", pg.sd_checkpoint,
                          execution_.task_id, Ids(execution_)));
    }
    // Used only when no VAE was chosen; a stored choice goes through the catalogue, and its answer
    // is taken as it comes.
    std::string vae = "Automatic";
    if (pg.sd_vae.has_value()) vae = playground::GetSdVAEValue(*pg.sd_vae);
    model::WebuiInferenceOptions options;
    // The web UI settings the payload must run under. Clip skip is kept as text and defaults to
    // "1".
    options.sd_webui_options = {{"clipStopAtLastLayers", pg.sd_clip_stop_at_last_layers.value_or("1")},
                                {"checkpoint", checkpoint->value},
                                {"vae", vae}};
    return options;
  }

  // `populateMask` of the image-to-image builder (the package-level mask step is not used here).
  absl::Status PopulateMask(const ContextPtr& ctx) {
    (void)ctx;
    const model::AgentRequestParams& p = RequestParams(execution_);
    const model::PlaygroundParams& pg = *p.playground_params;
    // Inpainting without a mask is not an error here: the defaults stay, and the mask settings
    // below are not required either.
    if (!p.mask_base64.has_value() || p.mask_base64->empty()) return absl::OkStatus();
    if (!pg.sd_inpaint.has_value() || *pg.sd_inpaint == 0) return absl::OkStatus();
    // A view, not a copy, as masks can be large. It points into the request or into `body`, which
    // is declared outside the branch so that it still exists when the conversion reads the view.
    std::string_view source = *p.mask_base64;
    tools::MaskConversion conversion = tools::MaskConversion::kBlackAndWhite;
    std::optional<model::ImageSegmentBody> body;
    // An absent type counts as "rgb", the user's own black-and-white mask. The exact text "rgba"
    // instead takes the segmentation result stored under the task's id, whose alpha channel
    // becomes the mask; the user's mask then serves only as the sign that one is wanted.
    if (p.mask_type.value_or("rgb") == "rgba") {
      absl::StatusOr<model::ImageSegmentBody> found = mongodb::FindOneAs<model::ImageSegmentBody>(
          mongo::Background(), mongodb::MainDB().image_segment_body, mongo::Doc{{"_id", execution_.task_id}});
      if (!found.ok()) return found.status();
      // The result is moved into `body` before `source` is pointed at it; a view into `found`
      // would not survive this block.
      body = *std::move(found);
      if (!body->base64_masked_image.has_value()) {
        return absl::FailedPreconditionError(common::Sprintf(
            "playground Image2Image Params Builder, SegmentBody base64MaskedImage is nil, taskId:%v , executionId:%v",
            execution_.task_id, Ids(execution_)));
      }
      source = *body->base64_masked_image;
      conversion = tools::MaskConversion::kGreyscaleFromAlpha;
    }
    // Conversion and crop in one pass (the same text as one after the other).
    tools::MaskStep failed = tools::MaskStep::kConvert;
    // `failed` reports which half of the combined pass went wrong, so the log can still name the
    // crop or the conversion.
    absl::StatusOr<std::string> cropped = tools::ConvertMaskCroppedTo8(source, conversion, &failed);
    if (!cropped.ok()) {
      log::Errorf(failed == tools::MaskStep::kCrop ? "mask crop to 8 error ,err:%v" : "mask convert error ,err:%v",
                  cropped.status());
      return cropped.status();
    }
    params_["mask"] = *std::move(cropped);
    // Once there is a mask, the five settings below become required. They are checked in order and
    // the first one missing is reported: with blur and fill both absent, the error names
    // SdMaskBlur.
    auto missing = [this](const char* field) {
      return absl::FailedPreconditionError(
          common::Sprintf("playground Image2Image Params Builder, %v is nil, taskId:%v , executionId:%v",
                          field, execution_.task_id, Ids(execution_)));
    };
    if (!pg.sd_mask_blur.has_value()) return missing("SdMaskBlur");
    params_["mask_blur"] = *pg.sd_mask_blur;
    if (!pg.sd_inpainting_mask_invert.has_value()) return missing("SdInpaintingMaskInvert");
    // Invert, fill and full-res are stored as choices and translated by the catalogue, while blur
    // and padding are copied as numbers.
    params_["inpainting_mask_invert"] =
        playground::GetSdSdInpaintingMaskInvertValue(*pg.sd_inpainting_mask_invert);
    if (!pg.sd_inpainting_fill.has_value()) return missing("SdInpaintingFill");
    params_["inpainting_fill"] = playground::GetSdInpaintingFillValue(*pg.sd_inpainting_fill);
    if (!pg.sd_inpaint_full_res.has_value()) return missing("SdInpaintFullRes");
    params_["inpaint_full_res"] = playground::GetSdInpaintFullResValue(*pg.sd_inpaint_full_res);
    if (!pg.sd_inpaint_full_res_padding.has_value()) return missing("SdInpaintFullResPadding");
    params_["inpaint_full_res_padding"] = *pg.sd_inpaint_full_res_padding;
    return absl::OkStatus();
  }

  const Kind kind_;
  const model::AgentTask& task_;  // kept, not read
  // Belongs to the caller; `Save` passes it on together with the holder's payload and options.
  model::AgentTaskExecution& execution_;
  // Working state of one `Build`, also written by the mask step, and handed to the holder at the
  // end.
  Payload params_;
};

}  // namespace

// The builder returned keeps references to both arguments, so they must live until `Save` is done.
std::unique_ptr<ParamsBuilders> NewPlaygroundText2ImageParamsBuilder(
    const model::AgentTask& task, model::AgentTaskExecution& execution) {
  return std::make_unique<PlaygroundBuilder>(PlaygroundBuilder::Kind::kText2Image, task, execution);
}

// The same class and the same lifetime rule; the kind adds the shown image and the optional mask
// to the build.
std::unique_ptr<ParamsBuilders> NewPlaygroundImage2ImageParamsBuilder(
    const model::AgentTask& task, model::AgentTaskExecution& execution) {
  return std::make_unique<PlaygroundBuilder>(PlaygroundBuilder::Kind::kImage2Image, task, execution);
}

}  // namespace kavrel::preprocess
