/*
 * Sends fixed option names through two helpers, CodeOf for exact matches in integer tables and
 * TextOf for lower-cased keys in text maps. Model ids go to the catalogue first and to hosted
 * models only on a miss. The result for a miss looks the same as a stored 0 or empty text, so
 * callers cannot tell the two apart.
 */
#include "appserver/pkg/agent/playground/option_values.h"

#include "appserver/pkg/agent/playground/catalogue.h"
#include "appserver/pkg/agent/playground/hosted_models.h"
#include "appserver/pkg/agent/playground/internal/strings.h"
#include "appserver/pkg/agent/playground/queries.h"

namespace kavrel::playground {
namespace {

int CodeOf(const std::map<std::string, int>& table, std::string_view name) {
  auto it = table.find(std::string(name));
  return it == table.end() ? 0 : it->second;
}

// Only the name is lower-cased here, so a map key containing an ASCII capital could never be
// found.
std::string TextOf(const TextMap& map, std::string_view name) {
  auto it = map.find(internal::ToLower(name));
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

std::string GetSdLoraValue(std::string_view id) {
  LoraConfigPtr lora = GetLora(id);
  return lora ? lora->value : std::string();
}

std::string GetSdVAEValue(std::string_view id) {
  // Holding the snapshot keeps the iterator valid even if a sync publishes a new index meanwhile.
  auto index = SdVaeMap.Load();
  if (auto it = index->find(std::string(id)); it != index->end()) return it->second->value;
  if (SdVaePtr hosted = GetHostedVae(id)) return hosted->value;
  return std::string();
}

SdVaePtr GetHostedVae(std::string_view value) {
  if (!HostedVaeEnabled) return nullptr;
  for (const SdVaePtr& vae : GetHostedVaes()) {
    if (vae->value == value) return vae;
  }
  return nullptr;
}

int GetSdSdInpaintingMaskInvertValue(std::string_view name) {
  return CodeOf(InpaintingMaskInvertValues, name);
}
int GetSdInpaintingFillValue(std::string_view name) { return CodeOf(InpaintingFillValues, name); }
int GetSdInpaintFullResValue(std::string_view name) { return CodeOf(InpaintFullResValues, name); }

std::string GetControlModeValue(std::string_view name) { return TextOf(ControlModeMap, name); }
std::string GetControlResizeValue(std::string_view name) { return TextOf(ResizeModeMap, name); }

std::string GetADetailerModelValue(std::string_view name) { return std::string(name); }

}  // namespace kavrel::playground
