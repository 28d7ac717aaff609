/*
 * Carries one sidecar's attach stream from its join to its end. The first message read must be a
 * join; once its reply is written, control passes through Allocate, ForwardProbe and Attached to
 * the request pool of the chosen queue, and RelayImage or RelaySingle then moves a request out and
 * its replies back. Outgoing messages wait in outbound_, from which Pump starts one write at a
 * time, and on_read_ holds the one callback waiting for a message. Every end goes through EndCall,
 * which keeps the first status, undoes the session's counts and leaves the finish to Pump.
 * Callbacks and reactor operations run outside mu_, because they may call back into the session.
 */
#include "imagegen/pkg/broker/session.h"

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "imagegen/pkg/broker/executor.h"
#include "imagegen/pkg/broker/request_pool.h"
#include "imagegen/pkg/broker/runtime.h"
#include "imagegen/pkg/broker/text.h"
#include "imagegen/pkg/broker/timer_queue.h"
#include "imagegen/pkg/broker/tokens.h"
#include "imagegen/pkg/log/log.h"

namespace imagegen::broker {
namespace {

using ::broker::BrokerMessage;
using ::broker::SidecarMessage;

const std::vector<std::string>& EssentialLabelKeys() {
  // Allocated once and never freed, so the reference stays valid for threads that still run while
  // the process exits.
  static const auto* keys = new std::vector<std::string>{"supportModels"};
  return *keys;
}

constexpr std::string_view kParseError = "proto: cannot parse invalid wire-format data";

// A command number outside the enum is printed as the number itself: 99 gives "99" if no command
// has that value.
std::string SidecarCommandName(int32_t command) {
  if (SidecarMessage::Command_IsValid(command)) {
    return SidecarMessage::Command_Name(static_cast<SidecarMessage::Command>(command));
  }
  return absl::StrCat(command);
}

grpc::Status Internal(std::string text) {
  return grpc::Status(grpc::StatusCode::INTERNAL, std::move(text));
}

// "ipv4:127.0.0.1:5000" -> "127.0.0.1:5000"; "ipv6:[::1]:5000" -> "[::1]:5000".
std::string PeerAddress(const std::string& peer) {
  for (std::string_view prefix : {"ipv4:", "ipv6:"}) {
    if (absl::StartsWith(peer, ToAbsl(prefix))) {
      return peer.substr(prefix.size());
    }
  }
  // Other address forms, such as "unix:/tmp/s", are returned unchanged.
  return peer;
}

}  // namespace

// The gRPC side of a session: forwards the stream's events and is freed only in OnDone.
class AttachReactor final : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  // The reactor shares ownership of the session, while the session keeps only a plain pointer
  // back, which its OnDone clears.
  explicit AttachReactor(std::shared_ptr<Session> session) : session_(std::move(session)) {
    session_->Start(this);
  }
  void OnReadDone(bool ok) override { session_->OnReadDone(ok); }
  void OnWriteDone(bool ok) override { session_->OnWriteDone(ok); }
  void OnCancel() override { session_->OnCancel(); }
  void OnDone() override {
    // Must come before the delete: it makes the session forget this reactor, which late callbacks
    // could otherwise still use.
    session_->OnDone();
    delete this;
  }

 private:
  std::shared_ptr<Session> session_;
};

// Builds the key under which the resource pools are looked up, from the essential labels alone:
// {supportModels: m, checkpoint: c} gives "supportModels:m". Further essential keys would be
// joined with "|" in the order of the list, so that order is part of the key.
absl::StatusOr<std::string> LabelToKey(const std::map<std::string, std::string>& labels) {
  std::vector<std::string> items;
  for (const std::string& key : EssentialLabelKeys()) {
    auto it = labels.find(key);
    if (it == labels.end()) {
      std::string text = absl::StrCat("lack essential label key, essential keys: ",
                                      ListText(EssentialLabelKeys()), ", labels: ",
                                      MapText(labels));
      ILOG_ERROR("{}", text);
      return absl::InvalidArgumentError(text);
    }
    items.push_back(absl::StrCat(key, ":", it->second));
  }
  return absl::StrJoin(items, "|");
}

grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* BrokerService::Attach(
    grpc::CallbackServerContext* context) {
  // The reactor frees itself in OnDone. The session may outlive it, since pending timers, posted
  // work and relays hold it too.
  return new AttachReactor(std::make_shared<Session>(runtime_, context));
}

Session::Session(const BrokerRuntime& runtime, grpc::CallbackServerContext* context)
    : runtime_(runtime), context_(context), addr_(PeerAddress(context->peer())) {}

Session::~Session() = default;

std::string Session::checkpoint() const { return checkpoint_; }

std::string Session::Text() const {
  return absl::StrCat("{name:", name_, ",queue:", queue_, ",labels:", MapText(labels_),
                      ",addr:", addr_, "}");
}

// Runs inside the reactor's constructor. The pointer is stored before the token check because a
// refusal ends in Pump, which does nothing without a reactor, so the call would never be finished.
// A refused sidecar has no message read; without a token checker everyone is let in.
void Session::Start(AttachReactor* reactor) {
  {
    kavrel::MutexLock lock(mu_);
    reactor_ = reactor;
  }
  if (runtime_.tokens != nullptr) {
    absl::Status status = runtime_.tokens->CheckAttach(context_->client_metadata());
    if (!status.ok()) {
      EndCall(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::string(status.message())));
      return;
    }
  }
  reactor->StartRead(&read_buffer_);
}

// A failed read or write does not say why it failed; the flag set by OnCancel tells a cancelled
// call from a stream that simply ended.
std::string Session::StreamErrorText() const {
  return cancelled_.load() ? "context canceled" : "EOF";
}

// The first completed read is the join, whether it worked or not; each later one belongs to the
// callback that Receive stored. That callback is taken out under the lock, so it runs once and may
// itself call Receive again.
void Session::OnReadDone(bool ok) {
  absl::AnyInvocable<void(absl::StatusOr<RawSidecarMessage>)> on_read;
  bool join = false;
  {
    kavrel::MutexLock lock(mu_);
    if (!joined_) {
      joined_ = true;
      join = true;
    } else {
      on_read = std::move(on_read_);
      on_read_ = nullptr;
    }
  }
  if (join) {
    HandleJoin(ok);
  } else if (on_read) {
    grpc::ByteBuffer buffer;
    // Emptied before the callback runs, because the callback may start the next read into the same
    // buffer.
    buffer.Swap(&read_buffer_);
    if (!ok) {
      on_read(absl::UnknownError(StreamErrorText()));
    } else {
      on_read(ParseSidecarMessage(buffer));
    }
  }
  Pump();  // a finish may have been waiting for the read to complete
}

// The entry at the front is the one just written, since new messages are added only at the back.
// It is popped and writing_ cleared before the callback runs, so a Send from inside the callback
// can start the next write at once.
void Session::OnWriteDone(bool ok) {
  absl::AnyInvocable<void(bool)> done;
  {
    kavrel::MutexLock lock(mu_);
    done = std::move(outbound_.front().done);
    outbound_.pop_front();
    writing_ = false;
  }
  if (done) {
    done(ok);
  }
  Pump();
}

void Session::OnCancel() {
  // Set before EndCall, so that callbacks failing from here on report "context canceled" and not
  // "EOF".
  cancelled_.store(true);
  context_done_.store(true);
  EndCall(Internal("context canceled"));
}

// The last event of the stream. Clearing reactor_ under the lock stops Send, Receive, Heartbeat
// and Pump from using it again. Callbacks still waiting are then told of the failure; dropping
// them silently would leave a relay without its end and its caller without an answer.
void Session::OnDone() {
  std::deque<Outbound> dropped;
  absl::AnyInvocable<void(absl::StatusOr<RawSidecarMessage>)> on_read;
  {
    kavrel::MutexLock lock(mu_);
    reactor_ = nullptr;
    dropped.swap(outbound_);
    on_read = std::move(on_read_);
    on_read_ = nullptr;
  }
  context_done_.store(true);
  EndCall(Internal("context canceled"));  // no-op when the call ended already, as it has
  for (auto& entry : dropped) {
    if (entry.done) {
      entry.done(false);
    }
  }
  if (on_read) {
    on_read(absl::UnknownError("context canceled"));
  }
}

// Queues the message behind those already waiting, so messages leave in the order they were
// queued. When the session has ended, done(false) runs before Send returns, on the caller's
// thread.
void Session::Send(grpc::ByteBuffer message, absl::AnyInvocable<void(bool)> done) {
  {
    kavrel::MutexLock lock(mu_);
    if (!ended_ && reactor_ != nullptr) {
      outbound_.push_back(Outbound{std::move(message), std::move(done)});
      // Moving from a callable need not leave it empty; the reset makes a set `done` below mean
      // that the message was not queued.
      done = nullptr;
    }
  }
  if (done) {
    done(false);
    return;
  }
  Pump();
}

// Allows one waiting read at a time: a second call before the first completes fails at once, as
// does a call after the end. While on_read_ is set, Pump holds back the finish.
void Session::Receive(absl::AnyInvocable<void(absl::StatusOr<RawSidecarMessage>)> done) {
  AttachReactor* reactor = nullptr;
  {
    kavrel::MutexLock lock(mu_);
    if (!ended_ && reactor_ != nullptr && !on_read_) {
      on_read_ = std::move(done);
      done = nullptr;
      reactor = reactor_;
    }
  }
  if (done) {
    done(absl::UnknownError("context canceled"));
    return;
  }
  // The finish of the call waits while a read is pending (Pump), so the reactor is still open.
  reactor->StartRead(&read_buffer_);
}

// Starts the next operation the stream is ready for, and is called again after each event that may
// have unblocked one. Queued writes go before the finish: if EndCall finds two messages queued,
// both are written, each OnWriteDone pumping the next step, and only then is the status sent.
// writing_ and finish_started_ are set under the lock, so concurrent callers cannot start the same
// write or a second finish.
void Session::Pump() {
  AttachReactor* reactor = nullptr;
  const grpc::ByteBuffer* message = nullptr;
  std::optional<grpc::Status> finish;
  {
    kavrel::MutexLock lock(mu_);
    if (reactor_ == nullptr || writing_ || finish_started_) {
      return;
    }
    if (!outbound_.empty()) {
      writing_ = true;
      message = &outbound_.front().message;  // stays put until OnWriteDone pops it
    } else if (finish_.has_value() && !on_read_) {
      finish_started_ = true;
      finish = finish_;
    } else {
      return;
    }
    reactor = reactor_;
  }
  // Outside the lock: a reaction may run before these calls return.
  if (message != nullptr) {
    reactor->StartWrite(message);
  } else {
    reactor->Finish(*finish);
  }
}

// Only the first call has an effect, so its status is the one the sidecar gets. The counted flags
// are read in the same locked step that sets ended_, and the code that counts tests ended_ under
// that lock, so each count is undone exactly once. A session that ends while still probing has
// counted_init_ and counted_available_ set, and lowers just those two.
void Session::EndCall(grpc::Status status) {
  bool release = false;
  bool gauge = false;
  bool available = false;
  bool init = false;
  {
    kavrel::MutexLock lock(mu_);
    if (ended_) {
      return;
    }
    ended_ = true;
    finish_ = std::move(status);
    release = allocated_;
    gauge = counted_gauge_;
    available = counted_available_;
    init = counted_init_;
  }
  context_done_.store(true);
  // Undo: the available gauge, the release, the available counters, the join gauge; each step
  // only what the session had done.
  BrokerMetrics& metrics = *runtime_.metrics;
  if (gauge) {
    BrokerMetrics::AddGauge(metrics.available_sidecars,
                            {{"queue", queue_}, {"checkpoint", checkpoint_}}, -1);
  }
  if (release) {
    // Release calls EndCall in turn, which returns at once because ended_ is set, so its OK does
    // not replace the status stored above. When Release came first, this call is the one that
    // returns early.
    Release();
  }
  if (available) {
    for (const std::string& queue : concern_queues_) {
      runtime_.manager->AddAvailable(queue, -1);
    }
  }
  if (init) {
    BrokerMetrics::AddGauge(metrics.init_available_sidecars, {{"checkpoint", checkpoint_}}, -1);
  }
  Pump();
}

// Ends the session with status OK and logs it once, however many callers there are.
void Session::Release() {
  if (released_.exchange(true)) {
    return;
  }
  ILOG_INFO("sidecar released,{}", name_);
  EndCall(grpc::Status::OK);
}

// Claims the session for a request; true for the first caller only, and false once the session is
// released or ended. It takes the lock under which Heartbeat tests acquired_ and queues, so a
// heartbeat is either queued before the claim or not at all.
bool Session::TryMarkAcquired() {
  kavrel::MutexLock lock(mu_);
  if (released_.load() || ended_) {
    return false;
  }
  return !acquired_.exchange(true);  // one request per session
}

// Checks the join in turn for a stream error, an unreadable message, a wrong command and an
// unreadable payload; each ends the call with INTERNAL. Allocation starts only when the reply has
// been written, so JOIN_RESPONSE precedes heartbeats and requests.
void Session::HandleJoin(bool ok) {
  if (!ok) {
    std::string text =
        absl::StrCat("Error occurred while receiving sidecar attach request,", StreamErrorText());
    ILOG_ERROR("{}", text);
    EndCall(Internal(std::move(text)));
    return;
  }
  grpc::ByteBuffer buffer;
  buffer.Swap(&read_buffer_);
  absl::StatusOr<RawSidecarMessage> message = ParseSidecarMessage(buffer);
  if (!message.ok()) {
    std::string text = absl::StrCat("Error occurred while receiving sidecar attach request,",
                                    message.status().message());
    ILOG_ERROR("{}", text);
    EndCall(Internal(std::move(text)));
    return;
  }
  if (message->command != SidecarMessage::JOIN_REQUEST) {
    EndCall(Internal(absl::StrCat("UnExpected command:", SidecarCommandName(message->command),
                                  " while sidecar join request")));
    return;
  }
  ::broker::SidecarJoinRequestPaylod join;
  if (!ParseFromByteBuffer(message->payload, &join)) {
    std::string text =
        absl::StrCat("Error occurred while parsing sidecar attach request payload,", ToAbsl(kParseError));
    ILOG_ERROR("{}", text);
    EndCall(Internal(std::move(text)));
    return;
  }
  // Name, labels and checkpoint are written only here, before the reply is sent, which lets the
  // later steps read them without the lock.
  name_ = join.name();
  labels_ = std::map<std::string, std::string>(join.labels().begin(), join.labels().end());
  if (auto it = labels_.find("checkpoint"); it != labels_.end()) {
    checkpoint_ = it->second;
  }

  BrokerMessage response;
  response.set_command(BrokerMessage::JOIN_RESPONSE);
  response.set_payload(::broker::BrokerJoinResponsePaylod().SerializeAsString());
  // The callback holds the session, which keeps it alive until the write has completed or been
  // dropped.
  Send(SerializeToByteBuffer(response), [self = shared_from_this()](bool ok) {
    if (!ok) {
      std::string text = absl::StrCat("Error occurred while sending attach response to sidecar,",
                                      self->StreamErrorText());
      ILOG_ERROR("{}", text);
      self->EndCall(Internal(std::move(text)));
      return;
    }
    self->Allocate();
  });
}

void Session::Allocate() {
  {
    kavrel::MutexLock lock(mu_);
    if (ended_) {
      return;
    }
    // Flag and gauge change in one locked step after the test of ended_: an end either comes first
    // and nothing is counted, or sees the flag and takes the count back.
    counted_init_ = true;
    BrokerMetrics::AddGauge(runtime_.metrics->init_available_sidecars,
                            {{"checkpoint", checkpoint_}}, 1);
  }
  ILOG_INFO("Start allocate queue for name: {}, preference: {}", name_, MapText(labels_));

  absl::StatusOr<std::string> key = LabelToKey(labels_);
  if (!key.ok()) {
    std::string text = absl::StrCat("construct label key error, ", key.status().message());
    ILOG_ERROR("{}", text);
    EndCall(Internal(std::move(text)));
    return;
  }
  auto it = runtime_.pools->find(*key);
  // An empty pool must be turned away here, since ForwardProbe indexes the slots without a check.
  if (it == runtime_.pools->end() || it->second->Slots().empty()) {
    std::string text =
        it == runtime_.pools->end()
            ? absl::StrCat("no resource pool is configured for label key ", *key)
            : absl::StrCat("the resource pool of label key ", *key, " has no slot");
    ILOG_ERROR("{}", text);
    EndCall(Internal(std::move(text)));
    return;
  }
  std::shared_ptr<ResPool> pool = it->second;
  // Filled before counted_available_ is set, because EndCall walks this list without the lock once
  // it has seen the flag.
  concern_queues_ = pool->SlotsEnum();
  release_targets_ = pool->ReleaseTargets();
  {
    kavrel::MutexLock lock(mu_);
    if (ended_) {
      return;
    }
    counted_available_ = true;
    for (const std::string& queue : concern_queues_) {
      // The sidecar counts as available for all queues of the list, not just the one it later
      // attaches to, and stays counted until the session ends.
      runtime_.manager->AddAvailable(queue, 1);
    }
  }
  ForwardProbe(std::move(pool), 1);
}

// Looks for a slot whose queue has waiting requests, pausing between probes on a timer instead of
// blocking a thread. The count starts at 1 and is raised before the test: with 4 slots it reads 2,
// 3 and 4, so the third probe's slot is taken even if its queue is empty. With one or two slots
// the first is taken directly.
void Session::ForwardProbe(std::shared_ptr<ResPool> pool, size_t probes) {
  if (context_done_.load()) {
    return;
  }
  const size_t index = pool->NextSlot();
  ++probes;
  const std::string& queue = pool->Slots()[index];
  if (runtime_.manager->GetPool(queue)->Length() > 0 || probes >= pool->Slots().size()) {
    // Found. What follows logs and registers: not on the timer thread.
    runtime_.executor->Post([self = shared_from_this(), queue] { self->Attached(queue); });
    return;
  }
  runtime_.timers->Schedule(runtime_.timings.forward_probe_pause,
                            [self = shared_from_this(), pool = std::move(pool), probes]() mutable {
                              self->ForwardProbe(std::move(pool), probes);
                            });
}

void Session::Attached(const std::string& queue) {
  {
    kavrel::MutexLock lock(mu_);
    if (ended_) {
      return;
    }
    queue_ = queue;
    // From here on EndCall also releases the session.
    allocated_ = true;
  }
  ILOG_INFO("End allocate queue for name: {}, preference: {}, queue: {}", name_,
            MapText(labels_), queue_);
  runtime_.timers->Schedule(runtime_.timings.heartbeat_interval,
                            [self = shared_from_this()] { self->Heartbeat(); });
  {
    kavrel::MutexLock lock(mu_);
    // Tested again, because the call may have ended since the lock was given up above; the gauge
    // must not rise after EndCall has run.
    if (ended_) {
      return;
    }
    counted_gauge_ = true;
    BrokerMetrics::AddGauge(runtime_.metrics->available_sidecars,
                            {{"queue", queue_}, {"checkpoint", checkpoint_}}, 1);
  }
  ILOG_INFO("Sidecar attached,{}", Text());
  // Last: the first supply pass runs inside, and may hand the session over (and see it released)
  // before RegisterSidecar returns.
  runtime_.manager->GetPool(queue_)->RegisterSidecar(shared_from_this());
}

// Each heartbeat schedules the next only after it has been written, so a slow stream never
// collects several. The chain stops for good once the session is acquired, released or ended.
void Session::Heartbeat() {
  if (context_done_.load() || released_.load()) {
    return;
  }
  BrokerMessage message;
  message.set_command(BrokerMessage::HEARTBEAT_REQUEST);
  message.set_payload(::broker::BrokerHeartBeatRequest().SerializeAsString());
  {
    kavrel::MutexLock lock(mu_);
    // Tested under the send lock: a session taken by a request gets no heartbeat after the
    // request's messages.
    if (released_.load() || acquired_.load() || ended_ || reactor_ == nullptr) {
      return;
    }
    // Pushed directly and not through Send, which takes mu_ itself: the test above and the push
    // have to be one locked step.
    outbound_.push_back(Outbound{
        SerializeToByteBuffer(message), [self = shared_from_this()](bool ok) {
          if (!ok) {
            ILOG_ERROR("Error occurred while sending heartbeat response to sidecar,{}",
                       self->StreamErrorText());
            // An idle session is released when its heartbeat fails. One taken by a request is left
            // to its relay, whose own send or receive reports the failure.
            if (!self->acquired()) {
              self->Release();
            }
            return;
          }
          self->runtime_.timers->Schedule(self->runtime_.timings.heartbeat_interval,
                                          [self] { self->Heartbeat(); });
        }});
  }
  Pump();
}

// Sends the already encoded request, then repeats Next, OnMessage and hooks.send until a reply
// carries a result or something fails. The callbacks hold the relay, and the relay holds the
// session. If the first send is refused, hooks.done runs before this method returns. Releasing the
// session is not done here.
void Session::RelayImage(ImageKind kind, std::string request_queue,
                         grpc::ByteBuffer request_message, ImageRelayHooks hooks) {
  struct Relay : std::enable_shared_from_this<Relay> {
    std::shared_ptr<Session> session;
    bool img2img = false;
    std::string what;  // "img2img" or "txt2img"
    int32_t response_command = 0;
    ImageRelayHooks hooks;
    std::chrono::steady_clock::time_point start;
    prometheus::Labels histogram_labels;

    // The one exit of the relay, for success and failure alike, so the histogram also counts
    // failed requests, with the time up to the failure.
    void End(absl::Status status) {
      BrokerMetrics& metrics = *session->runtime_.metrics;
      BrokerMetrics::Observe(img2img ? metrics.img2img : metrics.txt2img, histogram_labels,
                             SecondsSince(start));
      // Moved out first, so that whatever the callback holds is freed when End returns and not
      // only with the relay.
      auto done = std::move(hooks.done);
      done(std::move(status));
    }
    void Fail(std::string text) { End(absl::UnknownError(text)); }
    std::string CallError() const {
      return hooks.call_error ? hooks.call_error() : std::string("context canceled");
    }

    // Asks before waiting whether the client is still there. A client that leaves during the wait
    // is noticed when the sidecar's next message arrives, by the same test in OnMessage.
    void Next() {
      if (hooks.call_ended()) {
        return Fail(absl::StrCat("send ", what, " response to sidecar error,", CallError()));
      }
      session->Receive([self = shared_from_this()](absl::StatusOr<RawSidecarMessage> message) {
        self->OnMessage(std::move(message));
      });
    }

    void OnMessage(absl::StatusOr<RawSidecarMessage> message) {
      if (!message.ok()) {
        return Fail(absl::StrCat("receive ", what, " response from sidecar error,",
                                 message.status().message()));
      }
      if (message->command != response_command) {
        return Fail(absl::StrCat("unexpected command:", SidecarCommandName(message->command),
                                 " while reading ", what, " response"));
      }
      // Checked where it lies, as a parser would, and to find the result; the client gets the
      // sidecar's own bytes, so a 30 MiB reply is neither copied nor re-encoded here.
      absl::StatusOr<bool> has_result = ScanImageReply(message->payload);
      if (!has_result.ok()) {
        return Fail(absl::StrCat("unmarshal ", what, " response from sidecar error,",
                                 has_result.status().message()));
      }
      if (hooks.call_ended()) {
        return Fail(absl::StrCat("send ", what, " response to sidecar error,", CallError()));
      }
      // The next reply is read only when the client's write has completed, so a slow client holds
      // back the sidecar and replies do not pile up here. With two progress replies and one with
      // the result, there are three sends, and the relay succeeds after the third is written.
      // has_result is captured by value because the payload has been moved away.
      hooks.send(std::move(message->payload),
                 [self = shared_from_this(), has_result = *has_result](bool ok) {
        if (!ok) {
          return self->Fail(absl::StrCat("callback ", self->what, " respose to client error,",
                                         self->CallError()));
        }
        if (has_result) {
          return self->End(absl::OkStatus());
        }
        self->Next();
      });
    }
  };

  auto relay = std::make_shared<Relay>();
  relay->session = shared_from_this();
  relay->img2img = kind == ImageKind::kImg2Img;
  relay->what = relay->img2img ? "img2img" : "txt2img";
  relay->response_command =
      relay->img2img ? SidecarMessage::IMG2IMG_RESPONSE : SidecarMessage::TXT2IMG_RESPONSE;
  relay->hooks = std::move(hooks);
  relay->start = std::chrono::steady_clock::now();
  relay->histogram_labels = {{"queue", std::move(request_queue)}, {"sidecar", name_}};
  Send(std::move(request_message), [relay](bool ok) {
    if (!ok) {
      return relay->Fail(absl::StrCat("send ", relay->what, " request to sidecar,",
                                      relay->session->StreamErrorText()));
    }
    relay->Next();
  });
}

// One request and one reply: the request bytes are wrapped in a broker message, and `done` gets
// either the reply's payload or an error. It runs before this method returns if the session has
// already ended.
void Session::RelaySingle(SingleKind kind, const grpc::ByteBuffer& request_bytes,
                          std::string histogram_label,
                          absl::AnyInvocable<void(absl::StatusOr<grpc::ByteBuffer>)> done) {
  struct Relay {
    std::shared_ptr<Session> session;
    SingleKind kind;
    const char* what;
    prometheus::Family<prometheus::Histogram>* histogram;
    prometheus::Labels labels;
    std::chrono::steady_clock::time_point start;
    absl::AnyInvocable<void(absl::StatusOr<grpc::ByteBuffer>)> done;

    void End(absl::StatusOr<grpc::ByteBuffer> result) {
      BrokerMetrics::Observe(*histogram, labels, SecondsSince(start));
      auto callback = std::move(done);
      callback(std::move(result));
    }
    void Fail(std::string text) { End(absl::UnknownError(text)); }
  };
  const bool detect = kind == SingleKind::kControlnetDetect;
  BrokerMetrics& metrics = *runtime_.metrics;
  auto relay = std::make_shared<Relay>(
      Relay{shared_from_this(), kind, detect ? "controlnet detect" : "interrogate",
            detect ? &metrics.controlnet_detect : &metrics.interrogate,
            prometheus::Labels{{detect ? "module" : "model", std::move(histogram_label)},
                               {"sidecar", name_}},
            std::chrono::steady_clock::now(), std::move(done)});
  grpc::ByteBuffer message = EncodeBrokerMessage(
      detect ? BrokerMessage::CONTROLNET_DETECT_REQUEST : BrokerMessage::INTERROGATE_REQUEST,
      request_bytes, "", queue_);
  Send(std::move(message), [relay](bool ok) {
    if (!ok) {
      return relay->Fail(absl::StrCat("send ", relay->what, " request to sidecar error,",
                                      relay->session->StreamErrorText()));
    }
    relay->session->Receive([relay](absl::StatusOr<RawSidecarMessage> message) {
      if (!message.ok()) {
        return relay->Fail(absl::StrCat("receive ", relay->what, " response from sidecar error,",
                                        message.status().message()));
      }
      const int32_t expected = relay->kind == SingleKind::kControlnetDetect
                                   ? SidecarMessage::CONTROLNET_DETECT_RESPONSE
                                   : SidecarMessage::INTERROGATE_RESPONSE;
      // A reply of the other kind is an error too: a detect relay that receives
      // INTERROGATE_RESPONSE fails before the payload is looked at.
      if (message->command != expected) {
        return relay->Fail(absl::StrCat("unexpected command:", SidecarCommandName(message->command),
                                        " while reading ", relay->what, " response"));
      }
      // The client gets the sidecar's own bytes: a reply full of images is neither copied nor
      // re-encoded here.
      absl::Status checked = relay->kind == SingleKind::kControlnetDetect
                                 ? ScanControlnetDetectReply(message->payload)
                                 : ScanInterrogateReply(message->payload);
      if (!checked.ok()) {
        return relay->Fail(absl::StrCat("unmarshal ", relay->what, " response from sidecar error,",
                                        checked.message()));
      }
      relay->End(std::move(message->payload));
    });
  });
}

}  // namespace imagegen::broker
