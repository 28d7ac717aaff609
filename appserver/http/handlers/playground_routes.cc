/*
 * Answers the playground's requests along two paths. The list handlers turn the playground
 * catalogue into JSON, leaving out hidden entries and, in some lists, empty fields. The picture
 * handlers pass the requested name through FetchImage, which resolves it to a file-store address,
 * downloads it under size and time limits and returns base64 for the broker. Detection also loads
 * the task, checks its owner and takes the preprocessor settings from GetProcessorRes. Failures on
 * the picture path are answered with a code from the envelope, while the detail of fetch and
 * broker errors goes to the log.
 */
#include "appserver/http/handlers/playground_routes.h"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "appserver/biz/codes/answer.h"
#include "appserver/http/handlers/psd_routes.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/agent/playground/builtin_tables.h"
#include "appserver/pkg/agent/playground/catalogue.h"
#include "appserver/pkg/agent/playground/model_sync.h"
#include "appserver/pkg/agent/playground/queries.h"
#include "appserver/pkg/agent/playground/webui_lists.h"
#include "appserver/pkg/agent/sd/inference.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/httpclient/httpclient.h"
#include "appserver/pkg/plan/plan.h"
#include "appserver/pkg/tools/file_store_origins.h"
#include "appserver/pkg/tools/image_download.h"
#include "appserver/pkg/tools/tools.h"
#include "base/base64.h"

namespace kavrel::http {
namespace {

using mongodb::codec::Value;
using mongodb::codec::ValueMap;

constexpr std::string_view kInterrogateModel = "clip";
// 30 MiB, counted on the downloaded bytes. Base64 adds a third, so the text sent on to the broker
// can reach about 40 MiB.
constexpr size_t kMaxImageBytes = size_t{30} << 20;

// A JSON list, or null when it has no element.
Json ListOrNull(Json list) { return list.empty() ? Json(nullptr) : std::move(list); }

// The same JSON with ordered keys, as the envelope holds it.
Json Ordered(const nlohmann::json& j) { return Json::parse(j.dump()); }

// Keeps the order of the option table, which is therefore the order the client receives.
Json InpaintingList(const playground::InpaintingOptionList& options) {
  Json list = Json::array();
  for (const playground::InpaintingOption& o : options) list.push_back(Json(o));
  return ListOrNull(std::move(list));
}

// The picture as base64, fetched from the file store only, within the time limit.
absl::StatusOr<tools::DownloadedImage> FetchImage(std::string_view image) {
  // Resolved before any request goes out, so a name outside the file store ends here. The download
  // must use this result and not the raw name.
  absl::StatusOr<std::string> url = FileStoreAddress(image);
  if (!url.ok()) {
    log::Errorf("read image error,url:%v,err:%v", image, url.status());
    return url.status();
  }
  absl::StatusOr<httpclient::Response> answer = httpclient::Get(
      *url, {.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kImageFetchTimeout),
             .max_body_bytes = kMaxImageBytes});
  if (!answer.ok()) {
    log::Errorf("read image error,url:%v,err:%v", *url, answer.status());
    return answer.status();
  }
  // An HTTP error still arrives as a successful Get, so the status has to be checked before the
  // body is taken for a picture. As redirects aren't followed, a 302 ends here too.
  if (answer->status != 200) {
    log::Errorf("read image error,url:%v,status:%v", *url, answer->status);
    return absl::UnavailableError("read image error, status " + std::to_string(answer->status));
  }
  // Decoding the size also proves that the body is a picture of a readable format; otherwise an
  // HTML page answered with 200 would go to the broker. Both callers in this file use only the
  // base64 text, not the size.
  absl::StatusOr<tools::ImageSize> size = tools::DecodeImageSize(answer->body);
  if (!size.ok()) {
    log::Errorf("decode image error,url:%v,err:%v", *url, size.status());
    return size.status();
  }
  return tools::DownloadedImage{Base64Encode(answer->body), size->width, size->height};
}

// A stored controller value as an integer setting: a double, truncated toward zero.
std::optional<int32_t> TruncatedSetting(const Value& v) {
  // Only a value stored as a double counts: 512.0 gives 512, while an integer 512 or a string
  // gives nullopt. NaN is refused because it has no integer value to cast to.
  const double* d = v.Get<double>();
  if (d == nullptr || std::isnan(*d)) return std::nullopt;
  const double t = std::trunc(*d);
  // Clamped before the cast, since casting a double outside the range of int32_t is undefined
  // behaviour. So 1e12 gives 2147483647, infinities end at the limits, and -3.9 becomes -3 through
  // trunc.
  if (t >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (t <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(t);
}

}  // namespace

absl::StatusOr<std::string> FileStoreAddress(std::string_view image) {
  return tools::FileStoreAddress(image);
}

absl::StatusOr<ProcessorSettings> GetProcessorRes(const model::AgentTask& task,
                                                  std::string_view module) {
  // Starts from the struct's defaults. A task without playground parameters, or without an entry
  // for the module, returns them as a success and not as an error.
  ProcessorSettings s;
  if (!task.request_params.has_value() || !task.request_params->playground_params.has_value()) {
    return s;
  }
  const std::string task_id = task.id.ToHex();
  // The loop doesn't stop at the first match: each matching entry overwrites only the keys it
  // holds. For example, an entry with threshold_a 50.0 followed by one with threshold_a 70.0 and
  // threshold_b 20.0 gives 70 and 20, and processor_res stays 512.
  for (const ValueMap& entry : task.request_params->playground_params->sd_controller_params) {
    const std::string* name = mongodb::codec::Lookup<std::string>(entry, "module");
    // The test for an empty name keeps an empty `module` argument from matching entries whose own
    // module is empty.
    if (name == nullptr || name->empty() || *name != module) continue;
    struct Key {
      const char* key;
      int32_t* out;
    };
    // Each key is paired with the field of `s` it fills, so both thresholds share one conversion
    // and one error path. A missing key keeps the current value.
    for (const Key& k : {Key{"threshold_a", &s.threshold_a}, Key{"threshold_b", &s.threshold_b}}) {
      auto it = entry.find(k.key);
      if (it == entry.end()) continue;
      std::optional<int32_t> v = TruncatedSetting(it->second);
      // The key is there but holds no usable double. The whole call fails, and settings already
      // read from earlier entries are dropped.
      if (!v) {
        const std::string text = std::string("get ") + k.key + " transform to float error";
        log::Errorf(text + ", taskid:%v", task_id);
        return absl::InvalidArgumentError(text);
      }
      *k.out = *v;
    }
    const bool* pixel_perfect = mongodb::codec::Lookup<bool>(entry, "pixel_perfect");
    // Checked after the thresholds, which apply either way. With pixel_perfect true, processor_res
    // isn't even read, so a value of the wrong type there causes no error, and the default or an
    // earlier entry's value stands.
    if (pixel_perfect != nullptr && *pixel_perfect) continue;
    auto it = entry.find("processor_res");
    if (it == entry.end()) continue;
    std::optional<int32_t> v = TruncatedSetting(it->second);
    if (!v) {
      log::Errorf("get processor_res transform to float error, taskid:%v", task_id);
      return absl::InvalidArgumentError("get processor_res transform to float error");
    }
    s.processor_res = *v;
  }
  return s;
}

void PlaygroundHandler::PlaygroundParams(Context& c) const {
  const std::string agent = c.request().QueryOr("agentName");
  const bool image_to_image = agent == "image2image";
  if (agent != "text2image" && !image_to_image) return WriteErrorResponse(c, codes::ResParamError);
  // Comes after the agent check, so a refused request costs no reload, and before the getters
  // below, so that they see the reloaded lists.
  playground::ReadModelsConfigFromDisk();

  // In the "native" environment the commercialDescription key is left out of checkpoints and LoRAs
  // altogether.
  const bool native = configs::Loaded().site.env == "native";
  // One limit per user, sent below as both the largest width and the largest height.
  const int limit = plan::UserPlanService().GetImageResolutionLimitation(Uid(c).first);
  Json checkpoints = Json::array();
  for (const playground::CheckpointPtr& ck : *playground::GetCheckpoints()) {
    if (ck->is_hiden) continue;
    Json vo{{"id", ck->id}, {"name", ck->name}};
    if (!native) vo["commercialDescription"] = playground::GetCommercialDescription(ck->is_commercial, ck->author);
    checkpoints.push_back(std::move(vo));
  }
  Json samplers = Json::array();
  for (const playground::SamplingMethodPtr& s : playground::GetSamplingMethods()) {
    samplers.push_back(Json{{"id", s->id}, {"name", s->name}});
  }
  // Kept in a local because it is used twice: for the loop and for the empty check further down.
  // Both must see the same list, and a second call could return a reloaded one.
  std::shared_ptr<const playground::LoraConfigList> loras = playground::GetLoraConfigs();
  Json lora_list = Json::array();
  for (const playground::LoraConfigPtr& l : *loras) {
    if (l->is_hiden) continue;
    Json vo{{"id", l->id}, {"weight", l->weight}, {"name", l->name}, {"image", l->image}};
    if (!native) vo["commercialDescription"] = playground::GetCommercialDescription(l->is_commercial, l->author);
    lora_list.push_back(std::move(vo));
  }
  Json vaes = Json::array();
  for (const playground::SdVaePtr& v : *playground::GetSdVaes()) {
    // Empty fields are left out instead of being sent as "", so an entry with neither id nor name
    // goes out as {}.
    Json vo = Json::object();
    if (!v->id.empty()) vo["id"] = v->id;
    if (!v->name.empty()) vo["name"] = v->name;
    vaes.push_back(std::move(vo));
  }
  Json controllers = Json::array();
  for (const playground::ControllorConfig& ctl : playground::GetControllors()) {
    Json vo = Json::object();
    if (!ctl.id.empty()) vo["id"] = ctl.id;
    if (!ctl.name.empty()) vo["name"] = ctl.name;
    controllers.push_back(std::move(vo));
  }

  // Json keeps insertion order, so the order of these assignments is the order of the keys in the
  // answer.
  Json data = Json::object();
  data["sdClipStopAtLastLayers"] = Ordered(playground::SdClipStopAtLastLayersRange());
  data["sdSamplingSteps"] = Ordered(playground::ListSdSamplingStepsNames());
  data["sdWidthAndHeight"] = Json{{"maxWidth", limit},
                                  {"maxHeight", limit},
                                  {"options", Ordered(playground::ListSdWidthAndHeight())}};
  data["batchCount"] = Ordered(playground::ListSdBatchCountNames());
  data["sdCfgScale"] = Ordered(playground::SdCfgScaleRange());
  // Null if there are no checkpoints or all of them are hidden. The local lists are moved from
  // here on and must not be read again.
  data["sdCheckpoint"] = ListOrNull(std::move(checkpoints));
  data["sdSamplingMethod"] = ListOrNull(std::move(samplers));
  // No LoRA at all is an empty list; only hidden ones, no list.
  data["sdLora"] = loras->empty() ? Json::array() : ListOrNull(std::move(lora_list));
  data["sdVae"] = ListOrNull(std::move(vaes));
  data["sdController"] = ListOrNull(std::move(controllers));
  // For text2image these keys are missing from the answer, not null.
  if (image_to_image) {
    data["sdInpaintingMaskInvert"] = InpaintingList(playground::InpaintingMaskInverts);
    data["sdInpaintingFill"] = InpaintingList(playground::InpaintingFills);
    data["sdInpaintFullRes"] = InpaintingList(playground::InpaintFullReses);
    data["sdDenoisingStrength"] = Ordered(playground::SdDenoisingStrengthRange());
    data["sdMaskBlur"] = Ordered(playground::SdMaskBlurRange());
    data["sdInpaintFullResPadding"] = Ordered(playground::SdInpaintFullResPaddingRange());
  }
  WriteSuccessResponse(c, std::move(data));
}

void PlaygroundHandler::ControllerParams(Context& c) const {
  // The optional is empty if no controller has the id, which is answered as a parameter error.
  std::optional<playground::ControllorConfig> controller =
      playground::GetControllor(c.request().QueryOr("id"));
  if (!controller) return WriteErrorResponse(c, codes::ResParamError);
  // Not passed through ListOrNull, so a controller without parameters answers [] and not null.
  Json params = Json::array();
  for (const nlohmann::json& p : controller->params) params.push_back(Ordered(p));
  WriteSuccessResponse(c, std::move(params));
}

void PlaygroundHandler::ControllerModels(Context& c) const {
  // Only the exact text "true" asks for a refresh; "1" or "TRUE" reads as false.
  const bool refresh = c.request().QueryOr("refresh") == "true";
  WriteSuccessResponse(c, Json(playground::GetControlNetModels(c.request().QueryOr("id"), refresh)));
}

void PlaygroundHandler::ADetailerParams(Context& c) const {
  WriteSuccessResponse(c, Ordered(playground::GetADetailerParams()));
}

void PlaygroundHandler::HriesFixParams(Context& c) const {
  WriteSuccessResponse(c, Ordered(playground::GetHiresFixParams()));
}

void PlaygroundHandler::ControlnetDetect(Context& c) const {
  const Request& r = c.request();
  const std::string task_id = r.QueryOr("taskId");
  const std::string module = r.QueryOr("module");
  const std::string image = r.QueryOr("image");
  if (image.empty() || module.empty()) return WriteErrorResponse(c, codes::ResParamError);
  absl::StatusOr<tools::DownloadedImage> picture = FetchImage(image);
  if (!picture.ok()) return WriteErrorResponse(c, codes::ResParamError);
  absl::StatusOr<model::AgentTask> task = agent::AgentTaskService().GetTask(mongo::Background(), task_id);
  if (!task.ok()) {
    return WriteErrorResponse(c, codes::WithFallback(task.status(), codes::ResParamError));
  }
  // Must stay ahead of the steps below, so that the settings of another user's task are neither
  // read nor sent to the broker.
  if (task->uid != Uid(c).first) return WriteErrorResponse(c, codes::ResDenial);
  absl::StatusOr<ProcessorSettings> settings = GetProcessorRes(*task, module);
  if (!settings.ok()) return WriteErrorResponse(c, codes::ResParamError);
  // The base64 text is moved because it can be tens of megabytes, so `picture` must not be used
  // after this call. The settings go in the order processor_res, threshold_a, threshold_b; all
  // three are int32_t, so a swap would still compile.
  absl::StatusOr<::broker::ControlnetDetectReply> reply = sd::BrokerSdClient().ControlnetDetect(
      {}, task_id, module, std::move(picture->base64), settings->processor_res,
      settings->threshold_a, settings->threshold_b, nullptr);
  if (!reply.ok()) {
    log::Errorf("error occurred while do controlnet detect,taskId:%v,module:%v,image:%v,%v", task_id,
                module, image, reply.status());
    return WriteErrorResponse(c, codes::ResFail);
  }
  // A reply can succeed and still hold no image. It is turned into a failure, so a success answer
  // has at least one entry in "results".
  if (reply->images().empty()) {
    log::Errorf("controlnet detect failed, result is empty, taskId:%v,module:%v,image:%v", task_id,
                module, image);
    return WriteErrorResponse(c, codes::ResFail);
  }
  log::Infof(
      "controlnet detect success,taskId:%v,module:%v, processorRes:%v, thresholdA:%v, thresholdB:%v,sidecar:%v",
      task_id, module, settings->processor_res, settings->threshold_a, settings->threshold_b,
      reply->sidecar());
  // Built by hand from the broker's repeated field, keeping its order.
  Json results = Json::array();
  for (const std::string& img : reply->images()) results.push_back(img);
  WriteSuccessResponse(c, Json{{"results", std::move(results)}});
}

void PlaygroundHandler::Interrogate(Context& c) const {
  const std::string task_id = c.request().QueryOr("taskId");
  const std::string image = c.request().QueryOr("image");
  if (image.empty()) return WriteErrorResponse(c, codes::ResParamError);
  absl::StatusOr<tools::DownloadedImage> picture = FetchImage(image);
  // A bad address, a failed download and an undecodable picture all give the client the same code;
  // only the log tells them apart.
  if (!picture.ok()) return WriteErrorResponse(c, codes::ResParamError);
  absl::StatusOr<::broker::InterrogateReply> reply = sd::BrokerSdClient().Interrogate(
      {}, task_id, kInterrogateModel, std::move(picture->base64));
  if (!reply.ok()) {
    log::Errorf("error occurred while do interrogate,taskId:%v,model:%v,image:%v,%v", task_id,
                kInterrogateModel, image, reply.status());
    return WriteErrorResponse(c, codes::ResFail);
  }
  // An empty caption counts as a failure, so a client that gets a success can rely on having text.
  if (reply->caption().empty()) {
    log::Errorf("interrogate failed, result is empty, taskId:%v,model:%v,image:%vsidecar:%v", task_id,
                kInterrogateModel, image, reply->sidecar());
    return WriteErrorResponse(c, codes::ResFail);
  }
  log::Infof("interrogate success,taskId:%v,model:%v", task_id, kInterrogateModel);
  WriteSuccessResponse(c, Json{{"caption", reply->caption()}});
}

}  // namespace kavrel::http
