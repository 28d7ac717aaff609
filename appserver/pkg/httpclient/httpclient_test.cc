/*
 * Exercises Do, QueryEscape and StatusText, the exchanges running against a real HTTP server on a
 * loopback port. The fixture serves a few fixed routes from its own thread, one of which blocks
 * until teardown so that time limits and cancellation can be observed. Teardown must release that
 * route before it joins the server thread.
 */
#include "appserver/pkg/httpclient/httpclient.h"

#include <httplib.h>

#include <atomic>
#include <thread>

#include "gtest/gtest.h"

namespace kavrel::httpclient {
namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echoes the decoded parameter, so a test sees whether an escaped value survives the round
    // trip.
    server_.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("q=" + req.get_param_value("url"), "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    server_.Get("/fail", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("boom", "text/plain");
    });
    // Holds the request open until TearDown sets release_, long after the client has given up.
    server_.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      res.set_content("late", "text/plain");
    });
    // Binding happens before the thread starts, so port_ is set before anything reads it. SetUp
    // then waits until the server runs, so that no test connects too early.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    // Must come before stop and join: a handler still looping on release_ would keep the server
    // thread from ending.
    release_ = true;
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  // Atomic because the test thread writes it while a server thread polls it.
  std::atomic<bool> release_{false};
  int port_ = 0;
  std::thread thread_;
};

TEST_F(HttpClientTest, AnswersOfEveryStatusAreResponses) {
  auto ctx = Context::Background();
  int seen = 0;
  auto ok = Do(ctx, {.url = Url("/ok?url=" + QueryEscape("http://h/a b.png?x=1&y=2")),
                     .on_headers = [&](int status) { seen = status; }});
  ASSERT_TRUE(ok.ok()) << ok.status();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->status_text, "200 OK");
  EXPECT_EQ(ok->body, "q=http://h/a b.png?x=1&y=2");
  EXPECT_EQ(seen, 200);

  auto echo = Do(ctx, {.method = "POST", .url = Url("/echo"),
                       .headers = {{"Content-Type", "application/json"}}, .body = "{\"a\":1}"});
  ASSERT_TRUE(echo.ok()) << echo.status();
  EXPECT_EQ(echo->body, "application/json|{\"a\":1}");

  // A 500 is still a whole answer, so the result is ok and the caller has to look at the status.
  auto fail = Do(ctx, {.url = Url("/fail")});
  ASSERT_TRUE(fail.ok()) << fail.status();
  EXPECT_EQ(fail->status, 500);
  EXPECT_EQ(fail->status_text, "500 Internal Server Error");
}

TEST_F(HttpClientTest, TransportFailuresAreMarked) {
  auto ctx = Context::Background();
  // A port nobody listens on.
  httplib::Server closed;
  // Binding and then stopping a server yields a port number that was free a moment ago, so a
  // connection to it should be refused.
  int free_port = closed.bind_to_any_port("127.0.0.1");
  std::thread listening([&] { closed.listen_after_bind(); });
  while (!closed.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  closed.stop();
  listening.join();
  auto refused = Do(ctx, {.url = "http://127.0.0.1:" + std::to_string(free_port) + "/x",
                          .timeout = std::chrono::seconds(5)});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsTransportError(refused.status()));
  // An error built elsewhere has no transport payload, so it must not be taken for one.
  EXPECT_FALSE(IsTransportError(absl::InternalError("other")));

  // The route does not answer before TearDown, so only the 200 ms limit can end this call.
  auto slow = Do(ctx, {.url = Url("/hang"), .timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(absl::IsDeadlineExceeded(slow.status())) << slow.status();
  EXPECT_TRUE(IsTransportError(slow.status()));
}

TEST_F(HttpClientTest, CancellingTheContextEndsTheExchangeAtOnce) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The limit of 60 seconds is far above the 5 seconds allowed below, so only the cancellation
  // after about 100 ms explains an early return.
  auto hung = Do(ctx, {.url = Url("/hang"), .timeout = std::chrono::seconds(60)});
  // Joined before the first assertion, because a failing ASSERT returns from the test and
  // destroying a joinable thread terminates the process.
  canceller.join();
  ASSERT_FALSE(hung.ok());
  EXPECT_TRUE(absl::IsCancelled(hung.status())) << hung.status();
  EXPECT_TRUE(IsTransportError(hung.status()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(HttpClientEscapeTest, EscapesEverythingButUnreservedInDo) {
  EXPECT_EQ(QueryEscape("http://a.b/c d?e=f&g=h#i"), "http%3A%2F%2Fa.b%2Fc+d%3Fe%3Df%26g%3Dh%23i");
  EXPECT_EQ(QueryEscape("AZaz09-._~"), "AZaz09-._~");
  // One character of three UTF-8 bytes, each escaped by itself.
  EXPECT_EQ(QueryEscape("图"), "%E5%9B%BE");
  // This code is not in the table, so only the number comes back.
  EXPECT_EQ(StatusText(418), "418");
}

}  // namespace
}  // namespace kavrel::httpclient
