// Option-value lookups of the scheduler's playground builds: they turn the choices stored with a
// playground task into the values the Stable Diffusion web UI expects.
//
//   std::string lora = playground::GetSdLoraValue("silk");             // "" when unknown
//   int fill = playground::GetSdInpaintingFillValue("baseOnOrign");    // 1
//   std::string mode = playground::GetControlModeValue("Balanced");    // configured map, lower-cased key
//
// None of them fails: an unknown input gives the empty text, 0 or null. The inpainting tables are
// matched exactly (letter case counts); the ControlNet mode maps are matched on the lower-cased
// name. Lookups into the model catalogues read the current snapshot once (see reload.h).
//
// Thread-safety: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "appserver/pkg/agent/playground/entries.h"

namespace kavrel::playground {

// Value of GetLora(id) (catalogue entry, else a hosted LoRA whose value equals id); "" when none.
std::string GetSdLoraValue(std::string_view id);
// Value of the VAE catalogue entry with that id, else of GetHostedVae(id); "" when none.
std::string GetSdVAEValue(std::string_view id);
// With hosted VAEs on, the first hosted VAE whose Value equals `value` (the folder is read on
// every call); null otherwise.
SdVaePtr GetHostedVae(std::string_view value);

// Codes of the built-in inpainting tables; 0 for an unknown name.
int GetSdSdInpaintingMaskInvertValue(std::string_view name);
int GetSdInpaintingFillValue(std::string_view name);
int GetSdInpaintFullResValue(std::string_view name);

// `playground.control_mode_map` / `playground.resize_mode_map` at the lower-cased name; "" when
// the map has no such key.
std::string GetControlModeValue(std::string_view name);
std::string GetControlResizeValue(std::string_view name);

// The ADetailer model name, unchanged.
std::string GetADetailerModelValue(std::string_view name);

}  // namespace kavrel::playground
