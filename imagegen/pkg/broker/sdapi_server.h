// The client-facing SdApi service. Txt2Img and Img2Img put the request into the request pool of
// its queue, wait for a sidecar session, answer first with the sidecar's name and then relay the
// sidecar's replies until the result. ControlnetDetect and Interrogate do the same with one reply,
// always in the pool "default" at priority 10. Load reports idle sidecars and waiting requests
// per queue, computed at most once per `load_cache_ttl`.
//
// Every method is served as a raw bidi stream of byte buffers, whatever its type in the protocol
// (a server stream or a unary call; clients see no difference on the wire). gRPC hands such a
// call over on its headers, before it has received any message: the token is checked there, so a
// refused call costs the broker its headers and never its request, which may be 30 MiB. Only an
// admitted call reads its one request message.
//
// The request's bytes go on to the sidecar and the sidecar's replies to the client as shared
// slices, so a 30 MiB image is not copied on its way through (wire.h), and a waiting call holds
// its request once, as gRPC received it. Hand-overs reach the calls on the executor
// (request_pool.h).
//
// Thread-safety: calls run on gRPC's callback threads and the executor; the service's state (the
// Load cache) has its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>

#include "base/mutex.h"
#include "imagegen/pkg/broker/runtime.h"
#include "imagegen/proto/broker/broker.grpc.pb.h"

namespace imagegen::broker {

class SdApiService final : public grpc::Service {
 public:
  // Registers the five methods of broker.SdApi.
  explicit SdApiService(BrokerRuntime runtime);

  // The Load answer as of `now` on the broker's clock (cached for load_cache_ttl).
  std::shared_ptr<const ::broker::LoadReply> ComputeLoad(std::chrono::steady_clock::time_point now)
      ABSL_LOCKS_EXCLUDED(load_mu_);

  // Txt2Img and Img2Img calls whose end by the client (a cancellation, its deadline) the service
  // has been told of so far: from then on a relay ends at the sidecar's next reply.
  int64_t CancelledImageCallsForTest() const { return cancelled_image_calls_.load(); }

 private:
  using Reactor = grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>;

  // Serves `method` (a full name with static storage) as a raw bidi stream of `start`.
  void Serve(const char* method, std::function<Reactor*(grpc::CallbackServerContext*)> start);

  BrokerRuntime runtime_;
  int methods_ = 0;
  std::atomic<int64_t> cancelled_image_calls_{0};

  kavrel::Mutex load_mu_;
  std::shared_ptr<const ::broker::LoadReply> load_cache_ ABSL_GUARDED_BY(load_mu_);
  std::optional<std::chrono::steady_clock::time_point> load_at_ ABSL_GUARDED_BY(load_mu_);
};

}  // namespace imagegen::broker
