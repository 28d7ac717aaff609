// Start-up steps that `web` and `scheduler` share, in the order the programs run them:
//
//   int main() {
//     kavrel::shutdown::BlockStopSignals();                // before any thread exists
//     const kavrel::configs::Settings& settings =
//         kavrel::init::InitProcess(kavrel::init::Program::kWeb);
//     kavrel::init::InitStartup(settings);
//     ...                                                  // the program's own start-up
//     kavrel::shutdown::WaitForStopSignal();
//   }
//
// Not thread-safe: for the main thread during start-up only.
#pragma once

#include "appserver/pkg/configs/settings.h"

namespace kavrel::init {

enum class Program { kWeb, kScheduler };

inline constexpr int kSchedulerMetricsPort = 3001;

// Process initialisation, before the program's start-up sequence: the configuration store (files
// and both groups of built-ins; a missing or malformed file stops the process), read into the
// settings once (a refused value stops the process), the process logger, a warning for each fixed
// key a file sets, the environment values, the tools' settings and the playground catalogue; `web`
// also loads its message files (a missing or malformed one stops the process). Returns the
// settings, which configs::Loaded() gives from then on.
const configs::Settings& InitProcess(Program program);

// The shared start-up sequence: the constants, the segmentation endpoints, the model lists from the
// GPU service, the MongoDB store with the id sequences (the process stops when MongoDB cannot be
// reached), the file-store instances and the NSFW service. Each program creates its broker client
// after this sequence (the client's service needs the file-store instances).
void InitStartup(const configs::Settings& settings);

}  // namespace kavrel::init
