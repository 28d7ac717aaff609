// Small routes beside the task work: health probe, log sink and log consent record, download
// name parts, prompt recommendations from the GPU service, and relays of the GPU's state and the
// web UI's progress.
//
//   GET  /healthStatus                  "SUCCESS" as plain text (no envelope, no identity)
//   POST /api/log                       success, the body is dropped
//   GET  /api/logInfo                   {"version","did","agreed","logAgreed"} from
//                                       <program>/../../../resources/.logInfo.json
//   GET  /api/downloadImgName           ?taskId=&executionId=&id= -> {"taskName","executeSeq","index"}
//   GET  /api/v1/agent/promptRecommand  ?prefix= -> the GPU service's "data" list
//   GET  /api/gpuInfo                   {"GpuMake","GpuUtilization","vramUsage"}
//   GET  /api/progress                  {"progress","eta_relative","state","textinfo"}
//
// Settings read per use from configs::Loaded(): `gpuservice.endpoint` (prompt recommendation),
// `gpuservice.gpuInfoUrl` (GPU information), `sd.webui.endpoint` (progress). Failures answer 2001.
//
// Thread-safety: no state.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "appserver/http/context.h"
#include "appserver/http/handler.h"

namespace kavrel::http {

void HealthStatus(Context& c);

class NativeLogHandler : public Handler {
 public:
  void Log(Context& c) const;
  void LogInfo(Context& c) const;
};

class DownloadImgNameHandler : public Handler {
 public:
  void DownloadImgName(Context& c) const;
};

class NativePromptRecommandHandler : public Handler {
 public:
  void NativePromptRecommand(Context& c) const;
};

class GpuInfoHandler : public Handler {
 public:
  void GetGpuInfo(Context& c) const;
};

class ProgressHandler : public Handler {
 public:
  void Progress(Context& c) const;
};

// Whether `url` is a URL as the site's URL parser reads it; the parser's complaint otherwise. An
// empty text is a valid (empty) URL.
absl::Status ParseUrl(std::string_view url);

// Start-up check of `prompt.suggesting.api` (`api`): a value that is not a URL stops the program
// ("error occurred while parsing prompt.suggesting.api:%v,%v").
void NewPromptSuggestionProxy(const std::string& api);

}  // namespace kavrel::http
