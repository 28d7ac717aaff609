#include "imagegen/pkg/broker/sdapi_server.h"

#include <algorithm>
#include <atomic>

#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/impl/rpc_service_method.h>

#include "absl/strings/str_cat.h"
#include "imagegen/pkg/broker/metrics.h"
#include "imagegen/pkg/broker/request_pool.h"
#include "imagegen/pkg/broker/runtime.h"
#include "imagegen/pkg/broker/session.h"
#include "imagegen/pkg/broker/text.h"
#include "imagegen/pkg/broker/tokens.h"
#include "imagegen/pkg/broker/wire.h"
#include "imagegen/pkg/common/grpc_status.h"
#include "imagegen/pkg/log/log.h"

namespace imagegen::broker {
namespace {

constexpr std::string_view kDefaultQueue = "default";
constexpr int64_t kSingleCallPriority = 10;
constexpr int kPreferenceField = 4;
constexpr int kPayloadField = 6;  // Txt2ImgRequest and Img2ImgRequest
constexpr int kDetectImageField = 6;
constexpr int kInterrogateImageField = 3;

grpc::Status UnmarshalError(const absl::Status& status) {
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      absl::StrCat("grpc: error unmarshalling request: ", status.message()));
}

// Whether the call ended by its deadline rather than by cancellation.
bool DeadlinePassed(const grpc::CallbackServerContext* context) {
  return context->deadline() <= std::chrono::system_clock::now();
}

std::string ContextErrorText(const grpc::CallbackServerContext* context) {
  return DeadlinePassed(context) ? "context deadline exceeded" : "context canceled";
}

// Running counts of one session's request: the gauge for its queue, the counters for every
// concern queue.
void CountRunning(const BrokerRuntime& runtime, const Session& session, int delta) {
  for (const std::string& queue : session.concern_queues()) {
    runtime.manager->AddRunning(queue, delta);
  }
  BrokerMetrics::AddGauge(runtime.metrics->running_sidecars,
                          {{"queue", session.queue()}, {"checkpoint", session.checkpoint()}},
                          delta);
}

// Gives back what an ending call held: its running counts and its session, if it got one.
void ReturnSession(const BrokerRuntime& runtime, const std::shared_ptr<Session>& session,
                   bool counted_running) {
  if (counted_running) {
    CountRunning(runtime, *session, -1);
  }
  if (session != nullptr) {
    session->Release();
  }
}

// What every SdApi call shares. First the token check on the call's headers, which refuses the
// call before gRPC has received any of its message, then the read of the one request message;
// then, for the calls that need a sidecar, the wait in a request pool until a session takes the
// request, which a cancellation of the call ends. Freed only in OnDone; every path ends in End().
class SdApiCall : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  void OnReadDone(bool ok) final {
    if (!ok) {
      // The caller ended its side, or the call, without a request.
      End(context_->IsCancelled()
              ? grpc::Status(grpc::StatusCode::CANCELLED, ContextErrorText(context_))
              : UnmarshalError(absl::InvalidArgumentError("no request message")));
      return;
    }
    OnRequest();
  }

  void OnCancel() final {
    cancelled_.store(true);
    OnCancelled();
    CancelWaiting();
    // Otherwise a session has taken the request (or none was put in a pool yet, see Wait), and
    // the relay notices the end of the call.
  }

  void OnDone() final { delete this; }

 protected:
  SdApiCall(const BrokerRuntime& runtime, grpc::CallbackServerContext* context)
      : runtime_(runtime), context_(context) {}

  // Called last in the subclass's constructor. `method` is the full method name.
  void Begin(std::string_view method) {
    if (runtime_.tokens != nullptr) {
      absl::StatusOr<TokenLease> lease =
          runtime_.tokens->EnterSdApi(context_->client_metadata(), method);
      if (!lease.ok()) {
        End(common::ToGrpcStatus(lease.status()));
        return;
      }
      lease_ = *std::move(lease);
    }
    StartRead(&request_bytes_);
  }

  // The request has arrived in request_bytes_.
  virtual void OnRequest() = 0;
  // The client has ended the call (a cancellation, its deadline); cancelled() holds already.
  virtual void OnCancelled() {}
  // A session has taken the request: it is in session_.
  virtual void OnAcquired() {}
  // The status of a call cancelled while its request waited in its pool.
  virtual grpc::Status CancelledWhileWaiting() { return grpc::Status::CANCELLED; }
  // Finishes the call with `status`; the session is given back already. Runs once.
  virtual void FinishCall(grpc::Status status) = 0;

  // Puts the request into `pool`; OnAcquired follows once a session has taken it.
  void Wait(RequestPool* pool, std::map<std::string, std::string> preference, int64_t priority) {
    // No lock across Aquire: an idle session may take the request inside it, on this thread.
    AcquireRequestPtr waiting =
        pool->Aquire(std::move(preference), priority, [this](std::shared_ptr<Session> session) {
          {
            kavrel::MutexLock lock(mu_);
            waiting_ = nullptr;
            handed_over_ = true;
          }
          session_ = std::move(session);
          OnAcquired();
        });
    {
      kavrel::MutexLock lock(mu_);
      if (!handed_over_) {
        waiting_ = std::move(waiting);
      }
    }
    // A cancellation that came while the request was read found nothing to take out.
    if (cancelled_.load()) {
      CancelWaiting();
    }
  }

  // Ends the call with `status` and gives back what it held: the first call counts, later ones (a
  // cancellation racing the call's own end) do nothing.
  void End(grpc::Status status) {
    if (!ended_.exchange(true)) {
      ReturnSession(runtime_, session_, counted_running_);
      FinishCall(std::move(status));
    }
  }

  bool cancelled() const { return cancelled_.load(); }

  const BrokerRuntime runtime_;
  grpc::CallbackServerContext* const context_;
  // The one copy of the request: gRPC's received bytes, shared with whatever passes them on.
  grpc::ByteBuffer request_bytes_;
  // Used by one continuation at a time (the hand-over, then the relay chain).
  std::shared_ptr<Session> session_;
  bool counted_running_ = false;

 private:
  // Takes the request out of its pool if it still waits there, and ends the call.
  void CancelWaiting() {
    AcquireRequestPtr waiting;
    {
      kavrel::MutexLock lock(mu_);
      waiting = waiting_;
    }
    if (waiting != nullptr && waiting->pool().Cancel(waiting)) {
      End(CancelledWhileWaiting());
    }
  }

  TokenLease lease_;  // released when the reactor is freed: after the whole stream ended
  kavrel::Mutex mu_;
  AcquireRequestPtr waiting_ ABSL_GUARDED_BY(mu_);  // set while the request waits in its pool
  bool handed_over_ ABSL_GUARDED_BY(mu_) = false;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> ended_{false};
};

struct ImageTexts {
  std::string_view method;  // full method name
  std::string_view received;
  std::string_view acquiring_format;  // filled with queue, preference, bizId
  std::string_view first_reply_failed;
  std::string_view execute_failed;
  std::string_view done;
  ImageKind kind;
};

constexpr ImageTexts kImg2ImgTexts{
    "/broker.SdApi/Img2Img",
    "Img2Img request received,options:{},bizId:{}",
    "Acquiring sidecar for img2img,queue:{} preference:{},bizId:{}",
    "send img2img sidecar acquire success response to client error,{}",
    "Error occurred while execute img2img on sidecar:{},bizId:{},{}",
    "Img2Img request process done,options:{},bizId:{},sidecar:{},rt:{}s",
    ImageKind::kImg2Img,
};

constexpr ImageTexts kTxt2ImgTexts{
    "/broker.SdApi/Txt2Img",
    "Txt2Img request received,options:{},bizId:{}",
    "Acquiring sidecar for txt2txt, queue: {}, preference:{},bizId:{}",
    "send txt2img sidecar acquire success response to client error,{}",
    "Error occurred while execute txt2img on sidecar:{},bizId:{},{}",
    "Txt2Img request process done,options:{},bizId:{},sidecar:{},rt:{}s",
    ImageKind::kTxt2Img,
};

// One Txt2Img or Img2Img call: a first reply that names the sidecar, then the sidecar's replies.
template <typename Request, typename Reply>
class ImageCall final : public SdApiCall {
 public:
  ImageCall(const BrokerRuntime& runtime, const ImageTexts& texts,
            grpc::CallbackServerContext* context, std::atomic<int64_t>* cancelled_calls)
      : SdApiCall(runtime, context),
        texts_(texts),
        cancelled_calls_(cancelled_calls),
        start_(std::chrono::steady_clock::now()) {
    Begin(texts_.method);
  }

  void OnRequest() override {
    // The parsed request holds every field but the payload, which the broker never reads.
    if (absl::Status parsed =
            ParseWithoutField(request_bytes_, kPayloadField, /*skipped_is_text=*/false, &request_);
        !parsed.ok()) {
      End(UnmarshalError(parsed));
      return;
    }
    options_text_ = MapText(request_.sdwebuioptions());
    ILOG_INFO(fmt::runtime(texts_.received), options_text_, request_.bizid());

    // The checkpoint and VAE options become preferences, replacing the client's own entries of
    // those keys. The sidecar gets the same completed preference: the two entries are appended to
    // the request's bytes, where a parser lets them override earlier entries of the same keys.
    auto option = [this](const char* key) {
      auto it = request_.sdwebuioptions().find(key);
      return it == request_.sdwebuioptions().end() ? std::string() : it->second;
    };
    auto& preference = *request_.mutable_preference();
    preference["checkpoint"] = option("checkpoint");
    preference["vae"] = option("vae");
    preference_suffix_ = EncodeMapEntry(kPreferenceField, "checkpoint", preference["checkpoint"]) +
                         EncodeMapEntry(kPreferenceField, "vae", preference["vae"]);
    ILOG_INFO(fmt::runtime(texts_.acquiring_format), request_.queue(),
              MapText(request_.preference()), request_.bizid());

    Wait(runtime_.manager->GetPool(request_.queue()),
         std::map<std::string, std::string>(preference.begin(), preference.end()),
         request_.priority());
  }

  void OnWriteDone(bool ok) override {
    absl::AnyInvocable<void(bool)> done = std::move(write_done_);
    write_done_ = nullptr;
    done(ok);
  }

 private:
  void Write(grpc::ByteBuffer message, absl::AnyInvocable<void(bool)> done) {
    pending_write_ = std::move(message);  // kept until OnWriteDone
    write_done_ = std::move(done);
    StartWrite(&pending_write_);
  }

  void OnCancelled() override { cancelled_calls_->fetch_add(1); }

  grpc::Status CancelledWhileWaiting() override {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                        absl::StrCat("Error occurred while acquiring sidecar,options:",
                                     options_text_, ",bizId:", request_.bizid(), ",",
                                     ContextErrorText(context_)));
  }

  void OnAcquired() override {
    ILOG_INFO("Acquire sidecar success,options:{},bizId:{},sidecar:{}", options_text_,
              request_.bizid(), session_->Text());
    Reply first;
    first.set_sidecar(session_->name());
    first.set_isfinished(false);
    Write(SerializeToByteBuffer(first), [this](bool ok) {
      if (!ok) {
        std::string text =
            fmt::format(fmt::runtime(texts_.first_reply_failed), ContextErrorText(context_));
        ILOG_ERROR("{}", text);
        End(grpc::Status(grpc::StatusCode::UNKNOWN, text));
        return;
      }
      counted_running_ = true;
      CountRunning(runtime_, *session_, 1);
      RunRelay();
    });
  }

  void RunRelay() {
    ImageRelayHooks hooks;
    hooks.call_ended = [this] { return cancelled() || context_->IsCancelled(); };
    hooks.call_error = [this] { return ContextErrorText(context_); };
    hooks.send = [this](grpc::ByteBuffer reply, absl::AnyInvocable<void(bool)> done) {
      Write(std::move(reply), std::move(done));
    };
    hooks.done = [this](absl::Status status) {
      if (!status.ok()) {
        ILOG_ERROR(fmt::runtime(texts_.execute_failed), session_->Text(), request_.bizid(),
                   status);
        End(grpc::Status(grpc::StatusCode::UNKNOWN, std::string(status.message())));
        return;
      }
      ILOG_INFO(fmt::runtime(texts_.done), options_text_, request_.bizid(), session_->name(),
                SecondsText(SecondsSince(start_)));
      End(grpc::Status::OK);
    };
    session_->RelayImage(texts_.kind, request_.queue(),
                         EncodeBrokerMessage(texts_.kind == ImageKind::kImg2Img
                                                 ? ::broker::BrokerMessage::IMG2IMG_REQUEST
                                                 : ::broker::BrokerMessage::TXT2IMG_REQUEST,
                                             request_bytes_, preference_suffix_,
                                             session_->queue()),
                         std::move(hooks));
  }

  void FinishCall(grpc::Status status) override { Finish(std::move(status)); }

  const ImageTexts& texts_;
  std::atomic<int64_t>* const cancelled_calls_;  // the service's count
  const std::chrono::steady_clock::time_point start_;
  Request request_;
  std::string options_text_;
  std::string preference_suffix_;
  // Used by one continuation at a time (the first reply, then the relay chain).
  grpc::ByteBuffer pending_write_;
  absl::AnyInvocable<void(bool)> write_done_;
};

// A call answered with one reply, which comes with the end of the call (a unary method).
class OneReplyCall : public SdApiCall {
 protected:
  using SdApiCall::SdApiCall;

  // OK sends reply_ with the end of the call.
  void FinishCall(grpc::Status status) final {
    if (status.ok()) {
      StartWriteAndFinish(&reply_, grpc::WriteOptions(), std::move(status));
    } else {
      Finish(std::move(status));
    }
  }

  grpc::ByteBuffer reply_;  // kept until OnDone
};

// One ControlnetDetect or Interrogate call, served over bytes: the request's bytes go on to the
// sidecar as they arrived and the sidecar's reply comes back as its own bytes, so a 30 MiB image
// is neither copied nor re-encoded.
template <typename Request>
class SingleCall final : public OneReplyCall {
 public:
  struct Texts {
    std::string_view method;
    SingleKind kind;
    int image_field;  // not parsed: the broker only passes it on
    void (*log_received)(const Request& request);
    std::string_view acquire_failed;
    std::string_view acquired;
    std::string_view execute_failed;
    std::string_view done;
  };

  SingleCall(const BrokerRuntime& runtime, const Texts& texts,
             grpc::CallbackServerContext* context)
      : OneReplyCall(runtime, context), texts_(texts), start_(std::chrono::steady_clock::now()) {
    Begin(texts_.method);
  }

  // Parses the request's small fields, then waits in the pool "default".
  void OnRequest() override {
    if (absl::Status parsed = ParseWithoutField(request_bytes_, texts_.image_field,
                                                /*skipped_is_text=*/true, &request_);
        !parsed.ok()) {
      End(UnmarshalError(parsed));
      return;
    }
    if constexpr (std::is_same_v<Request, ::broker::ControlnetDetectRequest>) {
      label_value_ = request_.module();
    } else {
      label_value_ = request_.model();
    }
    texts_.log_received(request_);
    Wait(runtime_.manager->GetPool(kDefaultQueue), {}, kSingleCallPriority);
  }

 private:
  grpc::Status CancelledWhileWaiting() override {
    const std::string error = ContextErrorText(context_);
    ILOG_ERROR(fmt::runtime(texts_.acquire_failed), label_value_, request_.bizid(), error);
    return grpc::Status(DeadlinePassed(context_) ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                 : grpc::StatusCode::CANCELLED,
                        error);
  }

  void OnAcquired() override {
    ILOG_INFO(fmt::runtime(texts_.acquired), label_value_, request_.bizid(), session_->Text());
    counted_running_ = true;
    CountRunning(runtime_, *session_, 1);
    session_->RelaySingle(
        texts_.kind, request_bytes_, label_value_,
        [this](absl::StatusOr<grpc::ByteBuffer> result) {
          if (!result.ok()) {
            ILOG_ERROR(fmt::runtime(texts_.execute_failed), session_->Text(), request_.bizid(),
                       result.status());
            End(grpc::Status(grpc::StatusCode::UNKNOWN, std::string(result.status().message())));
            return;
          }
          ILOG_INFO(fmt::runtime(texts_.done), request_.bizid(), session_->name(),
                    SecondsText(SecondsSince(start_)));
          reply_ = *std::move(result);
          End(grpc::Status::OK);
        });
  }

  const Texts& texts_;
  const std::chrono::steady_clock::time_point start_;
  Request request_;  // every field but the image
  std::string label_value_;
};

using DetectCall = SingleCall<::broker::ControlnetDetectRequest>;
using InterrogateCall = SingleCall<::broker::InterrogateRequest>;

constexpr DetectCall::Texts kDetectTexts{
    "/broker.SdApi/ControlnetDetect",
    SingleKind::kControlnetDetect,
    kDetectImageField,
    [](const ::broker::ControlnetDetectRequest& request) {
      ILOG_INFO("Controlnet detect request received,module:{},bizId:{}", request.module(),
                request.bizid());
      ILOG_INFO("Acquiring sidecar for controlnect detecting,preference:{},bizId:{}",
                MapText(request.preference()), request.bizid());
    },
    "Error occurred while acquiring sidecar,module:{},bizId:{},{}",
    "Acquire sidecar for controlnet detect success,module:{},bizId:{},sidecar:{}",
    "Error occurred while execute controlnet detect on sidecar:{},bizId:{},{}",
    "Controlnet detect request process done,bizId:{},sidecar:{},rt:{}s",
};

constexpr InterrogateCall::Texts kInterrogateTexts{
    "/broker.SdApi/Interrogate",
    SingleKind::kInterrogate,
    kInterrogateImageField,
    [](const ::broker::InterrogateRequest& request) {
      ILOG_INFO("Interrogate request received,model:{},bizId:{}", request.model(),
                request.bizid());
    },
    "Error occurred while acquiring sidecar,model:{},bizId:{},{}",
    "Acquire sidecar for interrogate success,model:{},bizId:{},sidecar:{}",
    "Error occurred while execute interrogate on sidecar:{},bizId:{},{}",
    "Interrogate request process done,bizId:{},sidecar:{},rt:{}s",
};

constexpr const char* kLoadMethod = "/broker.SdApi/Load";

// One Load call: the cached figures.
class LoadCall final : public OneReplyCall {
 public:
  LoadCall(SdApiService* service, const BrokerRuntime& runtime,
           grpc::CallbackServerContext* context)
      : OneReplyCall(runtime, context), service_(service) {
    Begin(kLoadMethod);
  }

  void OnRequest() override {
    ::broker::LoadRequest request;  // carries nothing the answer depends on
    if (!ParseFromByteBuffer(request_bytes_, &request)) {
      End(UnmarshalError(
          absl::InvalidArgumentError("proto: cannot parse invalid wire-format data")));
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    ILOG_INFO("Load request received");
    std::shared_ptr<const ::broker::LoadReply> load =
        service_->ComputeLoad(runtime_.timings.clock->Now());
    reply_ = SerializeToByteBuffer(*load);
    ILOG_INFO("Load request process done,load:{},rt:{}s", load->ShortDebugString(),
              SecondsText(SecondsSince(start)));
    End(grpc::Status::OK);
  }

 private:
  SdApiService* const service_;
};

}  // namespace

SdApiService::SdApiService(BrokerRuntime runtime) : runtime_(std::move(runtime)) {
  using Img2ImgCall = ImageCall<::broker::Img2ImgRequest, ::broker::Img2ImgReply>;
  using Txt2ImgCall = ImageCall<::broker::Txt2ImgRequest, ::broker::Txt2ImgReply>;
  Serve(kImg2ImgTexts.method.data(), [this](grpc::CallbackServerContext* context) {
    return new Img2ImgCall(runtime_, kImg2ImgTexts, context, &cancelled_image_calls_);
  });
  Serve(kTxt2ImgTexts.method.data(), [this](grpc::CallbackServerContext* context) {
    return new Txt2ImgCall(runtime_, kTxt2ImgTexts, context, &cancelled_image_calls_);
  });
  Serve(kDetectTexts.method.data(), [this](grpc::CallbackServerContext* context) {
    return new DetectCall(runtime_, kDetectTexts, context);
  });
  Serve(kInterrogateTexts.method.data(), [this](grpc::CallbackServerContext* context) {
    return new InterrogateCall(runtime_, kInterrogateTexts, context);
  });
  Serve(kLoadMethod, [this](grpc::CallbackServerContext* context) {
    return new LoadCall(this, runtime_, context);
  });
}

void SdApiService::Serve(const char* method,
                         std::function<Reactor*(grpc::CallbackServerContext*)> start) {
  AddMethod(new grpc::internal::RpcServiceMethod(
      method, grpc::internal::RpcMethod::BIDI_STREAMING, /*handler=*/nullptr));
  MarkMethodRawCallback(
      methods_++,
      new grpc::internal::CallbackBidiHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
          std::move(start)));
}

std::shared_ptr<const ::broker::LoadReply> SdApiService::ComputeLoad(
    std::chrono::steady_clock::time_point now) {
  kavrel::MutexLock lock(load_mu_);
  // One lock for the check and the computation: a caller that finds a fresh cache leaves at
  // once, and no two callers compute the same second's reply.
  if (load_cache_ != nullptr && load_at_.has_value() &&
      now - *load_at_ < runtime_.timings.load_cache_ttl) {
    return load_cache_;
  }
  load_at_ = now;
  auto pending = runtime_.manager->PendingSnapshot();
  auto available = runtime_.manager->AvailableSnapshot();
  auto running = runtime_.manager->RunningSnapshot();
  auto reply = std::make_shared<::broker::LoadReply>();
  for (const auto& [queue, avail] : available) {
    auto it = running.find(queue);
    const int64_t busy = it == running.end() ? 0 : it->second;
    const int64_t idle = std::max<int64_t>(avail - busy, 0);
    int64_t percent = 0;
    if (avail > 0) {
      percent = static_cast<int64_t>(static_cast<double>(idle) / static_cast<double>(avail) * 100);
    }
    (*reply->mutable_queueidlesidecarnum())[queue] = idle;
    (*reply->mutable_queueidlesidecarpercent())[queue] = percent;
  }
  for (const auto& [queue, count] : pending) {
    (*reply->mutable_queuependingreqnum())[queue] = count;
  }
  load_cache_ = std::move(reply);
  return load_cache_;
}

}  // namespace imagegen::broker
