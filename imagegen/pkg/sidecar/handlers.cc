/*
 * Turns one broker message into web UI calls and replies on the attach stream. For a generation,
 * HandleGeneration decodes the payload, sends a reply with progress 0, has the sidecar prepare the
 * requested options and runs Execute, which calls the web UI while a second thread sends progress
 * replies. That thread shares a cancellable context with Execute and is stopped and joined before
 * the final reply goes out. Txt2img and img2img run through the same templates, told apart by a
 * Kind struct. Controlnet detection and interrogation need no preparation or progress: one web UI
 * call, one reply.
 */
#include "imagegen/pkg/sidecar/handlers.h"

#include <simdjson.h>

#include <cmath>
#include <optional>
#include <thread>

#include "imagegen/pkg/log/log.h"
#include "imagegen/pkg/monitor/sidecar_metrics.h"
#include "imagegen/pkg/sidecar/format.h"
#include "imagegen/pkg/sidecar/sidecar.h"

namespace imagegen::sidecar {
namespace {

// ParseGenerationAnswer lets simdjson read past the end of the body without copying it first, so
// the spare room kept behind a body must be at least what simdjson asks for.
static_assert(simdjson::SIMDJSON_PADDING <= kBodyPadding);

using Clock = std::chrono::steady_clock;
constexpr char kBadWireFormat[] = "proto: cannot parse invalid wire-format data";

// Sets the running gauge to 1 for the life of the scope.
class RunningGauge {
 public:
  // Add returns the existing gauge when the labels are already known, so tasks with the same queue
  // and task name share one gauge.
  RunningGauge(const std::string& queue, const char* task)
      : gauge_(monitor::SidecarMetrics().running.Add({{"queue", queue}, {"task", task}})) {
    gauge_.Set(1);
  }
  ~RunningGauge() { gauge_.Set(0); }

 private:
  // Owned by the metric family, which has to outlive this scope.
  prometheus::Gauge& gauge_;
};

// Compile-time description of one generation command, passed as Kind to the templates below. They
// expect the same member names here and in Img2ImgKind.
struct Txt2ImgKind {
  using Request = ::broker::Txt2ImgRequest;
  using Reply = ::broker::Txt2ImgReply;
  // Serves as the gauge's label as well as a word in logs and error texts, so renaming it also
  // changes the metric.
  static constexpr const char* kTask = "txt2img";
  static constexpr auto kResponse = ::broker::SidecarMessage::TXT2IMG_RESPONSE;
  // When true, ProgressTask looks at the stream's context before sending. When false, a dead
  // stream is noticed only through a failed send.
  static constexpr bool kWatchStreamContext = true;
  // The placeholders are filled by position: options, bizId, then the error. The texts of both
  // kinds must keep that order, because one call in Execute serves them both.
  static constexpr const char* kFailed = "Process txt2img task failed, options:{},bizId:{},err:{}";
  static constexpr const char* kSuccess = "Process txt2img task success, options:{},bizId:{}";
  static constexpr const char* kProgressSent = "Send txt2img progress:{} success, options:{},bizId:{}";
  static absl::StatusOr<HttpResponse> Call(SdWebuiClient& webui, std::string_view payload,
                                           const ContextPtr& ctx,
                                           const SdWebuiClient::AnsweredCallback& answered) {
    return webui.Txt2Img(payload, ctx, answered);
  }
};

struct Img2ImgKind {
  using Request = ::broker::Img2ImgRequest;
  using Reply = ::broker::Img2ImgReply;
  static constexpr const char* kTask = "img2img";
  static constexpr auto kResponse = ::broker::SidecarMessage::IMG2IMG_RESPONSE;
  static constexpr bool kWatchStreamContext = false;
  static constexpr const char* kFailed =
      "Process img2img task failed, request options:{},bizId:{},err:{}";
  static constexpr const char* kSuccess = "Process img2img task success, request options:{},bizId:{}";
  static constexpr const char* kProgressSent =
      "Send img2img progress:{} success, request options:{},bizId:{}";
  static absl::StatusOr<HttpResponse> Call(SdWebuiClient& webui, std::string_view payload,
                                           const ContextPtr& ctx,
                                           const SdWebuiClient::AnsweredCallback& answered) {
    return webui.Img2Img(payload, ctx, answered);
  }
};

std::string WithCause(std::string prefix, const absl::Status& cause) {
  return prefix + std::string(cause.message());
}

// The decoded request holds its own copy; clearing alone would keep the bytes allocated.
void ReleasePayload(::broker::BrokerMessage& message) {
  std::string().swap(*message.mutable_payload());
}

::broker::SidecarMessage Wrap(::broker::SidecarMessage::Command command, std::string&& payload) {
  ::broker::SidecarMessage message;
  message.set_command(command);
  message.set_payload(std::move(payload));
  return message;
}

// Marshals and sends the one reply of a single-answer command. Failures are logged, not
// returned: the attachment goes on and the broker's call ends by its deadline. True when sent.
bool SendSingleReply(Sidecar& sidecar, ::broker::SidecarMessage::Command command,
                     const google::protobuf::MessageLite& reply, std::string_view what) {
  std::string payload;
  if (!reply.SerializeToString(&payload)) {
    ILOG_ERROR("Error occurred while marshalling {} response,{}", what, "proto: encoding failed");
    return false;
  }
  absl::Status sent = sidecar.Stream().Send(Wrap(command, std::move(payload)));
  if (!sent.ok()) {
    ILOG_ERROR("Error occurred while sending {} response to broker,{}", what, sent);
    return false;
  }
  return true;
}

// A large answer exists in turn as body, parser memory, reply message and encoded bytes. Each form
// is dropped as soon as the next has been made, so that big images are not held four times over.
template <typename Kind>
FinalReply EncodeFinalReply(const std::string& sidecar_name, HttpResponse&& response, int32_t rt) {
  FinalReply out;
  // Held in an optional so that the message can be destroyed right after encoding instead of at
  // the end of the function.
  std::optional<typename Kind::Reply> reply(std::in_place);
  reply->set_sidecar(sidecar_name);
  reply->set_isfinished(true);
  auto* result = reply->mutable_result();
  result->set_rt(rt);
  {
    GenerationAnswer answer;
    // A bad answer does not stop the encoding: it becomes a finished reply with err and errmsg set
    // and no progress, so the client still gets an ending.
    out.answer_error = ParseGenerationAnswer(response, Kind::kTask, answer);
    if (out.answer_error.ok()) {
      // The decoder holds its own copy of the images: let the body go before copying them again.
      std::string().swap(response.body);
      reply->mutable_progress()->set_progress(1);
      result->mutable_images()->Reserve(static_cast<int>(answer.images.size()));
      // The views point into the parser owned by `answer`, so they must be copied before this
      // block ends and frees it.
      for (std::string_view image : answer.images) result->add_images()->assign(image);
      result->set_info(std::move(answer.info));
    } else {
      result->set_err(true);
      result->set_errmsg(std::string(out.answer_error.message()));
    }
  }
  // Frees the body on the error path; after a good answer it is already empty.
  std::string().swap(response.body);
  out.encoded_ok = reply->SerializeToString(&out.encoded);
  reply.reset();
  return out;
}

// Sends a progress reply at `first` and every period after it while `progress_ctx` lives.
template <typename Kind>
void ProgressTask(Sidecar& sidecar, const typename Kind::Request& request,
                  const ContextPtr& progress_ctx, kavrel::Clock::time_point first) {
  AttachStream& stream = sidecar.Stream();
  SdWebuiClient& webui = sidecar.Webui();
  const std::string options = FormatMap(ToOptionsMap(request.sdwebuioptions()));
  const auto period = sidecar.Options().progress_period;
  const kavrel::Clock& clock = *sidecar.Options().clock;
  kavrel::Clock::time_point next = first;
  for (;;) {
    const auto now = clock.Now();
    // A due time already past skips the wait. A true result from WaitUntil ends the task.
    if (next > now && clock.WaitUntil(*progress_ctx, next)) return;
    if (progress_ctx->Done()) return;
    next += period;
    // Keeps missed ticks from piling up. With a 2 s period and a tick due at 4 s but reached at 7
    // s, `next` becomes 6 and is raised to 7: one make-up query follows at once, and then the next
    // is due at 9 s.
    if (next <= clock.Now()) next = clock.Now();

    absl::StatusOr<SdProgressRawResponse> progress = webui.Progress(true, progress_ctx);
    if (!progress.ok()) {
      // A query cut short because the generation ended is expected and is not logged as an error.
      if (!progress_ctx->Done()) {
        ILOG_ERROR("Error occurred while query {} progress,{}", Kind::kTask, progress.status());
      }
      continue;
    }
    typename Kind::Reply reply;
    reply.mutable_progress()->set_progress(static_cast<float>(progress->progress));
    reply.set_isfinished(false);
    reply.set_sidecar(sidecar.Name());
    std::string payload;
    if (!reply.SerializeToString(&payload)) {
      ILOG_ERROR("Error occurred while marshalling {} progress response,{}", Kind::kTask,
                 "proto: encoding failed");
      continue;
    }
    if (progress_ctx->Done()) return;
    if constexpr (Kind::kWatchStreamContext) {
      // Nobody can receive the result once the stream is gone, so the web UI is told to stop. The
      // loop goes on, and the thread ends only when Execute cancels progress_ctx.
      if (stream.StreamContext()->Done()) {
        (void)webui.Interrupt(progress_ctx);
        ILOG_ERROR("broker stream context err, interrupt webui: {}", stream.StreamContext()->Err());
        continue;
      }
    }
    absl::Status sent;
    {
      // The check and the send need to be one step under this mutex. SendLocked relies on the
      // caller holding it.
      kavrel::MutexLock lock(stream.SendMutex());
      // Checked under the send lock: once the final reply has been sent no progress follows it.
      if (progress_ctx->Done()) return;
      sent = stream.SendLocked(Wrap(Kind::kResponse, std::move(payload)));
    }
    if (!sent.ok()) {
      // A failed send on a gRPC stream means the stream has ended (the broker's side is gone).
      ILOG_ERROR("EOF error occurred while sending {} response to broker, error:{}", Kind::kTask,
                 sent);
      (void)webui.Interrupt(progress_ctx);
    } else {
      ILOG_INFO(Kind::kProgressSent, FormatFloat(progress->progress), options, request.bizid());
    }
  }
}

// Errors from the interrupt or from the HTTP call itself are returned without a final reply. An
// answer that arrived but is unusable, such as status 500, is sent to the broker as an error
// reply, and the result is OK.
template <typename Kind>
absl::Status Execute(Sidecar& sidecar, ::broker::BrokerMessage& message,
                     const typename Kind::Request& request, const ContextPtr& ctx) {
  RunningGauge running(message.queue(), Kind::kTask);
  SdWebuiClient& webui = sidecar.Webui();
  const std::string options = FormatMap(ToOptionsMap(request.sdwebuioptions()));
  ILOG_INFO("Begin process {} task, options:{},bizId:{}", Kind::kTask, options, request.bizid());
  // Sent before the progress thread exists, so a failure can return with nothing to clean up.
  if (absl::Status s = webui.Interrupt(ctx); !s.ok()) return s;

  // A child of ctx: cancelling it stops the progress replies while the generation call, which uses
  // ctx, goes on. The end of ctx stops both.
  ContextPtr progress_ctx = Context::WithCancel(ctx);
  // The first reply is due one period after the generation starts, however late the task's
  // thread gets going.
  const kavrel::Clock::time_point first_progress =
      sidecar.Options().clock->Now() + sidecar.Options().progress_period;
  // The thread refers to this function's locals and to `request`, so it must be joined before
  // Execute returns.
  std::thread progress(
      [&] { ProgressTask<Kind>(sidecar, request, progress_ctx, first_progress); });
  // Covers the early return after a failed call, since destroying a joinable std::thread
  // terminates the process. Being declared last, the guard runs before the thread and the context
  // it refers to are destroyed.
  struct StopProgress {
    ContextPtr& ctx;
    std::thread& thread;
    ~StopProgress() {
      ctx->Cancel();
      if (thread.joinable()) thread.join();
    }
  } stop_progress{progress_ctx, progress};

  // Measured on the steady clock, not on the clock from the sidecar's options that paces progress.
  // Whole seconds are cut, not rounded: 9.3 s gives 9.
  const Clock::time_point start = Clock::now();
  auto seconds_since_start = [&] {
    return static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
  };
  // The web UI has answered once the answer's headers are in: the generation's time ends there,
  // and so do the progress replies, however long a large body then takes to arrive.
  std::optional<int32_t> rt;
  auto answered = [&](long) {
    rt = seconds_since_start();
    progress_ctx->Cancel();
  };
  absl::StatusOr<HttpResponse> response = Kind::Call(webui, request.payload(), ctx, answered);
  if (!response.ok()) return response.status();
  // Repeats the cancel in case the callback did not run. Joining here, before the final send,
  // ensures that no progress reply can follow the answer.
  progress_ctx->Cancel();
  progress.join();

  // The time falls back to "now" if the callback left rt unset. The response is consumed, so its
  // body cannot be used after this.
  FinalReply final_reply = EncodeFinalReply<Kind>(sidecar.Name(), std::move(*response),
                                                  rt.value_or(seconds_since_start()));
  if (!final_reply.answer_error.ok()) {
    ILOG_ERROR(Kind::kFailed, options, request.bizid(), final_reply.answer_error);
  } else {
    ILOG_INFO(Kind::kSuccess, options, request.bizid());
  }
  if (!final_reply.encoded_ok) {
    ILOG_ERROR("Error occurred while marshalling {} progress response,{}", Kind::kTask,
               "proto: encoding failed");
    return absl::OkStatus();
  }
  absl::Status sent = sidecar.Stream().Send(Wrap(Kind::kResponse, std::move(final_reply.encoded)));
  if (!sent.ok()) {
    ILOG_ERROR("Error occurred while sending {} response to broker,{}", Kind::kTask, sent);
  }
  // OK even when the send failed, so it says that the task was carried out, not that the broker
  // received the answer.
  return absl::OkStatus();
}

// The first reply goes out before Prepare, so the broker learns that the parameters were readable
// without waiting for the options to be applied. A failure in a step before Execute is returned
// and the generation is not started.
template <typename Kind>
absl::Status HandleGeneration(Sidecar& sidecar, ::broker::BrokerMessage& message,
                              const ContextPtr& ctx) {
  typename Kind::Request request;
  if (!request.ParseFromString(message.payload())) {
    return absl::InvalidArgumentError(std::string("unmarshal ") + Kind::kTask +
                                      " request payload failed," + kBadWireFormat);
  }
  // Only the payload is emptied; Execute still reads the queue name from the message.
  ReleasePayload(message);
  typename Kind::Reply first;
  first.set_sidecar(sidecar.Name());
  first.set_isfinished(false);
  first.mutable_progress()->set_progress(0);
  std::string payload;
  if (!first.SerializeToString(&payload)) {
    return absl::InternalError(std::string("marshal ") + Kind::kTask +
                               " progress response error,proto: encoding failed");
  }
  if (absl::Status s = sidecar.Stream().Send(Wrap(Kind::kResponse, std::move(payload))); !s.ok()) {
    // Keeps the code of the failed send and puts the step in front of its text.
    return absl::Status(s.code(), WithCause(std::string("send ") + Kind::kTask +
                                                " param parse success response to broker error,",
                                            s));
  }
  const OptionsMap options = ToOptionsMap(request.sdwebuioptions());
  if (absl::Status s = sidecar.Prepare(&options, ctx); !s.ok()) return s;
  return Execute<Kind>(sidecar, message, request, ctx);
}

}  // namespace

// The image views in `out` live in the parser's memory, which `out.storage` takes over only on
// success, so read them only after an OK result. The body may be freed as soon as this returns.
absl::Status ParseGenerationAnswer(const HttpResponse& response, std::string_view kind,
                                   GenerationAnswer& out) {
  const std::string k(kind);
  // Tested before read_error, so a failed request whose body also broke off is reported by its
  // HTTP status.
  if (response.status != 200) {
    return absl::UnknownError("unexpected http response code:" + std::to_string(response.status) +
                              " while doing sd-webui-api " + k + " request");
  }
  if (!response.read_error.ok()) {
    return absl::UnknownError(WithCause("read sd-webui-api " + k + " response error,",
                                        response.read_error));
  }
  auto decode_error = [&](std::string_view why) {
    return absl::UnknownError("unmarshal sd-webui-api " + k + " response error," + std::string(why));
  };
  const std::string& body = response.body;
  // The DOM parser runs the best kernel for this CPU (chosen at run time) and reads the body in
  // place thanks to its padding.
  auto parser = std::make_shared<simdjson::dom::parser>();
  simdjson::dom::element doc;
  // With realloc_if_needed false, simdjson trusts the caller for SIMDJSON_PADDING readable bytes
  // after the body.
  if (auto error = parser->parse(body.data(), body.size(), /*realloc_if_needed=*/false).get(doc)) {
    return decode_error(simdjson::error_message(error));
  }
  if (doc.type() == simdjson::dom::element_type::OBJECT) {
    for (auto [key, value] : simdjson::dom::object(doc)) {
      if (key == "images") {
        // A null counts as an absent key, here and for info.
        if (value.is_null()) continue;
        if (!value.is_array()) return decode_error("json: cannot unmarshal images into a list of texts");
        // If the key occurs twice, the last list replaces the earlier one.
        out.images.clear();
        for (simdjson::dom::element item : simdjson::dom::array(value)) {
          if (item.is_null()) {
            // A null entry becomes an empty image and keeps its place, so [null] counts as one
            // image and passes the emptiness check below.
            out.images.emplace_back();
            continue;
          }
          std::string_view image;
          if (item.get(image)) return decode_error("json: cannot unmarshal an image that is not a text");
          out.images.push_back(image);
        }
      } else if (key == "info") {
        if (value.is_null()) continue;
        std::string_view info;
        if (value.get(info)) return decode_error("json: cannot unmarshal info into a text");
        out.info = std::string(info);
      }
    }
  } else if (!doc.is_null()) {
    return decode_error("json: cannot unmarshal a non-object answer");
  }
  if (out.images.empty()) {
    // The whole body goes into the text, and from there into the log and the reply's errmsg.
    return absl::UnknownError("sd-webui-api " + k + " response not contains images,body:" + body);
  }
  // Moving the shared pointer leaves the parser where it is, so the views stay valid.
  out.storage = std::move(parser);
  return absl::OkStatus();
}

FinalReply EncodeTxt2ImgFinalReply(const std::string& sidecar_name, HttpResponse&& response,
                                   int32_t rt) {
  return EncodeFinalReply<Txt2ImgKind>(sidecar_name, std::move(response), rt);
}

FinalReply EncodeImg2ImgFinalReply(const std::string& sidecar_name, HttpResponse&& response,
                                   int32_t rt) {
  return EncodeFinalReply<Img2ImgKind>(sidecar_name, std::move(response), rt);
}

absl::Status HandleTxt2Img(Sidecar& sidecar, ::broker::BrokerMessage& message,
                           const ContextPtr& ctx) {
  return HandleGeneration<Txt2ImgKind>(sidecar, message, ctx);
}

absl::Status HandleImg2Img(Sidecar& sidecar, ::broker::BrokerMessage& message,
                           const ContextPtr& ctx) {
  return HandleGeneration<Img2ImgKind>(sidecar, message, ctx);
}

// There is no Prepare and no early reply here: a failed web UI call is returned to the caller,
// while a failed send is only logged.
absl::Status HandleControlnetDetect(Sidecar& sidecar, ::broker::BrokerMessage& message,
                                    const ContextPtr& ctx) {
  ::broker::ControlnetDetectRequest request;
  if (!request.ParseFromString(message.payload())) {
    return absl::InvalidArgumentError(
        std::string("unmarshal controlnet detect request payload failed,") + kBadWireFormat);
  }
  ReleasePayload(message);
  // Starts after decoding, so an unreadable payload does not show up in the gauge.
  RunningGauge running(message.queue(), "controlnetDetect");
  absl::StatusOr<SdControlnetDetectResponse> answer = sidecar.Webui().ControlnetDetect(
      request.module(), request.image(), request.processor_res(), request.threshold_a(),
      request.threshold_b(), ctx);
  if (!answer.ok()) return answer.status();
  ::broker::ControlnetDetectReply reply;
  reply.set_sidecar(sidecar.Name());
  reply.set_info(std::move(answer->info));
  // Moves the texts, which can be large, instead of copying them.
  for (std::string& image : answer->images) reply.add_images(std::move(image));
  if (SendSingleReply(sidecar, ::broker::SidecarMessage::CONTROLNET_DETECT_RESPONSE, reply,
                      "controlnet detect")) {
    ILOG_INFO("Process controlnet detect success, request module:{},bizId:{}", request.module(),
              request.bizid());
  }
  return absl::OkStatus();
}

// Follows the same steps as HandleControlnetDetect, with a caption as its result.
absl::Status HandleInterrogate(Sidecar& sidecar, ::broker::BrokerMessage& message,
                               const ContextPtr& ctx) {
  ::broker::InterrogateRequest request;
  if (!request.ParseFromString(message.payload())) {
    return absl::InvalidArgumentError(std::string("unmarshal interrogate request payload failed,") +
                                      kBadWireFormat);
  }
  ReleasePayload(message);
  RunningGauge running(message.queue(), "interrogate");
  absl::StatusOr<SdInterrogateResponse> answer =
      sidecar.Webui().Interrogate(request.model(), request.image(), ctx);
  if (!answer.ok()) return answer.status();
  ::broker::InterrogateReply reply;
  reply.set_sidecar(sidecar.Name());
  reply.set_caption(std::move(answer->caption));
  // The success line is logged only when the reply was really sent; the result is OK either way.
  if (SendSingleReply(sidecar, ::broker::SidecarMessage::INTERROGATE_RESPONSE, reply,
                      "interrogate")) {
    ILOG_INFO("Process interrogate success, request model:{},bizId:{}", request.model(),
              request.bizid());
  }
  return absl::OkStatus();
}

}  // namespace imagegen::sidecar
