/*
 * Assembles the JSON request body step by step and picks the checkpoint and VAE that go with it. A
 * builder starts from one of the default payloads, lets the image, mask and template steps
 * overwrite or add keys in place, and finally stores the result as text. Image and mask write to
 * the payload only after their fallible work has succeeded, and the template step looks its
 * template up before touching it. The only state shared between calls is the pair of switches,
 * kept behind a mutex. Store lookups run under mongo::Background(), so cancelling the build's
 * context does not interrupt them.
 */
#include "appserver/pkg/agent/executor/preprocess/payload.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/executor/preprocess/metrics.h"
#include "appserver/pkg/agent/executor/preprocess/outside.h"
#include "appserver/pkg/agent/fashion_model/fashion_model.h"
#include "appserver/pkg/agent/segment/body_reader.h"
#include "appserver/pkg/common/public_error.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/fileserver/fileserver.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/template/template.h"
#include "appserver/pkg/tools/image_tools.h"
#include "appserver/pkg/tools/json_tools.h"
#include "base/mutex.h"

namespace kavrel::preprocess {
namespace {

using json = nlohmann::json;

constexpr const char* kScripts = "alwayson_scripts";

// Switches are copied in and out whole under the mutex, so a reader never sees one field from
// before a change and the other from after it.
struct SwitchesSlot {
  Mutex mu;
  Switches switches ABSL_GUARDED_BY(mu);
};
SwitchesSlot& CurrentSwitches() {
  static auto* slot = new SwitchesSlot();
  return *slot;
}

// Marks an input or stored result that is absent; errors from lookups and conversions keep their
// own status instead.
absl::Status Fail(std::string text) { return absl::FailedPreconditionError(std::move(text)); }

}  // namespace

void InitSettings() {
  static std::once_flag once;
  // Only the first call applies the settings, so it overwrites switches set before it, while later
  // calls leave newer values alone.
  std::call_once(once, [] {
    const configs::SdSettings& sd = configs::Loaded().sd;
    SetSwitchesForTest({.seed = sd.seed, .hires = sd.hires});
    RegisterMetrics();
  });
}

Switches GetSwitches() {
  SwitchesSlot& slot = CurrentSwitches();
  MutexLock lock(slot.mu);
  return slot.switches;
}

void SetSwitchesForTest(Switches switches) {
  SwitchesSlot& slot = CurrentSwitches();
  MutexLock lock(slot.mu);
  slot.switches = switches;
}

// The size here is a placeholder that PopulateImage replaces, and "mask" stays null unless
// PopulateMask runs. Each call returns a fresh object that the builder may change freely.
Payload PopulateBasicI2IParams() {
  return json{
      {"mask", nullptr},
      {"width", 512},
      {"height", 768},
      {"subseed", -1},
      {"subseed_strength", 0},
      {"batch_size", 1},
      {"batch_count", 1},
      {"n_iter", 1},
      {"restore_faces", true},
      {"resize_mode", 0},
      {"mask_blur", 0},
      {"inpainting_fill", 0},
      {"inpaint_full_res", false},
      {"inpaint_full_res_padding", 0},
      {"inpainting_mask_invert", false},
      {"styles", json::array()},
      {"seed_resize_from_h", 0},
      {"seed_resize_from_w", 0},
      {"tiling", false},
      {"s_churn", 0},
      {"s_tmax", 0},
      {"s_tmin", 0},
      {"s_noise", 1},
      {"override_settings", json::object()},
      {"include_init_images", false},
      {"seed", -1},
      {"sampler_index", "DPM++ SDE Karras"},
      {"steps", 30},
      {"denoising_strength", 0.75},
      {"cfg_scale", 7},
      {"image_cfg_scale", 1.2},
  };
}

Payload PopulateBasicT2IParams() {
  return json{
      {"negative_prompt", ""}, {"prompt", ""},      {"width", 512},        {"height", 768},
      {"batch_size", 1},       {"batch_count", 1},  {"n_iter", 1},         {"styles", json::array()},
      {"seed", -1},            {"sampler_index", "DPM++ SDE Karras"},    {"steps", 30},
      {"cfg_scale", 7},
  };
}

const json& DisabledControlnetUnit() {
  // The nested braces make an object, because nlohmann reads a list of pairs that start with a
  // string as keys and values.
  static const json* unit = new json{{"enabled", false}};
  return *unit;
}

// Example: 2048x1500 at scale 2 becomes 4096x3000; the ratio 2048 / 4096 = 0.5 gives 2048x1500,
// and rounding down to multiples of 8 gives 2048x1496. A longer side of exactly 2048 is not
// reduced. The short side of a very thin image can reach 0: 20000x50 scales to 2048x5, then
// 2048x0.
std::pair<int64_t, int64_t> ReCalculateWidhAndHeight(int64_t width, int64_t height, double scale) {
  auto truncate = [](double v) -> int64_t {
    // Casting a double outside the int64_t range is undefined, so the bound sits just under 2^63
    // (about 9.223e18). The negated test also catches NaN, for which both comparisons are false.
    if (!(v > -9.2e18 && v < 9.2e18)) return 0;  // out of range or not a number
    return static_cast<int64_t>(v);
  };
  int64_t w = truncate(static_cast<double>(width) * scale);
  int64_t h = truncate(static_cast<double>(height) * scale);
  const double longer = static_cast<double>(std::max(w, h));
  if (longer > 2048) {
    // The ratio first, then the product: a longer side of 2215 lands on 2047.99..., then 2040.
    const double r = 2048 / longer;
    w = truncate(static_cast<double>(w) * r);
    h = truncate(static_cast<double>(h) * r);
  }
  w -= w % 8;
  h -= h % 8;
  return {w, h};
}

absl::Status PopulateImage(const std::optional<std::string>& show_image, Payload& payload) {
  if (!show_image.has_value()) return Fail("populate Image error: showImage is nil");
  absl::StatusOr<tools::DownloadedImage> image = tools::DownloadImageAndCrop8ToBase64(*show_image);
  if (!image.ok()) {
    return common::PublicError(
        "图片不符合要求",
        json{{"cause", "illegal image," + std::string(image.status().message())}});
  }
  // Only the declared size is capped here, not the image data: an image reported as 4096x3000 is
  // declared as 2048x1496, while "init_images" keeps the downloaded content.
  auto [w, h] = ReCalculateWidhAndHeight(image->width, image->height, 1.0);
  payload["init_images"] = json::array({std::move(image->base64)});
  payload["width"] = w;
  payload["height"] = h;
  return absl::OkStatus();
}

absl::Status PopulateMask(const std::optional<std::string>& mask,
                          const std::optional<std::string>& mask_type, Payload& payload,
                          const std::string& task_id, const ContextPtr& ctx) {
  (void)ctx;
  if (!mask.has_value()) {
    log::Errorf("maskBase64 is nil");
    return Fail("maskBase64 is nil");
  }
  const std::string type = mask_type.value_or("rgb");
  std::string_view source = *mask;
  tools::MaskConversion conversion = tools::MaskConversion::kBlackAndWhite;
  // Declared outside the branch because source may view it until the conversion below has
  // finished.
  std::string masked_image;
  // With "rgba" the caller's mask only has to be present; its content is replaced by the task's
  // segmentation result.
  if (type == "rgba") {
    absl::StatusOr<std::optional<segment::SegmentBodyDataAndStatusResult>> body =
        segment::SegmentBodyService().GetSegmentBodyDataAndStatus(mongo::Background(), task_id);
    if (!body.ok()) return body.status();
    if (!body->has_value()) {
      log::Errorf("segmentBodyResult is nil");
      return Fail("segmentBodyResult is nil");
    }
    if ((*body)->base64_masked_image.empty()) {
      log::Errorf("SegmentBody base64MaskedImage is nil, taskId:%v =========", task_id);
      return Fail("SegmentBody base64MaskedImage is nil");
    }
    masked_image = std::move((*body)->base64_masked_image);
    source = masked_image;
    conversion = tools::MaskConversion::kGreyscaleFromAlpha;
  }
  // The conversion and the crop to multiples of 8 in one pass (the same text as one after the
  // other).
  tools::MaskStep failed = tools::MaskStep::kConvert;
  absl::StatusOr<std::string> cropped = tools::ConvertMaskCroppedTo8(source, conversion, &failed);
  if (!cropped.ok()) {
    // A crop failure is logged for both kinds of mask, a conversion failure only for the
    // black-and-white one; either way the status is returned and the payload stays unchanged.
    if (failed == tools::MaskStep::kCrop) {
      log::Errorf("mask crop to 8 error ,err:%v", cropped.status());
    } else if (conversion == tools::MaskConversion::kBlackAndWhite) {
      log::Errorf("mask convert error ,err:%v", cropped.status());
    }
    return cropped.status();
  }
  payload["mask"] = *std::move(cropped);
  payload["inpainting_fill"] = 1;
  // These values replace the defaults, and the two boolean flags become integers:
  // inpainting_mask_invert goes from false to 1 and inpaint_full_res from false to 0.
  payload["inpainting_mask_invert"] = 1;
  payload["inpaint_full_res"] = 0;
  payload["inpaint_full_res_padding"] = 32;
  return absl::OkStatus();
}

absl::Status PopulateTemplateParams(std::optional<int64_t> template_id, Payload& payload,
                                    const ContextPtr& ctx) {
  (void)ctx;
  if (!template_id.has_value()) return absl::OkStatus();
  absl::StatusOr<tmpl::Location> location =
      tmpl::LocationService().GetLocationById(mongo::Background(), *template_id, true);
  if (!location.ok()) return location.status();
  auto scripts = payload.find(kScripts);
  // Must be worked out before the payload is moved into merged, since afterwards the iterator and
  // the entry can no longer be relied on.
  const bool scripts_made_here = scripts != payload.end() && scripts->is_object();
  tmpl::WebuiPayload merged{std::move(payload), scripts_made_here};
  location->PopulateAllParames(merged);
  payload = std::move(merged.body);
  // Padding comes after the merge so that units brought by the template are counted too.
  PaddingControlnetParams(payload);
  return absl::OkStatus();
}

void PaddingControlnetParams(Payload& payload) {
  // Units are taken into a separate value first, so moving the scripts object out below cannot
  // disturb them.
  json units = tools::RecurseFetchValue(payload, {kScripts, "controlnet", "args"}, json::array());
  if (!units.is_array()) units = json::array();
  json padded = json::array();
  for (size_t i = 0; i < 3; ++i) {
    // Two units [a, b] become [a, b, disabled]; with four units the last is dropped. The shared
    // disabled unit is const and is copied, not consumed.
    padded.push_back(i < units.size() ? std::move(units[i]) : DisabledControlnetUnit());
  }
  json scripts = json::object();
  if (auto it = payload.find(kScripts); it != payload.end() && it->is_object()) {
    scripts = std::move(*it);
  }
  // Replaces the whole "controlnet" entry, so keys beside "args" are lost, while other scripts
  // survive.
  scripts["controlnet"] = json{{"args", std::move(padded)}};
  payload[kScripts] = std::move(scripts);
}

absl::StatusOr<AgentUnitInfoResp> GetDebugInfoAndExecutionIdByUnitId(const ContextPtr& ctx,
                                                                     std::string_view unit_id) {
  (void)ctx;
  absl::StatusOr<mongo::ObjectId> id = mongo::ObjectId::FromHex(unit_id);
  if (!id.ok()) return id.status();
  mongo::FindOneOptions options;
  // Only these two fields are requested, so code added below must not rely on other fields of the
  // unit without extending the projection.
  options.projection = mongo::Doc{{"debugInfo", 1}, {"executionId", 1}};
  absl::StatusOr<model::AgentTaskExecutionUnit> unit = mongodb::FindOneAs<model::AgentTaskExecutionUnit>(
      mongo::Background(), mongodb::MainDB().agent_task_execution_unit, mongo::Doc{{"_id", *id}},
      options);
  if (!unit.ok()) return unit.status();
  absl::StatusOr<std::optional<json>> debug = tools::ParseStringJSON(unit->debug_info);
  if (!debug.ok()) return debug.status();
  AgentUnitInfoResp out;
  out.execution_id = unit->execution_id;
  // Without debug info the seed stays 0, but the execution id is still returned.
  if (debug->has_value()) {
    const json& info = **debug;
    // A seed that is not a number is ignored rather than treated as an error.
    if (auto seed = info.find("seed"); seed != info.end() && seed->is_number()) {
      if (seed->is_number_float()) {
        const double d = seed->get<double>();
        // 42.9 gives 42 and -3.7 gives -3; a value outside the range leaves the seed at 0.
        if (d > -9.2e18 && d < 9.2e18) out.seed_value = static_cast<int64_t>(std::trunc(d));
      } else if (seed->is_number_unsigned()) {
        // nlohmann parses non-negative integers as unsigned, so ordinary seeds take this branch.
        // Values above the int64_t maximum are clamped to it instead of wrapping to a negative
        // number.
        out.seed_value = static_cast<int64_t>(
            std::min<uint64_t>(seed->get<uint64_t>(), std::numeric_limits<int64_t>::max()));
      } else {
        out.seed_value = seed->get<int64_t>();
      }
    }
  }
  return out;
}

// Sources are tried in order and the first decision stands: fashion model, positive prompt, then
// text description. A model's complete pair therefore wins over its use_bra flag.
model::WebuiInferenceOptions GetSdOptions(const model::AgentTaskExecution& execution,
                                          const ContextPtr& ctx) {
  enum class Kind { kUndecided, kBra, kRealistic, kExplicit };
  Kind kind = Kind::kUndecided;
  std::string checkpoint;
  std::string vae;
  // Stands in for absent request parameters; params may refer to it, so it has to live as long as
  // params does.
  const model::AgentRequestParams empty;
  const model::AgentRequestParams& params = execution.request_params ? *execution.request_params : empty;
  if (params.fashion_model_id.has_value()) {
    absl::StatusOr<model::AgentFashionModel> fashion =
        fashion_model::GetFashionModelById(mongo::Background(), *params.fashion_model_id);
    if (!fashion.ok()) {
      // A failed lookup settles the choice at once, so the classifier is not asked. A model that
      // loads with an incomplete pair and no use_bra leaves it open instead.
      kind = Kind::kRealistic;
    } else if (!fashion->checkpoint.empty() && !fashion->vae.empty()) {
      kind = Kind::kExplicit;
      checkpoint = fashion->checkpoint;
      vae = fashion->vae;
    } else if (fashion->use_bra) {
      kind = Kind::kBra;
    }
  }
  if (kind == Kind::kUndecided && params.pos_prompt.has_value() &&
      DetectBraPrompt(*params.pos_prompt, ctx)) {
    kind = Kind::kBra;
  }
  // Asked only if the prompt did not decide. Each question gets its own kOutsideCallTimeout, so
  // two slow answers can take about 60 seconds together.
  if (kind == Kind::kUndecided && params.text_description.has_value() &&
      DetectBraPrompt(*params.text_description, ctx)) {
    kind = Kind::kBra;
  }
  if (kind == Kind::kBra) {
    checkpoint = kBraCheckpoint;
    // Undecided and realistic both end in the else branch, so the options are always filled with a
    // pair.
    vae = kBraVae;
  } else if (kind != Kind::kExplicit) {
    checkpoint = kRealisticCheckpoint;
    vae = kRealisticVae;
  }
  model::WebuiInferenceOptions options;
  options.sd_webui_options = {{"checkpoint", checkpoint}, {"vae", vae}};
  return options;
}

absl::StatusOr<std::string> PutParamsToCos(std::string_view execution_id_hex, const Payload& payload,
                                           const ContextPtr& ctx) {
  (void)ctx;
  const std::string name = std::string(execution_id_hex) + ".inferenceParams";
  // Encoding comes first, so a payload that cannot be written as JSON leaves nothing in the file
  // store.
  absl::StatusOr<std::string> text = tools::EncodeJson(payload);
  if (!text.ok()) {
    log::Errorf("while PutParamsToCos, Marshal error, err:%v", text.status());
    return text.status();
  }
  absl::StatusOr<std::string> key =
      fileserver::InferenceParamsFileServer().Put(name, *text, {.need_img_watermark = false});
  if (!key.ok()) {
    log::Errorf("while PutParamsToCos, put error, err:%v", key.status());
    return key.status();
  }
  // Callers should keep this key rather than rebuild it from name, as the file server decides what
  // it is.
  return key;
}

}  // namespace kavrel::preprocess
