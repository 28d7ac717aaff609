#include "imagegen/pkg/client/sd_client.h"

#include <grpcpp/grpcpp.h>

#include <utility>

#include "fmt/format.h"
#include "imagegen/pkg/common/grpc_status.h"
#include "imagegen/pkg/env/env.h"
#include "imagegen/proto/broker/broker.grpc.pb.h"

namespace imagegen::client {
namespace {

// Ends a call when the caller's stop token is stopped; the deadline travels with the call, and so
// does a token that goes as plain metadata (`call_token` not empty: a loopback broker).
class CallScope {
 public:
  CallScope(const CallContext& ctx, const std::string& call_token)
      : on_stop_(ctx.stop, [this] { context_.TryCancel(); }) {
    if (ctx.deadline) {
      context_.set_deadline(*ctx.deadline);
    }
    if (!call_token.empty()) {
      context_.AddMetadata("authorization", "Bearer " + call_token);
    }
  }
  grpc::ClientContext* context() { return &context_; }

 private:
  grpc::ClientContext context_;
  std::stop_callback<std::function<void()>> on_stop_;
};

template <typename Request>
Request BuildRequest(std::string_view biz_id, std::string payload,
                     const InferenceOptions* options) {
  Request request;
  request.set_bizid(std::string(biz_id));
  if (options != nullptr) {
    request.set_queue(options->queue);
    // The protocol's priority is 32 bits wide: keep the low 32 bits.
    request.set_priority(static_cast<int32_t>(static_cast<uint32_t>(options->priority)));
    request.mutable_sdwebuioptions()->insert(options->sd_webui_options.begin(),
                                            options->sd_webui_options.end());
    request.mutable_preference()->insert(options->preference.begin(), options->preference.end());
  }
  request.set_payload(std::move(payload));
  return request;
}

class SdClientImpl final : public SdClient {
 public:
  SdClientImpl(std::string broker, bool broker_tls, std::string broker_token,
               std::string call_token, std::shared_ptr<grpc::Channel> conn)
      : broker_(std::move(broker)),
        broker_tls_(broker_tls),
        broker_token_(std::move(broker_token)),
        call_token_(std::move(call_token)),
        conn_(std::move(conn)),
        api_client_(broker::SdApi::NewStub(conn_)) {}

  ImageCallOutcome<broker::Txt2ImgResponsePaylod> Txt2Img(
      const CallContext& ctx, std::string_view biz_id, std::string payload,
      const InferenceOptions* options, const OnStart& on_start,
      const OnProgress& on_progress) override {
    return ImageCall<broker::Txt2ImgReply, broker::Txt2ImgResponsePaylod>(
        ctx, BuildRequest<broker::Txt2ImgRequest>(biz_id, std::move(payload), options),
        [this](grpc::ClientContext* context, const broker::Txt2ImgRequest& request) {
          return api_client_->Txt2Img(context, request);
        },
        on_start, on_progress);
  }

  ImageCallOutcome<broker::Img2ImgResponsePaylod> Img2Img(
      const CallContext& ctx, std::string_view biz_id, std::string payload,
      const InferenceOptions* options, const OnStart& on_start,
      const OnProgress& on_progress) override {
    return ImageCall<broker::Img2ImgReply, broker::Img2ImgResponsePaylod>(
        ctx, BuildRequest<broker::Img2ImgRequest>(biz_id, std::move(payload), options),
        [this](grpc::ClientContext* context, const broker::Img2ImgRequest& request) {
          return api_client_->Img2Img(context, request);
        },
        on_start, on_progress);
  }

  absl::StatusOr<broker::LoadReply> Load(const CallContext& ctx) override {
    CallScope scope(ctx, call_token_);
    broker::LoadReply reply;
    grpc::Status status = api_client_->Load(scope.context(), broker::LoadRequest(), &reply);
    if (!status.ok()) {
      return common::FromGrpcStatus(status);
    }
    return reply;
  }

  absl::StatusOr<broker::ControlnetDetectReply> ControlnetDetect(
      const CallContext& ctx, std::string_view biz_id, std::string_view module, std::string image,
      int32_t processor_res, int32_t threshold_a, int32_t threshold_b,
      const InferenceOptions* options) override {
    broker::ControlnetDetectRequest request;
    request.set_bizid(std::string(biz_id));
    if (options != nullptr) {
      request.set_queue(options->queue);
      request.set_priority(static_cast<int32_t>(static_cast<uint32_t>(options->priority)));
      request.mutable_preference()->insert(options->preference.begin(),
                                           options->preference.end());
    }
    request.set_module(std::string(module));
    request.set_image(std::move(image));
    request.set_processor_res(processor_res);
    request.set_threshold_a(threshold_a);
    request.set_threshold_b(threshold_b);
    CallScope scope(ctx, call_token_);
    broker::ControlnetDetectReply reply;
    grpc::Status status = api_client_->ControlnetDetect(scope.context(), request, &reply);
    if (!status.ok()) {
      return common::FromGrpcStatus(status);
    }
    return reply;
  }

  absl::StatusOr<broker::InterrogateReply> Interrogate(const CallContext& ctx,
                                                       std::string_view biz_id,
                                                       std::string_view model,
                                                       std::string image) override {
    broker::InterrogateRequest request;
    request.set_bizid(std::string(biz_id));
    request.set_model(std::string(model));
    request.set_image(std::move(image));
    CallScope scope(ctx, call_token_);
    broker::InterrogateReply reply;
    grpc::Status status = api_client_->Interrogate(scope.context(), request, &reply);
    if (!status.ok()) {
      return common::FromGrpcStatus(status);
    }
    return reply;
  }

  const std::string& broker() const override { return broker_; }
  bool broker_tls() const override { return broker_tls_; }

 private:
  template <typename Reply, typename Result, typename Request, typename Open>
  ImageCallOutcome<Result> ImageCall(const CallContext& ctx, const Request& request, Open open,
                                     const OnStart& on_start, const OnProgress& on_progress) {
    // gRPC C++ has no per-call send limit: hold the image calls to the cap here, with the error
    // the transport gives for an oversized message.
    const size_t size = request.ByteSizeLong();
    if (size > static_cast<size_t>(kMaxMessageBytes)) {
      return {absl::ResourceExhaustedError(fmt::format(
                  "trying to send message larger than max ({} vs. {})", size, kMaxMessageBytes)),
              std::nullopt};
    }
    CallScope scope(ctx, call_token_);
    std::unique_ptr<grpc::ClientReader<Reply>> stream = open(scope.context(), request);

    // Ends the stream early (the caller's remaining replies are not wanted) and gives the status.
    auto finish = [&](bool cancel) {
      if (cancel) {
        scope.context()->TryCancel();
      }
      return stream->Finish();
    };
    auto end_of_stream = [&] {
      grpc::Status status = finish(false);
      // A stream that ends cleanly without a finished reply is still a failure.
      return status.ok() ? absl::UnknownError("EOF") : common::FromGrpcStatus(status);
    };

    Reply reply;
    if (!stream->Read(&reply)) {
      return {end_of_stream(), std::nullopt};
    }
    // Of the broker's acceptance only the sidecar's name counts, whatever else it carries.
    std::optional<std::string> sidecar = reply.sidecar();
    if (on_start) {
      on_start();
    }
    while (true) {
      reply.Clear();
      if (!stream->Read(&reply)) {
        return {end_of_stream(), sidecar};
      }
      if (reply.isfinished()) {
        Result result = std::move(*reply.mutable_result());
        (void)finish(true);
        return {std::move(result), sidecar};
      }
      if (on_progress) {
        on_progress(reply.has_progress() ? &reply.progress() : nullptr);
      }
    }
  }

  const std::string broker_;
  const bool broker_tls_;
  const std::string broker_token_;
  const std::string call_token_;  // the token as plain metadata on every call, or ""
  const std::shared_ptr<grpc::Channel> conn_;
  const std::unique_ptr<broker::SdApi::Stub> api_client_;
};

}  // namespace

absl::StatusOr<std::unique_ptr<SdClient>> NewSdClient(std::string broker, bool broker_tls,
                                                      std::string broker_token,
                                                      bool token_in_plaintext) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  // A ping after 5 s of silence, dropped when unanswered for 3 s, only while calls are open.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 3000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // Keep pinging during long quiet calls instead of stopping after two pings.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);

  std::shared_ptr<grpc::ChannelCredentials> credentials;
  // gRPC sends call credentials over TLS only; to a loopback broker, whose traffic never leaves the
  // machine, the token may go as plain metadata on each call instead, when asked for.
  std::string call_token;
  const bool plaintext = token_in_plaintext && !broker_tls && !broker_token.empty();
  if (plaintext && !env::IsLoopbackTarget(broker)) {
    return absl::InvalidArgumentError(fmt::format(
        "could not connect to broker: a token travels in plaintext only to a loopback address, not "
        "to {}",
        broker));
  }
  if (plaintext) {
    call_token = broker_token;
    credentials = grpc::InsecureChannelCredentials();
  } else if (broker_tls || !broker_token.empty()) {
    // Default roots (the system's), verification on, no client certificate.
    credentials = grpc::SslCredentials(grpc::SslCredentialsOptions());
    if (!broker_token.empty()) {
      // Call credentials only ever travel over this TLS channel.
      credentials = grpc::CompositeChannelCredentials(
          credentials, grpc::AccessTokenCredentials(broker_token));
    }
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  if (credentials == nullptr) {
    return absl::InternalError("could not connect to broker: cannot build transport credentials");
  }
  if (broker.empty()) {
    return absl::InvalidArgumentError("could not connect to broker: empty broker address");
  }
  std::shared_ptr<grpc::Channel> conn = grpc::CreateCustomChannel(broker, credentials, args);
  if (conn == nullptr) {
    return absl::InternalError(
        fmt::format("could not connect to broker: cannot dial {}", broker));
  }
  return std::make_unique<SdClientImpl>(std::move(broker), broker_tls, std::move(broker_token),
                                        std::move(call_token), std::move(conn));
}

}  // namespace imagegen::client
