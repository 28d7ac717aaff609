// A small stand-in for the GPU service, which lists the checkpoints, VAEs and LoRAs installed
// beside the Stable Diffusion web UI. For tests (in process) and the local run (program
// gpu_standin on 127.0.0.1:60030).
//
//   GET /api/sd-models  [{"title","model_name","hash","sha256","filename","config"}]
//   GET /api/sd-vae     [{"model_name","filename"}]
//   GET /api/sd-loras   [{"name","alias","path","image"}]
//   GET /api/prompt     ?text=<prefix> -> {"data": [two suggestions that start with the prefix]}
//   GET /api/gpuInfo    {"GpuMake","GpuUtilization","vramUsage"}
//
// Each route can be scripted to misbehave (HTML error page, values of the wrong type, hanging),
// in process with SetMode() or over HTTP with POST /_standin/mode {"route":"models","mode":"html"}.
// "No answer at all" is a stopped stand-in (Stop()).
//
//   auto gpu = standins::gpu::GpuStandin::Start({}).value();
//   gpu->SetModels({"C:\\sd\\models\\a.safetensors"});
//   gpu->SetMode(standins::gpu::Route::kLoras, standins::gpu::Mode::kHtml);
//   ... point gpuservice.endpoint at gpu->BaseUrl() ...
//
// Thread-safety: every member may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace standins::gpu {

enum class Route { kModels, kVaes, kLoras, kPrompt, kGpuInfo };
enum class Mode {
  kNormal,      // the JSON array of the configured entries
  kHtml,        // status 502 with an HTML error page
  kWrongTypes,  // a JSON array whose used fields hold numbers instead of texts
  kHang,        // answers only after the hang time (or when the stand-in stops)
};

struct LoraEntry {
  std::string path;
  std::string image;
};

struct Counters {
  int models = 0;
  int vaes = 0;
  int loras = 0;
  int prompts = 0;
  int gpu_infos = 0;
};

class GpuStandin {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::vector<std::string> models;  // checkpoint file paths (any path style)
    std::vector<std::string> vaes;    // VAE model names
    std::vector<LoraEntry> loras;
    std::chrono::milliseconds hang_time{30000};
  };

  // Options with a few entries, as the local run uses them.
  static Options DefaultOptions();

  static absl::StatusOr<std::unique_ptr<GpuStandin>> Start(Options options);
  ~GpuStandin();

  int Port() const;
  std::string BaseUrl() const;  // "http://127.0.0.1:<port>"

  void SetModels(std::vector<std::string> filenames);
  void SetVaes(std::vector<std::string> model_names);
  void SetLoras(std::vector<LoraEntry> loras);
  void SetMode(Route route, Mode mode);
  Counters GetCounters() const;

  // Blocks until Stop() was called.
  void Wait();
  // Stops listening; hanging requests are released first.
  void Stop();

  class Impl;

 private:
  explicit GpuStandin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace standins::gpu
