/*
 * Runs real transfers against a local HTTP server to check the options set on a new handle, the
 * body limit and the mapping of curl's results to status codes. Each test gets its own server,
 * listening on a separate thread from SetUp to TearDown. The tests follow one path: make a handle,
 * attach a Body, call Perform, then compare the status, curl's own code and the collected bytes.
 */
#include "base/curl/curl.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kavrel::curl {
namespace {

using ::testing::HasSubstr;

// An HTTP server on a free port of 127.0.0.1 whose routes redirect, answer bodies or hang.
class CurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("fine", "text/plain");
    });
    server_.Get("/ten", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("0123456789", "text/plain");
    });
    server_.Get("/to-ok", [this](const httplib::Request&, httplib::Response& res) {
      // Url is called when a request arrives, because port_ is still 0 while the routes are being
      // registered.
      res.set_redirect(Url("/ok"));
    });
    server_.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/hostname");
    });
    server_.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1:1/x");
    });
    server_.Get("/to-dict", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("dict://127.0.0.1:1/x");
    });
    // Holds the answer back until TearDown sets release_, so the client's own time limit has to
    // end the exchange.
    server_.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      released_.wait(lock, [this] { return release_; });
      res.set_content("late", "text/plain");
    });
    // The port is bound before the thread starts, so port_ is already set when the server begins
    // to listen.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    {
      // The flag changes under the mutex, so a handler between testing it and going to sleep
      // cannot miss the notification. Releasing comes before stopping, since a handler still
      // waiting would keep the server thread from finishing and the join from returning.
      std::lock_guard lock(mu_);
      release_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable released_;
  bool release_ = false;
};

TEST_F(CurlTest, AHandleAsksHttpAndKeepsTheBody) {
  absl::StatusOr<EasyPtr> easy = NewEasy(Url("/ok"), std::chrono::seconds(30));
  ASSERT_TRUE(easy.ok()) << easy.status();
  Body body;
  CollectBody(easy->get(), &body);
  ASSERT_TRUE(Perform(easy->get(), Context::Background()).ok());
  long status = 0;
  curl_easy_getinfo(easy->get(), CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body.bytes, "fine");
  EXPECT_FALSE(body.too_large);
}

// libcurl speaks many protocols; a handle speaks http and https alone, whatever the address names
// or a host name suggests, so an address from a setting never reads a local file or talks another
// protocol to some port.
TEST_F(CurlTest, OtherProtocolsAreRefusedBeforeAnyTransfer) {
  // The last address has no scheme: libcurl guesses FTP from a host name that starts with "ftp.",
  // and the protocol list has to refuse that guess as well.
  for (const std::string url : {"file:///etc/hostname", "ftp://127.0.0.1:1/x", "dict://127.0.0.1:1/x",
                                "gopher://127.0.0.1:1/", "telnet://127.0.0.1:1", "ftp.localhost:1/x"}) {
    SCOPED_TRACE(url);
    absl::StatusOr<EasyPtr> easy = NewEasy(url, std::chrono::seconds(30));
    // Making the handle succeeds even for these addresses, because NewEasy only stores the URL;
    // the refusal comes from Perform.
    ASSERT_TRUE(easy.ok()) << easy.status();
    Body body;
    CollectBody(easy->get(), &body);
    CURLcode result = CURLE_OK;
    absl::Status done = Perform(easy->get(), Context::Background(), &result);
    EXPECT_EQ(done.code(), absl::StatusCode::kUnavailable);
    EXPECT_EQ(result, CURLE_UNSUPPORTED_PROTOCOL) << done;
    EXPECT_EQ(body.bytes, "");
  }
}

TEST_F(CurlTest, RedirectsAreNotFollowedAndNeverToOtherProtocols) {
  struct Case {
    std::string name;
    std::string path;
    bool follow;
    CURLcode result;
    long status;
    std::string body;
  };
  // A refused redirect still shows status 302: the first answer arrived in full, and the transfer
  // failed on the step to the new address. The first row ends at 302 as well, but with CURLE_OK,
  // since nothing was to be followed.
  const Case cases[] = {
      {"not followed unless asked", "/to-ok", false, CURLE_OK, 302, ""},
      {"followed when asked", "/to-ok", true, CURLE_OK, 200, "fine"},
      {"never to a file", "/to-file", true, CURLE_UNSUPPORTED_PROTOCOL, 302, ""},
      {"never to ftp", "/to-ftp", true, CURLE_UNSUPPORTED_PROTOCOL, 302, ""},
      {"never to dict", "/to-dict", true, CURLE_UNSUPPORTED_PROTOCOL, 302, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<EasyPtr> easy = NewEasy(Url(c.path), std::chrono::seconds(30));
    ASSERT_TRUE(easy.ok()) << easy.status();
    curl_easy_setopt(easy->get(), CURLOPT_FOLLOWLOCATION, c.follow ? 1L : 0L);
    Body body;
    CollectBody(easy->get(), &body);
    CURLcode result = CURLE_OK;
    absl::Status done = Perform(easy->get(), Context::Background(), &result);
    EXPECT_EQ(result, c.result) << done;
    long status = 0;
    curl_easy_getinfo(easy->get(), CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, c.status);
    // The body is compared just for the row that reaches "/ok"; the others stop at the redirect.
    if (c.status == 200) EXPECT_EQ(body.bytes, c.body);
  }
}

TEST_F(CurlTest, ABodyOverItsLimitEndsTheTransfer) {
  // The answer has ten bytes, so the two limits sit on either side of the boundary: 10 takes it
  // exactly, while 9 makes AppendBody refuse and Perform fail.
  for (size_t limit : {size_t{10}, size_t{9}}) {
    SCOPED_TRACE(limit);
    absl::StatusOr<EasyPtr> easy = NewEasy(Url("/ten"), std::chrono::seconds(30));
    ASSERT_TRUE(easy.ok()) << easy.status();
    Body body{.limit = limit};
    CollectBody(easy->get(), &body);
    absl::Status done = Perform(easy->get(), Context::Background());
    EXPECT_EQ(done.ok(), limit == 10) << done;
    EXPECT_EQ(body.too_large, limit != 10);
    // Says no more than the limit promises, because how much is kept depends on the chunks in
    // which libcurl delivers the body.
    EXPECT_LE(body.bytes.size(), limit);
  }
}

TEST_F(CurlTest, TheHandlesTimeLimitEndsAHangingExchange) {
  absl::StatusOr<EasyPtr> easy = NewEasy(Url("/hang"), std::chrono::milliseconds(100));
  ASSERT_TRUE(easy.ok()) << easy.status();
  Body body;
  CollectBody(easy->get(), &body);
  CURLcode result = CURLE_OK;
  // The background context has no deadline, so kDeadlineExceeded can only come from the handle's
  // 100 ms limit.
  absl::Status done = Perform(easy->get(), Context::Background(), &result);
  EXPECT_EQ(done.code(), absl::StatusCode::kDeadlineExceeded) << done;
  EXPECT_EQ(result, CURLE_OPERATION_TIMEDOUT);
  // The text is curl's own, passed on by Perform, which tells it apart from the context's "context
  // deadline exceeded".
  EXPECT_THAT(std::string(done.message()), HasSubstr("timed out"));
}

}  // namespace
}  // namespace kavrel::curl
