// Choices of the playground that no configuration changes: samplers, batch counts, step counts,
// image sizes, slider ranges, CLIP-skip options, inpainting codes and the ADetailer models every
// web UI has. Operations that return JSON build it anew on each call, so callers may add keys.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "appserver/pkg/agent/playground/entries.h"
#include "nlohmann/json.hpp"

namespace kavrel::playground {

// The 22 samplers in display order; Id is Name without blanks.
const std::vector<SamplingMethodPtr>& SamplingMethods();
// The 12 batch counts 1, 2, 4, ..., 128.
const std::vector<SdBatchCount>& SdBatchCounts();

inline constexpr std::array<std::string_view, 9> kBuiltinADetailerModels = {
    "face_yolov8n.pt",       "face_yolov8s.pt",     "hand_yolov8n.pt",
    "person_yolov8n-seg.pt", "person_yolov8s-seg.pt", "mediapipe_face_full",
    "mediapipe_face_short",  "mediapipe_face_mesh", "mediapipe_face_mesh_eyes_only"};

// The list SamplingMethods() itself (shared, read-only).
const std::vector<SamplingMethodPtr>& GetSamplingMethods();
// [{"id":"4","name":"4"}, ... {"id":"60","name":"60"}]
nlohmann::json ListSdSamplingStepsNames();
// [{"width":512,"height":512}, ...] (5 sizes)
nlohmann::json ListSdWidthAndHeight();
// [{"id":"1","name":"1"}, ... {"id":"128","name":"128"}]
nlohmann::json ListSdBatchCountNames();
// {"range":{"min":..,"max":..,"step":..}}; the mask-blur range holds integers, the others floats.
nlohmann::json SdCfgScaleRange();
nlohmann::json SdDenoisingStrengthRange();
nlohmann::json SdMaskBlurRange();
nlohmann::json SdInpaintFullResPaddingRange();
// [{"id":"1","name":"1"},{"id":"2","name":"2"}]
nlohmann::json SdClipStopAtLastLayersRange();

namespace internal {
// Fills the built-in code maps and step values of catalogue.h (called by InitFromConfig).
void ResetBuiltinMaps();
}  // namespace internal

}  // namespace kavrel::playground
