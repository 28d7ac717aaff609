// Sidecar: the sidecar program's presence at the broker. One gRPC connection per Start(), and over
// it one `Attach` stream after another; each stream (attachment) carries at most one request:
//
//   re-apply the web UI options -> join (name + labels) -> skip heartbeats -> handle the request
//   -> half-close -> final receive -> attach again on the same connection
//
// Any error ends the connection and Start() returns it; the program's restart loop dials again.
//
//   SdWebuiClient webui(url, {{"checkpoint", ck}, {"vae", vae}});
//   Sidecar sidecar({.name = "node_1_pod_a", .broker = "127.0.0.1:60041",
//                    .support_models = "sd15"}, webui);
//   absl::Status err = sidecar.Start(root);  // returns only with an error
//
// With a token the connection is TLS (verified against the system's trusted roots and the host
// name of `broker`) and every call carries "authorization: Bearer <token>"; the token is never
// logged.
//
// Thread-safety: Start() runs in one task at a time. Sends on the current stream (the handler's
// and its progress task's) are serialised by the session's send lock.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "imagegen/pkg/sidecar/context.h"
#include "imagegen/pkg/sidecar/format.h"
#include "imagegen/pkg/sidecar/webui_client.h"
#include "imagegen/proto/broker/broker.grpc.pb.h"

namespace imagegen::sidecar {

class AttachStream;

struct SidecarOptions {
  std::string name;
  std::string broker;        // host:port
  bool broker_tls = false;
  // Non-empty: TLS and bearer credentials.
  std::string broker_token;
  // With a token and without `broker_tls`: the same "authorization" metadata over plaintext, to a
  // loopback broker only (that traffic never leaves the machine; any other address is refused).
  bool broker_token_plaintext = false;
  std::string support_models;  // join label `supportModels`
  // Period of the progress replies during a generation, and the clock it is read on (tests
  // about the period set its pace with a manual one); the clock outlives the sidecar.
  std::chrono::milliseconds progress_period{2000};
  const kavrel::Clock* clock = &kavrel::SteadyClock();
};

class Sidecar {
 public:
  // Sets the four fixed join labels (nodeIp, podName, env from the environment; supportModels)
  // and stores the name in `webui` for its metrics. `webui` must outlive the Sidecar.
  Sidecar(SidecarOptions options, SdWebuiClient& webui);
  ~Sidecar();

  // Dials the broker and attaches again and again; returns only with an error (the first failed
  // attachment, or the dial). Closes the connection before returning.
  absl::Status Start(const ContextPtr& ctx);

  const std::string& Name() const { return options_.name; }
  const std::map<std::string, std::string>& Labels() const { return labels_; }
  SdWebuiClient& Webui() { return webui_; }
  const SidecarOptions& Options() const { return options_; }

  // Applies `options` to the web UI; on success they become the client's current options.
  absl::Status Prepare(const OptionsMap* options, const ContextPtr& ctx);

  // The stream of the current attachment (valid while a handler runs).
  AttachStream& Stream() { return *stream_; }

 private:
  absl::Status Attach(const ContextPtr& ctx);
  absl::Status HandleMessage(const ContextPtr& ctx, ::broker::BrokerMessage& message);

  SidecarOptions options_;
  SdWebuiClient& webui_;
  std::map<std::string, std::string> labels_;
  std::unique_ptr<::broker::Broker::Stub> broker_client_;
  std::string call_token_;  // the token as plain call metadata (a loopback broker), or ""
  AttachStream* stream_ = nullptr;
};

// One `Attach` stream: serialised sends, receives, and a watch that notices when the broker has
// ended the stream while the sidecar only sends (during a generation).
class AttachStream {
 public:
  // Opens the stream on `stub`, bound to `ctx`: cancelling it cancels the call, also while the
  // stream is still being opened (which waits for the connection to the broker).
  // A non-empty `call_token` goes with the call as "authorization: Bearer <token>" metadata.
  AttachStream(::broker::Broker::Stub& stub, const ContextPtr& ctx,
               const std::string& call_token = "");
  ~AttachStream();  // cancels the call if it has not ended, then waits for the watch

  // Sends one message under the send lock. A failed send means the stream has ended; its error
  // text is "EOF" (the reason comes with the next receive).
  absl::Status Send(const ::broker::SidecarMessage& message) ABSL_LOCKS_EXCLUDED(send_mu_);
  // The next message; nullopt at the end of the stream (the broker finished with status OK); an
  // error for any other end ("rpc error: code = ... desc = ...").
  absl::StatusOr<std::optional<::broker::BrokerMessage>> Recv();
  // Half-close, under the send lock.
  absl::Status CloseSend() ABSL_LOCKS_EXCLUDED(send_mu_);

  // Starts one receive in the background; StreamContext() ends when it completes without a
  // message (the stream has ended). WatchResult() waits for that receive and returns its outcome.
  void StartWatch();
  absl::StatusOr<std::optional<::broker::BrokerMessage>> WatchResult();
  // Done when the stream has ended or the attachment was cancelled.
  const ContextPtr& StreamContext() const { return stream_ctx_; }

  // The send lock, for callers that must test a condition right before sending.
  kavrel::Mutex& SendMutex() ABSL_LOCK_RETURNED(send_mu_) { return send_mu_; }
  absl::Status SendLocked(const ::broker::SidecarMessage& message)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(send_mu_);

 private:
  absl::StatusOr<std::optional<::broker::BrokerMessage>> RecvOnce();
  // The stream's final status, collected from gRPC on the first call (Finish may be called once).
  const grpc::Status& FinishOnce() ABSL_EXCLUSIVE_LOCKS_REQUIRED(finish_mu_);

  grpc::ClientContext client_ctx_;
  ContextPtr stream_ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<::broker::SidecarMessage, ::broker::BrokerMessage>> stream_;
  std::optional<std::stop_callback<std::function<void()>>> cancel_link_;
  // Writes and the half-close on stream_ go one at a time under send_mu_.
  kavrel::Mutex send_mu_;
  kavrel::Mutex finish_mu_;
  bool finished_ ABSL_GUARDED_BY(finish_mu_) = false;
  grpc::Status final_status_ ABSL_GUARDED_BY(finish_mu_);
  std::thread watch_;
  std::optional<absl::StatusOr<std::optional<::broker::BrokerMessage>>> watch_result_;
};

}  // namespace imagegen::sidecar
