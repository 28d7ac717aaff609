// The only translation unit that sees Boost.Beast and Asio (they take half a minute to compile).
#include "appserver/http/server/web_server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "appserver/http/handler.h"
#include "appserver/http/middleware/middleware.h"
#include "appserver/internal/log/log.h"
#include "appserver/internal/metrics/metrics.h"
#include "appserver/internal/shutdown/shutdown.h"
#include "appserver/pkg/configs/config_store.h"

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

// A fixed set of threads running submitted tasks in order of submission.
class WorkerPool {
 public:
  explicit WorkerPool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~WorkerPool() { Stop(); }

  void Submit(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

  // Waits for the running tasks; tasks not yet started are dropped.
  void Stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      dropped.swap(tasks_);
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stopped_ || !tasks_.empty(); });
        if (stopped_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

std::string ErrorText(const beast::error_code& ec) { return ec.message(); }

// What every session needs from the server.
struct ServerCore {
  const Router* router = nullptr;
  TransportSettings transport;
  WorkerPool* workers = nullptr;
  WorkerPool* long_workers = nullptr;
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
  Handler().WriteErrorResponseWithCode(c, codes::ResFail.Code, GetMessage(c, codes::ResFail.Msg));
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, const ServerCore& core) : stream_(std::move(socket)), core_(core) {}

  void Run() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::DoRead, shared_from_this()));
  }

 private:
  void DoRead() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(core_.transport.max_body_bytes);
    stream_.expires_after(core_.transport.read_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  void OnHeader(beast::error_code ec, size_t) {
    if (ec) return OnReadError(ec);
    auto& req = parser_->get();
    if (auto length = parser_->content_length();
        length && *length > core_.transport.max_body_bytes) {
      return WriteTooLarge();
    }
    if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
      net::async_write(stream_, net::buffer(kContinue, sizeof(kContinue) - 1),
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) return self->Close();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnReadError(beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::eof || ec == net::error::connection_reset ||
        ec == net::error::operation_aborted) {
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

  void OnRead(beast::error_code ec, size_t) {
    if (ec) return OnReadError(ec);
    stream_.expires_never();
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
    const Router& router = *core_.router;
    RouteMatch match = router.Find(context->request().method(), context->request().path(),
                                   context->request().raw_query());
    Lane lane = router.LaneOf(match);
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
    }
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

  // A body above the limit: the 2002 envelope with status 413, and the connection is closed
  // without reading the body.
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
  const ServerCore& core_;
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
  void SetTransport(const TransportSettings& settings) override { transport_ = settings; }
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
      std::thread([port = options_.metrics_port] { metrics::StartMetricsServer(port); }).detach();
    }
    log::Infof("Web Server started at %v ", address);
    absl::Status listen = Listen(address);
    if (!listen.ok()) {
      SetListening(0);
      return listen;
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return shutdown_requested_; });
    return absl::UnavailableError("http: Server closed");
  }

  void Shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (shutdown_requested_) return;
      shutdown_requested_ = true;
      if (!listening_decided_) {
        listening_decided_ = true;
        bound_port_ = 0;
      }
    }
    cv_.notify_all();
    if (acceptor_) {
      net::post(ioc_, [this] {
        beast::error_code ec;
        acceptor_->close(ec);
      });
    }
  }

  int WaitListening() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return listening_decided_; });
    return bound_port_;
  }

 private:
  absl::Status Listen(const std::string& address) {
    {
      std::lock_guard<std::mutex> lock(mu_);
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
    core_.workers = workers_.get();
    core_.long_workers = long_workers_.get();
    DoAccept();
    work_.emplace(net::make_work_guard(ioc_));
    for (int i = 0; i < std::max(1, transport_.io_threads); ++i) {
      io_threads_.emplace_back([this] { ioc_.run(); });
    }
    SetListening(port);
    return absl::OkStatus();
  }

  void SetListening(int port) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (listening_decided_) return;
      listening_decided_ = true;
      bound_port_ = port;
    }
    cv_.notify_all();
  }

  void DoAccept() {
    acceptor_->async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor_->is_open()) return;
      if (!ec) {
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Session>(std::move(socket), core_)->Run();
      }
      DoAccept();
    });
  }

  void StopThreads() {
    Shutdown();
    work_.reset();
    ioc_.stop();
    for (std::thread& t : io_threads_) t.join();
    io_threads_.clear();
    if (workers_) workers_->Stop();
    if (long_workers_) long_workers_->Stop();
  }

  ServerOptions options_;
  TransportSettings transport_;
  Router router_;
  // The I/O context outlives the acceptor, the pools and every session (declared first).
  net::io_context ioc_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  ServerCore core_;
  std::unique_ptr<WorkerPool> workers_;
  std::unique_ptr<WorkerPool> long_workers_;
  std::vector<std::thread> io_threads_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool shutdown_requested_ = false;
  bool listening_decided_ = false;
  int bound_port_ = 0;
};

}  // namespace

Option WithPort(int port) {
  return [port](ServerOptions& o) { o.port = port; };
}
Option WithMetricsPort(int metrics_port) {
  return [metrics_port](ServerOptions& o) { o.metrics_port = metrics_port; };
}
Option WithHost(std::string host) {
  return [host = std::move(host)](ServerOptions& o) { o.host = host; };
}

TransportSettings TransportSettings::FromConfig() {
  const configs::ConfigStore& store = configs::Store();
  TransportSettings s;
  if (int64_t v = store.GetInt64("web.maxBodyBytes"); v > 0) s.max_body_bytes = static_cast<size_t>(v);
  if (int v = store.GetInt("web.readTimeout"); v > 0) s.read_timeout = std::chrono::seconds(v);
  if (int v = store.GetInt("web.writeTimeout"); v > 0) s.write_timeout = std::chrono::seconds(v);
  if (int v = store.GetInt("web.ioThreads"); v > 0) s.io_threads = v;
  if (int v = store.GetInt("web.workers"); v > 0) s.workers = v;
  if (int v = store.GetInt("web.longWorkers"); v > 0) s.long_workers = v;
  return s;
}

std::unique_ptr<WebServer> NewWebServer() { return std::make_unique<BeastWebServer>(); }

}  // namespace kavrel::http
