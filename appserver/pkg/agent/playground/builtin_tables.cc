/*
 * Turns a few constant tables into the choices the playground offers. The sampler and batch-count
 * lists are built once, on first use, and shared by reference, while the JSON operations assemble
 * a new value on each call. The step table feeds both the offered names and the map that
 * ResetBuiltinMaps refills, so the two stay in agreement.
 */
#include "appserver/pkg/agent/playground/builtin_tables.h"

#include <string>
#include <utility>

#include "appserver/pkg/agent/playground/internal/strings.h"
#include "appserver/pkg/agent/playground/catalogue.h"

namespace kavrel::playground {
namespace {

constexpr std::array<std::string_view, 22> kSamplerNames = {
    "Euler a",          "Euler",           "LMS",
    "Heun",             "DPM2",            "DPM2 a",
    "DPM++ 2S a",       "DPM++ 2M",        "DPM++ SDE",
    "DPM++ 2M SDE",     "DPM fast",        "DPM adaptive",
    "LMS Karras",       "DPM2 Karras",     "DPM2 a Karras",
    "DPM++ 2S a Karras", "DPM++ 2M Karras", "DPM++ SDE Karras",
    "DPM++ 2M SDE Karras", "DDIM",         "PLMS",
    "UniPC"};
constexpr std::array<int, 12> kBatchCounts = {1, 2, 4, 6, 8, 10, 12, 14, 16, 32, 64, 128};
constexpr std::array<int, 7> kSamplingSteps = {4, 8, 20, 30, 40, 50, 60};
constexpr std::array<std::pair<int, int>, 5> kSizes = {
    std::pair{512, 512}, {512, 768}, {768, 512}, {576, 1024}, {1024, 576}};

// The JSON number type follows the argument: 0 and 64 stay integers, 0.0 and 1.0 become floats.
// Writing 1 for 1.0 in a caller would change the type the page receives.
nlohmann::json Range(nlohmann::json min, nlohmann::json max, nlohmann::json step) {
  return {{"range", {{"min", std::move(min)}, {"max", std::move(max)}, {"step", std::move(step)}}}};
}

}  // namespace

const std::vector<SamplingMethodPtr>& SamplingMethods() {
  // Initialisation of a local static runs once even when several threads make the first call. The
  // list is never deleted, so references to it stay valid during process exit.
  static const auto* list = [] {
    auto* out = new std::vector<SamplingMethodPtr>();
    for (std::string_view name : kSamplerNames) {
      out->push_back(std::make_shared<const SamplingMethod>(SamplingMethod{
          .id = internal::ReplaceAll(name, " ", ""),
          .name = std::string(name),
          .value = std::string(name)}));
    }
    return out;
  }();
  return *list;
}

const std::vector<SdBatchCount>& SdBatchCounts() {
  static const auto* list = [] {
    auto* out = new std::vector<SdBatchCount>();
    for (int v : kBatchCounts) out->push_back({std::to_string(v), std::to_string(v), v});
    return out;
  }();
  return *list;
}

const std::vector<SamplingMethodPtr>& GetSamplingMethods() { return SamplingMethods(); }

nlohmann::json ListSdSamplingStepsNames() {
  nlohmann::json out = nlohmann::json::array();
  for (int v : kSamplingSteps) out.push_back({{"id", std::to_string(v)}, {"name", std::to_string(v)}});
  return out;
}

nlohmann::json ListSdWidthAndHeight() {
  nlohmann::json out = nlohmann::json::array();
  for (auto [w, h] : kSizes) out.push_back({{"width", w}, {"height", h}});
  return out;
}

nlohmann::json ListSdBatchCountNames() {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& b : SdBatchCounts()) out.push_back({{"id", b.id}, {"name", b.name}});
  return out;
}

nlohmann::json SdCfgScaleRange() { return Range(1.0, 30.0, 0.5); }
nlohmann::json SdDenoisingStrengthRange() { return Range(0.0, 1.0, 0.01); }
nlohmann::json SdMaskBlurRange() { return Range(0, 64, 1); }
nlohmann::json SdInpaintFullResPaddingRange() { return Range(0.0, 1.0, 0.01); }

nlohmann::json SdClipStopAtLastLayersRange() {
  return nlohmann::json::array({{{"id", "1"}, {"name", "1"}}, {{"id", "2"}, {"name", "2"}}});
}

namespace internal {
// Replaces whatever the maps held, so entries from an earlier run do not survive. The codes repeat
// the initial values in catalogue.cc; a change has to be made in both places.
void ResetBuiltinMaps() {
  InpaintingMaskInvertValues = {{"inpaintMasked", 0}, {"inpaintNotMasked", 1}};
  InpaintingFillValues = {{"fillMode", 0}, {"baseOnOrign", 1}, {"noiseMode", 2}, {"freedomStyle", 3}};
  InpaintFullResValues = {{"wholePicture", 0}, {"onlyMasked", 1}};
  SdSamplingStepsValues.clear();
  for (int v : kSamplingSteps) SdSamplingStepsValues[std::to_string(v)] = v;
}
}  // namespace internal

}  // namespace kavrel::playground
