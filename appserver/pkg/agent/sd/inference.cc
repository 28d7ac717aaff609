/*
 * Runs one image generation for an execution unit and turns every outcome into either a response
 * or an error marked retryable or not. Infer carries the whole path: it builds the request body,
 * calls the broker client while passing progress on, decodes and stores each returned image, then
 * picks the final images by skipping the ControlNet maps. The two public entry points differ only
 * in reply type and image store. Init creates the process-wide client and service, and must run
 * before SdImageService or BrokerSdClient is used.
 */
#include "appserver/pkg/agent/sd/inference.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>

#include "absl/strings/str_cat.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/common/sprintf.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/tools/tools.h"
#include "base/base64.h"

namespace kavrel::sd {
namespace {

using imagegen::client::InferenceOptions;
using Json = nlohmann::json;

// Go-style kind names of a decoded JSON value, as the error texts name them.
std::string KindName(const Json* v) {
  if (v == nullptr || v->is_null()) return "invalid";
  if (v->is_object()) return "map";
  if (v->is_array()) return "slice";
  if (v->is_string()) return "string";
  if (v->is_boolean()) return "bool";
  // Integers are "float64" too, because Go decodes every JSON number into that type when no target
  // type is given.
  if (v->is_number()) return "float64";
  return "invalid";
}

// The value at a dotted path of object members; null when a step is missing, null, or not an
// object.
const Json* CascadedField(const Json& root, std::string_view path) {
  // Walks one member per path segment; the result points into root and is valid only as long as
  // root is unchanged. For "alwayson_scripts.controlnet.args" it takes three steps and returns on
  // the third, where no further dot is found.
  const Json* current = &root;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string key(path.substr(start, dot == std::string_view::npos ? path.npos : dot - start));
    if (!current->is_object()) return nullptr;
    auto it = current->find(key);
    if (it == current->end() || it->is_null()) return nullptr;
    current = &*it;
    if (dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

// Keeps log lines of a reasonable size when a value may be megabytes of base64.
std::string Abbreviate(std::string_view text) {
  // The limit applies to the kept text only: 513 bytes become the first 512 followed by "...(513
  // bytes)".
  constexpr size_t kMax = 512;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "...(" + std::to_string(text.size()) + " bytes)";
}

absl::StatusOr<std::string> Encode(const Json& j) {
  // dump() throws on strings that are not valid UTF-8. Turning that into a status lets the callers
  // report a non-retryable error, since the same parameters would fail again.
  try {
    return j.dump();
  } catch (const Json::exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
}

struct Globals {
  std::unique_ptr<imagegen::client::SdClient> client;
  std::unique_ptr<SdImg2ImgService> service;
};
// Allocated once and never destroyed, so no destructor of the client or the service runs during
// process exit, when other statics may already be gone.
Globals& Instances() {
  static auto* g = new Globals();
  return *g;
}

// Picks the client method from the reply type, so that Infer is written once for both kinds. The
// primary template has no body, so any other reply type fails to compile.
template <typename Reply>
struct Call;
template <>
struct Call<::broker::Txt2ImgResponsePaylod> {
  static imagegen::client::ImageCallOutcome<::broker::Txt2ImgResponsePaylod> Run(
      imagegen::client::SdClient* client, const imagegen::client::CallContext& cc,
      std::string_view biz_id, std::string payload, const InferenceOptions* options,
      const imagegen::client::OnStart& on_start, const imagegen::client::OnProgress& on_progress) {
    return client->Txt2Img(cc, biz_id, std::move(payload), options, on_start, on_progress);
  }
};
template <>
struct Call<::broker::Img2ImgResponsePaylod> {
  static imagegen::client::ImageCallOutcome<::broker::Img2ImgResponsePaylod> Run(
      imagegen::client::SdClient* client, const imagegen::client::CallContext& cc,
      std::string_view biz_id, std::string payload, const InferenceOptions* options,
      const imagegen::client::OnStart& on_start, const imagegen::client::OnProgress& on_progress) {
    return client->Img2Img(cc, biz_id, std::move(payload), options, on_start, on_progress);
  }
};

}  // namespace

std::string RetryableError::String() const {
  return common::Sprintf("errMsg:%v,retryable:%v", message, retryable);
}

std::string_view StageName(InferenceStage stage) {
  switch (stage) {
    case InferenceStage::kStartInferring: return "StartInferring";
    case InferenceStage::kInferring: return "Inferring";
    case InferenceStage::kDone: return "Done";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::string NewUuid() {
  // One generator per thread, seeded on that thread's first call, so no lock is needed.
  thread_local std::mt19937_64 rng(std::random_device{}());
  uint64_t hi = rng(), lo = rng();
  // Clears bits 12 to 15 and sets them to 4, which makes the third group start with "4". The next
  // line sets the top two bits of lo to 10, so the fourth group starts with 8, 9, a or b: a random
  // leading f becomes b.
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the terminating zero.
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx",
                static_cast<unsigned>(hi >> 32), static_cast<unsigned>((hi >> 16) & 0xffff),
                static_cast<unsigned>(hi & 0xffff), static_cast<unsigned>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xffffffffffffULL));
  return buf;
}

imagegen::client::CallContext CallContextOf(const ContextPtr& ctx) {
  imagegen::client::CallContext cc;
  cc.stop = ctx->StopToken();
  // The context's deadline is on its own clock while the call needs system time, so the time left
  // is carried over: 5 s left becomes system now plus 5 s. A deadline already passed gives a time
  // in the past, and without a deadline cc.deadline keeps its default.
  if (auto deadline = ctx->Deadline()) {
    cc.deadline = std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      *deadline - Context::Clock::now());
  }
  return cc;
}

// Counts the enabled units and doubles the count for a high-resolution run: units true, false,
// true give 2, or 4 with "enable_hr". Missing or null args give 0 before "enable_hr" is looked at.
// One malformed unit fails the whole count, even if it comes after valid ones.
absl::StatusOr<int> DeduceCtlNetLayers(const Json& params) {
  const Json* args = CascadedField(params, "alwayson_scripts.controlnet.args");
  if (args == nullptr) return 0;
  if (!args->is_array()) {
    std::string text = common::Sprintf("controlnet args parse error , args kind:%v", KindName(args));
    log::Errorf("%v", text);
    return absl::InvalidArgumentError(text);
  }
  int count = 0;
  for (const Json& unit : *args) {
    // Presence is tracked apart from the value so that a missing "enabled" and one of the wrong
    // type get different error texts. An element that is not an object counts as missing it, while
    // an explicit null is present and is reported as type "invalid".
    const Json* enabled = nullptr;
    bool present = false;
    if (unit.is_object()) {
      auto it = unit.find("enabled");
      if (it != unit.end()) {
        present = true;
        enabled = &*it;
      }
    }
    if (!present) {
      std::string text = "parse controlnet args error , enabled value is invalid";
      log::Errorf("%v", text);
      return absl::InvalidArgumentError(text);
    }
    if (!enabled->is_boolean()) {
      std::string text = common::Sprintf(
          "parse controlnet args error , unexpected enabled field type:%v", KindName(enabled));
      log::Errorf("%v", text);
      return absl::InvalidArgumentError(text);
    }
    if (enabled->get<bool>()) ++count;
  }
  if (params.is_object()) {
    auto hr = params.find("enable_hr");
    if (hr != params.end() && hr->is_boolean() && hr->get<bool>()) count *= 2;
  }
  return count;
}

std::vector<size_t> FinalImageIndexes(int layers, size_t count) {
  std::vector<size_t> out;
  // Each generated image is followed by its `layers` maps, so the step is one more than that: 2
  // layers and 6 images give indexes 0 and 3. A negative value is treated as 0, which keeps the
  // step at 1 or more and lets the loop end.
  const size_t step = static_cast<size_t>(layers < 0 ? 0 : layers) + 1;
  for (size_t i = 0; i < count; i += step) out.push_back(i);
  return out;
}

std::optional<InferenceOptions> ParseExecWebuiInferOpt(
    const std::optional<model::WebuiInferenceOptions>& stored) {
  if (!stored) return std::nullopt;
  // A stored queue takes precedence, and the checkpoint and VAE fields are then not looked at. The
  // VAE entry of the checkpoint case is added even when it is empty.
  if (!stored->queue.empty()) {
    return InferenceOptions{.queue = stored->queue,
                            .priority = stored->priority,
                            .sd_webui_options = stored->sd_webui_options,
                            .preference = stored->preference};
  }
  if (!stored->checkpoint.empty()) {
    return InferenceOptions{.queue = "default",
                            .priority = 0,
                            .sd_webui_options = {{"checkpoint", stored->checkpoint},
                                                 {"vae", stored->vae}},
                            .preference = {}};
  }
  return std::nullopt;
}

SdImg2ImgService::SdImg2ImgService(imagegen::client::SdClient* client,
                                   const fileserver::IFileServer* inference_params_store,
                                   const fileserver::IFileServer* txt2img_store,
                                   const fileserver::IFileServer* img2img_store,
                                   SdImageServiceOptions options)
    : client_(client),
      inference_params_store_(inference_params_store),
      txt2img_store_(txt2img_store),
      img2img_store_(img2img_store),
      options_(options) {}

// Picks the body from one of three sources, then lets the seed rule rewrite it. Body and params
// have to describe the same request, because the body is sent while Infer later reads the
// ControlNet units from params; so each change to params is followed by a new encoding.
std::variant<SdPayload, RetryableError> SdImg2ImgService::GetSdPayloadAndParams(
    const model::AgentTaskExecution& execution, int64_t idx) const {
  SdPayload out;
  if (execution.inference_params_cos_key && !execution.inference_params_cos_key->empty()) {
    const std::string& key = *execution.inference_params_cos_key;
    absl::StatusOr<std::string> body = inference_params_store_->Get(key);
    if (!body.ok()) {
      log::Errorf("get inferenceParams in cos error, key:%v, err:%v", key, body.status());
      // The store may answer on the next run; a missing body stays missing and the run limit
      // ends it.
      return RetryableError{std::string(body.status().message()), true};
    }
    out.body = *std::move(body);
    // The stored bytes are sent as they are even if they do not parse. In that case params stays
    // null, the seed rule is skipped, and the ControlNet count is 0.
    Json parsed = Json::parse(out.body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) out.params = std::move(parsed);
  } else if (!execution.inference_params.empty()) {
    out.params = mongodb::codec::ToJson(execution.inference_params);
    absl::StatusOr<std::string> body = Encode(out.params);
    if (!body.ok()) {
      log::Errorf("parse params error,params:%v,err:%v", Abbreviate(out.params.dump(-1, ' ', false, Json::error_handler_t::replace)), body.status());
      return RetryableError{std::string(body.status().message()), false};
    }
    out.body = *std::move(body);
  } else {
    out.body = "null";
  }

  if (options_.seed_rule && out.params.is_object()) {
    auto seed = out.params.find("seed");
    // Only a number equal to -1 counts, so -1.0 does and the string "-1" does not. A missing seed
    // is treated like a fixed one.
    bool random_seed = seed != out.params.end() && seed->is_number() && seed->get<double>() == -1;
    if (!random_seed) {
      // With a fixed seed all units would give the same image, so the variation seed is made
      // random. Strength 0 switches the variation off for unit 1, which keeps the plain image of
      // that seed. {"seed":42} gains "subseed":-1 in every unit and "subseed_strength":0.0 in unit
      // 1 only; other units keep the strength they were stored with.
      out.params["subseed"] = -1;
      if (idx == 1) out.params["subseed_strength"] = 0.0;
      absl::StatusOr<std::string> body = Encode(out.params);
      if (!body.ok()) {
        log::Errorf("parse params error,params:%v,err:%v",
                    Abbreviate(mongodb::codec::ToJson(execution.inference_params).dump(
                        -1, ' ', false, Json::error_handler_t::replace)),
                    body.status());
        return RetryableError{std::string(body.status().message()), false};
      }
      out.body = *std::move(body);
    }
  }
  return out;
}

// Each failure sets result.error and returns at once, and result.response is assigned only at the
// very end, which keeps exactly one of the two set. Reply selects the broker call and txt2img the
// image store, so the caller has to pass a matching pair.
template <typename Reply>
InferenceResult SdImg2ImgService::Infer(bool txt2img, std::string_view biz_id,
                                        const model::AgentTaskExecution& execution, int64_t idx,
                                        const ProgressCallback& callback,
                                        const ContextPtr& ctx) const {
  // Calling an empty std::function throws, so a null callback is replaced by one that does nothing
  // and the stages can be reported without a check.
  const ProgressCallback report = callback ? callback : [](const ProgressCallbackParams&) {};
  InferenceResult result;

  auto payload = GetSdPayloadAndParams(execution, idx);
  if (auto* err = std::get_if<RetryableError>(&payload)) {
    result.error = std::move(*err);
    return result;
  }
  SdPayload& sd_payload = std::get<SdPayload>(payload);
  const std::optional<InferenceOptions> options =
      ParseExecWebuiInferOpt(execution.webui_inference_options);

  // Only the body is moved out; sd_payload.params is still needed after the call to count the
  // ControlNet layers. The options pointer refers to the local above, and null means no routing
  // options.
  auto outcome = Call<Reply>::Run(
      client_, CallContextOf(ctx), biz_id, std::move(sd_payload.body),
      options ? &*options : nullptr,
      [&] { report({.stage = InferenceStage::kStartInferring, .progress = std::nullopt}); },
      [&](const ::broker::ProgressResponsePaylod* p) {
        if (p == nullptr) return;
        report({.stage = InferenceStage::kInferring,
                .progress = InferenceProgress{static_cast<double>(p->progress()),
                                              static_cast<double>(p->eta_relative())}});
      });
  // Copied before the result is checked, so that a failed call also names the sidecar that took
  // it.
  result.sidecar = outcome.sidecar;
  if (!outcome.result.ok()) {
    result.error = RetryableError{outcome.result.status().ToString(), true};
    return result;
  }
  const Reply& reply = *outcome.result;
  // The call itself worked but the web UI reported an error, so repeating the same request is not
  // worth a run.
  if (reply.err()) {
    result.error = RetryableError{reply.errmsg(), false};
    return result;
  }

  const fileserver::IFileServer& store = txt2img ? *txt2img_store_ : *img2img_store_;
  SdImg2ImgResponse response;
  response.original_images.reserve(static_cast<size_t>(reply.images_size()));
  // Images are handled in reply order, because the final ones are chosen by position later. The
  // first one that cannot be decoded or stored ends the run with an error, so a response never
  // lacks an image.
  for (int i = 0; i < reply.images_size(); ++i) {
    absl::StatusOr<std::string> bytes = Base64Decode(reply.images(i));
    if (!bytes.ok()) {
      log::Errorf(
          "decode stable-diffusion-webui api response image error,endpoint:%v,resultImageBase64:%v,err:%v",
          result.sidecar, Abbreviate(reply.images(i)), bytes.status());
      result.error = RetryableError{std::string(bytes.status().message()), false};
      return result;
    }
    // Only the first image can be marked, and only when the option is on.
    const bool watermark = i == 0 && options_.watermark;
    absl::StatusOr<std::string> key =
        store.Put(NewUuid() + ".png", *bytes, {.need_img_watermark = watermark});
    if (!key.ok()) {
      if (txt2img) {
        log::Errorf("upload file to cos error, needImgWatermark:%v ,err:%v", watermark, key.status());
      } else {
        log::Errorf("upload file error, needImgWatermark:%v ,err:%v", watermark, key.status());
      }
      result.error = RetryableError{std::string(key.status().message()), true};
      return result;
    }
    // The URL is built from the key the store returned, not from the name passed in.
    response.original_images.push_back(tools::AddCdnPrefix(*key));
  }

  absl::StatusOr<int> layers = DeduceCtlNetLayers(sd_payload.params);
  if (!layers.ok()) {
    result.error = RetryableError{std::string(layers.status().message()), false};
    return result;
  }
  // With one enabled unit and 4 returned images, the URLs at 0 and 2 are final. With 0 layers
  // every image is.
  for (size_t i : FinalImageIndexes(*layers, response.original_images.size())) {
    response.final_images.push_back(response.original_images[i]);
  }
  // Reported only on success; a failed run ends without a kDone stage.
  report({.stage = InferenceStage::kDone, .progress = std::nullopt});
  response.debug = reply.info();
  response.rt = reply.rt();
  result.response = std::move(response);
  return result;
}

// The template argument and the flag must name the same kind; a mix would store images of one kind
// in the other kind's store.
InferenceResult SdImg2ImgService::Txt2ImgInfer(std::string_view biz_id,
                                               const model::AgentTaskExecution& execution,
                                               int64_t idx, const ProgressCallback& callback,
                                               const ContextPtr& ctx) const {
  return Infer<::broker::Txt2ImgResponsePaylod>(true, biz_id, execution, idx, callback, ctx);
}

InferenceResult SdImg2ImgService::Img2ImgInfer(std::string_view biz_id,
                                               const model::AgentTaskExecution& execution,
                                               int64_t idx, const ProgressCallback& callback,
                                               const ContextPtr& ctx) const {
  return Infer<::broker::Img2ImgResponsePaylod>(false, biz_id, execution, idx, callback, ctx);
}

void Init(const configs::Settings& settings) {
  const std::string& endpoint = settings.sd.broker_endpoint;
  const std::string& token = settings.sd.broker_token;
  // `sd.broker.plaintextToken`: the token as plain metadata to a loopback broker (the local
  // edition's), which has no TLS in front of it.
  const bool plaintext = settings.sd.broker_plaintext_token;
  // TLS needs a token that is not sent as plain metadata: an empty token gives no TLS, and so does
  // any token with the plaintext setting on.
  const bool tls = !token.empty() && !plaintext;
  absl::StatusOr<std::unique_ptr<imagegen::client::SdClient>> client =
      imagegen::client::NewSdClient(endpoint, tls, token, plaintext);
  if (!client.ok()) log::Fatalf("new sd-client error,broker:%v,tls:%v,%v", endpoint, tls, client.status());
  // Nothing here is locked, so Init must finish before other threads call the accessors. The
  // client is stored first because the service keeps a raw pointer to it.
  Globals& g = Instances();
  g.client = *std::move(client);
  g.service = std::make_unique<SdImg2ImgService>(
      g.client.get(), &fileserver::InferenceParamsFileServer(), &fileserver::Text2ImgFileServer(),
      &fileserver::Img2ImgFileServer(),
      SdImageServiceOptions{.seed_rule = settings.sd.seed, .watermark = settings.image.watermark});
}

const SdImg2ImgService& SdImageService() {
  Globals& g = Instances();
  // Stops with a clear message when the start-up order is wrong, instead of dereferencing a null
  // pointer.
  if (!g.service) {
    std::fprintf(stderr, "sd::SdImageService used before sd::Init\n");
    std::abort();
  }
  return *g.service;
}

imagegen::client::SdClient& BrokerSdClient() {
  Globals& g = Instances();
  if (!g.client) {
    std::fprintf(stderr, "sd::BrokerSdClient used before sd::Init\n");
    std::abort();
  }
  return *g.client;
}

}  // namespace kavrel::sd
