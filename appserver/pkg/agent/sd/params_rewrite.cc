/*
 * Carries out one rewrite exchange as a straight path: encode the parameters, wait for a slot,
 * post, check the HTTP status, decode the answer, check its status text. The first step that fails
 * ends the call with its status. The shared instance is made under a mutex but used through a
 * plain reference, so it must not be replaced while calls are running.
 */
#include "appserver/pkg/agent/sd/params_rewrite.h"

#include "absl/strings/match.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/httpclient/httpclient.h"
#include "appserver/pkg/tools/json_tools.h"
#include "base/mutex.h"

namespace kavrel::sd {
namespace {

// Compared exactly, so "Success" counts as a failure although member names may differ in case.
constexpr std::string_view kSuccessStatus = "success";

// `paramsRewriteResp`.
struct ParamsRewriteResp {
  std::string status;
  std::optional<nlohmann::json> data;
};

absl::StatusOr<ParamsRewriteResp> DecodeResp(const std::string& body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
  ParamsRewriteResp resp;
  // A null answer decodes to an empty status, which the caller then refuses because it is not
  // "success".
  if (doc.is_null()) return resp;
  if (!doc.is_object()) {
    return absl::InvalidArgumentError(std::string("cannot unmarshal ") + doc.type_name() +
                                      " into the rewrite answer");
  }
  // Walks the members because a lookup would miss names in another case. Keys come in byte order,
  // so with both "Status" and "status" present the latter is read last and wins.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const nlohmann::json& v = it.value();
    if (absl::EqualsIgnoreCase(it.key(), "status")) {
      // A null status keeps an earlier value, while a null data below clears one.
      if (v.is_null()) continue;
      if (!v.is_string()) {
        return absl::InvalidArgumentError(std::string("cannot unmarshal ") + v.type_name() +
                                          " into the answer's Status of type string");
      }
      resp.status = v.get<std::string>();
    } else if (absl::EqualsIgnoreCase(it.key(), "data")) {
      if (v.is_null()) {
        resp.data.reset();
        continue;
      }
      if (!v.is_object()) {
        return absl::InvalidArgumentError(std::string("cannot unmarshal ") + v.type_name() +
                                          " into the answer's Data of type object");
      }
      resp.data = v;
    }
  }
  return resp;
}

struct InstanceSlot {
  Mutex mu;
  std::unique_ptr<ParamsRewriteServiceImpl> instance ABSL_GUARDED_BY(mu);
};
InstanceSlot& Instance() {
  // Not destroyed at exit, so late callers still find a valid slot.
  static auto* slot = new InstanceSlot();
  return *slot;
}

}  // namespace

ParamsRewriteServiceImpl::ParamsRewriteServiceImpl(Options options)
    : options_(std::move(options)),
      latch_(std::make_unique<concurrency::ConcurrencyLatch>(options_.concurrency)) {}

absl::StatusOr<std::optional<nlohmann::json>> ParamsRewriteServiceImpl::TextDescriptionParamsRewrite(
    const nlohmann::json& params, const ContextPtr& ctx) const {
  return ParamsRewrite(params, options_.base_url + "/subject", ctx);
}

absl::StatusOr<std::optional<nlohmann::json>> ParamsRewriteServiceImpl::ParamsRewrite(
    const nlohmann::json& params, const std::string& url, const ContextPtr& ctx) const {
  // Encoding comes before the latch, so parameters that cannot be encoded take no slot. The log
  // line replaces invalid UTF-8, since a strict dump would throw on it.
  absl::StatusOr<std::string> body = tools::EncodeJson(params);
  if (!body.ok()) {
    log::Errorf("paramsRewrite error occorred while marshalling paramsRewrite params, err:%v, params:%v",
                body.status(), params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return body.status();
  }
  httpclient::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = *std::move(body);
  request.timeout = options_.timeout;

  absl::StatusOr<concurrency::Releasable> slot = latch_->Aquire(ctx);
  if (!slot.ok()) return slot.status();
  // The slot bounds the sending only: it goes back once the answer's headers are in.
  request.on_headers = [&slot](int) { slot->Release(); };
  absl::StatusOr<httpclient::Response> res = httpclient::Do(ctx, request);
  // Covers an exchange that failed before headers arrived; otherwise this is a second Release of
  // the same slot, which must stay harmless.
  slot->Release();
  if (!res.ok()) {
    log::Errorf("error occurred while doing ParamsRewrite request,endpoint:%v,err:%v", url, res.status());
    return res.status();
  }
  if (res->status != 200) {
    log::Errorf(
        "got error http response code while doing ParamsRewrite request , endpoint:%v,responseStatus:%v,err:%v",
        url, res->status_text, nullptr);
    return absl::UnavailableError("request failed: " + res->status_text);
  }
  absl::StatusOr<ParamsRewriteResp> resp = DecodeResp(res->body);
  if (!resp.ok()) {
    log::Errorf(
        "error occurred while unmarshaling ParamsRewrite response ,endpoint:%v,response body:%v,err:%v",
        url, res->body, resp.status());
    return resp.status();
  }
  if (resp->status != kSuccessStatus) {
    absl::Status err = absl::FailedPreconditionError(common::Sprintf(
        "ParamsRewrite failed, response returned failure status:%v", resp->status));
    log::Errorf("%v", err);
    return err;
  }
  return std::move(resp->data);
}

const ParamsRewriteServiceImpl& ParamsRewriteService() {
  InstanceSlot& slot = Instance();
  // Held over both check and creation, so two first callers cannot make two instances. The
  // settings must be loaded by then; the URL is copied from them once.
  MutexLock lock(slot.mu);
  if (!slot.instance) {
    slot.instance = std::make_unique<ParamsRewriteServiceImpl>(ParamsRewriteServiceImpl::Options{
        .base_url = configs::Loaded().services.text_description_api_server});
  }
  return *slot.instance;
}

void SetParamsRewriteServiceForTest(std::unique_ptr<ParamsRewriteServiceImpl> service) {
  InstanceSlot& slot = Instance();
  MutexLock lock(slot.mu);
  // Destroys the previous instance, leaving references to it dangling. A null `service` makes the
  // next use build one from the settings.
  slot.instance = std::move(service);
}

}  // namespace kavrel::sd
