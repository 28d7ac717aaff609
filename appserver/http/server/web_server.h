// `WebServer`: the HTTP server of `web`. It owns the route table, listens, reads requests, runs
// each request's chain and writes the answer.
//
//   auto server = http::NewWebServer();
//   server->With(http::WithPort(8080)).With(http::WithMetricsPort(3000));
//   SetupRouter(server->router());
//   absl::Status why = server->Start();   // returns when stopped: never OK
//
// Threads: a few I/O threads own the connections and never block; a route's chain runs on the
// I/O thread only for routes registered with Lane::kInline (and for redirects and unmatched
// requests) and only when the request has no body; every other request runs on a bounded pool
// of workers (Lane::kWorker), on a separate pool for routes that wait on outside services
// (Lane::kLongWorker), or on a third for routes that wait minutes for another program's outcome
// (Lane::kWait), so that long waits cannot take every worker and the longest cannot take the
// long lane. The answer goes back to the connection's I/O thread to be written.
//
// Every request is read whole before its chain runs; a body above its route's limit (the route's
// own, router.h, and never above web.maxBodyBytes) is refused with HTTP 413 and a 2002 envelope
// as soon as the header shows it, or once the body passes the limit, and the connection is
// closed; a request that does not parse is answered 400. A connection that sends nothing, or
// sends too slowly, for the read time-out is closed, and so is one that does not take its answer
// within the write time-out. While a chain runs no time-out applies: a request runs to its own
// end even when its client has gone.
//
// Connections: at most web.maxConnections are open at once (fewer when the descriptor limit
// would not allow them). At the cap a new connection is accepted only when another ends: the one
// idle the longest (waiting for a request to begin) is closed to make room, or when none is idle,
// the one whose request has waited longest for its next bytes once that wait has lasted
// web.stallTimeout (a client that sent a byte and stopped holds its place no better than one
// that sent nothing; a request that keeps arriving, however slowly, is not closed). When
// accepting fails for want of descriptors such a connection is closed as well, and accepting
// pauses, longer with every failure in a row (up to a second), instead of retrying at once.
//
// Host names and origins: every request acts as the one fixed user, so a web page must not be
// able to drive the API through a visitor's browser. A request whose Host header is not a host
// of web.allowedHosts with an optional numeric port (a page on a rebinding domain sends its own
// name), or that carries an Origin header of another origin than the host and port it was sent
// to and than those of web.allowedOrigins (a page of another site, or of another port of this
// machine), is refused with HTTP 403 and the 2006 envelope before any middleware or route runs,
// and logged (allowed_hosts.h). Unset, the list of hosts holds the loopback names ("localhost",
// "127.0.0.1", "::1") and the listen host; an empty list allows every host and origin, for
// deployments behind a gateway that checks them itself. A request without Origin (a script, or a
// page's own same-origin read) is judged by its Host alone.
//
// Settings (configs::WebTransportSettings has the defaults; defaults in brackets):
//   web.maxBodyBytes   largest request body of any route      [33554432]
//   web.readTimeout    seconds to receive one whole request   [60]
//   web.writeTimeout   seconds to deliver one answer          [60]
//   web.ioThreads      I/O threads                            [2]
//   web.workers        workers for ordinary routes            [32]
//   web.longWorkers    workers for routes that wait on others [16]
//   web.waitWorkers    workers for upscale waits              [64]
//   web.maxConnections open connections                      [1000]
//   web.stallTimeout   seconds a request may pause at the cap [5]
//   web.allowedHosts   host names served (a list)             [loopback names, listen host]
//   web.allowedOrigins other origins whose pages may call     [none]
//
// Thread-safety: configure (With, router(), SetTransport) before Start; Shutdown may be called
// from any thread at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "appserver/http/router.h"
#include "appserver/pkg/configs/settings.h"

namespace kavrel::http {

// `options`.
struct ServerOptions {
  int port = 0;
  int metrics_port = 0;
  std::string host;  // empty: every interface
  // The metrics endpoint's address (IPv4); empty: every interface.
  std::string metrics_host = "127.0.0.1";
};
using Option = std::function<void(ServerOptions&)>;
Option WithPort(int port);
Option WithMetricsPort(int metrics_port);
Option WithMetricsHost(std::string metrics_host);
Option WithHost(std::string host);

// The server's limits: the `web.*` transport settings.
using TransportSettings = configs::WebTransportSettings;

class WebServer {
 public:
  virtual ~WebServer() = default;

  // Applies an option to the options record; returns the same server so calls chain.
  virtual WebServer& With(const Option& option) = 0;
  virtual const ServerOptions& options() const = 0;
  // Takes the limits; logs a warning for each allowed origin that is not one
  // ("web.allowedOrigins: %v is no origin (scheme://host[:port]); it allows nothing").
  virtual void SetTransport(const TransportSettings& settings) = 0;
  virtual Router& router() = 0;

  // Logs "Web Server started at %v " with host:port, listens and serves until Shutdown or a
  // failed listen, then runs the shutdown hooks (10 s limit), logs "Web Server Shutdownd" and
  // returns why it stopped: the listen error, or "http: Server closed". When metrics_port > 0 the
  // metrics endpoint is started first on metrics_host, in a thread of its own.
  virtual absl::Status Start() = 0;
  // Stops accepting connections at once; Start then returns. Running requests are not awaited.
  virtual void Shutdown() = 0;
  // The port actually bound (useful with port 0), once listening; blocks until then. 0 when the
  // listen failed or the server was shut down first.
  virtual int WaitListening() = 0;
};

// `NewWebServer`: an empty options record and a router without middleware.
std::unique_ptr<WebServer> NewWebServer();

}  // namespace kavrel::http
