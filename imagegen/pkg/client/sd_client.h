// SdClient: how `web` and `scheduler` reach the broker's SdApi service. One per program, made at
// start-up, shared by every task, never closed. All calls go over its one gRPC connection.
//
//   absl::StatusOr<std::unique_ptr<SdClient>> client =
//       imagegen::client::NewSdClient("127.0.0.1:60041", /*broker_tls=*/!token.empty(), token);
//   ImageCallOutcome<::broker::Txt2ImgResponsePaylod> out = (*client)->Txt2Img(
//       {}, unit_id_hex, payload_json, &options,
//       [&] { /* broker acquired a sidecar */ },
//       [&](const ::broker::ProgressResponsePaylod* p) { /* p may be null */ });
//   if (!out.result.ok()) { /* connection, broker or stream failure: retry later */ }
//   else if (out.result->err()) { /* the web UI failed: do not retry */ }
//
// Transport (fixed, not configurable):
// - every call may receive messages of up to 30 MiB; the image calls also send up to 30 MiB;
// - keepalive: a ping after 5 s without activity, the connection is dropped when no answer comes
//   within 3 s; no pings while no call is open;
// - a non-empty token means TLS, verified against the system's trusted roots and the host part of
//   the address, and every call carries "authorization: Bearer <token>"; no token and no TLS flag
//   means plaintext. A token for a loopback address (env::IsLoopbackTarget) without the TLS flag
//   travels as the same metadata over plaintext only when the caller asks for it
//   (`token_in_plaintext`): that traffic never leaves the machine. Asked for another address, the
//   client is refused (InvalidArgument). (gRPC reads its roots from
//   GRPC_DEFAULT_SSL_ROOTS_FILE_PATH when set, which tests use for a test CA.)
// - the connection is set up and re-established in the background; a call made while the broker
//   is unreachable fails with UNAVAILABLE and is never retried here.
//
// Thread-safety: after NewSdClient returns, every method may be called from any thread at the
// same time. Callbacks run on the calling thread between two receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "imagegen/proto/broker/broker.pb.h"

namespace imagegen::client {

// 31457280 bytes: the receive limit of every call and the send limit of the image calls.
inline constexpr int kMaxMessageBytes = 30 * 1024 * 1024;

// The routing of one image call; see the request fields of the same names in the protocol.
struct InferenceOptions {
  std::string queue;
  int64_t priority = 0;  // sent as its low 32 bits
  std::map<std::string, std::string> sd_webui_options;  // checkpoint, vae, clipStopAtLastLayers
  std::map<std::string, std::string> preference;
};

// The caller's side of a call: stopping `stop` or passing `deadline` ends the call with
// CANCELLED or DEADLINE_EXCEEDED. The default never ends.
struct CallContext {
  std::stop_token stop{};
  std::optional<std::chrono::system_clock::time_point> deadline{};
};

using OnStart = std::function<void()>;
// `progress` is null when the reply carried none. It is only valid during the callback.
using OnProgress = std::function<void(const ::broker::ProgressResponsePaylod* progress)>;

template <typename Result>
struct ImageCallOutcome {
  // The final reply's result (whatever its `err` says), or the failure of the connection, the
  // broker or the stream. A stream that ends before a finished reply is UNKNOWN "EOF".
  absl::StatusOr<Result> result;
  // The sidecar named by the broker's acceptance; absent when the call failed before it.
  std::optional<std::string> sidecar;
};

class SdClient {
 public:
  virtual ~SdClient() = default;

  // Sends the request and turns the reply stream into: onStart once after the broker's
  // acceptance (the first reply, of which only `sidecar` is read), onProgress for every further
  // reply until the first one with `isFinished`, whose result is returned. Absent options go out
  // as an empty queue, priority 0 and no maps. Null callbacks are skipped.
  virtual ImageCallOutcome<::broker::Txt2ImgResponsePaylod> Txt2Img(
      const CallContext& ctx, std::string_view biz_id, std::string payload,
      const InferenceOptions* options, const OnStart& on_start,
      const OnProgress& on_progress) = 0;
  virtual ImageCallOutcome<::broker::Img2ImgResponsePaylod> Img2Img(
      const CallContext& ctx, std::string_view biz_id, std::string payload,
      const InferenceOptions* options, const OnStart& on_start,
      const OnProgress& on_progress) = 0;

  // The broker's load report per queue, or the error unchanged.
  virtual absl::StatusOr<::broker::LoadReply> Load(const CallContext& ctx) = 0;

  // `web` only. One ControlNet preprocessor run over a base64 image. Of the options only queue,
  // priority (low 32 bits) and preference are sent; absent options leave them empty. Unary call
  // with the connection's defaults (no send cap of its own); reply or error unchanged.
  virtual absl::StatusOr<::broker::ControlnetDetectReply> ControlnetDetect(
      const CallContext& ctx, std::string_view biz_id, std::string_view module, std::string image,
      int32_t processor_res, int32_t threshold_a, int32_t threshold_b,
      const InferenceOptions* options) = 0;

  // `web` only. A caption of a base64 image by `model` ("clip"); reply or error unchanged.
  virtual absl::StatusOr<::broker::InterrogateReply> Interrogate(const CallContext& ctx,
                                                               std::string_view biz_id,
                                                               std::string_view model,
                                                               std::string image) = 0;

  // The settings the client was made with.
  virtual const std::string& broker() const = 0;
  virtual bool broker_tls() const = 0;
};

// Opens the connection (without waiting for it) and returns the client. Fails only when the
// address or options cannot be used at all: "could not connect to broker: <cause>". A broker that
// is down does not make this fail. The token is never part of an error text.
absl::StatusOr<std::unique_ptr<SdClient>> NewSdClient(std::string broker, bool broker_tls,
                                                      std::string broker_token,
                                                      bool token_in_plaintext = false);

}  // namespace imagegen::client
