// Start-up steps that `web` and `scheduler` share, in the order the programs run them:
//
//   int main() {
//     kavrel::shutdown::BlockStopSignals();                // before any thread exists
//     kavrel::init::InitProcess(kavrel::init::Program::kWeb);
//     kavrel::init::InitStartup();
//     ...                                                  // the program's own start-up
//     kavrel::shutdown::WaitForStopSignal();
//   }
//
// Not thread-safe: for the main thread during start-up only.
#pragma once

namespace kavrel::init {

enum class Program { kWeb, kScheduler };

inline constexpr int kWebMetricsPort = 3000;
inline constexpr int kSchedulerMetricsPort = 3001;

// Process initialisation, before the program's start-up sequence: the configuration store (files
// and the first group of built-ins; a missing or malformed file stops the process), the process
// logger, the environment values and the tools' settings; `web` also loads its message files (a
// missing or malformed one stops the process).
void InitProcess(Program program);

// The shared start-up sequence: the local built-ins of the second group, the constants, the
// segmentation endpoints, the model lists from the GPU service, the MongoDB store with the id
// sequences (the process stops when MongoDB cannot be reached), the file-store instances and the
// NSFW service. Each program creates its broker client after this sequence (the client's service
// needs the file-store instances).
void InitStartup();


}  // namespace kavrel::init
