// /healthStatus through `web`'s server, route table and middleware, beside a bare Boost.Beast
// server that answers the same text on the same number of I/O threads, both under 64 keep-alive
// connections in the same run. Target: the web server at 70% or more of the bare one.
//
//   build-bench/bench/web_health_bench [seconds per round, default 3]
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "appserver/http/handlers/routes.h"
#include "appserver/http/server/web_server.h"
#include "appserver/internal/log/log.h"
#include "bench/report/report.h"
#include "bench/web/bench_client.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

constexpr int kConnections = 64;
// Both servers get this number of threads; a different number on one side would make the ratio
// meaningless.
constexpr int kIoThreads = 2;
// There is no Connection header because HTTP/1.1 keeps a connection open by default.
const std::string kRequest = "GET /healthStatus HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// The baseline: accept, read, answer "SUCCESS", keep the connection.
class BareSession : public std::enable_shared_from_this<BareSession> {
 public:
  explicit BareSession(tcp::socket s) : stream_(std::move(s)) {}
  // Starts one round of read and answer. The handlers hold a shared pointer to the session, which
  // keeps it alive while an operation is pending. On an error no new operation starts, the last
  // pointer goes away and the socket closes with the session. The object must therefore already be
  // owned by a shared_ptr when this is called.
  void Read() {
    // The message is emptied first so that fields of the previous request do not carry over into
    // the next.
    req_ = {};
    bhttp::async_read(stream_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      // The write finishes after this handler has returned, so the response lives on the heap and
      // the write handler's capture keeps it until then.
      auto res = std::make_shared<bhttp::response<bhttp::string_body>>(bhttp::status::ok, self->req_.version());
      res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res->body() = "SUCCESS";
      res->keep_alive(self->req_.keep_alive());
      // Sets Content-Length, without which the load client counts the answer as a failure.
      res->prepare_payload();
      // The next read begins only once the answer is written, so a session never has two writes
      // under way.
      bhttp::async_write(self->stream_, *res, [self, res](beast::error_code ec, size_t) {
        if (!ec) self->Read();
      });
    });
  }

 private:
  beast::tcp_stream stream_;
  // Kept between reads, since it may already hold bytes of the following request.
  beast::flat_buffer buffer_;
  bhttp::request<bhttp::string_body> req_;
};

class BareServer {
 public:
  // Port 0 lets the system choose a free port, which port() then reports. The first accept is
  // queued before the threads start, because run() returns at once when the context has no work.
  BareServer() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    Accept();
    for (int i = 0; i < kIoThreads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  // The threads use the context and the acceptor, so they have to end before the members are
  // destroyed.
  ~BareServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    // Each connection gets its own strand, so its handlers never run at the same time on both
    // threads and the session needs no lock.
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true));
        std::make_shared<BareSession>(std::move(s))->Read();
      }
      // Queues the next accept after a failed one too, so one error does not end the listening.
      Accept();
    });
  }
  // Declared before the acceptor, which is built on it and has to be destroyed first.
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace kavrel;
  // Fractions of a second work: 0.5 becomes 500 milliseconds.
  const auto round = std::chrono::milliseconds(static_cast<int>(1000 * (argc > 1 ? std::atof(argv[1]) : 3.0)));
  log::SetSinkForTest([](std::string_view) {});

  auto web = http::NewWebServer();
  web->With(http::WithHost("127.0.0.1")).With(http::WithPort(0));
  http::TransportSettings transport;
  transport.io_threads = kIoThreads;
  web->SetTransport(transport);
  http::SetupRouter(web->router());
  // The server runs on a thread of its own so that this one can generate the load. The wait below
  // yields the port that was actually bound, as port 0 was asked for.
  auto serving = std::async(std::launch::async, [&] { return web->Start(); });
  const int web_port = web->WaitListening();
  BareServer bare;

  // Warm both up, then alternate rounds so that neither profits from the machine's state.
  bench::RunLoad(web_port, kRequest, kConnections, std::chrono::milliseconds(300));
  bench::RunLoad(bare.port(), kRequest, kConnections, std::chrono::milliseconds(300));
  bench::LoadResult w1 = bench::RunLoad(web_port, kRequest, kConnections, round);
  bench::LoadResult b1 = bench::RunLoad(bare.port(), kRequest, kConnections, round);
  bench::LoadResult w2 = bench::RunLoad(web_port, kRequest, kConnections, round);
  bench::LoadResult b2 = bench::RunLoad(bare.port(), kRequest, kConnections, round);
  // Both rounds last equally long, so the plain mean of the two rates is enough.
  const double web_rps = (w1.PerSecond() + w2.PerSecond()) / 2;
  const double bare_rps = (b1.PerSecond() + b2.PerSecond()) / 2;
  std::printf("/healthStatus, %d connections, %d I/O threads\n", kConnections, kIoThreads);
  std::printf("  web server:  %10.0f req/s (failures %lld)\n", web_rps,
              static_cast<long long>(w1.failures + w2.failures));
  std::printf("  bare Beast:  %10.0f req/s (failures %lld)\n", bare_rps,
              static_cast<long long>(b1.failures + b2.failures));
  std::printf("  ratio:       %10.2f (target >= 0.70)\n", bare_rps > 0 ? web_rps / bare_rps : 0);
  bench::Report("web.health.requests_per_second", web_rps, "req/s", bare_rps,
                bench::RatioAtLeast(0.70));
  // The warm-up results are discarded, so failures there do not count towards this limit of zero.
  bench::Report("web.health.failures", static_cast<double>(w1.failures + w2.failures), "requests",
                std::nullopt, bench::ValueAtMost(0));
  // The shutdown has to come first: get() waits until Start has returned.
  web->Shutdown();
  serving.get().IgnoreError();
  return 0;
}
