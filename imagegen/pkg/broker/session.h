// Sidecar sessions: one call of Broker.Attach is one session, which carries at most one request.
// The sidecar joins, the session's queue is chosen from its resource pool's slot table, the
// sidecar waits idle (heartbeats) until a waiting call takes the session, the request and its
// replies are relayed, and the call that held the session releases it, which ends the stream
// with OK; the sidecar then attaches again.
//
// Everything is asynchronous: the stream is a gRPC callback reactor, the heartbeat, the probes of
// the queue search and the periodic supply passes are timer callbacks, and a relay is a chain of
// completions. No thread waits for a sidecar. Timer callbacks only decide and queue messages;
// what follows (the end of the queue search with its log lines and registration) runs on the
// executor.
//
//   BrokerService service(runtime);          // registers Attach
//   // a client call that got `session` from its request pool:
//   session->RelayImage(ImageKind::kTxt2Img, request_queue, std::move(request_message), hooks);
//   ...
//   session->Release();                      // once the call is over
//
// Thread-safety: every public member of Session may be called from any thread. Sends are queued
// and written one at a time in queue order; reads are issued by one relay at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/mutex.h"
#include "imagegen/pkg/broker/metrics.h"
#include "imagegen/pkg/broker/runtime.h"
#include "imagegen/pkg/broker/wire.h"
#include "imagegen/proto/broker/broker.grpc.pb.h"

namespace imagegen::broker {

class AttachReactor;

enum class ImageKind { kImg2Img, kTxt2Img };
enum class SingleKind { kControlnetDetect, kInterrogate };

// How an image relay talks to the client call that drives it.
struct ImageRelayHooks {
  // True once the client's call has ended (cancelled, deadline); checked before each receive and
  // before each reply is passed on.
  std::function<bool()> call_ended;
  // Why the call ended ("context canceled", "context deadline exceeded"); read after call_ended.
  std::function<std::string()> call_error;
  // Writes one reply to the client and calls `done(ok)` when the write has completed. The relay
  // never starts a second write before the first is done.
  std::function<void(grpc::ByteBuffer reply, absl::AnyInvocable<void(bool)> done)> send;
  // The relay's end: OK after the reply with a result was written, or the error text.
  absl::AnyInvocable<void(absl::Status)> done;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(const BrokerRuntime& runtime, grpc::CallbackServerContext* context);
  ~Session();

  // The session record; valid once the session is idle (after its queue was chosen).
  const std::string& name() const { return name_; }
  const std::string& queue() const { return queue_; }
  const std::string& addr() const { return addr_; }
  const std::map<std::string, std::string>& labels() const { return labels_; }
  const std::vector<std::string>& concern_queues() const { return concern_queues_; }
  // The concern queues that the slot table can assign (ResPool::ReleaseTargets): the only ones
  // worth giving the session up for.
  const std::vector<std::string>& release_targets() const { return release_targets_; }
  std::string checkpoint() const;
  // "{name:%v,queue:%v,labels:%v,addr:%s}".
  std::string Text() const;

  bool released() const { return released_.load(); }
  bool acquired() const { return acquired_.load(); }
  // The session context has ended: the Attach call has returned or its stream broke.
  bool ContextDone() const { return context_done_.load(); }

  // Marks the session acquired for a request. False when it was released first, or when another
  // request has it already. Holds the send lock, so no heartbeat is queued after it.
  bool TryMarkAcquired();

  // Ends the session: the first call sets `released`, logs "sidecar released,<name>" and ends the
  // Attach call with OK (after the messages already queued); later calls do nothing.
  void Release();

  // The relays. They send the request (already encoded as a BrokerMessage, see wire.h) and relay
  // the replies; their error texts name the step that failed. `request_queue` labels the histogram.
  void RelayImage(ImageKind kind, std::string request_queue, grpc::ByteBuffer request_message,
                  ImageRelayHooks hooks);
  // The single-reply relays carry bytes both ways: the client's request as it arrived (shared,
  // not copied) and the sidecar's reply, checked in place as a parser would check it.
  // `histogram_label` is the request's module (detect) or model (interrogate).
  void RelaySingle(SingleKind kind, const grpc::ByteBuffer& request_bytes,
                   std::string histogram_label,
                   absl::AnyInvocable<void(absl::StatusOr<grpc::ByteBuffer>)> done);

  // Queues a message; `done(ok)` runs when it was written (ok) or could not be (the stream
  // broke, or the call had already ended).
  void Send(grpc::ByteBuffer message, absl::AnyInvocable<void(bool)> done);
  // Reads the sidecar's next message. Errors: "EOF" when the sidecar closed its side,
  // "context canceled" when the stream broke, or the decoding error.
  void Receive(absl::AnyInvocable<void(absl::StatusOr<RawSidecarMessage>)> done);

 private:
  friend class AttachReactor;

  // Reactor events.
  void Start(AttachReactor* reactor);
  void OnReadDone(bool ok);
  void OnWriteDone(bool ok);
  void OnCancel();
  void OnDone();

  void HandleJoin(bool ok);
  void Allocate();
  void ForwardProbe(std::shared_ptr<ResPool> pool, size_t probes);
  void Attached(const std::string& queue);
  void Heartbeat();
  // Ends the Attach call with `status` (once): undoes the session's counts, releases it, ends its
  // context, and finishes the stream after the queued messages.
  void EndCall(grpc::Status status);
  void Pump();
  std::string StreamErrorText() const;

  const BrokerRuntime runtime_;
  grpc::CallbackServerContext* const context_;

  // Record; written before the session becomes idle, read-only afterwards.
  std::string name_;
  std::string queue_;
  std::string addr_;
  std::map<std::string, std::string> labels_;
  std::vector<std::string> concern_queues_;
  std::vector<std::string> release_targets_;
  std::string checkpoint_;

  std::atomic<bool> released_{false};
  std::atomic<bool> acquired_{false};
  std::atomic<bool> context_done_{false};
  std::atomic<bool> cancelled_{false};

  // The send lock: the outbound queue, the state of the stream's operations, and what EndCall
  // has to undo.
  kavrel::Mutex mu_;

  // What EndCall has to undo.
  bool allocated_ ABSL_GUARDED_BY(mu_) = false;  // the record exists: the end releases it
  bool counted_init_ ABSL_GUARDED_BY(mu_) = false;       // sd_webui_broker_init_available_sidecars
  bool counted_available_ ABSL_GUARDED_BY(mu_) = false;  // available counters of concern queues
  bool counted_gauge_ ABSL_GUARDED_BY(mu_) = false;      // sd_webui_broker_available_sidecars

  struct Outbound {
    grpc::ByteBuffer message;
    absl::AnyInvocable<void(bool)> done;
  };
  AttachReactor* reactor_ ABSL_GUARDED_BY(mu_) = nullptr;  // null after OnDone
  std::deque<Outbound> outbound_ ABSL_GUARDED_BY(mu_);  // front is in flight when writing_
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<grpc::Status> finish_ ABSL_GUARDED_BY(mu_);  // set by EndCall
  bool finish_started_ ABSL_GUARDED_BY(mu_) = false;
  bool ended_ ABSL_GUARDED_BY(mu_) = false;   // EndCall ran
  bool joined_ ABSL_GUARDED_BY(mu_) = false;  // the join message was read
  absl::AnyInvocable<void(absl::StatusOr<RawSidecarMessage>)> on_read_ ABSL_GUARDED_BY(mu_);
  grpc::ByteBuffer read_buffer_;  // written by gRPC between StartRead and OnReadDone
};

// The Broker service: Attach over raw byte buffers, so payloads are relayed without copies.
class BrokerService final
    : public ::broker::Broker::WithRawCallbackMethod_Attach<::broker::Broker::Service> {
 public:
  explicit BrokerService(BrokerRuntime runtime) : runtime_(std::move(runtime)) {}

  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* Attach(
      grpc::CallbackServerContext* context) override;

 private:
  BrokerRuntime runtime_;
};

// The resource-pool key of a label map: each essential key as "key:value", joined by "|". Error:
// "lack essential label key, essential keys: [supportModels], labels: map[...]".
absl::StatusOr<std::string> LabelToKey(const std::map<std::string, std::string>& labels);

}  // namespace imagegen::broker
