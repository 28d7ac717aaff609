/*
 * Calls the web UI's HTTP API and turns its answers into typed results or absl::Status errors.
 * Request builds a call and DoHttp sends it; methods that use the body then check transport error,
 * HTTP status, body read error and JSON shape, in that order. Generate differs: it hands the raw
 * response back whatever its status. SwitchOptions posts the settings and reads them back to
 * confirm them. The two background tasks run HealthCheck and RefreshCheckpoints on a Ticker until
 * their context ends, and use the client through this, so it must outlive them.
 */
#include "imagegen/pkg/sidecar/webui_client.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "imagegen/pkg/log/log.h"
#include "imagegen/pkg/monitor/sidecar_metrics.h"

namespace imagegen::sidecar {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Keeps the cause's status code and prefixes only the message, so a caller can still tell a
// timeout from a cancellation.
absl::Status Failure(std::string_view prefix, const absl::Status& cause) {
  return absl::Status(cause.code(), std::string(prefix) + std::string(cause.message()));
}

// The code is Unknown for whatever HTTP status came back; a 404 and a 503 differ only in the
// message text.
absl::Status StatusFailure(long status, std::string_view what) {
  return absl::UnknownError("unexpected http response code:" + std::to_string(status) +
                            " while doing " + std::string(what));
}

// Observes the seconds since construction in `histogram` when destroyed, on every way out.
class ScopedObservation {
 public:
  explicit ScopedObservation(prometheus::Histogram& histogram)
      : histogram_(histogram), start_(Clock::now()) {}
  ~ScopedObservation() { histogram_.Observe(SecondsSince(start_)); }
  // Reads the running time for a log line without recording it; the histogram gets its single
  // sample from the destructor, which is slightly later.
  double Elapsed() const { return SecondsSince(start_); }

 private:
  prometheus::Histogram& histogram_;
  Clock::time_point start_;
};

// Decodes like Go's encoding/json into a struct: a missing key or null leaves the field empty, a
// value of another type fails.
absl::Status ReadString(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  // Returning without touching out means the caller's initial value stands for a missing or null
  // field.
  if (it == object.end() || it->is_null()) return absl::OkStatus();
  if (!it->is_string()) {
    return absl::InvalidArgumentError(std::string("json: cannot unmarshal ") + it->type_name() +
                                      " into field " + key + " of type string");
  }
  out = it->get<std::string>();
  return absl::OkStatus();
}

absl::Status ReadNumber(const json& object, const char* key, double& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return absl::OkStatus();
  // Integers count as numbers too, so 1 and 1.0 both read as 1.0, while the text "1" is refused.
  if (!it->is_number()) {
    return absl::InvalidArgumentError(std::string("json: cannot unmarshal ") + it->type_name() +
                                      " into field " + key + " of type float64");
  }
  out = it->get<double>();
  return absl::OkStatus();
}

absl::StatusOr<json> ParseObject(const std::string& body) {
  // With exceptions off, malformed text yields a discarded value instead of a throw. An empty body
  // is not valid JSON and is refused here as well.
  json value = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return absl::InvalidArgumentError("invalid JSON in answer body");
  if (!value.is_object() && !value.is_null()) {
    return absl::InvalidArgumentError(std::string("json: cannot unmarshal ") + value.type_name() +
                                      " into an object");
  }
  // A bare null becomes an empty object, so the field readers find nothing and leave their
  // defaults. An array or a number was already refused above.
  if (value.is_null()) value = json::object();
  return value;
}

// "%v" of a JSON value from the web UI: a text unchanged, null as "<nil>", others as JSON.
std::string PlainForm(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "<nil>";
  // Integers take the double route as well, matching Go, where a number decoded into an untyped
  // map is a float64.
  if (value.is_number()) return FormatFloat(value.get<double>());
  return value.dump();
}

std::string PlainForm(const json& object, const char* key) {
  auto it = object.find(key);
  // A missing key prints like an explicit null, so error messages do not tell the two apart.
  return it == object.end() ? "<nil>" : PlainForm(*it);
}

// The options object as the system's lines print a map: map[key:value ...] in key order.
std::string FormatJsonMap(const json& object) {
  std::string out = "map[";
  bool first = true;
  // nlohmann's default object type keeps its keys sorted, which gives the order: sd_vae
  // "Automatic" and sd_model_checkpoint "a.ckpt" print as map[sd_model_checkpoint:a.ckpt
  // sd_vae:Automatic].
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!first) out += ' ';
    first = false;
    out += it.key() + ":" + PlainForm(it.value());
  }
  return out + "]";
}

// An optional sign and decimal digits within the 64-bit range; nothing else.
std::optional<int64_t> ParseDecimalInt64(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  // std::from_chars does not accept a leading plus, so the sign is taken off here and only a minus
  // is put back: "+2" gives 2 and "-1" gives -1.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Empty text or a lone sign is no number. SwitchOptions relies on this to treat a missing clip
  // setting as not requested.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    // Without this check "+-1" would lose its plus and then parse as -1. Spaces, fractions and
    // exponents are refused too.
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign attached so the most negative value fits.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [end, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // The error code catches values out of range: 9223372036854775808 is one too large and gives
  // nullopt, while the same digits with a minus fit.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

}  // namespace

SdWebuiClient::SdWebuiClient(std::string host, OptionsMap options,
                             std::chrono::milliseconds timeout)
    : timeout_(timeout), options_(std::move(options)), host_(std::move(host)) {}

HttpRequest SdWebuiClient::Request(bool post, std::string_view path, std::string_view body) const {
  HttpRequest request;
  request.post = post;
  // The two parts are joined as they are, so the path must bring its own leading slash and any
  // query string.
  request.url = host_ + std::string(path);
  request.body = body;
  request.timeout = timeout_;
  return request;
}

absl::StatusOr<HttpResponse> SdWebuiClient::Generate(bool img2img, std::string_view payload,
                                                     const ContextPtr& ctx,
                                                     const AnsweredCallback& answered) {
  // Only a transport failure becomes an error here. A status other than 200 and a body read error
  // stay inside the returned response for the caller to judge.
  const char* kind = img2img ? "img2img" : "txt2img";
  const auto& metrics = monitor::SidecarMetrics();
  prometheus::Histogram& histogram =
      (img2img ? metrics.img2img : metrics.txt2img)
          .Add({{"sidecar", sidecar_}}, monitor::SidecarMetricFamilies::SdCallBuckets());
  HttpRequest request = Request(true, img2img ? "/sdapi/v1/img2img" : "/sdapi/v1/txt2img", payload);
  ILOG_INFO("Begging request sd-webui {} api , endpoint:{}", kind, request.url);
  const Clock::time_point start = Clock::now();
  bool observed = false;
  // Runs when the headers arrive, so the histogram measures the time to the answer's status and
  // not the body transfer. The lambda holds references to locals, including the request it is
  // stored in, so it must run only during the DoHttp call below.
  request.on_headers = [&](long status) {
    const double rt = SecondsSince(start);
    histogram.Observe(rt);
    observed = true;
    ILOG_INFO("Request sd-webui {} api done, endpoint:{},http response code:{},rt:{}", kind,
              request.url, status, FormatFloat(rt));
    // Tells the caller the status before DoHttp has returned; the callback is optional.
    if (answered) answered(status);
  };
  absl::StatusOr<HttpResponse> response = DoHttp(request, ctx);
  // Covers a call that ended before any headers came, for example a refused connection. The flag
  // prevents a second sample when headers arrived and the body then failed.
  if (!observed) histogram.Observe(SecondsSince(start));
  if (!response.ok()) {
    return Failure(std::string("do sd-webui ") + kind + " request error,", response.status());
  }
  return response;
}

absl::StatusOr<HttpResponse> SdWebuiClient::Txt2Img(std::string_view payload,
                                                    const ContextPtr& ctx,
                                                    const AnsweredCallback& answered) {
  return Generate(false, payload, ctx, answered);
}

absl::StatusOr<HttpResponse> SdWebuiClient::Img2Img(std::string_view payload,
                                                    const ContextPtr& ctx,
                                                    const AnsweredCallback& answered) {
  return Generate(true, payload, ctx, answered);
}

absl::Status SdWebuiClient::Interrupt(const ContextPtr& ctx) {
  ScopedObservation observe(monitor::SidecarMetrics().interrupt.Add(
      {{"sidecar", sidecar_}}, monitor::SidecarMetricFamilies::SdCallBuckets()));
  HttpRequest request = Request(true, "/sdapi/v1/interrupt");
  ILOG_INFO("Interrupt current sd-webui, endpoint:{}", request.url);
  absl::StatusOr<HttpResponse> response = DoHttp(request, ctx);
  if (!response.ok()) return Failure("do sd-webui-api interrupt request error,", response.status());
  // The status alone decides; the answer's body and any error while reading it are ignored.
  if (response->status != 200) return StatusFailure(response->status, "sd-webui-api interrupt request");
  return absl::OkStatus();
}

absl::StatusOr<SdProgressRawResponse> SdWebuiClient::Progress(bool skip_current_image,
                                                              const ContextPtr& ctx) {
  HttpRequest request = Request(false, std::string("/sdapi/v1/progress?skip_current_image=") +
                                           (skip_current_image ? "true" : "false"));
  absl::StatusOr<HttpResponse> response = DoHttp(request, ctx);
  if (!response.ok()) return Failure("do sd-webui-api progress request error,", response.status());
  // Checked before the read error, so a 500 whose body broke off is reported by its status and not
  // as a failed read.
  if (response->status != 200) return StatusFailure(response->status, "sd-webui-api progress request");
  if (!response->read_error.ok()) {
    return Failure("read sd-webui-api progress response error,", response->read_error);
  }
  absl::StatusOr<json> object = ParseObject(response->body);
  SdProgressRawResponse out;
  absl::Status decoded = object.status();
  // The first failure skips the remaining steps and all of them share one error prefix below. The
  // chain also guards the dereference: object is only used while decoded is OK, which implies that
  // parsing succeeded.
  if (decoded.ok()) decoded = ReadNumber(*object, "progress", out.progress);
  if (decoded.ok()) decoded = ReadNumber(*object, "eta_relative", out.eta_relative);
  if (decoded.ok()) decoded = ReadString(*object, "current_image", out.current_image);
  if (decoded.ok()) decoded = ReadString(*object, "textinfo", out.textinfo);
  if (decoded.ok()) {
    auto it = object->find("state");
    // A missing or null state is accepted and leaves state_json as it was initialised; a value of
    // another type fails the whole answer.
    if (it != object->end() && !it->is_null()) {
      if (it->is_object()) {
        // The state is serialised again as text, so key order and spacing may differ from the
        // body. The parser has already refused invalid UTF-8, so this dump has no such text to
        // throw on.
        out.state_json = it->dump();
      } else {
        decoded = absl::InvalidArgumentError(std::string("json: cannot unmarshal ") +
                                             it->type_name() + " into field state of type map");
      }
    }
  }
  if (!decoded.ok()) return Failure("unmarshal sd-webui-api progress response error,", decoded);
  return out;
}

absl::StatusOr<SdControlnetDetectResponse> SdWebuiClient::ControlnetDetect(
    const std::string& module, const std::string& image, int32_t processor_res,
    int32_t threshold_a, int32_t threshold_b, const ContextPtr& ctx) {
  ILOG_INFO("Begin controlnet detecting,module:{}", module);
  // Declared before the body is built, so the sample spans encoding, the request and decoding, and
  // failed calls are recorded too.
  ScopedObservation observe(monitor::SidecarMetrics().controlnet_detect.Add(
      {{"module", module}, {"sidecar", sidecar_}},
      monitor::SidecarMetricFamilies::SwitchBuckets()));
  std::string body;
  // dump() throws on text that is not valid UTF-8. Catching it turns a bad module or image string
  // into InvalidArgument before any request is sent.
  try {
    body = json{{"controlnet_module", module},
                {"controlnet_input_images", json::array({image})},
                {"controlnet_processor_res", processor_res},
                {"controlnet_threshold_a", threshold_a},
                {"controlnet_threshold_b", threshold_b}}
               .dump();
  } catch (const json::exception& e) {  // invalid UTF-8 in a text
    return absl::InvalidArgumentError(e.what());
  }
  absl::StatusOr<HttpResponse> response = DoHttp(Request(true, "/controlnet/detect", body), ctx);
  if (!response.ok()) return Failure("do controlnet detect request error,", response.status());
  if (response->status != 200) return StatusFailure(response->status, "controlnet detecting");
  ILOG_INFO("Controlnet detecting success,rt:{}s,module:{}", FormatFloat(observe.Elapsed()), module);
  if (!response->read_error.ok()) {
    return Failure("read controlnet detect response error,", response->read_error);
  }
  absl::StatusOr<json> object = ParseObject(response->body);
  SdControlnetDetectResponse out;
  absl::Status decoded = object.status();
  if (decoded.ok()) decoded = ReadString(*object, "info", out.info);
  if (decoded.ok()) {
    auto it = object->find("images");
    if (it != object->end() && !it->is_null()) {
      if (!it->is_array()) {
        decoded = absl::InvalidArgumentError(std::string("json: cannot unmarshal ") +
                                             it->type_name() + " into field images of type []string");
      } else {
        for (auto& element : *it) {
          // A null element becomes an empty string and keeps its place, so later images do not
          // shift: ["a", null, "b"] gives "a", "" and "b".
          if (element.is_null()) {
            out.images.emplace_back();
          } else if (element.is_string()) {
            // Moves the text out of the parsed document, since images can be large. The document
            // is not read again afterwards.
            out.images.push_back(std::move(element.get_ref<std::string&>()));
          } else {
            decoded = absl::InvalidArgumentError(std::string("json: cannot unmarshal ") +
                                                 element.type_name() + " into images of type string");
            // Images collected so far stay in out, but the caller does not get them: the failed
            // status is returned instead.
            break;
          }
        }
      }
    }
  }
  if (!decoded.ok()) return Failure("unmarshal controlnet detect response error,", decoded);
  return out;
}

absl::StatusOr<SdInterrogateResponse> SdWebuiClient::Interrogate(const std::string& model,
                                                                 const std::string& image,
                                                                 const ContextPtr& ctx) {
  ILOG_INFO("Begin interrogate,model:{}", model);
  ScopedObservation observe(monitor::SidecarMetrics().interrogate.Add(
      {{"model", model}, {"sidecar", sidecar_}}, monitor::SidecarMetricFamilies::SwitchBuckets()));
  std::string body;
  // As in ControlnetDetect, invalid UTF-8 in either text makes dump() throw, and the call ends
  // without a request.
  try {
    body = json{{"model", model}, {"image", image}}.dump();
  } catch (const json::exception& e) {
    return absl::InvalidArgumentError(e.what());
  }
  absl::StatusOr<HttpResponse> response = DoHttp(Request(true, "/sdapi/v1/interrogate", body), ctx);
  if (!response.ok()) return Failure("do interrogate request error,", response.status());
  if (response->status != 200) return StatusFailure(response->status, "interrogating");
  ILOG_INFO("interrogating success,rt:{}s,model:{}", FormatFloat(observe.Elapsed()), model);
  if (!response->read_error.ok()) {
    return Failure("read interrogate response error,", response->read_error);
  }
  absl::StatusOr<json> object = ParseObject(response->body);
  SdInterrogateResponse out;
  absl::Status decoded = object.status();
  // A missing or null caption is not an error; the result then carries the caption's initial
  // value.
  if (decoded.ok()) decoded = ReadString(*object, "caption", out.caption);
  if (!decoded.ok()) return Failure("unmarshal interrogate response error,", decoded);
  return out;
}

absl::Status SdWebuiClient::SwitchOptions(const OptionsMap* options, const ContextPtr& ctx) {
  // Null means there is nothing to switch and counts as success, without a request.
  if (options == nullptr) return absl::OkStatus();
  auto value_of = [&](const char* key) -> std::string {
    auto it = options->find(key);
    // A missing key and an empty value look the same from here on: neither is sent nor checked.
    return it == options->end() ? std::string() : it->second;
  };
  const std::string checkpoint = value_of("checkpoint");
  const std::string vae = value_of("vae");
  // Text that is not a plain integer also gives no value, so "two" leaves the clip setting out of
  // the request instead of failing the switch.
  const std::optional<int64_t> clip = ParseDecimalInt64(value_of("clipStopAtLastLayers"));
  json object = json::object();
  if (!checkpoint.empty()) object["sd_model_checkpoint"] = checkpoint;
  if (!vae.empty()) object["sd_vae"] = vae;
  if (clip) object["CLIP_stop_at_last_layers"] = *clip;
  // With nothing to change, the call succeeds before the timer below exists, so it leaves no
  // sample in the switch histogram.
  if (object.empty()) return absl::OkStatus();

  std::string text;
  try {
    text = object.dump();
  } catch (const json::exception& e) {
    return absl::InvalidArgumentError(std::string("marshalling sd-webui-api options error,") +
                                      e.what());
  }
  ILOG_INFO("Begin switch sd-webui options::{}", text);
  // One sample covers the whole switch, both the POST and the GET that confirms it.
  ScopedObservation observe(monitor::SidecarMetrics().switch_queue.Add(
      {{"sidecar", sidecar_}}, monitor::SidecarMetricFamilies::SwitchBuckets()));

  absl::StatusOr<HttpResponse> posted = DoHttp(Request(true, "/sdapi/v1/options", text), ctx);
  if (!posted.ok()) return Failure("do sd-webui-api switch config request error,", posted.status());
  if (posted->status != 200) {
    return StatusFailure(posted->status, "sd-webui-api switch config request");
  }
  // A 200 to the POST is not taken as proof that the settings were applied. They are read back and
  // compared one by one, and only those that were requested.
  absl::StatusOr<HttpResponse> got = DoHttp(Request(false, "/sdapi/v1/options"), ctx);
  if (!got.ok()) return Failure("do sd-webui-api get config request error,", got.status());
  if (got->status != 200) return StatusFailure(got->status, "sd-webui-api get config request");
  if (!got->read_error.ok()) {
    return Failure("read sd-webui-api get configs response error,", got->read_error);
  }
  absl::StatusOr<json> actual = ParseObject(got->body);
  if (!actual.ok()) {
    return Failure("unmarshall sd-webui-api get configs response error,", actual.status());
  }

  if (!checkpoint.empty()) {
    auto it = actual->find("sd_model_checkpoint");
    // The type test must come before get_ref, which throws on a non-string. A prefix is enough for
    // a match, because the web UI may report a longer title: "model.safetensors" accepts
    // "model.safetensors [1a2b]".
    if (it == actual->end() || !it->is_string() ||
        !it->get_ref<const std::string&>().starts_with(checkpoint)) {
      return absl::FailedPreconditionError("switch options failed,desired checkpoint:" + checkpoint +
                                           ", actual checkpoint:" +
                                           PlainForm(*actual, "sd_model_checkpoint"));
    }
  }
  if (!vae.empty()) {
    auto it = actual->find("sd_vae");
    // Unlike the checkpoint, the VAE name must match exactly, including case.
    if (it == actual->end() || !it->is_string() || it->get_ref<const std::string&>() != vae) {
      return absl::FailedPreconditionError("switch options failed,desired sd_vae:" + vae +
                                           ", actual sd_vae:" + PlainForm(*actual, "sd_vae"));
    }
  }
  if (clip) {
    auto it = actual->find("CLIP_stop_at_last_layers");
    // A missing or non-numeric value gets its own message, in which the actual layer is printed as
    // a fixed 0.
    if (it == actual->end() || !it->is_number()) {
      return absl::FailedPreconditionError("switch options convert failed,desired clip_layer:" +
                                           std::to_string(*clip) + ", actual clip_layer:0");
    }
    const double number = it->get<double>();
    // The fraction is dropped before comparing, so a desired 2 accepts 2, 2.0 and 2.9 but refuses
    // 3.
    if (!(std::trunc(number) == static_cast<double>(*clip))) {
      return absl::FailedPreconditionError("switch options check failed,desired clip_layer:" +
                                           std::to_string(*clip) +
                                           ", actual clip_layer:" + FormatFloat(number));
    }
  }
  // Logs the settings that were sent, not the web UI's full options map, which is held in actual.
  ILOG_INFO("Switch sd-webui options success,rt:{}s,options:{}", FormatFloat(observe.Elapsed()),
            FormatJsonMap(object));
  return absl::OkStatus();
}

// Asks the same endpoint as Progress but never parses the body, so a 200 with malformed JSON still
// counts as healthy.
absl::Status SdWebuiClient::HealthCheck(bool skip_current_image, const ContextPtr& ctx) {
  HttpRequest request = Request(false, std::string("/sdapi/v1/progress?skip_current_image=") +
                                           (skip_current_image ? "true" : "false"));
  absl::StatusOr<HttpResponse> response = DoHttp(request, ctx);
  if (!response.ok()) return response.status();
  if (response->status != 200) {
    // Uses Unavailable where StatusFailure would give Unknown, so a bad status here carries a
    // different code from the other calls.
    return absl::UnavailableError("UnExpected http response code:" +
                                  std::to_string(response->status) +
                                  " while doing sd-webui-api progress request");
  }
  return absl::OkStatus();
}

absl::Status SdWebuiClient::RefreshCheckpoints(const ContextPtr& ctx) {
  absl::StatusOr<HttpResponse> response =
      DoHttp(Request(true, "/sdapi/v1/refresh-checkpoints"), ctx);
  if (!response.ok()) {
    return Failure("do sd-webui-api refresh checkpoints request error,", response.status());
  }
  // A 200 is all that is checked; the answer's body is not read for a result.
  if (response->status != 200) {
    return StatusFailure(response->status, "sd-webui-api refresh checkpoints request");
  }
  return absl::OkStatus();
}

absl::Status SdWebuiClient::ShutdownWebuiServer(const ContextPtr& ctx) {
  absl::StatusOr<HttpResponse> response = DoHttp(Request(true, "/_stop"), ctx);
  if (!response.ok()) return response.status();
  // Success means that the server answered 200 to the stop request, not that its process has
  // already exited.
  if (response->status != 200) {
    return absl::UnknownError("UnExpected http response code:" + std::to_string(response->status) +
                              " while doing sd-webui-api stop request");
  }
  return absl::OkStatus();
}

namespace {

// A ticker like Go's: ticks every `period` from the start; a tick that comes while the task is
// busy is kept (one only), later ones are dropped.
class Ticker {
 public:
  // The first tick is due one full period after construction, not at once. The period must be
  // above zero, or the catch-up loop in Wait could not move past the current time.
  Ticker(std::chrono::milliseconds period, const kavrel::Clock& clock)
      : clock_(clock), period_(period), next_(clock.Now() + period) {}
  // Waits for the next tick; false when `ctx` ended first.
  bool Wait(const ContextPtr& ctx) {
    const auto now = clock_.Now();
    // WaitUntil returning true means the context ended first. An overdue tick skips the wait
    // altogether, which is why the context is tested again below.
    if (next_ > now && clock_.WaitUntil(*ctx, next_)) return false;
    if (ctx->Done()) return false;
    // Schedule the following tick on the same grid; the tick taken now stands for every tick
    // missed while the task was busy, the rest are dropped.
    next_ += period_;
    // With a period of 10 and a task that took the tick at 10 and ran until 35, the tick due at 20
    // is delivered at 35, the one at 30 is dropped, and the next falls at 40.
    const auto after = clock_.Now();
    while (next_ <= after) next_ += period_;
    return true;
  }

 private:
  // Held by reference, so the clock must outlive the ticker and the copies of it that the
  // background threads carry.
  const kavrel::Clock& clock_;
  std::chrono::milliseconds period_;
  kavrel::Clock::time_point next_;
};

}  // namespace

// Both tasks' grids start at the call, however late their threads get going.

BackgroundTask SdWebuiClient::StartHealthChecker(ContextPtr ctx, HealthChannel& healthy,
                                                 BackgroundTimings timings) {
  Ticker ticker(timings.health_period, *timings.clock);
  // The thread gets its own copies of the context, timings and ticker, but only references to the
  // client and the channel, which must both exist until the task has finished.
  return BackgroundTask(
      std::thread([this, ctx = std::move(ctx), &healthy, timings, ticker]() mutable {
        while (ticker.Wait(ctx)) {
          // A child context bounds a single check: it ends after health_timeout, or earlier when
          // the task's own context ends.
          ContextPtr check = Context::WithTimeout(ctx, timings.health_timeout);
          absl::Status status = HealthCheck(true, check);
          // Released before the send, which may wait for a receiver, so the finished check's
          // timeout context is not kept meanwhile.
          check.reset();
          // A failed check does not stop the loop; it is logged, sent as false, and tried again at
          // the next tick.
          if (!status.ok()) ILOG_ERROR("Health check failed,{}", status);
          // The send gets the task's context rather than the check's, so the check's timeout does
          // not limit it. A false result ends the task.
          if (!healthy.Send(status.ok(), ctx)) return;
        }
      }));
}

BackgroundTask SdWebuiClient::StartConfigRefresher(ContextPtr ctx, BackgroundTimings timings) {
  Ticker ticker(timings.refresh_period, *timings.clock);
  return BackgroundTask(std::thread([this, ctx = std::move(ctx), timings, ticker]() mutable {
    while (ticker.Wait(ctx)) {
      ContextPtr refresh = Context::WithTimeout(ctx, timings.refresh_timeout);
      // Failures are only logged, as no channel reports them; the next tick tries again. The
      // timeout context is made anew in each round, so a slow refresh does not shorten the
      // following one.
      absl::Status status = RefreshCheckpoints(refresh);
      if (!status.ok()) ILOG_ERROR("Refresh checkpoint failed,{}", status);
    }
  }));
}

}  // namespace imagegen::sidecar
