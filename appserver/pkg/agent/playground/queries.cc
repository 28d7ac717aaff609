/*
 * Answers queries by joining the published snapshots with what is found at call time, such as
 * hosted models and ADetailer files. Lists go through MergeHosted and look-ups by id through Find
 * with a hosted fallback, so a catalogue entry wins over a hosted one in both. Functions that add
 * to configured JSON work on a copy and leave the shared configuration as it was.
 */
#include "appserver/pkg/agent/playground/queries.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "appserver/pkg/agent/playground/builtin_tables.h"
#include "appserver/pkg/agent/playground/hosted_models.h"
#include "appserver/pkg/agent/playground/internal/logging.h"
#include "appserver/pkg/agent/playground/internal/strings.h"
#include "appserver/pkg/agent/playground/webui_lists.h"

namespace kavrel::playground {
namespace {

// Appends hosted entries whose Value is not yet present; the snapshot itself when none is added.
template <typename Entry>
std::shared_ptr<const std::vector<std::shared_ptr<const Entry>>> MergeHosted(
    std::shared_ptr<const std::vector<std::shared_ptr<const Entry>>> snapshot,
    const std::vector<std::shared_ptr<const Entry>>& hosted) {
  if (hosted.empty()) return snapshot;
  // Readers may share the snapshot, so it is never appended to. The copy duplicates only the
  // pointers; the entries stay shared.
  auto merged = std::make_shared<std::vector<std::shared_ptr<const Entry>>>(*snapshot);
  bool added = false;
  for (const auto& h : hosted) {
    // Searches the growing result and not just the snapshot, so hosted duplicates are dropped too:
    // values {a} merged with hosted {a, b, b} give {a, b}.
    bool present = std::any_of(merged->begin(), merged->end(),
                               [&](const auto& e) { return e->value == h->value; });
    if (!present) {
      merged->push_back(h);
      added = true;
    }
  }
  if (!added) return snapshot;
  return merged;
}

// Returns the pointer by value, so the entry outlives the index it came from. Callers rely on this
// when they pass `*Map.Load()`, a snapshot they hold only for that one expression.
template <typename Index>
typename Index::mapped_type Find(const Index& index, std::string_view id) {
  auto it = index.find(std::string(id));
  return it == index.end() ? nullptr : it->second;
}

// "processor_res" is left out because GetControllor sets it only under extra conditions.
constexpr std::string_view kNormalParamKeys[] = {"pixel_perfect",  "weight",       "enabled",
                                                 "guidance_start", "guidance_end", "control_mode",
                                                 "resize_mode"};

// A missing key gives JSON null, so the caller still writes the key, with null as its value.
nlohmann::json NormalParam(std::string_view key) {
  if (!ControllorNormalParams.is_object()) return nullptr;
  auto it = ControllorNormalParams.find(std::string(key));
  return it == ControllorNormalParams.end() ? nlohmann::json(nullptr) : *it;
}

}  // namespace

std::shared_ptr<const CheckpointList> GetCheckpoints() {
  return MergeHosted(Checkpoints.Load(), GetHostedCheckpoints());
}

CheckpointPtr GetCheckpoint(std::string_view id) {
  if (auto c = Find(*CheckpointMap.Load(), id)) return c;
  return GetHostedCheckpoint(id);
}

std::shared_ptr<const LoraConfigList> GetLoraConfigs() {
  return MergeHosted(LoraConfigs.Load(), GetHostedLoras());
}

LoraConfigPtr GetLora(std::string_view id) {
  if (auto l = Find(*LoraConfigMap.Load(), id)) return l;
  return GetHostedLora(id);
}

std::shared_ptr<const SdVaeList> GetSdVaes() { return MergeHosted(SdVaes.Load(), GetHostedVaes()); }

SamplingMethodPtr GetSamplingMethod(std::string_view id) { return Find(SamplingMethodMap, id); }

int GetSdSamplingStepsValue(std::string_view id) {
  auto it = SdSamplingStepsValues.find(std::string(id));
  return it == SdSamplingStepsValues.end() ? 0 : it->second;
}

// An empty optional keeps an unknown id apart from an entry whose value is 0, which
// GetSdSamplingStepsValue cannot do.
std::optional<int> GetSdBatchCountValue(std::string_view id) {
  for (const auto& b : SdBatchCounts()) {
    if (b.id == id) return b.value;
  }
  return std::nullopt;
}

std::string GetSchedulerStrategyByKey(std::string_view key) {
  auto it = SchedulerStrategies.find(internal::ToLower(key));
  return it == SchedulerStrategies.end() ? std::string() : it->second;
}

std::string GetCommercialDescription(bool is_commercial, std::string_view author) {
  const std::string& text = is_commercial ? IsCommercialDescription : NotCommercialDescription;
  // Inserted text is not searched again, so an author name that itself contains "{{author}}" stays
  // as it is.
  return internal::ReplaceAll(text, "{{author}}", author);
}

const std::vector<ControllorConfig>& GetControllors() { return Controllors; }

std::optional<ControllorConfig> GetControllor(std::string_view id) {
  auto it = ControllorMap.find(std::string(id));
  if (it == ControllorMap.end()) return std::nullopt;
  ControllorConfig copy = *it->second;
  // These controllers take the preprocessor resolution as configured.
  const bool keeps_resolution = id == "tileControl" || id == "inpaintControl" || id == "iP2PControl";
  for (auto& param : copy.params) {
    // Overwrites whatever the parameter already holds under these keys, with null where no normal
    // value is configured.
    for (std::string_view key : kNormalParamKeys) param[std::string(key)] = NormalParam(key);
    auto model = param.find("model");
    // Only the exact text "none" counts. A parameter with no model, or one that is not text, still
    // gets the shared "processor_res".
    const bool model_is_none = model != param.end() && model->is_string() && *model == "none";
    if (!keeps_resolution && !model_is_none) param["processor_res"] = NormalParam("processor_res");
  }
  return copy;
}

std::vector<std::string> GetADetailerModels() {
  // The built-in names go in first and survive every failure below, which is why
  // GetADetailerParams can call front() on the result.
  std::vector<std::string> out(kBuiltinADetailerModels.begin(), kBuiltinADetailerModels.end());
  const char* models = std::getenv("WEBUI_MODELS");
  // The web UI host names its folders Windows-style; on this system the separator is "/".
  std::string dir = std::string(models ? models : "") + "/adetailer";
  // The error-code overloads keep a missing or unreadable folder from throwing. An error partway
  // through also ends in the branch below, which drops the entries read so far and returns just
  // the built-in names.
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) {
    PLAYGROUND_LOG_INFO("Read adetail Models Error:%v, %v", dir, ec.message());
    return out;
  }
  // Directory iteration has no defined order; sorting by file name makes the choices come out the
  // same on each call.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    // Kept apart from `ec` so that one bad entry does not end the scan. If the check fails it
    // yields false, and the entry is judged by its name alone.
    std::error_code dir_ec;
    if (e.is_directory(dir_ec)) continue;
    std::string name = e.path().filename().string();
    auto dot = name.rfind('.');
    // Takes the text from the last dot and compares case: "face.v2.pth" gives ".pth" and is kept,
    // "face.PT" is skipped.
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    if (ext != ".pt" && ext != ".pth") continue;
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

nlohmann::json GetADetailerParams() {
  // Anything but an object is replaced by an empty one, since assigning by key throws on JSON
  // arrays, text or numbers.
  nlohmann::json model = ADetailerParamsConfig.model.is_object() ? ADetailerParamsConfig.model
                                                                 : nlohmann::json::object();
  auto models = GetADetailerModels();
  model["choice"] = models;
  model["default"] = models.front();
  return {{"ad_model", std::move(model)}, {"ad_confidence", ADetailerParamsConfig.confidence}};
}

nlohmann::json GetHiresFixParams() {
  nlohmann::json upscaler = HiresFixParamsConfig.upscaler.is_object()
                                ? HiresFixParamsConfig.upscaler
                                : nlohmann::json::object();
  // Called for its effect on UpscalerNames, not for its result, so it has to come before the Load
  // below.
  GetUpscalers();
  upscaler["choice"] = *UpscalerNames.Load();
  return {{"sdHrScale", HiresFixParamsConfig.scale},
          {"sdHrUpscaler", std::move(upscaler)},
          {"sdHrStep", HiresFixParamsConfig.step},
          {"sdDenoisingStrength", HiresFixParamsConfig.denoising_strength}};
}

}  // namespace kavrel::playground
