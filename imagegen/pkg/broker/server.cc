#include "imagegen/pkg/broker/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace imagegen::broker {
namespace {

// gRPC reports only that it could not bind; a plain bind on the same port tells why.
std::string ListenError(const std::string& address) {
  const size_t colon = address.rfind(':');
  int port = 0;
  const std::string port_text = colon == std::string::npos ? address : address.substr(colon + 1);
  std::string reason = "cannot listen";
  if (absl::SimpleAtoi(port_text, &port)) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd >= 0) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(static_cast<uint16_t>(port));
      addr.sin6_addr = in6addr_any;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        reason = absl::StrCat("bind: ", std::strerror(errno));
        if (errno == EADDRINUSE) {
          reason = "bind: address already in use";
        }
      }
      ::close(fd);
    }
  }
  return absl::StrCat("listen tcp :", port_text, ": ", reason);
}

}  // namespace

absl::StatusOr<std::unique_ptr<BrokerServer>> BrokerServer::Start(BrokerServerOptions options) {
  std::unique_ptr<BrokerServer> server(new BrokerServer());
  server->options_ = std::move(options);
  server->executor_ = std::make_unique<Executor>();
  server->timers_ = std::make_unique<TimerQueue>(server->options_.timings.timer_resolution,
                                                 *server->options_.timings.clock);
  server->manager_ = std::make_unique<RequestPoolManager>(
      server->options_.metrics, server->timers_.get(), server->executor_.get(),
      server->options_.timings.supply_pause);
  BrokerRuntime runtime{server->manager_.get(),
                        server->options_.metrics,
                        server->timers_.get(),
                        server->executor_.get(),
                        &server->options_.pools,
                        server->options_.tokens.get(),
                        server->options_.timings};
  server->broker_ = std::make_unique<BrokerService>(runtime);
  server->sdapi_ = std::make_unique<SdApiService>(runtime);

  grpc::ServerBuilder builder;
  builder.AddListeningPort(server->options_.listen_address, grpc::InsecureServerCredentials(),
                           &server->port_);
  builder.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  // Without a quota, admitted calls that send big messages and never finish them hold memory
  // without bound (calls that are refused for their token cost only their headers, sdapi_server.h).
  grpc::ResourceQuota quota("broker");
  quota.Resize(static_cast<size_t>(kServerMemoryQuotaBytes));
  builder.SetResourceQuota(quota);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 5000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 3000);
  // Sidecars and clients ping every 5 s; accept that, also on idle connections, instead of
  // answering with GOAWAY "too_many_pings".
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 4000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  // A second broker on the same port must fail, not share it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterService(server->broker_.get());
  builder.RegisterService(server->sdapi_.get());
  server->server_ = builder.BuildAndStart();
  if (server->server_ == nullptr || server->port_ == 0) {
    server->server_.reset();
    return absl::UnavailableError(ListenError(server->options_.listen_address));
  }
  return server;
}

BrokerServer::~BrokerServer() {
  Shutdown();
  if (server_ != nullptr) {
    server_->Wait();
  }
  server_.reset();
  // Timer callbacks may still post: after Stop those posts are dropped, so the executor object
  // outlives the timer thread.
  executor_->Stop();
  timers_.reset();
  executor_.reset();
}

void BrokerServer::Shutdown() {
  kavrel::MutexLock lock(shutdown_mu_);
  if (shut_down_ || server_ == nullptr) {
    return;
  }
  shut_down_ = true;
  // A deadline in the past cancels every call at once.
  server_->Shutdown(std::chrono::system_clock::now());
}

void BrokerServer::Wait() {
  if (server_ != nullptr) {
    server_->Wait();
  }
}

}  // namespace imagegen::broker
