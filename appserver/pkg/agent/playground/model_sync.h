// Model sync: replaces the checkpoint, LoRA and VAE lists with what the GPU service lists
// (GET <gpuservice.endpoint>/api/sd-models, /api/sd-vae, /api/sd-loras).
//
// Runs once at start-up of `web` and `scheduler` (InitModelsFromDisk) and again whenever `web`
// serves the playground's parameter lists. Each list is built completely and then published
// with its index right after it; concurrent syncs may run, the later publication wins.
//
// When a request gets no answer, nothing changes. When an answer cannot be decoded, that list
// and the ones after it keep their previous contents (the failure is logged) -- an undecodable
// answer never publishes an empty list.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace kavrel::playground {

// Start-up step: ReadModelsConfigFromDisk().
void InitModelsFromDisk();

// One sync against the configured GPU service; a failure is printed on standard output
// ("Error occured : %s") and ends the sync. Never stops the program.
void ReadModelsConfigFromDisk();

// One sync against `endpoint`; answers the failure that ended it (also printed).
absl::Status SyncModelsFromGpuService(std::string_view endpoint);

// Last element of a path by the rules of Windows paths: "\" and "/" both separate, a drive or
// UNC prefix and trailing separators are ignored, "" gives ".".
std::string WindowsBaseName(std::string_view path);

}  // namespace kavrel::playground
