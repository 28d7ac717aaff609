// A scripted `Broker` service for the sidecar's tests: each Attach call is handed to the test as a
// Session, which reads and writes the stream and decides how the call ends.
//
//   FakeBroker broker;                    // listens on 127.0.0.1:<any port>
//   auto session = broker.NextSession();  // waits for a sidecar to attach
//   auto join = session->Read();          // JOIN_REQUEST
//   session->Write(JoinResponse());
//   ...
//   session->Finish(grpc::Status::OK);   // or a non-OK status: the stream breaks
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "imagegen/proto/broker/broker.grpc.pb.h"

namespace imagegen::sidecar::testing {

class FakeSession {
 public:
  FakeSession(grpc::ServerContext* ctx,
              grpc::ServerReaderWriter<::broker::BrokerMessage, ::broker::SidecarMessage>* stream)
      : ctx_(ctx), stream_(stream) {}

  // The next message, or nullopt when the sidecar half-closed or the stream broke.
  std::optional<::broker::SidecarMessage> Read() {
    ::broker::SidecarMessage message;
    if (!stream_->Read(&message)) return std::nullopt;
    return message;
  }
  bool Write(const ::broker::BrokerMessage& message) { return stream_->Write(message); }
  // Ends the call with `status` (the Attach handler returns it).
  void Finish(grpc::Status status) {
    std::lock_guard lock(mu_);
    if (!finished_) {
      finished_ = true;
      status_.set_value(std::move(status));
    }
  }
  std::string Token() const {
    auto it = ctx_->client_metadata().find("authorization");
    return it == ctx_->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
  }
  bool Cancelled() const { return ctx_->IsCancelled(); }

  grpc::Status WaitFinish() { return status_future_.get(); }

 private:
  grpc::ServerContext* ctx_;
  grpc::ServerReaderWriter<::broker::BrokerMessage, ::broker::SidecarMessage>* stream_;
  std::mutex mu_;
  bool finished_ = false;
  std::promise<grpc::Status> status_;
  std::future<grpc::Status> status_future_ = status_.get_future();
};

class FakeBroker final : public ::broker::Broker::Service {
 public:
  // Port 0: any free port.
  explicit FakeBroker(int port = 0,
                      std::shared_ptr<grpc::ServerCredentials> credentials = nullptr) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port),
                             credentials ? credentials : grpc::InsecureServerCredentials(), &port_);
    builder.SetMaxReceiveMessageSize(31457280);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~FakeBroker() override { Shutdown(); }

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool Running() const { return server_ != nullptr; }

  // Waits for the next Attach call; null after `timeout`.
  std::shared_ptr<FakeSession> NextSession(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !pending_.empty(); })) return nullptr;
    auto session = pending_.front();
    pending_.pop_front();
    return session;
  }

  // Stops serving: every open session ends (cancelled), the port is closed.
  void Shutdown() {
    {
      std::lock_guard lock(mu_);
      shutting_down_ = true;
      for (auto& session : all_) session->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker stopped"));
    }
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
      server_->Wait();
      server_.reset();
    }
  }

  grpc::Status Attach(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<::broker::BrokerMessage, ::broker::SidecarMessage>* stream) override {
    auto session = std::make_shared<FakeSession>(ctx, stream);
    {
      std::lock_guard lock(mu_);
      if (shutting_down_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "broker stopped");
      all_.push_back(session);
      pending_.push_back(session);
    }
    cv_.notify_all();
    return session->WaitFinish();
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool shutting_down_ = false;
  std::deque<std::shared_ptr<FakeSession>> pending_;
  std::deque<std::shared_ptr<FakeSession>> all_;
};

inline ::broker::BrokerMessage JoinResponse() {
  ::broker::BrokerMessage message;
  message.set_command(::broker::BrokerMessage::JOIN_RESPONSE);
  return message;
}

inline ::broker::BrokerMessage Heartbeat() {
  ::broker::BrokerMessage message;
  message.set_command(::broker::BrokerMessage::HEARTBEAT_REQUEST);
  return message;
}

template <typename Request>
::broker::BrokerMessage RequestMessage(::broker::BrokerMessage::Command command, const Request& request,
                                     const std::string& queue = "default") {
  ::broker::BrokerMessage message;
  message.set_command(command);
  message.set_queue(queue);
  request.SerializeToString(message.mutable_payload());
  return message;
}

}  // namespace imagegen::sidecar::testing
