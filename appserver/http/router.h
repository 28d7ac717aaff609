// The route table of `web`: global middleware, routes by method and exact path, and what an
// unmatched request gets.
//
//   Router router;
//   router.Use(I18nMiddleware, Recovery, ReplaceImageHost);      // before any route
//   router.GET("/healthStatus", {HealthStatus}, {.lane = Lane::kInline});
//   router.POST("/api/v1/agent/task/save", {AuthMiddleware(false), Bind(&h, &SaveTaskHandler::SaveTask)});
//
//   RouteMatch m = router.Find("POST", "/api/v1/agent/task/save/");   // a redirect, here
//
// Unmatched requests: a path that differs from a registered one of the same method only by a
// trailing slash is redirected to it (301 for GET, 307 otherwise, without running middleware);
// anything else runs the global middleware alone and is answered 404 with an empty body. A
// registered path asked with another method counts as unmatched (no 405).
//
// Lanes tell the server where a route's chain may run: kInline on the connection's I/O thread
// (only for steps that never block; a request with a body runs on a worker all the same, since
// the global middleware read form bodies), kWorker on the pool for ordinary work, kLongWorker
// on a separate pool for routes that wait on outside services, so they cannot starve the others,
// and kWait on a third for routes that wait minutes for another program's outcome, so they
// cannot fill the long lane.
//
// Body limits: a route takes bodies of at most kSmallBody bytes (request records of a few keys)
// unless it says otherwise; routes that carry pictures (uploads, masks as data URLs) take up to
// kLargestBody, which the server caps with its own limit. Redirects and unmatched requests take
// small bodies. The server reads the limit once the request's header is in, and refuses a
// larger body before reading it.
//
// Thread-safety: built during start-up; Find and Serve are const and safe from any thread after.
#pragma once

#include <cstddef>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "appserver/http/context.h"

namespace kavrel::http {

enum class Lane { kInline, kWorker, kLongWorker, kWait };

// The body limit of a route without pictures: far above any request record, far below what a
// body of millions of tiny JSON values needs to cost seconds and hundreds of megabytes.
inline constexpr size_t kSmallBody = size_t{64} << 10;
// The body limit of a route that carries pictures: whatever the server allows.
inline constexpr size_t kLargestBody = std::numeric_limits<size_t>::max();

struct RouteOptions {
  Lane lane = Lane::kWorker;
  size_t max_body_bytes = kSmallBody;
};

struct Route {
  std::string method;
  std::string path;
  HandlersChain chain;  // global middleware followed by the route's own steps
  RouteOptions options;
};

struct RouteMatch {
  enum class Kind { kRoute, kRedirect, kNotFound };
  Kind kind = Kind::kNotFound;
  const Route* route = nullptr;  // kRoute
  int redirect_status = 0;       // kRedirect: 301 or 307
  std::string location;          // kRedirect: the registered path (with the request's query)
};

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Appends global middleware. Must be called before the first route is added: a route keeps
  // the global steps it saw when it was added.
  void Use(HandlersChain middleware);
  void GET(std::string path, HandlersChain chain, RouteOptions options = {});
  void POST(std::string path, HandlersChain chain, RouteOptions options = {});
  void Handle(std::string method, std::string path, HandlersChain chain, RouteOptions options);

  // What serves `method` + `path` (a decoded path); `raw_query` is carried into a redirect.
  RouteMatch Find(std::string_view method, std::string_view path,
                  std::string_view raw_query = {}) const;
  // The lane a match runs in: the route's, or kInline for redirects and unmatched requests
  // (global middleware never block).
  Lane LaneOf(const RouteMatch& match) const;
  // The largest body a match takes: the route's, or kSmallBody for redirects and unmatched
  // requests.
  size_t BodyLimitOf(const RouteMatch& match) const;
  // Runs the match in `c`: the route's chain, the redirect, or the global middleware with a 404.
  void Serve(const RouteMatch& match, Context& c) const;
  // Find + Serve.
  void Dispatch(Context& c) const;

  // Path -> method -> route.
  using RouteTable = std::map<std::string, std::map<std::string, Route, std::less<>>, std::less<>>;
  const RouteTable& routes() const { return routes_; }

 private:
  const Route* Lookup(std::string_view method, std::string_view path) const;

  HandlersChain global_;
  RouteTable routes_;
};

// A route step that calls a method of a shared handler object.
template <typename H>
HandlerFunc Bind(const H* handler, void (H::*method)(Context&) const) {
  return [handler, method](Context& c) { (handler->*method)(c); };
}

}  // namespace kavrel::http
