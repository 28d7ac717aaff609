// The only translation unit that sees Boost.Beast and Asio (they take half a minute to compile).
#include "appserver/http/server/web_server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "appserver/http/handler.h"
#include "appserver/http/middleware/middleware.h"
#include "appserver/http/server/allowed_hosts.h"
#include "appserver/http/server/connections.h"
#include "appserver/internal/log/log.h"
#include "appserver/internal/metrics/metrics.h"
#include "appserver/internal/shutdown/shutdown.h"
#include "base/mutex.h"

namespace kavrel::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

constexpr uint32_t kHeaderLimit = 64 * 1024;
// How long, and how much, a refused request's unread body is drained before the connection closes.
constexpr std::chrono::milliseconds kDrainLimit{std::chrono::seconds(5)};
constexpr size_t kDrainBytes = size_t{64} << 20;
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
// What the first read of a request takes from an idle connection.
constexpr size_t kFirstRead = 4096;
// The most a later read of a request takes. The buffer grows to it while a body longer than the
// first read comes in: a read takes at most what the buffer holds, and a body of megabytes read
// 4 KB at a time costs a pass through the whole read path (reactor, strand, timer, parser) every
// 4 KB.
constexpr size_t kReadPiece = 64 * 1024;
// The pause after an accept failed for want of descriptors or memory: doubled on every failure in
// a row, up to the longest.
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};
// Descriptors kept for everything but client connections (store, services, files, logs), so the
// connection cap is reached before the descriptor limit.
constexpr int kDescriptorsBesideConnections = 128;

// A fixed set of threads running submitted tasks in order of submission.
class WorkerPool {
 public:
  explicit WorkerPool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~WorkerPool() { Stop(); }

  void Submit(std::function<void()> task) ABSL_LOCKS_EXCLUDED(mu_) {
    {
      MutexLock lock(mu_);
      if (stopped_) return;
      tasks_.push_back(std::move(task));
    }
    cv_.NotifyOne();
  }

  // Waits for the running tasks; tasks not yet started are dropped.
  void Stop() ABSL_LOCKS_EXCLUDED(mu_) {
    std::deque<std::function<void()>> dropped;
    {
      MutexLock lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      dropped.swap(tasks_);
    }
    cv_.NotifyAll();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Loop() ABSL_LOCKS_EXCLUDED(mu_) {
    for (;;) {
      std::function<void()> task;
      {
        MutexLock lock(mu_);
        cv_.Wait(mu_, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
          return stopped_ || !tasks_.empty();
        });
        if (stopped_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> tasks_ ABSL_GUARDED_BY(mu_);
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

std::string ErrorText(const beast::error_code& ec) { return ec.message(); }

// The connection cap: the configured one, lowered (and logged) when the process's descriptor
// limit would run out before it.
int ConnectionCap(int configured) {
  int cap = std::max(1, configured);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const rlim_t usable = std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<int>::max());
    const int fit = std::max(1, static_cast<int>(usable) - kDescriptorsBesideConnections);
    if (fit < cap) {
      log::Warnf("web.maxConnections %v does not fit the descriptor limit %v; using %v", cap,
                 limit.rlim_cur, fit);
      cap = fit;
    }
  }
  return cap;
}

// What every session needs from the server.
struct ServerCore {
  const Router* router = nullptr;
  TransportSettings transport;
  WorkerPool* workers = nullptr;
  WorkerPool* long_workers = nullptr;
  WorkerPool* wait_workers = nullptr;
  // Shared by the accept loop and every session; it outlives both (sessions hold it), since the
  // last sessions are destroyed with the I/O context, after the server's other members.
  std::shared_ptr<Connections> connections;
  std::unique_ptr<AllowedHosts> hosts;
};

// Runs a chain and turns whatever escapes it into the failure envelope, so that no exception
// reaches a pool thread or an I/O thread (the recovery middleware normally catches everything
// after itself; this guards the steps before it).
void ServeGuarded(const ServerCore& core, const RouteMatch& match, Context& c) {
  std::string failure;
  try {
    core.router->Serve(match, c);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  log::Errorf("Panic occurred,%v, %v", c.request().target(), failure);
  c.response().Reset();
  Handler().WriteErrorResponse(c, codes::ResFail);
}

class Session : public Evictable, public std::enable_shared_from_this<Session> {
 public:
  // Holds one of the places of `core.connections` until it is destroyed.
  Session(tcp::socket&& socket, const ServerCore& core)
      : stream_(std::move(socket)), core_(core), connections_(core.connections) {}
  ~Session() override { connections_->Remove(); }

  void Run() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::DoRead, shared_from_this()));
  }

  // Closes the connection, from any thread: it is idle or stalled, and its place is wanted.
  void Evict() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  void DoRead() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(core_.transport.max_body_bytes);
    header_done_ = false;
    stream_.expires_after(core_.transport.read_timeout);
    if (buffer_.size() > 0) return Parse();  // the next request has begun already
    // Until its first bytes come the connection is idle and may be closed to make room.
    idle_id_ = connections_->MarkIdle(weak_from_this());
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            beast::bind_front_handler(&Session::OnFirstBytes, shared_from_this()));
  }

  void OnFirstBytes(beast::error_code ec, size_t n) {
    connections_->MarkBusy(idle_id_);
    if (ec) return OnReadError(ec);
    buffer_.commit(n);
    Parse();
  }

  // Parses what has come of the request, and reads more while it is incomplete. The request is
  // read a piece at a time, so that a wait for the next piece that lasts the stall period makes
  // the connection as closable as an idle one, while one that keeps arriving, however slowly,
  // stays.
  void Parse() {
    while (!parser_->is_done() && buffer_.size() > 0) {
      beast::error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec == bhttp::error::need_more) break;
      if (ec) return OnReadError(ec);
      if (!header_done_ && parser_->is_header_done()) {
        header_done_ = true;
        return OnHeader();
      }
    }
    if (parser_->is_done()) return OnRead();
    const size_t size = beast::read_size(buffer_, kReadPiece);
    if (size == 0) return Close();  // the buffer cannot grow: never with the limits above
    wait_id_ = connections_->MarkWaiting(weak_from_this(), Connections::Clock::now());
    stream_.async_read_some(buffer_.prepare(size),
                            beast::bind_front_handler(&Session::OnPiece, shared_from_this()));
  }

  void OnPiece(beast::error_code ec, size_t n) {
    connections_->MarkBusy(wait_id_);
    buffer_.commit(n);
    // A request never ends with the connection: the client went away half way.
    if (ec == net::error::eof) return OnReadError(bhttp::error::end_of_stream);
    if (ec) return OnReadError(ec);
    Parse();
  }

  void OnHeader() {
    auto& req = parser_->get();
    // The route decides how large a body may be, before any of it is read: a body of millions of
    // tiny values costs far more to parse than to hold.
    const Request head(std::string(req.method_string()), std::string(req.target()), {}, "");
    match_ = core_.router->Find(head.method(), head.path(), head.raw_query());
    const size_t limit =
        std::min(core_.router->BodyLimitOf(match_), core_.transport.max_body_bytes);
    parser_->body_limit(limit);
    if (auto length = parser_->content_length(); length && *length > limit) {
      return WriteTooLarge();
    }
    if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
      net::async_write(stream_, net::buffer(kContinue, sizeof(kContinue) - 1),
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) return self->Close();
                         self->Parse();
                       });
      return;
    }
    if (!parser_->is_done()) {
      const auto length = parser_->content_length();
      if (!length || *length > kFirstRead) buffer_.reserve(kReadPiece);
    }
    Parse();
  }

  void OnReadError(beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::eof || ec == net::error::connection_reset ||
        ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
      return Close();
    }
    if (ec == bhttp::error::body_limit) return WriteTooLarge();
    if (ec == bhttp::error::header_limit) {
      return WritePlain(431, "431 Request Header Fields Too Large");
    }
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::partial_message) {
      return WritePlain(400, "400 Bad Request");
    }
    Close();
  }

  void OnRead() {
    stream_.expires_never();
    // An idle connection keeps only the bytes it holds, not the large buffer of a body.
    if (buffer_.capacity() > kFirstRead) buffer_.shrink_to_fit();
    bhttp::request<bhttp::string_body> msg = parser_->release();
    keep_alive_ = msg.keep_alive();
    version_ = msg.version();
    std::vector<HeaderField> headers;
    for (const auto& field : msg) {
      headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    auto context = std::make_shared<Context>(Request(std::string(msg.method_string()),
                                                     std::string(msg.target()), std::move(headers),
                                                     std::move(msg.body())));
    if (!HostAllowed(context->request())) return WriteForeignHost(context->request());
    RouteMatch match = std::move(match_);
    Lane lane = core_.router->LaneOf(match);
    // The global middleware read a form body for its language: a request with a body never runs
    // on an I/O thread, whatever its route.
    if (lane == Lane::kInline && !context->request().body().empty()) lane = Lane::kWorker;
    switch (lane) {
      case Lane::kInline:
        ServeGuarded(core_, match, *context);
        return Write(context->response());
      case Lane::kWorker:
        return Offload(core_.workers, std::move(match), std::move(context));
      case Lane::kLongWorker:
        return Offload(core_.long_workers, std::move(match), std::move(context));
      case Lane::kWait:
        return Offload(core_.wait_workers, std::move(match), std::move(context));
    }
  }

  bool HostAllowed(const Request& r) const {
    if (core_.hosts->AllowsAll()) return true;
    const std::string_view origin = r.Header("Origin");
    return core_.hosts->AllowsHost(r.Header("Host")) &&
           (origin.empty() || core_.hosts->AllowsOrigin(origin, r.Header("Host")));
  }

  // A request for a host name this server does not answer for (a page on a rebinding domain), or
  // from a page of another origin: 403 with the denial envelope, before any middleware or route
  // runs.
  void WriteForeignHost(const Request& r) {
    log::Warnf("Refused a request for another host,uri:%v,host:%v,origin:%v", r.target(),
               r.Header("Host"), r.Header("Origin"));
    // The language from the headers and the query only: the body stays unread.
    Context c(Request(r.method(), r.target(), r.headers(), ""));
    I18nMiddleware(c);
    Handler().WriteErrorResponse(c, codes::ResDenial);
    c.response().SetStatus(403);
    Write(c.response());
  }

  void Offload(WorkerPool* pool, RouteMatch match, std::shared_ptr<Context> context) {
    pool->Submit([self = shared_from_this(), match = std::move(match), context] {
      ServeGuarded(self->core_, match, *context);
      net::post(self->stream_.get_executor(),
                [self, context] { self->Write(context->response()); });
    });
  }

  void Write(const Response& answer) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(answer.status()), version_);
    for (const HeaderField& h : answer.headers()) res->insert(h.name, h.value);
    res->body() = answer.body();
    res->keep_alive(keep_alive_);
    res->prepare_payload();
    SendResponse(std::move(res));
  }

  void SendResponse(std::shared_ptr<bhttp::response<bhttp::string_body>> res) {
    stream_.expires_after(core_.transport.write_timeout);
    bhttp::async_write(stream_, *res,
                       [self = shared_from_this(), res](beast::error_code ec, size_t) {
                         self->OnWrite(ec, res->need_eof());
                       });
  }

  void OnWrite(beast::error_code ec, bool close) {
    if (ec) {
      log::Errorf("Failed to write response:%v", ErrorText(ec));
      return Close();
    }
    if (drain_) return Drain();
    if (close || !keep_alive_) return Close();
    DoRead();
  }

  // After refusing a request whose body was not read: stop sending, and read and drop what the
  // client still sends for a short while, so that closing does not reset the connection before
  // the client has read the refusal.
  void Drain() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::min<std::chrono::milliseconds>(core_.transport.read_timeout,
                                                              kDrainLimit));
    DrainSome();
  }

  void DrainSome() {
    stream_.async_read_some(
        net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t n) {
          self->drained_ += n;
          if (ec || self->drained_ > kDrainBytes) return self->Close();
          self->DrainSome();
        });
  }

  // A body above its route's limit: the 2002 envelope with status 413, and the connection is
  // closed without reading the body.
  void WriteTooLarge() {
    std::vector<HeaderField> headers;
    if (parser_) {
      version_ = parser_->get().version();
      for (const auto& field : parser_->get()) {
        headers.push_back({std::string(field.name_string()), std::string(field.value())});
      }
    }
    Context c(Request("POST", "/", std::move(headers), ""));
    I18nMiddleware(c);
    Handler().WriteErrorResponse(c, codes::ResParamError);
    keep_alive_ = false;
    drain_ = true;
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
        bhttp::status::payload_too_large, version_);
    res->set(bhttp::field::content_type, kJsonContentType);
    res->body() = c.response().body();
    res->keep_alive(false);
    res->prepare_payload();
    SendResponse(std::move(res));
  }

  void WritePlain(int status, std::string_view text) {
    keep_alive_ = false;
    drain_ = true;
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(status), 11);
    res->set(bhttp::field::content_type, kTextContentType);
    res->body() = std::string(text);
    res->keep_alive(false);
    res->prepare_payload();
    SendResponse(std::move(res));
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  RouteMatch match_;  // of the request being read, from its header
  const ServerCore& core_;
  std::shared_ptr<Connections> connections_;
  bool header_done_ = false;
  uint64_t idle_id_ = 0;
  uint64_t wait_id_ = 0;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  bool drain_ = false;
  size_t drained_ = 0;
  std::array<char, 16 * 1024> scratch_{};
};

class BeastWebServer : public WebServer {
 public:
  BeastWebServer() = default;
  ~BeastWebServer() override { StopThreads(); }

  WebServer& With(const Option& option) override {
    option(options_);
    return *this;
  }
  const ServerOptions& options() const override { return options_; }
  void SetTransport(const TransportSettings& settings) override {
    for (const std::string& origin : settings.allowed_origins) {
      if (!AllowedHosts::IsOrigin(origin)) {
        log::Warnf("web.allowedOrigins: %v is no origin (scheme://host[:port]); it allows nothing",
                   origin);
      }
    }
    transport_ = settings;
  }
  Router& router() override { return router_; }

  absl::Status Start() override {
    // Whatever ends the serving, the shutdown step runs before Start returns.
    struct ShutdownStep {
      ~ShutdownStep() {
        shutdown::RunShutdownHooks(shutdown::kShutdownLimit);
        log::Infof("Web Server Shutdownd");
      }
    } shutdown_step;

    const std::string address = options_.host + ":" + std::to_string(options_.port);
    if (options_.metrics_port > 0) {
      std::thread([host = options_.metrics_host, port = options_.metrics_port] {
        metrics::StartMetricsServer(host, port);
      }).detach();
    }
    log::Infof("Web Server started at %v ", address);
    absl::Status listen = Listen(address);
    if (!listen.ok()) {
      SetListening(0);
      return listen;
    }
    MutexLock lock(mu_);
    cv_.Wait(mu_, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return shutdown_requested_; });
    return absl::UnavailableError("http: Server closed");
  }

  void Shutdown() override {
    {
      MutexLock lock(mu_);
      if (shutdown_requested_) return;
      shutdown_requested_ = true;
      if (!listening_decided_) {
        listening_decided_ = true;
        bound_port_ = 0;
      }
    }
    cv_.NotifyAll();
    if (acceptor_) {
      net::post(accept_strand_, [this] {
        beast::error_code ec;
        acceptor_->close(ec);
        accept_timer_.cancel();
        stall_timer_.cancel();
      });
    }
  }

  int WaitListening() override {
    MutexLock lock(mu_);
    cv_.Wait(mu_, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return listening_decided_; });
    return bound_port_;
  }

 private:
  absl::Status Listen(const std::string& address) {
    {
      MutexLock lock(mu_);
      if (shutdown_requested_) return absl::UnavailableError("http: Server closed");
    }
    beast::error_code ec;
    net::ip::address ip = options_.host.empty() ? net::ip::address(net::ip::address_v4::any())
                                                : net::ip::make_address(options_.host, ec);
    if (ec) {
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(options_.host, "", ec);
      if (ec || results.empty()) {
        return absl::InvalidArgumentError("listen tcp " + address + ": lookup " + options_.host +
                                          ": " + (ec ? ec.message() : "no such host"));
      }
      ip = results.begin()->endpoint().address();
    }
    tcp::endpoint endpoint(ip, static_cast<unsigned short>(options_.port));
    auto acceptor = std::make_unique<tcp::acceptor>(ioc_);
    auto fail = [&](const char* op) {
      // System error texts in lower case ("bind: address already in use").
      std::string text = ec.message();
      if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
      return absl::UnavailableError("listen tcp " + address + ": " + op + ": " + text);
    };
    if (acceptor->open(endpoint.protocol(), ec); ec) return fail("socket");
    if (acceptor->set_option(net::socket_base::reuse_address(true), ec); ec) return fail("setsockopt");
    if (acceptor->bind(endpoint, ec); ec) return fail("bind");
    if (acceptor->listen(net::socket_base::max_listen_connections, ec); ec) return fail("listen");
    const int port = acceptor->local_endpoint().port();
    acceptor_ = std::move(acceptor);

    core_.router = &router_;
    core_.transport = transport_;
    workers_ = std::make_unique<WorkerPool>(std::max(1, transport_.workers));
    long_workers_ = std::make_unique<WorkerPool>(std::max(1, transport_.long_workers));
    wait_workers_ = std::make_unique<WorkerPool>(std::max(1, transport_.wait_workers));
    core_.workers = workers_.get();
    core_.long_workers = long_workers_.get();
    core_.wait_workers = wait_workers_.get();
    core_.connections = std::make_shared<Connections>(ConnectionCap(transport_.max_connections),
                                                      transport_.stall_timeout);
    core_.hosts = std::make_unique<AllowedHosts>(
        transport_.allowed_hosts.value_or(AllowedHosts::Defaults(options_.host)),
        transport_.allowed_origins);
    net::post(accept_strand_, [this] { DoAccept(); });
    work_.emplace(net::make_work_guard(ioc_));
    for (int i = 0; i < std::max(1, transport_.io_threads); ++i) {
      io_threads_.emplace_back([this] { ioc_.run(); });
    }
    SetListening(port);
    return absl::OkStatus();
  }

  void SetListening(int port) {
    {
      MutexLock lock(mu_);
      if (listening_decided_) return;
      listening_decided_ = true;
      bound_port_ = port;
    }
    cv_.NotifyAll();
  }

  // The accept loop, on accept_strand_: one accept at a time, and only below the cap.
  void DoAccept() {
    if (!acceptor_->is_open()) return;
    if (!core_.connections->TryAdd([this] { net::post(accept_strand_, [this] { DoAccept(); }); })) {
      return AwaitWaitingConnection();
    }
    acceptor_->async_accept(
        net::make_strand(ioc_),
        net::bind_executor(accept_strand_, [this](beast::error_code ec, tcp::socket socket) {
          if (ec) {
            core_.connections->Remove();
            if (ec == net::error::operation_aborted || !acceptor_->is_open()) return;
            if (OutOfResources(ec)) return PauseAccepting(ec);
            return DoAccept();  // the failure was the connection's own
          }
          accept_pause_ = std::chrono::milliseconds(0);
          beast::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
          std::make_shared<Session>(std::move(socket), core_)->Run();
          DoAccept();
        }));
  }

  // At the cap: once a connection waits to be accepted, one that is idle, or whose request has
  // stalled, is closed to make room for it. The accept loop goes on when any connection ends.
  // When none may be closed yet, look again once the oldest wait for a request will have
  // stalled (or after a stall period, when no request waits: a connection may turn idle).
  void AwaitWaitingConnection() {
    if (awaiting_connection_ || !acceptor_->is_open()) return;
    awaiting_connection_ = true;
    acceptor_->async_wait(
        tcp::acceptor::wait_read, net::bind_executor(accept_strand_, [this](beast::error_code ec) {
          awaiting_connection_ = false;
          if (ec || !core_.connections->AtCap() || EvictOne()) return;
          const Connections::Clock::time_point next = core_.connections->NextStall().value_or(
              Connections::Clock::now() + core_.transport.stall_timeout);
          stall_timer_.expires_at(next);
          stall_timer_.async_wait(net::bind_executor(accept_strand_, [this](beast::error_code ec) {
            if (!ec && core_.connections->AtCap()) AwaitWaitingConnection();
          }));
        }));
  }

  // Closes an idle or stalled connection; answers whether there was one.
  bool EvictOne() {
    std::shared_ptr<Evictable> c = core_.connections->TakeEvictable(Connections::Clock::now());
    if (c) c->Evict();
    return c != nullptr;
  }

  static bool OutOfResources(const beast::error_code& ec) {
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory ||
           ec == beast::error_code(ENFILE, boost::system::system_category());
  }

  // Out of descriptors (or kernel memory): the waiting connections keep the acceptor ready, so
  // accepting again at once would only spin. Frees a descriptor by closing an idle or stalled
  // connection, and tries again after a pause that doubles while the failures go on; logged once
  // for each run of failures.
  void PauseAccepting(const beast::error_code& ec) {
    const bool first = accept_pause_.count() == 0;
    accept_pause_ = first ? kFirstAcceptPause : std::min(accept_pause_ * 2, kLongestAcceptPause);
    if (first) {
      // strerror, not ec.message(): with no descriptor left, a sanitizer's first look at a type
      // (the error category's) fails in test builds.
      log::Errorf("Accept error: %v; retrying in %vms", std::string(std::strerror(ec.value())),
                  accept_pause_.count());
    }
    EvictOne();
    accept_timer_.expires_after(accept_pause_);
    accept_timer_.async_wait(net::bind_executor(accept_strand_, [this](beast::error_code ec) {
      if (!ec) DoAccept();
    }));
  }

  void StopThreads() {
    Shutdown();
    // Sessions that end from now on must not restart the accept loop.
    if (core_.connections) core_.connections->Close();
    work_.reset();
    ioc_.stop();
    for (std::thread& t : io_threads_) t.join();
    io_threads_.clear();
    if (workers_) workers_->Stop();
    if (long_workers_) long_workers_->Stop();
    if (wait_workers_) wait_workers_->Stop();
  }

  ServerOptions options_;
  TransportSettings transport_;
  Router router_;
  // The I/O context outlives the acceptor, the pools and every session (declared first).
  net::io_context ioc_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  // The acceptor, its timer and the accept loop's state are used on this strand only.
  net::strand<net::io_context::executor_type> accept_strand_{net::make_strand(ioc_)};
  std::unique_ptr<tcp::acceptor> acceptor_;
  net::steady_timer accept_timer_{accept_strand_};
  net::steady_timer stall_timer_{accept_strand_};
  std::chrono::milliseconds accept_pause_{0};
  bool awaiting_connection_ = false;
  ServerCore core_;
  std::unique_ptr<WorkerPool> workers_;
  std::unique_ptr<WorkerPool> long_workers_;
  std::unique_ptr<WorkerPool> wait_workers_;
  std::vector<std::thread> io_threads_;

  Mutex mu_;
  CondVar cv_;
  bool shutdown_requested_ ABSL_GUARDED_BY(mu_) = false;
  bool listening_decided_ ABSL_GUARDED_BY(mu_) = false;
  int bound_port_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace

Option WithPort(int port) {
  return [port](ServerOptions& o) { o.port = port; };
}
Option WithMetricsPort(int metrics_port) {
  return [metrics_port](ServerOptions& o) { o.metrics_port = metrics_port; };
}
Option WithMetricsHost(std::string metrics_host) {
  return [metrics_host = std::move(metrics_host)](ServerOptions& o) { o.metrics_host = metrics_host; };
}
Option WithHost(std::string host) {
  return [host = std::move(host)](ServerOptions& o) { o.host = host; };
}

std::unique_ptr<WebServer> NewWebServer() { return std::make_unique<BeastWebServer>(); }

}  // namespace kavrel::http
