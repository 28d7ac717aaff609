// Image inference through the broker: one Stable Diffusion generation for one execution unit.
//
// The stored web UI request of the unit's execution (file store kind "inferenceParams", or the
// execution's own `inferenceParams`) goes to the broker as a text-to-image or image-to-image
// request with the execution's routing options; the stages are reported to the caller; every
// returned image is stored in the file store; the final images are chosen among them (the web UI
// returns each generated image followed by its ControlNet maps).
//
//   sd::Init(settings);   // at start-up, after the file-store instances
//   sd::InferenceResult r = sd::SdImageService().Txt2ImgInfer(
//       unit_id_hex, execution, unit.idx,
//       [&](const sd::ProgressCallbackParams& p) { ... }, run_ctx);
//   if (r.error) { r.error->retryable ? count the run : fail the unit; }
//   else { r.response->final_images ... }
//
// Every failure says whether another run may succeed (RetryableError). Retryable: the broker
// call failed (connection, stream, cancellation of `ctx`), the stored request body could not be
// read from the file store, an image could not be stored. Not retryable: the web UI rejected the
// request, the request could not be encoded, an image is not valid base64, the ControlNet
// arguments are malformed.
//
// Thread-safety: after Init, the service is read-only and may be used from any number of threads;
// callbacks run on the calling thread, inside the broker call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/status/statusor.h"
#include "appserver/pkg/fileserver/fileserver.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "base/context.h"
#include "imagegen/pkg/client/sd_client.h"
#include "nlohmann/json.hpp"

namespace kavrel::configs {
struct Settings;
}  // namespace kavrel::configs

namespace kavrel::sd {

// A failure of an inference and whether another run may succeed.
struct RetryableError {
  std::string message{};
  bool retryable = false;

  const std::string& Error() const { return message; }
  // "errMsg:%v,retryable:%v"
  std::string String() const;
};

// "StartInferring" (the broker accepted the request), "Inferring" (a progress report), "Done"
// (the images are stored and chosen).
enum class InferenceStage { kStartInferring, kInferring, kDone };
std::string_view StageName(InferenceStage stage);

struct InferenceProgress {
  double progress = 0;
  double eta_relative = 0;
};

struct ProgressCallbackParams {
  InferenceStage stage = InferenceStage::kStartInferring;
  std::optional<InferenceProgress> progress{};  // only with kInferring
};
using ProgressCallback = std::function<void(const ProgressCallbackParams&)>;

// `SdImg2ImgResponse`.
struct SdImg2ImgResponse {
  std::vector<std::string> original_images;  // URL of every returned image, in reply order
  std::vector<std::string> final_images{};     // the chosen subset, in reply order
  std::string debug;                         // the web UI's generation information (JSON text)
  int32_t rt = 0;                            // generation time in whole seconds
};

// Exactly one of `response` and `error` is set. `sidecar` names the sidecar that took the
// request; absent when the call failed before the broker accepted it.
struct InferenceResult {
  std::optional<SdImg2ImgResponse> response{};
  std::optional<std::string> sidecar{};
  std::optional<RetryableError> error{};
};

// What the unit executor needs of the inference (a seam for its tests).
class ImageInferer {
 public:
  virtual ~ImageInferer() = default;
  // `biz_id` is the unit's id in hexadecimal, `idx` the unit's index (1 for the first). A null
  // callback is allowed.
  virtual InferenceResult Txt2ImgInfer(std::string_view biz_id,
                                       const model::AgentTaskExecution& execution, int64_t idx,
                                       const ProgressCallback& callback,
                                       const ContextPtr& ctx) const = 0;
  virtual InferenceResult Img2ImgInfer(std::string_view biz_id,
                                       const model::AgentTaskExecution& execution, int64_t idx,
                                       const ProgressCallback& callback,
                                       const ContextPtr& ctx) const = 0;
};

// The request body to send and its parameters object (null when the body is not a JSON object).
struct SdPayload {
  std::string body{};
  nlohmann::json params{};
};

struct SdImageServiceOptions {
  // `sd.seed`: the seed rule (see GetSdPayloadAndParams).
  bool seed_rule = true;
  // `imageWatermark`: ask the file store to watermark the first image of each result.
  bool watermark = false;
};

// `sdImg2ImgService`. The client and the file stores must outlive it.
class SdImg2ImgService : public ImageInferer {
 public:
  SdImg2ImgService(imagegen::client::SdClient* client,
                   const fileserver::IFileServer* inference_params_store,
                   const fileserver::IFileServer* txt2img_store,
                   const fileserver::IFileServer* img2img_store, SdImageServiceOptions options);

  InferenceResult Txt2ImgInfer(std::string_view biz_id, const model::AgentTaskExecution& execution,
                               int64_t idx, const ProgressCallback& callback,
                               const ContextPtr& ctx) const override;
  InferenceResult Img2ImgInfer(std::string_view biz_id, const model::AgentTaskExecution& execution,
                               int64_t idx, const ProgressCallback& callback,
                               const ContextPtr& ctx) const override;

  // The request body: the stored body read from the file store under the execution's
  // `inferenceParamsCosKey` (unchanged), else the JSON encoding of its `inferenceParams` ("null"
  // without any). Seed rule (when on, and the parameters are a JSON object): unless "seed" is the
  // number -1, "subseed" becomes -1 and, for unit 1, "subseed_strength" 0; the body is then the
  // encoding of the changed object.
  std::variant<SdPayload, RetryableError> GetSdPayloadAndParams(
      const model::AgentTaskExecution& execution, int64_t idx) const;

 private:
  template <typename Reply>
  InferenceResult Infer(bool txt2img, std::string_view biz_id,
                        const model::AgentTaskExecution& execution, int64_t idx,
                        const ProgressCallback& callback, const ContextPtr& ctx) const;

  imagegen::client::SdClient* client_;
  const fileserver::IFileServer* inference_params_store_;
  const fileserver::IFileServer* txt2img_store_;
  const fileserver::IFileServer* img2img_store_;
  SdImageServiceOptions options_{};
};

// Number of ControlNet images the web UI returns after each generated image: the enabled units of
// "alwayson_scripts.controlnet.args", doubled when the top-level "enable_hr" is the boolean true.
// Fails on malformed arguments (not a list, an element without a boolean "enabled").
absl::StatusOr<int> DeduceCtlNetLayers(const nlohmann::json& params);

// Indexes 0, n+1, 2(n+1), ... below `count`.
std::vector<size_t> FinalImageIndexes(int layers, size_t count);

// The broker routing of an execution: its stored queue with priority, web UI options and
// preference; else, with only a checkpoint, queue "default" with that checkpoint and VAE; else
// none.
std::optional<imagegen::client::InferenceOptions> ParseExecWebuiInferOpt(
    const std::optional<model::WebuiInferenceOptions>& stored);

// The CallContext of a broker call under `ctx` (its cancellation and deadline).
imagegen::client::CallContext CallContextOf(const ContextPtr& ctx);

// A random version-4 UUID in its 36-character form.
std::string NewUuid();

// Creates the broker client from `sd.broker.endpoint` and `sd.broker.token` (TLS when the token is
// set, unless `sd.broker.plaintextToken`) and the package's service from `sd.seed`,
// `imageWatermark` and the file-store instances. A client that cannot be made ends the program
// ("new sd-client error,...").
void Init(const configs::Settings& settings);

// The package-level instances (Init must have run).
const SdImg2ImgService& SdImageService();
imagegen::client::SdClient& BrokerSdClient();

}  // namespace kavrel::sd
