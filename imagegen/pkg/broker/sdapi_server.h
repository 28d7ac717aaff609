// The client-facing SdApi service. Txt2Img and Img2Img put the request into the request pool of
// its queue, wait for a sidecar session, answer first with the sidecar's name and then relay the
// sidecar's replies until the result. ControlnetDetect and Interrogate do the same with one reply,
// always in the pool "default" at priority 10. Load reports idle sidecars and waiting requests
// per queue, computed at most once per `load_cache_ttl`.
//
// Every method but Load is served over raw byte buffers: the request's bytes go on to the sidecar
// and the sidecar's replies to the client as shared slices, so a 30 MiB image is not copied on
// its way through (wire.h), and a waiting call holds its request once, as gRPC received it.
// Hand-overs reach the calls on the executor (request_pool.h).
//
// Thread-safety: calls run on gRPC's callback threads and the executor; the service's state (the
// Load cache) has its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>

#include "imagegen/pkg/broker/runtime.h"
#include "imagegen/proto/broker/broker.grpc.pb.h"

namespace imagegen::broker {

using SdApiServiceBase = ::broker::SdApi::WithRawCallbackMethod_Img2Img<
    ::broker::SdApi::WithRawCallbackMethod_Txt2Img<
        ::broker::SdApi::WithRawCallbackMethod_ControlnetDetect<
            ::broker::SdApi::WithRawCallbackMethod_Interrogate<
                ::broker::SdApi::WithCallbackMethod_Load<::broker::SdApi::Service>>>>>;

class SdApiService final : public SdApiServiceBase {
 public:
  explicit SdApiService(BrokerRuntime runtime) : runtime_(std::move(runtime)) {}

  grpc::ServerWriteReactor<grpc::ByteBuffer>* Img2Img(grpc::CallbackServerContext* context,
                                                     const grpc::ByteBuffer* request) override;
  grpc::ServerWriteReactor<grpc::ByteBuffer>* Txt2Img(grpc::CallbackServerContext* context,
                                                     const grpc::ByteBuffer* request) override;
  grpc::ServerUnaryReactor* ControlnetDetect(grpc::CallbackServerContext* context,
                                             const grpc::ByteBuffer* request,
                                             grpc::ByteBuffer* reply) override;
  grpc::ServerUnaryReactor* Interrogate(grpc::CallbackServerContext* context,
                                        const grpc::ByteBuffer* request,
                                        grpc::ByteBuffer* reply) override;
  grpc::ServerUnaryReactor* Load(grpc::CallbackServerContext* context,
                                 const ::broker::LoadRequest* request,
                                 ::broker::LoadReply* reply) override;

  // The Load answer as of `now` on the broker's clock (cached for load_cache_ttl).
  std::shared_ptr<const ::broker::LoadReply> ComputeLoad(std::chrono::steady_clock::time_point now);

  // Txt2Img and Img2Img calls whose end by the client (a cancellation, its deadline) the service
  // has been told of so far: from then on a relay ends at the sidecar's next reply.
  int64_t CancelledImageCallsForTest() const { return cancelled_image_calls_.load(); }

 private:
  BrokerRuntime runtime_;
  std::atomic<int64_t> cancelled_image_calls_{0};

  std::mutex load_mu_;
  std::shared_ptr<const ::broker::LoadReply> load_cache_;        // guarded by load_mu_
  std::optional<std::chrono::steady_clock::time_point> load_at_;  // guarded by load_mu_
};

}  // namespace imagegen::broker
