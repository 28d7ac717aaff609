#include "imagegen/pkg/broker/sdapi_server.h"

#include <algorithm>
#include <atomic>

#include "absl/strings/str_cat.h"
#include "imagegen/pkg/broker/metrics.h"
#include "imagegen/pkg/broker/request_pool.h"
#include "imagegen/pkg/broker/runtime.h"
#include "imagegen/pkg/broker/session.h"
#include "imagegen/pkg/broker/text.h"
#include "imagegen/pkg/broker/tokens.h"
#include "imagegen/pkg/broker/wire.h"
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

grpc::Status ToGrpc(const absl::Status& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code()),
                      std::string(status.message()));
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

// One Txt2Img or Img2Img call. Freed only in OnDone; every path ends in End(), once.
template <typename Request, typename Reply>
class ImageCall final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  ImageCall(const BrokerRuntime& runtime, const ImageTexts& texts,
            grpc::CallbackServerContext* context, const grpc::ByteBuffer* request_bytes,
            std::atomic<int64_t>* cancelled_calls)
      : runtime_(runtime),
        texts_(texts),
        context_(context),
        cancelled_calls_(cancelled_calls),
        start_(std::chrono::steady_clock::now()) {
    if (runtime_.tokens != nullptr) {
      absl::StatusOr<TokenLease> lease =
          runtime_.tokens->EnterSdApi(context->client_metadata(), texts_.method);
      if (!lease.ok()) {
        End(ToGrpc(lease.status()));
        return;
      }
      lease_ = *std::move(lease);
    }
    // The one copy of the request is gRPC's received bytes, shared here and passed on to the
    // sidecar; the parsed request holds every field but the payload, which the broker never reads.
    request_bytes_ = *request_bytes;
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

    RequestPool* pool = runtime_.manager->GetPool(request_.queue());
    // No lock across Aquire: an idle session may take the request inside it, on this thread.
    AcquireRequestPtr waiting = pool->Aquire(
        std::map<std::string, std::string>(preference.begin(), preference.end()),
        request_.priority(),
        [this](std::shared_ptr<Session> session) { OnAcquired(std::move(session)); });
    std::lock_guard lock(mu_);
    if (!handed_over_) {
      waiting_ = std::move(waiting);
    }
  }

  void OnCancel() override {
    cancelled_.store(true);
    cancelled_calls_->fetch_add(1);
    AcquireRequestPtr waiting;
    {
      std::lock_guard lock(mu_);
      waiting = waiting_;
    }
    if (waiting != nullptr && waiting->pool().Cancel(waiting)) {
      End(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                       absl::StrCat("Error occurred while acquiring sidecar,options:",
                                    options_text_, ",bizId:", request_.bizid(), ",",
                                    ContextErrorText(context_))));
    }
    // Otherwise a session has taken the request and the relay notices the end of the call.
  }

  void OnWriteDone(bool ok) override {
    absl::AnyInvocable<void(bool)> done = std::move(write_done_);
    write_done_ = nullptr;
    done(ok);
  }

  void OnDone() override { delete this; }

 private:
  void Write(grpc::ByteBuffer message, absl::AnyInvocable<void(bool)> done) {
    pending_write_ = std::move(message);  // kept until OnWriteDone
    write_done_ = std::move(done);
    StartWrite(&pending_write_);
  }

  void OnAcquired(std::shared_ptr<Session> session) {
    {
      std::lock_guard lock(mu_);
      waiting_ = nullptr;
      handed_over_ = true;
    }
    session_ = std::move(session);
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
    hooks.call_ended = [this] { return cancelled_.load() || context_->IsCancelled(); };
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

  void End(grpc::Status status) {
    if (ended_.exchange(true)) {
      return;
    }
    ReturnSession(runtime_, session_, counted_running_);
    Finish(std::move(status));
  }

  const BrokerRuntime runtime_;
  const ImageTexts& texts_;
  grpc::CallbackServerContext* const context_;
  std::atomic<int64_t>* const cancelled_calls_;  // the service's count
  const std::chrono::steady_clock::time_point start_;
  TokenLease lease_;  // released when the reactor is freed: after the whole stream ended
  grpc::ByteBuffer request_bytes_;
  Request request_;
  std::string options_text_;
  std::string preference_suffix_;

  std::mutex mu_;
  AcquireRequestPtr waiting_;  // guarded by mu_; set while the request waits in its pool
  bool handed_over_ = false;   // guarded by mu_

  std::atomic<bool> cancelled_{false};
  std::atomic<bool> ended_{false};
  // Used by one continuation at a time (hand-over, then the write and relay chain).
  std::shared_ptr<Session> session_;
  bool counted_running_ = false;
  grpc::ByteBuffer pending_write_;
  absl::AnyInvocable<void(bool)> write_done_;
};

// One ControlnetDetect or Interrogate call, served over bytes: the request's bytes go on to the
// sidecar as they arrived and the sidecar's reply comes back as its own bytes, so a 30 MiB image
// is neither copied nor re-encoded. Freed only in OnDone.
template <typename Request>
class SingleCall final : public grpc::ServerUnaryReactor {
 public:
  struct Texts {
    std::string_view method;
    SingleKind kind;
    int image_field;  // not parsed: the broker only passes it on
    std::string_view acquire_failed;
    std::string_view acquired;
    std::string_view execute_failed;
    std::string_view done;
  };

  SingleCall(const BrokerRuntime& runtime, const Texts& texts,
             grpc::CallbackServerContext* context, const grpc::ByteBuffer* request_bytes,
             grpc::ByteBuffer* reply)
      : runtime_(runtime),
        texts_(texts),
        context_(context),
        request_bytes_(request_bytes),
        reply_(reply),
        start_(std::chrono::steady_clock::now()) {}

  // Runs the token check, parses the request's small fields, then waits in the pool "default".
  // `log_received` writes the call's received lines.
  template <typename LogReceived>
  void Begin(LogReceived log_received) {
    if (runtime_.tokens != nullptr) {
      absl::StatusOr<TokenLease> lease =
          runtime_.tokens->EnterSdApi(context_->client_metadata(), texts_.method);
      if (!lease.ok()) {
        End(ToGrpc(lease.status()));
        return;
      }
      lease_ = *std::move(lease);
    }
    if (absl::Status parsed = ParseWithoutField(*request_bytes_, texts_.image_field,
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
    log_received(request_);
    RequestPool* pool = runtime_.manager->GetPool(kDefaultQueue);
    // No lock across Aquire: an idle session may take the request inside it, on this thread.
    AcquireRequestPtr waiting =
        pool->Aquire({}, kSingleCallPriority, [this](std::shared_ptr<Session> session) {
          OnAcquired(std::move(session));
        });
    std::lock_guard lock(mu_);
    if (!handed_over_) {
      waiting_ = std::move(waiting);
    }
  }

  void OnCancel() override {
    AcquireRequestPtr waiting;
    {
      std::lock_guard lock(mu_);
      waiting = waiting_;
    }
    if (waiting != nullptr && waiting->pool().Cancel(waiting)) {
      const std::string error = ContextErrorText(context_);
      ILOG_ERROR(fmt::runtime(texts_.acquire_failed), label_value_, request_.bizid(), error);
      End(grpc::Status(DeadlinePassed(context_) ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                : grpc::StatusCode::CANCELLED,
                       error));
    }
  }

  void OnDone() override { delete this; }

 private:
  void OnAcquired(std::shared_ptr<Session> session) {
    {
      std::lock_guard lock(mu_);
      waiting_ = nullptr;
      handed_over_ = true;
    }
    session_ = std::move(session);
    ILOG_INFO(fmt::runtime(texts_.acquired), label_value_, request_.bizid(), session_->Text());
    counted_running_ = true;
    CountRunning(runtime_, *session_, 1);
    session_->RelaySingle(
        texts_.kind, *request_bytes_, label_value_,
        [this](absl::StatusOr<grpc::ByteBuffer> result) {
          if (!result.ok()) {
            ILOG_ERROR(fmt::runtime(texts_.execute_failed), session_->Text(), request_.bizid(),
                       result.status());
            End(grpc::Status(grpc::StatusCode::UNKNOWN, std::string(result.status().message())));
            return;
          }
          ILOG_INFO(fmt::runtime(texts_.done), request_.bizid(), session_->name(),
                    SecondsText(SecondsSince(start_)));
          *reply_ = *std::move(result);
          End(grpc::Status::OK);
        });
  }

  void End(grpc::Status status) {
    if (ended_.exchange(true)) {
      return;
    }
    ReturnSession(runtime_, session_, counted_running_);
    Finish(std::move(status));
  }

  const BrokerRuntime runtime_;
  const Texts& texts_;
  grpc::CallbackServerContext* const context_;
  // Owned by gRPC and valid until OnDone: the call keeps no copy of its own.
  const grpc::ByteBuffer* const request_bytes_;
  grpc::ByteBuffer* const reply_;
  const std::chrono::steady_clock::time_point start_;
  Request request_;  // every field but the image
  std::string label_value_;
  TokenLease lease_;
  std::mutex mu_;
  AcquireRequestPtr waiting_;  // guarded by mu_
  bool handed_over_ = false;   // guarded by mu_
  std::atomic<bool> ended_{false};
  std::shared_ptr<Session> session_;
  bool counted_running_ = false;
};

using DetectCall = SingleCall<::broker::ControlnetDetectRequest>;
using InterrogateCall = SingleCall<::broker::InterrogateRequest>;

constexpr DetectCall::Texts kDetectTexts{
    "/broker.SdApi/ControlnetDetect",
    SingleKind::kControlnetDetect,
    kDetectImageField,
    "Error occurred while acquiring sidecar,module:{},bizId:{},{}",
    "Acquire sidecar for controlnet detect success,module:{},bizId:{},sidecar:{}",
    "Error occurred while execute controlnet detect on sidecar:{},bizId:{},{}",
    "Controlnet detect request process done,bizId:{},sidecar:{},rt:{}s",
};

constexpr InterrogateCall::Texts kInterrogateTexts{
    "/broker.SdApi/Interrogate",
    SingleKind::kInterrogate,
    kInterrogateImageField,
    "Error occurred while acquiring sidecar,model:{},bizId:{},{}",
    "Acquire sidecar for interrogate success,model:{},bizId:{},sidecar:{}",
    "Error occurred while execute interrogate on sidecar:{},bizId:{},{}",
    "Interrogate request process done,bizId:{},sidecar:{},rt:{}s",
};

}  // namespace

grpc::ServerWriteReactor<grpc::ByteBuffer>* SdApiService::Img2Img(
    grpc::CallbackServerContext* context, const grpc::ByteBuffer* request) {
  return new ImageCall<::broker::Img2ImgRequest, ::broker::Img2ImgReply>(
      runtime_, kImg2ImgTexts, context, request, &cancelled_image_calls_);
}

grpc::ServerWriteReactor<grpc::ByteBuffer>* SdApiService::Txt2Img(
    grpc::CallbackServerContext* context, const grpc::ByteBuffer* request) {
  return new ImageCall<::broker::Txt2ImgRequest, ::broker::Txt2ImgReply>(
      runtime_, kTxt2ImgTexts, context, request, &cancelled_image_calls_);
}

grpc::ServerUnaryReactor* SdApiService::ControlnetDetect(grpc::CallbackServerContext* context,
                                                         const grpc::ByteBuffer* request,
                                                         grpc::ByteBuffer* reply) {
  auto* call = new DetectCall(runtime_, kDetectTexts, context, request, reply);
  call->Begin([](const ::broker::ControlnetDetectRequest& request) {
    ILOG_INFO("Controlnet detect request received,module:{},bizId:{}", request.module(),
              request.bizid());
    ILOG_INFO("Acquiring sidecar for controlnect detecting,preference:{},bizId:{}",
              MapText(request.preference()), request.bizid());
  });
  return call;
}

grpc::ServerUnaryReactor* SdApiService::Interrogate(grpc::CallbackServerContext* context,
                                                    const grpc::ByteBuffer* request,
                                                    grpc::ByteBuffer* reply) {
  auto* call = new InterrogateCall(runtime_, kInterrogateTexts, context, request, reply);
  call->Begin([](const ::broker::InterrogateRequest& request) {
    ILOG_INFO("Interrogate request received,model:{},bizId:{}", request.model(), request.bizid());
  });
  return call;
}

std::shared_ptr<const ::broker::LoadReply> SdApiService::ComputeLoad(
    std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(load_mu_);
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

grpc::ServerUnaryReactor* SdApiService::Load(grpc::CallbackServerContext* context,
                                             const ::broker::LoadRequest* /*request*/,
                                             ::broker::LoadReply* reply) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  TokenLease lease;
  if (runtime_.tokens != nullptr) {
    absl::StatusOr<TokenLease> entered =
        runtime_.tokens->EnterSdApi(context->client_metadata(), "/broker.SdApi/Load");
    if (!entered.ok()) {
      reactor->Finish(ToGrpc(entered.status()));
      return reactor;
    }
    lease = *std::move(entered);
  }
  const auto start = std::chrono::steady_clock::now();
  ILOG_INFO("Load request received");
  std::shared_ptr<const ::broker::LoadReply> load = ComputeLoad(runtime_.timings.clock->Now());
  *reply = *load;
  ILOG_INFO("Load request process done,load:{},rt:{}s", load->ShortDebugString(),
            SecondsText(SecondsSince(start)));
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

}  // namespace imagegen::broker
