/*
 * Keeps a table of routes by path and then method, and turns a request into a match that can be
 * asked for its lane and body limit before it is served. Global steps are copied in front of each
 * route's own steps at registration, so serving a route runs a single chain. Setup mistakes, such
 * as late middleware or a duplicate route, print a message and abort the process.
 */
#include "appserver/http/router.h"

#include <cstdlib>
#include <cstdio>

namespace kavrel::http {

void Router::Use(HandlersChain middleware) {
  if (!routes_.empty()) {
    std::fprintf(stderr, "http router: global middleware added after routes\n");
    std::abort();
  }
  // Appends, so several calls before the first route add up in call order.
  for (HandlerFunc& m : middleware) global_.push_back(std::move(m));
}

void Router::GET(std::string path, HandlersChain chain, RouteOptions options) {
  Handle("GET", std::move(path), std::move(chain), options);
}

void Router::POST(std::string path, HandlersChain chain, RouteOptions options) {
  Handle("POST", std::move(path), std::move(chain), options);
}

void Router::Handle(std::string method, std::string path, HandlersChain chain,
                    RouteOptions options) {
  // Method and path are copied, not moved, because the table insertion and the error message below
  // still need them.
  Route route{method, path, global_, options};
  for (HandlerFunc& step : chain) route.chain.push_back(std::move(step));
  if (!routes_[path].emplace(method, std::move(route)).second) {
    std::fprintf(stderr, "http router: route %s %s registered twice\n", method.c_str(),
                 path.c_str());
    std::abort();
  }
}

// Null both for an unknown path and for a known path without this method; Find treats the two
// alike.
const Route* Router::Lookup(std::string_view method, std::string_view path) const {
  auto by_path = routes_.find(path);
  if (by_path == routes_.end()) return nullptr;
  auto by_method = by_path->second.find(method);
  return by_method == by_path->second.end() ? nullptr : &by_method->second;
}

RouteMatch Router::Find(std::string_view method, std::string_view path,
                        std::string_view raw_query) const {
  RouteMatch match;
  if (const Route* route = Lookup(method, path)) {
    match.kind = RouteMatch::Kind::kRoute;
    // Points into the table. Map nodes do not move when routes are added, so the match stays
    // usable as long as the router lives.
    match.route = route;
    return match;
  }
  // The same path with the trailing slash added or taken away.
  std::string other(path);
  // The size test keeps "/" from being cut down to an empty path.
  if (other.size() > 1 && other.back() == '/') {
    other.pop_back();
  } else {
    other.push_back('/');
  }
  // Redirects only when the other spelling is registered for this same method.
  if (Lookup(method, other) != nullptr) {
    match.kind = RouteMatch::Kind::kRedirect;
    // 307 makes the client repeat the method and body; after a 301 many clients would turn a POST
    // into a GET.
    match.redirect_status = method == "GET" ? 301 : 307;
    match.location = other;
    if (!raw_query.empty()) {
      match.location.push_back('?');
      match.location.append(raw_query);
    }
  }
  return match;
}

Lane Router::LaneOf(const RouteMatch& match) const {
  if (match.kind == RouteMatch::Kind::kRoute) return match.route->options.lane;
  return Lane::kInline;
}

size_t Router::BodyLimitOf(const RouteMatch& match) const {
  if (match.kind == RouteMatch::Kind::kRoute) return match.route->options.max_body_bytes;
  return kSmallBody;
}

void Router::Serve(const RouteMatch& match, Context& c) const {
  switch (match.kind) {
    case RouteMatch::Kind::kRoute:
      c.Run(&match.route->chain);
      return;
    case RouteMatch::Kind::kRedirect:
      c.response().SetStatus(match.redirect_status);
      c.response().SetHeader("Location", match.location);
      return;
    case RouteMatch::Kind::kNotFound:
      // Set before the chain runs, so global middleware sees the 404 and can still replace it.
      c.response().SetStatus(404);
      c.Run(&global_);
      return;
  }
}

void Router::Dispatch(Context& c) const {
  Serve(Find(c.request().method(), c.request().path(), c.request().raw_query()), c);
}

}  // namespace kavrel::http
