// The playground's routes: its parameter lists from the generation-parameter catalogue, and
// ControlNet detection and interrogation of a picture through the broker.
//
//   GET /api/v1/agent/playground/commonParams?agentName=text2image|image2image
//   GET /api/v1/agent/playground/controllerParams?id=       a controller's preprocessors
//   GET /api/v1/agent/playground/controllerModels?id=&refresh=true
//   GET /api/v1/agent/playground/adetailerParams
//   GET /api/v1/agent/playground/hiresFixParams
//   GET /api/v1/agent/playground/controlnetDetect?taskId=&module=&image=   -> {"results": [base64]}
//   GET /api/v1/agent/playground/interrogate?taskId=&image=                -> {"caption": text}
//
// commonParams first refreshes the checkpoint, LoRA and VAE lists from the GPU service.
//
// The picture of a detection or an interrogation must be a file-store key or an address under
// the file store's own origin (`cdn.domain` and `fileserver.getHost` with the application's port,
// `fileserver.<kind>.getHost`):
// anything else answers 2002 without a request. It is fetched without following redirects and
// within kImageFetchTimeout.
//
// Thread-safety: no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "appserver/http/context.h"
#include "appserver/http/handler.h"
#include "appserver/pkg/mongodb/model/tasks.h"

namespace kavrel::http {

inline constexpr std::chrono::seconds kImageFetchTimeout{30};

// `playgroundHandler`.
class PlaygroundHandler : public Handler {
 public:
  void PlaygroundParams(Context& c) const;
  void ControllerParams(Context& c) const;
  void ControllerModels(Context& c) const;
  void ADetailerParams(Context& c) const;
  void HriesFixParams(Context& c) const;
  void ControlnetDetect(Context& c) const;
  void Interrogate(Context& c) const;
};

// The preprocessor settings of a detection with `module`: 512, 100, 100, then every controller
// entry of the task whose "module" is `module` (exactly) in turn: its "threshold_a" and
// "threshold_b", and unless "pixel_perfect" is true its "processor_res", each truncated toward
// zero. A present value that is not a double fails (InvalidArgument).
struct ProcessorSettings {
  int32_t processor_res = 512;
  int32_t threshold_a = 100;
  int32_t threshold_b = 100;
};
absl::StatusOr<ProcessorSettings> GetProcessorRes(const model::AgentTask& task,
                                                  std::string_view module);

// The absolute address to fetch for a picture named by a request: a key completed under the
// origin, or an absolute address whose origin is one of the file store's. InvalidArgument for
// any other host, a scheme other than http(s), or an address a URL parser could read otherwise
// (user info, backslashes, blanks, control or non-ASCII bytes).
absl::StatusOr<std::string> FileStoreAddress(std::string_view image);

}  // namespace kavrel::http
