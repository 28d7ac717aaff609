// The playground catalogue: the package-level lists and settings that the playground offers and
// that task checks, pricing and the preprocess read.
//
// Two kinds of state live here:
//  * Configured values (controllers, descriptors, option lists, maps, texts, folder paths). They
//    are written once by Init() / InitFromConfig() during start-up, before any request or job
//    task exists, and are only read afterwards. Queries that add keys work on copies.
//  * Model lists (checkpoints, LoRAs, VAEs with their indexes, the ControlNet model names and the
//    upscaler names). They are Snapshot<> values, replaced as whole lists by the model sync and
//    the web UI fetches while other tasks read them without a lock.
//
// Every map taken from the configuration has lower-case keys (the configuration store folds
// them); look-ups into such maps fold their key first.
//
//   playground::Init(settings);                           // start-up, fatal on a bad value
//   auto ckpts = playground::Checkpoints.Load();          // any task, no lock
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "absl/status/status.h"
#include "appserver/pkg/agent/playground/entries.h"
#include "appserver/pkg/agent/playground/snapshot.h"
#include "nlohmann/json.hpp"

namespace kavrel::configs {
struct Settings;
}  // namespace kavrel::configs

namespace kavrel::playground {

using CheckpointList = std::vector<CheckpointPtr>;
using CheckpointIndex = std::unordered_map<std::string, CheckpointPtr>;
using LoraConfigList = std::vector<LoraConfigPtr>;
using LoraConfigIndex = std::unordered_map<std::string, LoraConfigPtr>;
using SdVaeList = std::vector<SdVaePtr>;
using SdVaeIndex = std::unordered_map<std::string, SdVaePtr>;
using NameList = std::vector<std::string>;

// An inpainting option: every map has the key "id" (what a task stores); the rest is configured
// and passed to the page unchanged.
using InpaintingOption = std::map<std::string, std::string>;
using InpaintingOptionList = std::vector<InpaintingOption>;
using TextMap = std::map<std::string, std::string>;

// ---- Model lists: replaced while the program runs (see snapshot.h). ----
extern Snapshot<CheckpointList> Checkpoints;
extern Snapshot<CheckpointIndex> CheckpointMap;
extern Snapshot<LoraConfigList> LoraConfigs;
extern Snapshot<LoraConfigIndex> LoraConfigMap;
extern Snapshot<SdVaeList> SdVaes;
extern Snapshot<SdVaeIndex> SdVaeMap;
extern Snapshot<NameList> ControlNetModels;
extern Snapshot<NameList> UpscalerNames;

// ---- Configured values: written by Init() only. ----
extern std::vector<ControllorConfig> Controllors;
extern std::unordered_map<std::string, const ControllorConfig*> ControllorMap;
extern nlohmann::json ControllorNormalParams;  // object with lower-case keys, or null
extern HiresFixParams HiresFixParamsConfig;
extern AdetailerParams ADetailerParamsConfig;
extern std::string DefaultCheckpoint;
extern std::string DefaultVae;
extern std::string CheckpointPath;
extern std::string LoraPath;
extern std::string VaePath;
extern bool HostedCheckpointEnabled;
extern bool HostedLoraEnabled;
extern bool HostedVaeEnabled;
extern std::string HostedLoraImage;  // placeholder picture of LoRAs found in the hosted folder
extern std::string IsCommercialDescription;
extern std::string NotCommercialDescription;
extern InpaintingOptionList InpaintingMaskInverts;
extern InpaintingOptionList InpaintingFills;
extern InpaintingOptionList InpaintFullReses;
extern std::map<std::string, int> InpaintingMaskInvertValues;
extern std::map<std::string, int> InpaintingFillValues;
extern std::map<std::string, int> InpaintFullResValues;
extern std::map<std::string, int> SdSamplingStepsValues;
extern TextMap ControlModeMap;
extern TextMap ResizeModeMap;
extern TextMap SchedulerStrategies;
extern std::unordered_map<std::string, SamplingMethodPtr> SamplingMethodMap;

// Default of `HostedLoraImage` when `playground.hostedLoraImage` is not configured.
inline constexpr std::string_view kDefaultHostedLoraImage = "/static/images/lora_placeholder.png";

// Reads one configuration value by dotted key, converted to JSON (maps keep the store's
// lower-case keys). An absent key is JSON null.
using ConfigReader = std::function<nlohmann::json(std::string_view key)>;

// Fills the configured values and resets the model lists from `read`. A value that does not
// decode into its type yields an error whose message is the fatal log line
// ("unmarshal vaes configuration failed,<decoding error>"); later keys are then not read.
// Not thread-safe: call once during start-up (tests may call it again between cases).
absl::Status InitFromConfig(const ConfigReader& read);

// Base addresses of the GPU service (`gpuservice.endpoint`) and the web UI (`sd.webui.endpoint`),
// read through the reader given to InitFromConfig at the moment of use.
std::string GpuServiceEndpoint();
std::string WebuiEndpoint();

// Bounds of every call to the GPU service and the web UI.
struct RemoteCallTimeouts {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds total{10000};
};
RemoteCallTimeouts GetRemoteCallTimeouts();
// For tests and deployments that need other bounds; call before the calls it should affect.
void SetRemoteCallTimeouts(RemoteCallTimeouts timeouts);

// Start-up entry point: InitFromConfig over `settings` (the values of configs::kPlaygroundKeys and
// the two base addresses above); on a decoding failure logs the message at fatal level and exits
// the process.
void Init(const configs::Settings& settings);

}  // namespace kavrel::playground
