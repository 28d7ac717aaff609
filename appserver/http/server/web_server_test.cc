/*
 * Runs a real server on a loopback port inside the test process and checks what comes back over
 * the socket, using an HTTP client for ordinary requests and raw connections for partial,
 * malformed or hand-framed ones. In the shared fixture, StartServer registers a small set of
 * routes and runs Start on its own thread; TearDown releases blocked handlers, stops the server
 * and checks why Start returned. Handlers and tests meet through one mutex and condition variable,
 * so a test knows a worker is occupied before it probes the rest. The last two tests do without
 * the fixture: one loads settings from YAML, the other makes two servers contend for a port.
 */
#include "appserver/http/server/web_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "appserver/http/handler.h"
#include "appserver/http/middleware/middleware.h"
#include "appserver/internal/log/log.h"
#include "appserver/internal/translation/translation.h"
#include "appserver/pkg/configs/settings.h"
#include "nlohmann/json.hpp"
#include "standins/testing/child_process.h"
#include "standins/testing/raw_connection.h"

namespace kavrel::http {
namespace {

using testing::RawConnection;

// Root under which resources/i18n is looked up: the environment variable, or the working directory
// when it is unset.
std::string SourceDir() {
  const char* v = std::getenv("KAVREL_SOURCE_DIR");
  return v == nullptr ? "." : v;
}

// Upper bound for waits on a condition. A wait ends as soon as its condition holds, so a generous
// bound costs time only when a test is failing.
constexpr std::chrono::seconds kPatience{10};

// CPU time this process has used so far, all threads, in seconds.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // User and system time are added, whole seconds first and then microseconds: 1 s 250000 us of
  // user time plus 0 s 500000 us of system time gives 1.75.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Whether every thread of this process but the caller is blocked (state S in
// /proc/self/task/<id>/stat): each has started and reached the wait it idles in.
bool OtherThreadsAsleep() {
  // The entries of /proc/self/task are thread ids, so the caller is recognised by gettid, not by
  // the process id. It is running while it reads and would otherwise count as awake.
  const std::string self = std::to_string(gettid());
  bool asleep = true;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      const std::string id = e->d_name;
      if (id == "." || id == ".." || id == self) continue;
      std::ifstream stat("/proc/self/task/" + id + "/stat");
      std::string line;
      std::getline(stat, line);
      // The thread name stands in parentheses and may itself hold spaces or a ')', so the state
      // letter is found from the last ')'. In "12 (io) S 1" that is index 6, and the letter is at
      // index 8.
      const size_t close = line.rfind(')');
      // A thread that ended between the listing and the read leaves an empty line; no ')' is found
      // and it does not count as awake.
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'S') {
        asleep = false;
      }
    }
    closedir(d);
  }
  return asleep;
}

// Counts directory entries, so ".", ".." and the descriptor opendir itself holds are included. The
// caller adds a margin on top and needs no exact figure.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

class HttpServerTest : public ::testing::Test {
 protected:
  // Loaded once for the suite and before any server runs, because the tests compare envelope
  // messages word for word, in English and in Chinese.
  static void SetUpTestSuite() {
    ASSERT_TRUE(translation::InitFromDir(SourceDir() + "/resources/i18n").ok());
  }

  // Builds, configures and starts a server for the calling test. Everything is set before Start,
  // and on success the function returns once the port is bound, so a test may connect at once. The
  // fixture holds one server at a time: a test that needs another must call TearDown first.
  void StartServer(TransportSettings transport) {
    // Installed before the server exists so that its first lines are captured too. Lines are
    // appended without a separator, so tests search for text inside log_ and cannot split it into
    // lines.
    log::SetSinkForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_ += std::string(line);
    });
    server_ = NewWebServer();
    // Port 0 lets the kernel pick a free port, so parallel test runs do not collide; the metrics
    // port of 0 keeps the metrics endpoint off.
    server_->With(WithHost("127.0.0.1")).With(WithPort(0)).With(WithMetricsPort(0));
    server_->SetTransport(transport);
    Router& r = server_->router();
    // Holds a request whose body is "hold" until the test ends, wherever it runs.
    auto hold = [this](Context& c) {
      // Other requests leave before the lock is taken, so a test that holds one request does not
      // slow the rest.
      if (c.request().body() != "hold") return;
      std::unique_lock<std::mutex> lock(mu_);
      // Counted before waiting, under the same lock the test's predicate reads: once a test sees
      // held_ == 1, the request is occupying its thread until release.
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return release_long_; });
    };
    // Global middleware also runs for unmatched paths, which is why the hold step is here and not
    // in a route: a POST to /nothing can be held as well.
    r.Use({hold, I18nMiddleware, Recovery(PanicHandler), ReplaceImageHost});
    // Without a body this route is answered on the I/O thread itself, which makes it the probe for
    // whether that thread is still free.
    r.GET("/healthStatus",
          {[](Context& c) {
            c.response().SetHeader("Content-Type", kTextContentType);
            c.response().Write("SUCCESS");
          }},
          {.lane = Lane::kInline});
    r.POST("/echo", {AuthMiddleware(false), [this](Context& c) {
                       h_.WriteSuccessResponse(c, Json{{"size", c.request().body().size()},
                                                       {"uid", h_.Uid(c).first}});
                     }});
    // Writes a complete success envelope and then throws, so that a test can tell whether the
    // earlier output is discarded.
    r.GET("/boom", {[this](Context& c) {
            h_.WriteSuccessResponse(c, Json{{"half", "written"}});
            throw std::logic_error("after a partial write");
          }});
    // Announces itself, then keeps its long worker until the test releases it. The answer is
    // written with mu_ still held, after the wait has returned.
    r.GET("/long", {[this](Context& c) {
                      std::unique_lock<std::mutex> lock(mu_);
                      ++long_running_;
                      cv_.notify_all();
                      cv_.wait(lock, [this] { return release_long_; });
                      h_.WriteSuccessResponse(c);
                    }},
          {.lane = Lane::kLongWorker});
    r.GET("/short", {[this](Context& c) { h_.WriteSuccessResponse(c, "short"); }});
    // Registered with the larger limit kLargestBody, so the server-wide cap can be the smaller of
    // the two and be tested through this route.
    r.POST("/picture", {[this](Context& c) {
             h_.WriteSuccessResponse(c, Json{{"size", c.request().body().size()}});
           }},
           {.max_body_bytes = kLargestBody});
    // Start blocks until the server stops, so it needs a thread of its own; its status is
    // collected in TearDown.
    serve_ = std::async(std::launch::async, [this] { return server_->Start(); });
    port_ = server_->WaitListening();
    ASSERT_GT(port_, 0);
  }

  // The order matters. Handlers blocked on cv_ are released first, then the server is stopped, and
  // serve_.get() waits for Start to return before the object it runs on is destroyed. The log sink
  // goes last because it captures this fixture and the server logs while stopping.
  void TearDown() override {
    ReleaseHeld();
    // Some tests call TearDown themselves between servers; the framework's own call afterwards
    // then finds no server and skips the stop.
    if (server_) {
      server_->Shutdown();
      absl::Status why = serve_.get();
      EXPECT_EQ(why.message(), "http: Server closed");
      server_.reset();
    }
    log::SetSinkForTest({});
  }

  // Waits (up to 10 s) until `done`, read under the lock, holds for the held requests.
  template <typename F>
  bool WaitHeld(F done) {
    std::unique_lock<std::mutex> lock(mu_);
    // Gives false after the time limit, so a request that never reaches its wait fails the
    // caller's assertion instead of hanging the test.
    return cv_.wait_for(lock, kPatience, done);
  }

  // Lets every held /long request and "hold" body go on.
  void ReleaseHeld() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Stays set, so a request that reaches its wait later passes straight through. A test that
      // starts a second server must clear it, or nothing would be held there.
      release_long_ = true;
    }
    cv_.notify_all();
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    // A server that never answers yields an empty result after ten seconds, which the ASSERT_TRUE
    // on each result catches.
    c.set_read_timeout(10, 0);
    return c;
  }

  std::unique_ptr<WebServer> server_;
  std::future<absl::Status> serve_;
  int port_ = 0;
  Handler h_;
  // Guards long_running_, held_ and release_long_, which handlers and the test thread share; cv_
  // is notified when one of them changes.
  std::mutex mu_;
  std::condition_variable cv_;
  // Counts arrivals in /long and is not lowered when a request finishes; held_ works the same way.
  int long_running_ = 0;
  int held_ = 0;
  bool release_long_ = false;
  // Separate from mu_: the sink takes it on whichever thread logs, and tests take it to read log_
  // while the server is still running.
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(HttpServerTest, ServesRoutesRedirectsAndUnknownPaths) {
  StartServer({});
  auto c = Client();
  auto health = c.Get("/healthStatus");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "SUCCESS");
  EXPECT_EQ(health->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  auto echo = c.Post("/echo", "abc", "application/json");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body,
            R"({"success":true,"code":"1001","msg":"Success","data":{"size":3,"uid":"64674672e2557c553803d519"}})");

  // An unknown path and a known path with the wrong method are treated alike: 404 with an empty
  // body, not 405.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/nothing"}, {"GET", "/echo"}, {"POST", "/healthStatus"}}) {
    auto res = method == "GET" ? c.Get(path) : c.Post(path, "", "text/plain");
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << method << " " << path;
    EXPECT_EQ(res->body, "") << path;
  }

  // The client does not follow redirects by default, so the redirect itself is seen. The query
  // must survive the removal of the slash.
  auto get_redirect = c.Get("/healthStatus/?a=1");
  ASSERT_TRUE(get_redirect);
  EXPECT_EQ(get_redirect->status, 301);
  EXPECT_EQ(get_redirect->get_header_value("Location"), "/healthStatus?a=1");
  auto post_redirect = c.Post("/echo/", "{}", "application/json");
  ASSERT_TRUE(post_redirect);
  // A 307 obliges the client to repeat the method and body; after a 301 many clients would turn
  // the POST into a GET.
  EXPECT_EQ(post_redirect->status, 307);
  EXPECT_EQ(post_redirect->get_header_value("Location"), "/echo");
}

TEST_F(HttpServerTest, PanicAfterAPartialWriteSendsOnlyTheFailureEnvelope) {
  StartServer({});
  auto res = Client().Get("/boom");
  ASSERT_TRUE(res);
  // The failure is reported in the envelope's code, while the HTTP status remains 200. An exact
  // body match also shows that nothing of the first envelope was sent.
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body,
            R"({"success":false,"code":"2001","msg":"The operation failed, please try again later"})");
  std::lock_guard<std::mutex> lock(log_mu_);
  EXPECT_NE(log_.find("Panic occurred,/boom, after a partial write"), std::string::npos) << log_;
}

TEST_F(HttpServerTest, RefusesBodiesAboveTheLimitWithAnEnvelope) {
  TransportSettings t;
  t.max_body_bytes = 1000;
  StartServer(t);
  auto c = Client();
  // Exactly at the limit is accepted; the next request, one byte longer, is refused.
  auto ok = c.Post("/echo", std::string(1000, 'x'), "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(nlohmann::json::parse(ok->body)["data"]["size"], 1000);

  // The refusal carries a translated message, so the language has to be picked from the header
  // even though the body is turned away.
  httplib::Headers zh = {{"Accept-Language", "zh-CN"}};
  auto big = c.Post("/echo", zh, std::string(1001, 'x'), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->body, R"({"success":false,"code":"2002","msg":"参数错误"})");

  // A chunked body has no length up front: it is refused once it passes the limit.
  RawConnection raw(port_);
  ASSERT_TRUE(raw.connected());
  raw.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Chunk sizes are hexadecimal: 0x200 is 512, so the first chunk fits in 1000 and the second
  // brings the total to 1024. No closing zero chunk is sent, so the refusal cannot depend on
  // seeing the end of the body.
  raw.Send("200\r\n" + std::string(0x200, 'a') + "\r\n200\r\n" + std::string(0x200, 'a') + "\r\n");
  std::string answer = raw.ReadToClose();
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"("code":"2002")"), std::string::npos) << answer;
}

TEST_F(HttpServerTest, EachRouteTakesBodiesUpToItsOwnLimit) {
  TransportSettings t;
  t.max_body_bytes = 4 * kSmallBody;
  StartServer(t);
  auto c = Client();
  auto small = c.Post("/echo", std::string(kSmallBody, ' '), "application/json");
  ASSERT_TRUE(small);
  EXPECT_EQ(nlohmann::json::parse(small->body)["data"]["size"], kSmallBody);
  auto picture = c.Post("/picture", std::string(4 * kSmallBody, 'p'), "image/png");
  ASSERT_TRUE(picture);
  EXPECT_EQ(nlohmann::json::parse(picture->body)["data"]["size"], 4 * kSmallBody);
  // The server's own limit caps every route.
  auto too_large = c.Post("/picture", std::string(4 * kSmallBody + 1, 'p'), "image/png");
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, 413);

  // A body above the route's limit is refused once the header is in, before it is sent; so is
  // one for no route at all.
  for (const char* target : {"/echo", "/nothing", "/echo/"}) {
    RawConnection raw(port_);
    ASSERT_TRUE(raw.connected());
    // Just nine bytes of the announced body follow, so an answer can come only from the
    // Content-Length. "/echo/" would otherwise be redirected; the size check comes first.
    raw.Send(std::string("POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             "Content-Type: application/json\r\nContent-Length: " +
             std::to_string(kSmallBody + 1) + "\r\n\r\n[],[],[],");
    const std::string answer = raw.ReadToClose();
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << target << "\n" << answer;
    EXPECT_NE(answer.find(R"("code":"2002")"), std::string::npos) << answer;
  }
  // A chunked body is refused as it passes the route's limit.
  RawConnection chunked(port_);
  ASSERT_TRUE(chunked.connected());
  chunked.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = std::string(kSmallBody, '[');
  // The size line is written by hand: hex 10000 is 65536 and must equal kSmallBody, or the framing
  // breaks and another error is tested. The second chunk adds the single byte that passes the
  // limit.
  chunked.Send("10000\r\n" + chunk + "\r\n1\r\n[\r\n");
  const std::string answer = chunked.ReadToClose();
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
}

TEST_F(HttpServerTest, AnswersContinueBeforeReadingALargeBody) {
  StartServer({});
  RawConnection raw(port_);
  ASSERT_TRUE(raw.connected());
  // With Connection: close the server ends the connection after this answer, so ReadToClose
  // returns without waiting for an idle time-out.
  raw.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n"
           "Connection: close\r\n\r\n");
  raw.Send("hello");
  std::string answer = raw.ReadToClose();
  // Matching both status lines as one prefix shows that the interim answer comes first, once, and
  // with nothing between it and the final one.
  EXPECT_EQ(answer.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"("size":5)"), std::string::npos) << answer;
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndIdleClientsAreDropped) {
  TransportSettings t;
  t.read_timeout = std::chrono::milliseconds(300);
  StartServer(t);
  {
    RawConnection raw(port_);
    raw.Send("GARBAGE\r\n\r\n");
    std::string answer = raw.ReadToClose();
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  }
  {
    // Sends half a request and stalls: the server closes the connection, freeing everything.
    RawConnection raw(port_);
    raw.Send("GET /healthStatus HTTP/1.1\r\nHost:");
    // An unfinished request is closed without any answer, unlike the malformed one above, which
    // gets a 400.
    EXPECT_EQ(raw.ReadToClose(), "");
  }
  {
    // Sends nothing at all: closed after the read time-out as well.
    RawConnection raw(port_);
    EXPECT_TRUE(testing::Eventually([&] { return raw.ClosedByServer(); }, kPatience));
  }
  auto health = Client().Get("/healthStatus");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(HttpServerTest, LongRoutesDoNotStarveShortOnes) {
  TransportSettings t;
  t.long_workers = 2;
  t.workers = 2;
  StartServer(t);
  // Occupy every long worker and queue more long requests behind them.
  std::vector<std::future<httplib::Result>> longs;
  for (int i = 0; i < 4; ++i) {
    longs.push_back(std::async(std::launch::async, [this] { return Client().Get("/long"); }));
  }
  // Four requests are sent but two long workers exist, so two run and two queue. Waiting for
  // exactly two ensures the long lane is full before the short requests start.
  ASSERT_TRUE(WaitHeld([this] { return long_running_ == 2; }));
  for (int i = 0; i < 5; ++i) {
    auto res = Client().Get("/short");
    ASSERT_TRUE(res);
    EXPECT_EQ(nlohmann::json::parse(res->body)["data"], "short");
  }
  // Must come before the results are collected: the handlers wait for this flag, and the clients
  // would give up after their ten-second read limit.
  ReleaseHeld();
  for (auto& f : longs) {
    auto res = f.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
}

TEST_F(HttpServerTest, RequestBodiesAreNotReadOnTheIoThread) {
  TransportSettings t;
  // With a single I/O thread, blocking it would block every connection, so the health request
  // below cannot be answered by another one.
  t.io_threads = 1;
  StartServer(t);
  // An unmatched request runs the global middleware alone, which reads a form body for its
  // language: with a body it runs on a worker, so holding it leaves the I/O thread free.
  auto held = std::async(std::launch::async, [this] {
    return Client().Post("/nothing", "hold", "application/x-www-form-urlencoded");
  });
  ASSERT_TRUE(WaitHeld([this] { return held_ == 1; }));
  auto health = Client().Get("/healthStatus");
  ASSERT_TRUE(health) << "the I/O thread is held by a request body";
  EXPECT_EQ(health->body, "SUCCESS");
  ReleaseHeld();
  auto res = held.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_F(HttpServerTest, IdleConnectionsMakeRoomAtTheConnectionCap) {
  TransportSettings t;
  t.max_connections = 8;
  StartServer(t);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port_));
    // The kernel completes a connection in the listen queue before the server accepts it, so all
    // 40 connect although the cap is 8.
    ASSERT_TRUE(idle.back()->connected());
  }
  auto health = Client().Get("/healthStatus");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "SUCCESS");
  // The oldest idle connections were closed to make room; at most the cap stay open.
  auto open = [&] {
    int n = 0;
    for (auto& c : idle) n += c->ClosedByServer() ? 0 : 1;
    return n;
  };
  // Closing happens on the server's threads, so the count is polled until it settles at or below
  // the cap.
  EXPECT_TRUE(testing::Eventually([&] { return open() <= 8; }, kPatience))
      << open() << " idle connections open";
  // Eviction goes by longest idle: the first connection must be gone, and the last, the youngest
  // of the 40, must survive.
  EXPECT_TRUE(idle.front()->ClosedByServer());
  EXPECT_FALSE(idle.back()->ClosedByServer());
}

TEST_F(HttpServerTest, StalledRequestsMakeRoomAtTheConnectionCap) {
  // A request that stopped in its first bytes, in its header, or half way through its body.
  for (const char* stalled_request :
       {"G", "GET /healthStatus HTTP/1.1\r\nHo",
        "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nhalf"}) {
    TransportSettings t;
    t.max_connections = 1;
    t.stall_timeout = std::chrono::milliseconds(20);
    t.read_timeout = std::chrono::minutes(10);  // only the stall can make room here
    StartServer(t);
    RawConnection stalled(port_);
    ASSERT_TRUE(stalled.connected());
    stalled.Send(stalled_request);
    // The only place is taken: the health request is served once the stalled one is closed.
    auto health = Client().Get("/healthStatus");
    ASSERT_TRUE(health) << stalled_request;
    EXPECT_EQ(health->body, "SUCCESS");
    EXPECT_TRUE(testing::Eventually([&] { return stalled.ClosedByServer(); }, kPatience));
    // The members hold one server, so it is stopped by hand before the next round. TearDown also
    // sets release_long_, which is cleared again for the next server.
    TearDown();
    release_long_ = false;
  }
}

TEST_F(HttpServerTest, RunningOutOfDescriptorsNeitherSpinsNorStopsTheServer) {
  StartServer({});
  // Every thread has started and every step of serving has run once before descriptors run
  // out: the sanitizers' first look at a type needs descriptors of its own.
  auto warm = Client().Get("/healthStatus");
  ASSERT_TRUE(warm);
  // A thread still starting up would use CPU time or open descriptors during the measurement, so
  // the test waits until the others are blocked.
  ASSERT_TRUE(testing::Eventually(OtherThreadsAsleep, kPatience));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Lowering the soft limit keeps the loop below short. The limit applies to the whole process, so
  // the saved value has to be put back for later tests.
  low.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Take every descriptor, then give one back for a client: its connection waits in the
  // listen queue while every accept fails with EMFILE.
  std::vector<int> taken;
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
  // The client socket lives in this same process and needs a descriptor too; the one given back
  // here is used up by it, leaving none for accept.
  close(taken.back());
  taken.pop_back();
  RawConnection waiting(port_);
  EXPECT_TRUE(waiting.connected());
  // Lets the first failed accepts and their short pauses pass, so the measured second covers the
  // longer pauses that follow repeated failures.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double before = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double used = CpuSeconds() - before;
  // Descriptors and limit are restored before the result is judged, since the checks that follow
  // open new connections.
  for (int fd : taken) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  // A thread retrying accept without a pause would use close to a full CPU second in this time,
  // well above 0.3.
  EXPECT_LT(used, 0.3) << "CPU seconds used in one second while descriptors ran out";

  // With descriptors back the waiting connection is served, and so is everyone else.
  waiting.Send("GET /healthStatus HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(waiting.ReadToClose().find("SUCCESS"), std::string::npos);
  auto health = Client().Get("/healthStatus");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "SUCCESS");
  std::lock_guard<std::mutex> lock(log_mu_);
  EXPECT_NE(log_.find("Too many open files"), std::string::npos) << log_;
}

TEST_F(HttpServerTest, RefusesHostNamesItDoesNotServe) {
  struct Case {
    // Unset and empty mean different things: nullopt keeps the loopback names and listen host,
    // while an empty list turns off the check of hosts and origins.
    std::optional<std::vector<std::string>> allowed;  // nullopt: the default
    std::string host;                                 // the Host header; empty: none
    std::string origin;                               // the Origin header; empty: none
    bool served;
  };
  const Case cases[] = {
      {std::nullopt, "127.0.0.1:8080", "", true},
      {std::nullopt, "127.0.0.1", "", true},
      {std::nullopt, "localhost:8080", "", true},
      {std::nullopt, "LocalHost", "", true},
      {std::nullopt, "[::1]:8080", "", true},
      {std::nullopt, "127.0.0.1:8080", "http://127.0.0.1:8080", true},
      {std::nullopt, "[::1]:8080", "http://[::1]:8080", true},
      // A page of another port of an allowed host is another site.
      {std::nullopt, "127.0.0.1:8080", "http://localhost:3000", false},
      {std::nullopt, "localhost:8080", "http://localhost:1234", false},
      {std::nullopt, "localhost:8080", "http://localhost", false},
      // A Host header is a name and a numeric port, nothing else.
      {std::nullopt, "localhost:x@rebind.example", "", false},
      {std::nullopt, "localhost:8080@rebind.example", "", false},
      {std::nullopt, "rebind.example:8080", "", false},
      {std::nullopt, "127.0.0.1.rebind.example", "", false},
      {std::nullopt, "localhost.rebind.example:80", "", false},
      {std::nullopt, "", "", false},
      {std::nullopt, "127.0.0.1:8080", "http://rebind.example", false},
      {std::nullopt, "127.0.0.1:8080", "null", false},
      {std::vector<std::string>{}, "rebind.example", "http://rebind.example", true},
      {std::vector<std::string>{"kavrel.example"}, "Kavrel.Example:8080", "", true},
      {std::vector<std::string>{"kavrel.example"}, "127.0.0.1", "", false},
  };
  for (const Case& c : cases) {
    TransportSettings t;
    t.allowed_hosts = c.allowed;
    StartServer(t);
    // A fixed route, a worker route and an unmatched path: the check has to come before routing,
    // so all three must be refused alike.
    for (const char* request : {"GET /healthStatus", "POST /echo", "GET /nothing"}) {
      RawConnection raw(port_);
      std::string text = std::string(request) + " HTTP/1.1\r\n";
      if (!c.host.empty()) text += "Host: " + c.host + "\r\n";
      if (!c.origin.empty()) text += "Origin: " + c.origin + "\r\n";
      text += "Accept-Language: zh-CN\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      raw.Send(text);
      const std::string answer = raw.ReadToClose();
      const std::string what = "Host '" + c.host + "', Origin '" + c.origin + "', " + request;
      if (c.served) {
        // Served means merely not refused: /nothing still answers 404 here.
        EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), std::string::npos) << what << "\n" << answer;
      } else {
        EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << what << "\n" << answer;
        EXPECT_NE(answer.find(R"({"success":false,"code":"2006","msg":"无权访问该资源"})"),
                  std::string::npos)
            << what << "\n" << answer;
        // This is the user id /echo puts in its answer, so finding it would mean the handler ran
        // despite the refusal.
        EXPECT_EQ(answer.find("64674672e2557c553803d519"), std::string::npos) << "the route ran";
      }
    }
    {
      // One line for each refusal.
      std::lock_guard<std::mutex> lock(log_mu_);
      size_t lines = 0;
      // Each search resumes one character past the previous match, so every refusal line is
      // counted once.
      for (size_t at = 0; (at = log_.find("Refused a request for another host", at)) !=
                          std::string::npos;
           ++at) {
        ++lines;
      }
      // Three requests were sent for the case, hence three lines when it is refused and none when
      // it is served.
      EXPECT_EQ(lines, c.served ? 0u : 3u) << c.host << " " << c.origin;
      // log_ belongs to the fixture and outlives this server; left as it is, its lines would be
      // counted in the next case.
      log_.clear();
    }
    TearDown();
    release_long_ = false;
  }
}

TEST_F(HttpServerTest, ListedOriginsMayCallFromAnotherPort) {
  TransportSettings t;
  t.allowed_origins = {"http://localhost:3000"};
  StartServer(t);
  // Scheme, host and port must all match the listed origin: another port or https in place of http
  // is a different origin.
  for (const auto& [origin, served] : std::vector<std::pair<std::string, bool>>{
           {"http://localhost:3000", true},
           {"http://localhost:3001", false},
           {"https://localhost:3000", false}}) {
    auto res = Client().Get("/healthStatus", {{"Origin", origin}});
    ASSERT_TRUE(res) << origin;
    EXPECT_EQ(res->status, served ? 200 : 403) << origin;
  }
}

TEST(HttpServerSettings, ReadFromTheConfiguration) {
  auto transport = [](const std::string& yaml) {
    auto store = configs::ConfigStore::FromYamlText(yaml);
    EXPECT_TRUE(store.ok()) << store.status();
    // Falls back to default settings when the YAML does not parse, so the failure is reported by
    // the expectation above instead of by reading an absent store.
    return store.ok() ? configs::LoadSettings(**store).value().web.transport : TransportSettings{};
  };
  EXPECT_EQ(transport("{}").stall_timeout, std::chrono::seconds(5));
  EXPECT_TRUE(transport("{}").allowed_origins.empty());
  const std::string yaml =
      "web:\n  stallTimeout: 2\n"
      "  allowedOrigins: [http://localhost:3000, https://studio.example]\n";
  // A bare number in the file is read as seconds: 2 becomes two seconds.
  EXPECT_EQ(transport(yaml).stall_timeout, std::chrono::seconds(2));
  EXPECT_EQ(transport(yaml).allowed_origins,
            (std::vector<std::string>{"http://localhost:3000", "https://studio.example"}));
  // One origin written without brackets is a list of one.
  EXPECT_EQ(transport("web:\n  allowedOrigins: https://studio.example\n").allowed_origins,
            (std::vector<std::string>{"https://studio.example"}));
}

TEST(HttpServerListen, ATakenPortEndsStartWithTheListenError) {
  auto first = NewWebServer();
  first->With(WithHost("127.0.0.1")).With(WithPort(0));
  auto serving = std::async(std::launch::async, [&] { return first->Start(); });
  // Returns once the first server holds the port, so the second one is certain to find it taken.
  int port = first->WaitListening();
  ASSERT_GT(port, 0);
  std::string log;
  // Installed after the first server is listening, so the start line found below comes from the
  // second.
  log::SetSinkForTest([&](std::string_view line) { log += std::string(line) + "\n"; });
  auto second = NewWebServer();
  second->With(WithHost("127.0.0.1")).With(WithPort(port));
  // Runs on the test's own thread: a failed listen makes Start return without any Shutdown.
  absl::Status why = second->Start();
  // The sink refers to the local string, so it is removed before that string is checked and before
  // the first server logs its own stop.
  log::SetSinkForTest({});
  EXPECT_NE(why.message().find("address already in use"), std::string::npos) << why;
  const std::string started = "Web Server started at 127.0.0.1:" + std::to_string(port) + " ";
  // The start line is logged before listening is tried, so it appears even though the listen
  // fails, and the shutdown line still follows it.
  EXPECT_NE(log.find(started), std::string::npos) << log;
  EXPECT_NE(log.find("Web Server Shutdownd"), std::string::npos) << log;
  EXPECT_LT(log.find(started), log.find("Web Server Shutdownd"));
  // The first server has to be stopped explicitly: the future from std::async waits for its thread
  // when destroyed, and Start would not return.
  first->Shutdown();
  EXPECT_EQ(serving.get().message(), "http: Server closed");
}

}  // namespace
}  // namespace kavrel::http
