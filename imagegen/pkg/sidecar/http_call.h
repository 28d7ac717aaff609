// One HTTP exchange with the web UI over libcurl, bound to a cancellation context and an overall
// time limit. Internal to the web UI client.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "imagegen/pkg/sidecar/context.h"

namespace imagegen::sidecar {

// Bytes of slack kept allocated after every response body, so a JSON parser that reads ahead in
// blocks (simdjson) can parse the body in place instead of copying it.
inline constexpr size_t kBodyPadding = 64;

struct HttpResponse {
  long status = 0;
  // The whole body; capacity() >= size() + kBodyPadding.
  std::string body;
  // Set when the status line and headers arrived but the body broke off (cancelled, timed out,
  // connection lost); `body` then holds what was read.
  absl::Status read_error;
};

struct HttpRequest {
  bool post = false;       // POST, else GET
  std::string url;
  std::string_view body;   // not copied; must outlive the call
  std::chrono::milliseconds timeout{180000};  // connecting, sending, waiting and reading
  // Called once, from the calling thread, when the final status line and headers have arrived.
  std::function<void(long status)> on_headers;
};

// Sends the request with the header "Content-Type: application/json" and no other optional
// header. Returns the response whatever its status, or the transport error when no answer's
// headers arrived (refused, timed out, the context ended): `Post "<url>": <reason>`, with the
// context's own error text as reason when it ended the call.
absl::StatusOr<HttpResponse> DoHttp(const HttpRequest& request, const ContextPtr& ctx);

}  // namespace imagegen::sidecar
