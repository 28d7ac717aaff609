// Outgoing HTTP exchanges with outside services: one request, the status and the whole body back,
// bounded in time so that a hung service cannot hold a caller for ever. Only http and https;
// redirects are not followed. The status is reported, not judged. Nothing is logged here.
//
// Get: a plain GET for `web`'s relays (GPU service, web UI), also bounded in body size.
//
//   absl::StatusOr<httpclient::Response> r = httpclient::Get("http://127.0.0.1:60040/sdapi/v1/progress");
//   if (!r.ok()) ...          // no answer: refused, unresolvable, timed out, body too large
//
// Do: one GET or POST bound to a cancellation context (cancelling it ends the exchange at once),
// with headers and a callback when the answer's headers arrive, for the scheduler's calls
// (segmentation, upscale, prompt rewrite, web UI refresh).
//
//   httpclient::Request req{.method = "POST", .url = endpoint + "/api/imgseg-base64",
//                           .headers = {{"Content-Type", "application/json"}},
//                           .body = json, .timeout = std::chrono::seconds(180)};
//   absl::StatusOr<httpclient::Response> res = httpclient::Do(ctx, req);
//   if (!res.ok()) { /* transport: refused, reset, timed out, cancelled; IsTransportError() */ }
//   else if (res->status != 200) { /* res->status_text is "500 Internal Server Error" */ }
//
// Thread-safety: safe from any thread; each call uses its own connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"

namespace kavrel::httpclient {

struct Options {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // the whole exchange
  size_t max_body_bytes = size_t{16} << 20;
};

struct Response {
  long status = 0;
  // The status code and its reason phrase, as in the status line: "200 OK" (Do only).
  std::string status_text{};
  std::string body{};
};

absl::StatusOr<Response> Get(const std::string& url, const Options& options = {});

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};  // sent with POST
  // The whole exchange: connecting, sending and reading the answer.
  std::chrono::milliseconds timeout{30000};
  // Called once, on the calling thread, as soon as the answer's headers have arrived (status >=
  // 200), before its body is read.
  std::function<void(int status)> on_headers{};
};

// An error only when no whole answer arrived (transport failure, time limit, `ctx` ended); an
// answer with any HTTP status is a Response.
absl::StatusOr<Response> Do(const ContextPtr& ctx, const Request& request);

// Whether `status` came from Do() failing in transport (no answer), as opposed to any other error.
bool IsTransportError(const absl::Status& status);

// "<code> <reason>" with the standard reason phrase ("500 Internal Server Error"); just the code
// for codes without one.
std::string StatusText(int status);

// `value` encoded as a URL query component ("a b&c" -> "a+b%26c").
std::string QueryEscape(std::string_view value);

}  // namespace kavrel::httpclient
