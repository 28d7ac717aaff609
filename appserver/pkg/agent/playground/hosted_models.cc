/*
 * Builds catalogue entries from the model files found in local folders. Each list call checks its
 * enabling switch, reads the folder into sorted names, keeps those with a model suffix and makes
 * one immutable entry per name. The look-ups by value build the whole list again and scan it, so
 * each one costs a folder read.
 */
#include "appserver/pkg/agent/playground/hosted_models.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "appserver/pkg/agent/playground/catalogue.h"
#include "appserver/pkg/agent/playground/internal/logging.h"

namespace kavrel::playground {
namespace {

// Sorted entry names of `dir`, or nullopt (logged with `what`) when it cannot be read.
std::optional<std::vector<std::string>> ReadFolder(const std::string& dir, const char* what) {
  // The error_code overloads report failures through ec instead of throwing, so ec has to be
  // tested before the iterator is used.
  std::error_code ec;
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // An error part-way through also lands here, and the names gathered so far are dropped rather
  // than returned as a partial list.
  if (ec) {
    PLAYGROUND_LOG_ERROR(std::string("error occurred while read ") + what + " in %v,%v", dir, ec.message());
    return std::nullopt;
  }
  // Directory iteration has no specified order; sorting makes the lists repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

bool IsModelFile(std::string_view name) {
  return name.ends_with(".safetensors") || name.ends_with(".ckpt");
}

std::string WithoutExtension(const std::string& name) {
  // Cuts at the last dot only: "style.v2.safetensors" becomes "style.v2".
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

std::vector<CheckpointPtr> GetHostedCheckpoints() {
  std::vector<CheckpointPtr> out;
  if (!HostedCheckpointEnabled) return out;
  auto names = ReadFolder(CheckpointPath, "checkpoints");
  if (!names) return out;
  for (const auto& n : *names) {
    if (!IsModelFile(n)) continue;
    Checkpoint c;
    c.id = c.name = c.value = n;
    out.push_back(std::make_shared<const Checkpoint>(std::move(c)));
  }
  return out;
}

CheckpointPtr GetHostedCheckpoint(std::string_view value) {
  for (auto& c : GetHostedCheckpoints()) {
    // The returned pointer shares ownership, so the entry outlives the temporary list.
    if (c->value == value) return c;
  }
  return nullptr;
}

std::vector<LoraConfigPtr> GetHostedLoras() {
  std::vector<LoraConfigPtr> out;
  if (!HostedLoraEnabled) return out;
  auto names = ReadFolder(LoraPath, "loras");
  if (!names) return out;
  for (const auto& n : *names) {
    if (!IsModelFile(n)) continue;
    std::string base = WithoutExtension(n);
    LoraConfig l;
    l.id = l.value = l.name = base;
    l.image = HostedLoraImage;
    out.push_back(std::make_shared<const LoraConfig>(std::move(l)));
  }
  return out;
}

// Expects the name without extension. If "x.ckpt" and "x.safetensors" both exist, both have value
// "x" and the first in sorted order, "x.ckpt", is returned.
LoraConfigPtr GetHostedLora(std::string_view value) {
  for (auto& l : GetHostedLoras()) {
    if (l->value == value) return l;
  }
  return nullptr;
}

std::vector<SdVaePtr> GetHostedVaes() {
  std::vector<SdVaePtr> out;
  if (!HostedVaeEnabled) return out;
  auto names = ReadFolder(VaePath, "vaes");
  if (!names) return out;
  for (const auto& n : *names) {
    if (!IsModelFile(n)) continue;
    out.push_back(std::make_shared<const SdVae>(SdVae{.id = n, .name = n, .value = n}));
  }
  return out;
}

}  // namespace kavrel::playground
