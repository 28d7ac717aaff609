#include "imagegen/pkg/sidecar/sidecar.h"

#include <grpcpp/grpcpp.h>

#include "imagegen/pkg/env/env.h"
#include "imagegen/pkg/log/log.h"
#include "imagegen/pkg/sidecar/handlers.h"

namespace imagegen::sidecar {
namespace {

constexpr int kMaxReceiveMessageBytes = 31457280;  // 30 MiB, as every peer of the protocol

std::string CommandName(::broker::BrokerMessage::Command command) {
  const std::string& name = ::broker::BrokerMessage::Command_Name(command);
  return name.empty() ? std::to_string(static_cast<int>(command)) : name;
}

absl::Status Prefixed(const char* prefix, const absl::Status& cause) {
  return absl::Status(cause.ok() ? absl::StatusCode::kUnknown : cause.code(),
                      std::string(prefix) + std::string(cause.message()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// AttachStream

AttachStream::AttachStream(::broker::Broker::Stub& stub, const ContextPtr& ctx,
                           const std::string& call_token)
    : stream_ctx_(Context::WithCancel(ctx)) {
  if (!call_token.empty()) client_ctx_.AddMetadata("authorization", "Bearer " + call_token);
  // Linked before the call starts: opening the stream waits until the connection is up, which a
  // broker that never answers stretches to the transport's connect limit (20 s), and a stop must
  // end that wait too. A call cancelled before it starts is cancelled as soon as it does.
  cancel_link_.emplace(ctx->StopToken(), std::function<void()>([this] { client_ctx_.TryCancel(); }));
  stream_ = stub.Attach(&client_ctx_);
}

AttachStream::~AttachStream() {
  cancel_link_.reset();
  {
    kavrel::MutexLock lock(finish_mu_);
    if (!finished_) client_ctx_.TryCancel();
  }
  if (watch_.joinable()) watch_.join();
  kavrel::MutexLock lock(finish_mu_);
  FinishOnce();
}

const grpc::Status& AttachStream::FinishOnce() {
  if (!finished_) {
    final_status_ = stream_->Finish();
    finished_ = true;
  }
  return final_status_;
}

absl::Status AttachStream::Send(const ::broker::SidecarMessage& message) {
  kavrel::MutexLock lock(send_mu_);
  return SendLocked(message);
}

absl::Status AttachStream::SendLocked(const ::broker::SidecarMessage& message) {
  if (!stream_->Write(message)) return absl::UnavailableError("EOF");
  return absl::OkStatus();
}

absl::Status AttachStream::CloseSend() {
  kavrel::MutexLock lock(send_mu_);
  // WritesDone fails when the broker has already ended the stream, which is the normal end after
  // the final reply; how the stream really ended is told by the final receive.
  (void)stream_->WritesDone();
  return absl::OkStatus();
}

absl::StatusOr<std::optional<::broker::BrokerMessage>> AttachStream::Recv() { return RecvOnce(); }

absl::StatusOr<std::optional<::broker::BrokerMessage>> AttachStream::RecvOnce() {
  ::broker::BrokerMessage message;
  if (stream_->Read(&message)) return std::optional<::broker::BrokerMessage>(std::move(message));
  kavrel::MutexLock lock(finish_mu_);
  const grpc::Status& final_status = FinishOnce();
  stream_ctx_->Cancel();
  if (final_status.ok()) return std::optional<::broker::BrokerMessage>();
  return RpcError(final_status);
}

void AttachStream::StartWatch() {
  watch_ = std::thread([this] {
    ::broker::BrokerMessage message;
    // Only the read happens here; the status is collected by WatchResult() in the owner's task.
    if (stream_->Read(&message)) {
      watch_result_ = std::optional<::broker::BrokerMessage>(std::move(message));
    } else {
      stream_ctx_->Cancel();
    }
  });
}

absl::StatusOr<std::optional<::broker::BrokerMessage>> AttachStream::WatchResult() {
  if (watch_.joinable()) watch_.join();
  if (watch_result_) return *watch_result_;
  kavrel::MutexLock lock(finish_mu_);
  const grpc::Status& final_status = FinishOnce();
  if (final_status.ok()) return std::optional<::broker::BrokerMessage>();
  return RpcError(final_status);
}

// ---------------------------------------------------------------------------------------------
// Sidecar

Sidecar::Sidecar(SidecarOptions options, SdWebuiClient& webui)
    : options_(std::move(options)), webui_(webui) {
  labels_ = {{"nodeIp", env::NodeIp()},
             {"podName", env::PodName()},
             {"env", env::AppEnv()},
             {"supportModels", options_.support_models},
             {"checkpoint", ""},
             {"vae", ""}};
  webui_.SetSidecarName(options_.name);
}

Sidecar::~Sidecar() = default;

absl::Status Sidecar::Start(const ContextPtr& parent) {
  ContextPtr ctx = Context::WithCancel(parent);
  ILOG_INFO("Begin to start sidecar");

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 3000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // Every Start is a fresh connection: never reuse a subchannel of an earlier, failed one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  call_token_.clear();
  // gRPC sends call credentials over TLS only; to a loopback broker, whose traffic never leaves the
  // machine, the token may go as plain metadata on the call instead, when asked for.
  const bool plaintext = options_.broker_token_plaintext && !options_.broker_tls &&
                         !options_.broker_token.empty();
  if (plaintext && !imagegen::env::IsLoopbackTarget(options_.broker)) {
    absl::Status err = absl::InvalidArgumentError(
        "a broker token travels in plaintext only to a loopback address, not to " + options_.broker);
    ILOG_ERROR("dial to broker error,{}", err);
    ctx->Cancel();
    return err;
  }
  if (plaintext) {
    call_token_ = options_.broker_token;
    credentials = grpc::InsecureChannelCredentials();
  } else if (options_.broker_tls || !options_.broker_token.empty()) {
    credentials = grpc::SslCredentials(grpc::SslCredentialsOptions());
    if (!options_.broker_token.empty()) {
      credentials = grpc::CompositeChannelCredentials(
          credentials, grpc::AccessTokenCredentials(options_.broker_token));
    }
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  std::shared_ptr<grpc::Channel> channel =
      credentials ? grpc::CreateCustomChannel(options_.broker, credentials, args) : nullptr;
  if (!channel) {
    absl::Status err = absl::UnavailableError("cannot create a channel to " + options_.broker);
    ILOG_ERROR("dial to broker error,{}", err);
    ctx->Cancel();
    return err;
  }
  broker_client_ = ::broker::Broker::NewStub(channel);

  absl::Status err;
  while ((err = Attach(ctx)).ok()) {
  }
  broker_client_.reset();
  channel.reset();
  webui_.Close();
  ctx->Cancel();
  return err;
}

absl::Status Sidecar::Prepare(const OptionsMap* options, const ContextPtr& ctx) {
  if (absl::Status s = webui_.SwitchOptions(options, ctx); !s.ok()) return s;
  webui_.SetCurrentOptions(options ? *options : OptionsMap());
  return absl::OkStatus();
}

absl::Status Sidecar::Attach(const ContextPtr& parent) {
  ContextPtr ctx = Context::WithCancel(parent);
  struct CancelOnReturn {
    ContextPtr& ctx;
    ~CancelOnReturn() { ctx->Cancel(); }
  } cancel_on_return{ctx};

  const OptionsMap current = webui_.CurrentOptions();
  if (absl::Status s = Prepare(&current, ctx); !s.ok()) return s;
  auto option = [&](const char* key) {
    auto it = webui_.CurrentOptions().find(key);
    return it == webui_.CurrentOptions().end() ? std::string() : it->second;
  };
  labels_["checkpoint"] = option("checkpoint");
  labels_["vae"] = option("vae");

  AttachStream stream(*broker_client_, ctx, call_token_);
  stream_ = &stream;
  struct ForgetStream {
    AttachStream*& stream;
    ~ForgetStream() { stream = nullptr; }
  } forget_stream{stream_};

  ::broker::SidecarJoinRequestPaylod join;
  join.set_name(options_.name);
  join.mutable_labels()->insert(labels_.begin(), labels_.end());
  ::broker::SidecarMessage join_message;
  join_message.set_command(::broker::SidecarMessage::JOIN_REQUEST);
  if (!join.SerializeToString(join_message.mutable_payload())) {
    return absl::InternalError("marshal attach to broker message failed,proto: encoding failed");
  }
  absl::StatusOr<std::optional<::broker::BrokerMessage>> answer;
  if (absl::Status s = stream.Send(join_message); !s.ok()) {
    // The failed send only says the stream is over; the receive tells why. A new stream that is
    // unavailable before its first message was never opened: the broker cannot be reached.
    // A stream ended without a word is the send's own end (EOF). An error status is the broker's
    // answer to the join, which it may give before reading it (a refused token): it is reported as
    // that answer, whichever of the two the transport noticed first.
    answer = stream.Recv();
    if (!answer.ok() && answer.status().code() == absl::StatusCode::kUnavailable) {
      return Prefixed("could not attach to broker,", answer.status());
    }
    if (answer.ok() && !answer->has_value()) {
      return absl::UnavailableError("send attach request to broker failed,EOF");
    }
  } else {
    answer = stream.Recv();
  }
  if (!answer.ok()) return Prefixed("receive attach to broker response failed,", answer.status());
  if (!answer->has_value()) {
    return absl::UnavailableError("receive attach to broker response failed,EOF");
  }
  const ::broker::BrokerMessage& joined = **answer;
  if (joined.command() != ::broker::BrokerMessage::JOIN_RESPONSE) {
    return absl::InternalError("unexpected command:" + CommandName(joined.command()) +
                               " occurred while receiving join to broker response");
  }
  ::broker::BrokerJoinResponsePaylod join_response;
  if (!join_response.ParseFromString(joined.payload())) {
    return absl::InternalError(
        "unmarshal attach to broker response payload failed,proto: cannot parse invalid "
        "wire-format data");
  }
  ILOG_INFO("Attach to broker success,name:{},lables:{}", options_.name, FormatMap(labels_));

  ::broker::BrokerMessage request;
  for (;;) {
    auto next = stream.Recv();
    if (!next.ok()) {
      return absl::InternalError("receive broker request failed," +
                                 std::string(next.status().message()));
    }
    if (!next->has_value()) {
      ILOG_INFO("Recv broker EOF message, name:{}, lables:{}", options_.name, FormatMap(labels_));
      return absl::OkStatus();
    }
    if ((*next)->command() == ::broker::BrokerMessage::HEARTBEAT_REQUEST) continue;
    request = std::move(**next);
    break;
  }

  // From here the broker sends nothing until it ends the stream; a background receive notices
  // that end while the handler only sends.
  stream.StartWatch();
  if (absl::Status s = HandleMessage(ctx, request); !s.ok()) return s;
  if (absl::Status s = stream.CloseSend(); !s.ok()) return s;
  auto last = stream.WatchResult();
  if (!last.ok()) return last.status();
  return absl::OkStatus();
}

absl::Status Sidecar::HandleMessage(const ContextPtr& ctx, ::broker::BrokerMessage& message) {
  switch (message.command()) {
    case ::broker::BrokerMessage::IMG2IMG_REQUEST:
      return HandleImg2Img(*this, message, ctx);
    case ::broker::BrokerMessage::TXT2IMG_REQUEST:
      return HandleTxt2Img(*this, message, ctx);
    case ::broker::BrokerMessage::CONTROLNET_DETECT_REQUEST:
      return HandleControlnetDetect(*this, message, ctx);
    case ::broker::BrokerMessage::INTERROGATE_REQUEST:
      return HandleInterrogate(*this, message, ctx);
    default:
      return absl::InternalError("unexpected command:" + CommandName(message.command()) +
                                 " while receiving broker requests");
  }
}

}  // namespace imagegen::sidecar
