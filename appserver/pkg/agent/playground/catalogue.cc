/*
 * Holds the playground's settings and model lists as globals and fills them from a configuration
 * reader. InitFromConfig keeps a copy of the reader, then fetches and decodes one value after
 * another and stops at the first that does not decode. Model lists are published as whole
 * snapshots, while plain settings are assigned in place, so nothing else may read those during the
 * call. The endpoint getters ask the stored reader again on each use, and the call timeouts are
 * atomics apart from the configuration.
 */
#include "appserver/pkg/agent/playground/catalogue.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "absl/strings/str_cat.h"
#include "appserver/pkg/agent/playground/builtin_tables.h"
#include "appserver/pkg/agent/playground/internal/decode.h"
#include "appserver/pkg/agent/playground/internal/lists.h"
#include "appserver/pkg/agent/playground/webui_lists.h"

namespace kavrel::playground {

// A list and its index are separate snapshots. One Load covers one of them, and the pair is not
// replaced in a single step.
Snapshot<CheckpointList> Checkpoints;
Snapshot<CheckpointIndex> CheckpointMap;
Snapshot<LoraConfigList> LoraConfigs;
Snapshot<LoraConfigIndex> LoraConfigMap;
Snapshot<SdVaeList> SdVaes;
Snapshot<SdVaeIndex> SdVaeMap;
Snapshot<NameList> ControlNetModels;
Snapshot<NameList> UpscalerNames;

std::vector<ControllorConfig> Controllors;
// Points at the elements of Controllors, so it has to be rebuilt whenever that vector is replaced,
// grows or loses elements.
std::unordered_map<std::string, const ControllorConfig*> ControllorMap;
nlohmann::json ControllorNormalParams;
HiresFixParams HiresFixParamsConfig;
AdetailerParams ADetailerParamsConfig;
std::string DefaultCheckpoint;
std::string DefaultVae;
std::string CheckpointPath;
std::string LoraPath;
std::string VaePath;
bool HostedCheckpointEnabled = false;
bool HostedLoraEnabled = false;
bool HostedVaeEnabled = false;
std::string HostedLoraImage{kDefaultHostedLoraImage};
std::string IsCommercialDescription;
std::string NotCommercialDescription;
InpaintingOptionList InpaintingMaskInverts;
InpaintingOptionList InpaintingFills;
InpaintingOptionList InpaintFullReses;
// Built-in tables: usable before start-up too (pricing reads the step values).
std::map<std::string, int> InpaintingMaskInvertValues = {{"inpaintMasked", 0}, {"inpaintNotMasked", 1}};
std::map<std::string, int> InpaintingFillValues = {
    {"fillMode", 0}, {"baseOnOrign", 1}, {"noiseMode", 2}, {"freedomStyle", 3}};
std::map<std::string, int> InpaintFullResValues = {{"wholePicture", 0}, {"onlyMasked", 1}};
// Must hold the same steps as kSamplingSteps in builtin_tables.cc, from which ResetBuiltinMaps
// refills it during initialisation.
std::map<std::string, int> SdSamplingStepsValues = {{"4", 4},   {"8", 8},   {"20", 20}, {"30", 30},
                                                    {"40", 40}, {"50", 50}, {"60", 60}};
TextMap ControlModeMap;
TextMap ResizeModeMap;
TextMap SchedulerStrategies;
std::unordered_map<std::string, SamplingMethodPtr> SamplingMethodMap;

namespace {

// Created on first use and never destroyed, so the endpoint getters can be called at any time.
// Until InitFromConfig runs it holds an empty function, which they test for.
ConfigReader& StoredReader() {
  static auto* reader = new ConfigReader();
  return *reader;
}
// The starting bounds are taken from the defaults of RemoteCallTimeouts, 3000 and 10000 ms, so
// those numbers are written in one place only.
std::atomic<int64_t> g_connect_timeout_ms{RemoteCallTimeouts{}.connect.count()};
std::atomic<int64_t> g_total_timeout_ms{RemoteCallTimeouts{}.total.count()};

// Runs one decode step; a failure becomes the fatal log line "<prefix>,<decoding error>".
template <typename T, typename Decode>
absl::Status Step(const char* prefix, Decode&& decode, T* out) {
  // `out` is written only on success, so a value that does not decode leaves its target as it was.
  // Whatever code the decoder returned, the caller sees InvalidArgument with the decoder's message
  // after the comma.
  auto r = decode();
  if (!r.ok()) return absl::InvalidArgumentError(absl::StrCat(prefix, ",", r.status().message()));
  *out = *std::move(r);
  return absl::OkStatus();
}

}  // namespace

// Calling an empty std::function throws, so before InitFromConfig the answer is an empty text. The
// address is not cached; a reader that follows configuration changes gives the current one.
std::string GpuServiceEndpoint() {
  return StoredReader() ? internal::PlainText(StoredReader()("gpuservice.endpoint")) : "";
}
std::string WebuiEndpoint() {
  return StoredReader() ? internal::PlainText(StoredReader()("sd.webui.endpoint")) : "";
}

RemoteCallTimeouts GetRemoteCallTimeouts() {
  return {std::chrono::milliseconds(g_connect_timeout_ms.load()),
          std::chrono::milliseconds(g_total_timeout_ms.load())};
}
// The two bounds are stored one after the other, so a concurrent GetRemoteCallTimeouts may combine
// a new connect bound with the old total.
void SetRemoteCallTimeouts(RemoteCallTimeouts timeouts) {
  g_connect_timeout_ms = timeouts.connect.count();
  g_total_timeout_ms = timeouts.total.count();
}

absl::Status InitFromConfig(const ConfigReader& read) {
  // Copied because the endpoint getters use the reader after this call has returned. Anything the
  // reader refers to must therefore live as long as they may be called.
  StoredReader() = read;
  using internal::DecodeObject;
  using internal::DecodeText;
  using internal::DecodeTextMap;
  using internal::DecodeTextMapList;

  // 1. ADetailer descriptors.
  {
    absl::Status s = Step(
        "unmarshal adetailerParams configuration failed",
        [&] { return internal::DecodeAdetailerParams(read("playground.adetailerParams")); },
        &ADetailerParamsConfig);
    // Each decoding failure returns in this way without rolling back: values assigned earlier keep
    // their new content and later ones keep their old.
    if (!s.ok()) return s;
  }
  // 2.
  DefaultCheckpoint = internal::PlainText(read("playground.defaultCheckpoint"));
  // 3. No checkpoint is known until the model sync has run.
  Checkpoints.Publish(CheckpointList{});
  // Emptied together with the list, so that an id from an earlier run is not found while no
  // checkpoint is listed.
  CheckpointMap.Publish(CheckpointIndex{});
  // 4. Controllers and their normal parameters.
  if (absl::Status s = Step(
          "unmarshal control configuration failed",
          [&] { return internal::DecodeControllors(read("playground.controllors")); }, &Controllors);
      !s.ok()) {
    return s;
  }
  {
    auto normal = DecodeObject(read("playground.controllorsNormalParams"), "");
    if (!normal.ok()) {
      return absl::InvalidArgumentError(absl::StrCat(
          "unmarshal controllorsNormalParams configuration failed,", normal.status().message()));
    }
    ControllorNormalParams = *std::move(normal);
  }
  // The old pointers went stale when Controllors was replaced above. If two controllers share an
  // id, the assignment lets the later one win.
  ControllorMap.clear();
  for (const auto& c : Controllors) ControllorMap[c.id] = &c;
  // 5.
  if (absl::Status s = Step(
          "unmarshal hiresFixParams configuration failed",
          [&] { return internal::DecodeHiresFixParams(read("playground.hiresFixParams")); },
          &HiresFixParamsConfig);
      !s.ok()) {
    return s;
  }
  // 6. A folder is on exactly when its path is not empty (a blank counts as a path).
  CheckpointPath = internal::PlainText(read("playground.checkpointPath"));
  LoraPath = internal::PlainText(read("playground.loraPath"));
  VaePath = internal::PlainText(read("playground.vaePath"));
  HostedCheckpointEnabled = !CheckpointPath.empty();
  HostedLoraEnabled = !LoraPath.empty();
  HostedVaeEnabled = !VaePath.empty();
  HostedLoraImage = internal::PlainText(read("playground.hostedLoraImage"));
  // An empty text counts as not configured, so a setting of "" also gives the default picture.
  if (HostedLoraImage.empty()) HostedLoraImage = std::string(kDefaultHostedLoraImage);
  // 7.
  {
    // Decoded into a local first, so a bad value leaves the published list and index untouched for
    // their readers.
    std::vector<LoraConfig> loras;
    if (absl::Status s = Step("unmarshal loras configuration failed",
                              [&] { return internal::DecodeLoraConfigs(read("playground.loras")); },
                              &loras);
        !s.ok()) {
      return s;
    }
    auto list = internal::Share(std::move(loras));
    LoraConfigs.Publish(list);
    // Built from the list just published, so both lead to the same entry objects. With two LoRAs
    // of id "x" the list has both and the index only the later.
    LoraConfigMap.Publish(internal::IndexOf(*list));
  }
  // 8.
  if (absl::Status s = Step(
          "unmarshal isCommercialDescription configuration failed",
          [&] { return DecodeText(read("playground.isCommercialDescription"), ""); },
          &IsCommercialDescription);
      !s.ok()) {
    return s;
  }
  if (absl::Status s = Step(
          "unmarshal notCommercialDescription configuration failed",
          [&] { return DecodeText(read("playground.notCommercialDescription"), ""); },
          &NotCommercialDescription);
      !s.ok()) {
    return s;
  }
  // 9.
  internal::ResetBuiltinMaps();
  if (absl::Status s = Step(
          "unmarshal InpaintingMaskInverts configuration failed",
          [&] { return DecodeTextMapList(read("playground.inpaintingMaskInverts"), ""); },
          &InpaintingMaskInverts);
      !s.ok()) {
    return s;
  }
  if (absl::Status s = Step(
          "unmarshal inpaintingFills configuration failed",
          [&] { return DecodeTextMapList(read("playground.inpaintingFills"), ""); }, &InpaintingFills);
      !s.ok()) {
    return s;
  }
  if (absl::Status s = Step(
          "unmarshal inpaintFullRes configuration failed",
          [&] { return DecodeTextMapList(read("playground.inpaintFullReses"), ""); },
          &InpaintFullReses);
      !s.ok()) {
    return s;
  }
  // 11.
  if (absl::Status s = Step("unmarshal control_mode_map configuration failed",
                            [&] { return DecodeTextMap(read("playground.control_mode_map"), ""); },
                            &ControlModeMap);
      !s.ok()) {
    return s;
  }
  if (absl::Status s = Step("unmarshal resize_mode_map configuration failed",
                            [&] { return DecodeTextMap(read("playground.resize_mode_map"), ""); },
                            &ResizeModeMap);
      !s.ok()) {
    return s;
  }
  // 12.
  if (absl::Status s = Step("unmarshal scheduler strategy configuration failed",
                            [&] { return DecodeTextMap(read("scheduler.strategy"), ""); },
                            &SchedulerStrategies);
      !s.ok()) {
    return s;
  }
  // 13.
  SamplingMethodMap.clear();
  // Shares the entries of the built-in list and finds them by id, not by display name: "Euler a"
  // is under "Eulera".
  for (const auto& m : SamplingMethods()) SamplingMethodMap[m->id] = m;
  // 14.
  DefaultVae = internal::PlainText(read("playground.defaultVae"));
  // 15.
  {
    std::vector<SdVae> vaes;
    if (absl::Status s = Step("unmarshal vaes configuration failed",
                              [&] { return internal::DecodeSdVaes(read("playground.vaes")); }, &vaes);
        !s.ok()) {
      return s;
    }
    // Follows the LoRA step: the entries are shared first, then the list and an index over the
    // same objects are published.
    auto list = internal::Share(std::move(vaes));
    SdVaes.Publish(list);
    SdVaeMap.Publish(internal::IndexOf(*list));
  }
  // Comes after the last decode step, so a configuration that fails to decode does not reach this
  // reset.
  internal::ResetWebuiLists();
  return absl::OkStatus();
}

}  // namespace kavrel::playground
