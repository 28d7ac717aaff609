// Read operations over the catalogue: merged model lists, look-ups by id for task checks,
// pricing and the preprocess, ControlNet controller settings, the ADetailer and hires-fix
// descriptors, commercial-use texts and strategy labels.
//
// All of them read the current snapshots without a lock and may run in many tasks at once.
// Entries returned from a list or an index are shared and read-only; "none" is a null pointer
// or an empty optional, which every caller must test for. Ids, keys and values compare byte for
// byte, except the strategy key, which is folded to lower case.
//
//   if (auto ckpt = playground::GetCheckpoint(task.sd_checkpoint); ckpt && !ckpt->is_hiden) ...
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appserver/pkg/agent/playground/catalogue.h"

namespace kavrel::playground {

// Checkpoints, then hosted checkpoints whose Value is not yet in the result. Reads the hosted
// folder on every call.
std::shared_ptr<const CheckpointList> GetCheckpoints();
// CheckpointMap[id], else the hosted checkpoint whose Value equals id; null when none.
CheckpointPtr GetCheckpoint(std::string_view id);
std::shared_ptr<const LoraConfigList> GetLoraConfigs();
LoraConfigPtr GetLora(std::string_view id);
std::shared_ptr<const SdVaeList> GetSdVaes();
SamplingMethodPtr GetSamplingMethod(std::string_view id);
// Step count of a catalogue id; 0 when unknown.
int GetSdSamplingStepsValue(std::string_view id);
// Value of the batch-count entry with that id; nullopt when none.
std::optional<int> GetSdBatchCountValue(std::string_view id);
// Label of a scheduling strategy; "" when unknown.
std::string GetSchedulerStrategyByKey(std::string_view key);
// The commercial (or non-commercial) text with every "{{author}}" replaced by `author`.
std::string GetCommercialDescription(bool is_commercial, std::string_view author);

const std::vector<ControllorConfig>& GetControllors();
// A copy of the controller whose params carry the normal parameters; nullopt for an unknown id.
std::optional<ControllorConfig> GetControllor(std::string_view id);
// The nine built-in ADetailer models, then the *.pt / *.pth files of $WEBUI_MODELS\adetailer.
std::vector<std::string> GetADetailerModels();
// {"ad_model": model descriptor + choice/default, "ad_confidence": as configured}
nlohmann::json GetADetailerParams();
// {"sdHrScale", "sdHrUpscaler" (+ choice = upscaler names), "sdHrStep", "sdDenoisingStrength"}.
// May fetch the upscaler names from the web UI (see webui_lists.h).
nlohmann::json GetHiresFixParams();

}  // namespace kavrel::playground
