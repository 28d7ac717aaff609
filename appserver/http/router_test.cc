/*
 * Drives a small router through Dispatch and checks which steps ran, in what order, and what
 * response came out. The fixture's steps write their names to a shared trace, which Serve clears
 * before each request, so a trace describes the latest request alone. Lane and body limit tests
 * ask Find directly and run no chain.
 */
#include "appserver/http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrel::http {
namespace {

class HttpRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first step wraps the rest by calling Next; the second returns without calling it, and
    // the chain is still expected to go on.
    router_.Use({[this](Context& c) {
                   trace_.push_back("global-before");
                   c.Next();
                   trace_.push_back("global-after");
                 },
                 [this](Context&) { trace_.push_back("plain"); }});
    router_.GET("/a", {[this](Context& c) {
                  trace_.push_back("a");
                  c.response().Write("A");
                }});
    // The second step must not run: its "never" in a trace would mean that Abort did not stop the
    // chain.
    router_.POST("/b", {[this](Context& c) {
                          trace_.push_back("stop");
                          c.Abort();
                        },
                        [this](Context&) { trace_.push_back("never"); }});
  }

  // Returns a copy of the response, because the context ends with this call.
  Response Serve(const std::string& method, const std::string& target) {
    trace_.clear();
    Context c(Request(method, target, {}, ""));
    router_.Dispatch(c);
    return c.response();
  }

  Router router_;
  std::vector<std::string> trace_;
};

TEST_F(HttpRouterTest, RunsGlobalMiddlewareAroundTheRoute) {
  Response r = Serve("GET", "/a");
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.body(), "A");
  EXPECT_EQ(trace_, (std::vector<std::string>{"global-before", "plain", "a", "global-after"}));
}

TEST_F(HttpRouterTest, AbortStopsTheChain) {
  Serve("POST", "/b");
  // "global-after" is still there: Abort skips later steps, but a step already waiting in Next
  // resumes.
  EXPECT_EQ(trace_, (std::vector<std::string>{"global-before", "plain", "stop", "global-after"}));
}

TEST_F(HttpRouterTest, UnmatchedRequestsRunTheGlobalMiddlewareAndGet404) {
  // One unknown path, then known paths asked with a method they are not registered for; none has a
  // slash variant that would redirect.
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/nope"}, {"POST", "/a"}, {"GET", "/b"}, {"DELETE", "/a"}}) {
    Response r = Serve(method, target);
    EXPECT_EQ(r.status(), 404) << method << " " << target;
    EXPECT_EQ(r.body(), "");
    EXPECT_EQ(trace_, (std::vector<std::string>{"global-before", "plain", "global-after"}));
  }
}

TEST_F(HttpRouterTest, TrailingSlashRedirectsByMethod) {
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  };
  // For "/a/?x=1" the path "/a/" loses its slash and the raw query is put back, giving "/a?x=1".
  const Case cases[] = {
      {"GET", "/a/", 301, "/a"},
      {"GET", "/a/?x=1", 301, "/a?x=1"},
      {"POST", "/b/", 307, "/b"},
      {"POST", "/a/", 404, ""},  // only the same method's routes count
  };
  for (const Case& c : cases) {
    Response r = Serve(c.method, c.target);
    EXPECT_EQ(r.status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("Location"), c.location) << c.target;
    // The 404 row is left out because an unmatched request does run the global steps.
    if (c.status != 404) {
      EXPECT_TRUE(trace_.empty()) << "redirects run no middleware";
    }
  }
}

TEST_F(HttpRouterTest, LanesFollowTheRoute) {
  // Adding a route after SetUp is fine; only Use is barred once routes exist.
  router_.GET("/inline", {[](Context&) {}}, {.lane = Lane::kInline});
  EXPECT_EQ(router_.LaneOf(router_.Find("GET", "/inline")), Lane::kInline);
  // "/a" was added without options, so it shows the default lane.
  EXPECT_EQ(router_.LaneOf(router_.Find("GET", "/a")), Lane::kWorker);
  EXPECT_EQ(router_.LaneOf(router_.Find("GET", "/zzz")), Lane::kInline);
}

TEST_F(HttpRouterTest, BodyLimitsFollowTheRoute) {
  router_.POST("/upload", {[](Context&) {}}, {.max_body_bytes = kLargestBody});
  EXPECT_EQ(router_.BodyLimitOf(router_.Find("POST", "/upload")), kLargestBody);
  EXPECT_EQ(router_.BodyLimitOf(router_.Find("POST", "/b")), kSmallBody);
  // Redirects and unmatched requests take small bodies, whatever route they resemble.
  EXPECT_EQ(router_.BodyLimitOf(router_.Find("POST", "/upload/")), kSmallBody);
  // The path is registered for POST only, so a GET finds no route and does not inherit its large
  // limit.
  EXPECT_EQ(router_.BodyLimitOf(router_.Find("GET", "/upload")), kSmallBody);
}

}  // namespace
}  // namespace kavrel::http
