// Test helpers for the broker package: a broker on a loopback port with short timings, fake
// sidecars that attach with the real protocol, metric and log readers. Tests only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "imagegen/pkg/broker/metrics.h"
#include "imagegen/pkg/broker/res_pool.h"
#include "imagegen/pkg/broker/server.h"
#include "imagegen/pkg/log/captured_log_for_test.h"
#include "imagegen/pkg/log/log.h"
#include "imagegen/proto/broker/broker.grpc.pb.h"
#include "prometheus/registry.h"

namespace imagegen::broker::testing {

inline bool Eventually(const std::function<bool()>& predicate,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return predicate();
}

inline BrokerTimings FastTimings() {
  BrokerTimings timings;
  timings.heartbeat_interval = std::chrono::milliseconds(100);
  timings.supply_pause = std::chrono::milliseconds(20);
  timings.forward_probe_pause = std::chrono::milliseconds(1);
  timings.load_cache_ttl = std::chrono::milliseconds(300);
  timings.timer_resolution = std::chrono::milliseconds(1);
  return timings;
}

// One pool "supportModels:<model>" in quantity mode with the given queues, one slot each.
inline ResPoolMap Pools(const std::string& model, const std::vector<std::string>& queues) {
  ResPoolConfig config;
  config.label_key = "supportModels:" + model;
  config.slots_num = static_cast<int64_t>(queues.size());
  for (const auto& queue : queues) config.queue_allocates.push_back({queue, 1});
  return *BuildResPoolMap({config}, kDivMethodQuantity);
}

class TestBroker {
 public:
  explicit TestBroker(ResPoolMap pools, std::unique_ptr<TokenChecker> tokens = nullptr,
                      BrokerTimings timings = FastTimings()) {
    registry_ = std::make_shared<prometheus::Registry>();
    metrics_ = BrokerMetrics::Register(*registry_, {{"APP_ENV", ""}, {"NODE_IP", ""},
                                                    {"POD_IP", ""}});
    BrokerServerOptions options;
    options.listen_address = "127.0.0.1:0";
    options.pools = std::move(pools);
    options.tokens = std::move(tokens);
    options.metrics = metrics_.get();
    options.timings = timings;
    server_ = *BrokerServer::Start(std::move(options));
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
    args.SetInt("test_channel_id", next_channel_++);  // a connection of its own per helper
    channel_ = grpc::CreateCustomChannel(Address(), grpc::InsecureChannelCredentials(), args);
  }
  ~TestBroker() {
    server_->Shutdown();
    server_.reset();
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  std::shared_ptr<grpc::Channel> NewChannel() const {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
    args.SetInt("test_channel_id", next_channel_++);
    return grpc::CreateCustomChannel(Address(), grpc::InsecureChannelCredentials(), args);
  }
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  std::unique_ptr<::broker::SdApi::Stub> SdApi() const { return ::broker::SdApi::NewStub(channel_); }
  BrokerServer& server() { return *server_; }
  RequestPoolManager& manager() { return server_->manager(); }

  // The value of a gauge child, 0 when absent; a histogram's sample count.
  double Metric(const std::string& name, const std::map<std::string, std::string>& labels) const {
    for (const auto& family : registry_->Collect()) {
      if (family.name != name) continue;
      for (const auto& metric : family.metric) {
        bool match = true;
        for (const auto& [key, value] : labels) {
          bool found = false;
          for (const auto& pair : metric.label) {
            if (pair.name == key && pair.value == value) found = true;
          }
          match = match && found;
        }
        if (!match) continue;
        if (family.type == prometheus::MetricType::Histogram) {
          return static_cast<double>(metric.histogram.sample_count);
        }
        return metric.gauge.value;
      }
    }
    return 0;
  }

  // Sum of every child of a gauge family.
  double GaugeSum(const std::string& name) const {
    double sum = 0;
    for (const auto& family : registry_->Collect()) {
      if (family.name != name) continue;
      for (const auto& metric : family.metric) sum += metric.gauge.value;
    }
    return sum;
  }

 private:
  static inline int next_channel_ = 0;
  std::shared_ptr<prometheus::Registry> registry_;
  std::unique_ptr<BrokerMetrics> metrics_;
  std::unique_ptr<BrokerServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// A sidecar that speaks the Attach protocol over a real stream (synchronous; one per thread).
class FakeSidecar {
 public:
  FakeSidecar(std::shared_ptr<grpc::Channel> channel, std::string name,
              std::map<std::string, std::string> labels, std::string token = "")
      : name_(std::move(name)), labels_(std::move(labels)) {
    if (!token.empty()) context_.AddMetadata("authorization", "Bearer " + token);
    stub_ = ::broker::Broker::NewStub(channel);
    stream_ = stub_->Attach(&context_);
  }

  bool SendRaw(int command, const std::string& payload) {
    ::broker::SidecarMessage message;
    message.set_command(static_cast<::broker::SidecarMessage::Command>(command));
    message.set_payload(payload);
    return stream_->Write(message);
  }

  // Sends the join request and reads the join response.
  bool Join() {
    ::broker::SidecarJoinRequestPaylod join;
    join.set_name(name_);
    for (const auto& [k, v] : labels_) (*join.mutable_labels())[k] = v;
    if (!SendRaw(::broker::SidecarMessage::JOIN_REQUEST, join.SerializeAsString())) return false;
    ::broker::BrokerMessage response;
    if (!stream_->Read(&response)) return false;
    return response.command() == ::broker::BrokerMessage::JOIN_RESPONSE;
  }

  // The next message that is not a heartbeat; none when the stream ended.
  std::optional<::broker::BrokerMessage> NextRequest() {
    ::broker::BrokerMessage message;
    while (stream_->Read(&message)) {
      if (message.command() == ::broker::BrokerMessage::HEARTBEAT_REQUEST) {
        ++heartbeats_;
        continue;
      }
      return message;
    }
    return std::nullopt;
  }

  bool Reply(int command, const google::protobuf::Message& payload) {
    return SendRaw(command, payload.SerializeAsString());
  }

  // Half-closes, reads whatever the broker still sends (heartbeats) until it ends the stream, and
  // returns the status. gRPC holds the status back while received messages are unread.
  grpc::Status Finish() {
    stream_->WritesDone();
    ::broker::BrokerMessage message;
    while (stream_->Read(&message)) {
      if (message.command() == ::broker::BrokerMessage::HEARTBEAT_REQUEST) ++heartbeats_;
    }
    return stream_->Finish();
  }

  // Reads until `count` more heartbeats have arrived: the session stayed idle (and attached) that
  // long. False when anything else arrives or the stream ends first.
  bool AwaitHeartbeats(int count) {
    ::broker::BrokerMessage message;
    for (int seen = 0; seen < count;) {
      if (!stream_->Read(&message) ||
          message.command() != ::broker::BrokerMessage::HEARTBEAT_REQUEST) {
        return false;
      }
      ++heartbeats_;
      ++seen;
    }
    return true;
  }
  void Cancel() { context_.TryCancel(); }
  int heartbeats() const { return heartbeats_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::map<std::string, std::string> labels_;
  grpc::ClientContext context_;
  std::unique_ptr<::broker::Broker::Stub> stub_;
  std::unique_ptr<grpc::ClientReaderWriter<::broker::SidecarMessage, ::broker::BrokerMessage>>
      stream_;
  int heartbeats_ = 0;
};

// Declare it before the broker, so the logger is replaced while no other thread logs.
using ::imagegen::log::CapturedLog;

inline size_t CountOccurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace imagegen::broker::testing
