// Plain HTTP GET for the catalogue's calls to the GPU service and the web UI: httpclient::Get with
// the catalogue's limits, the body alone back. No headers, no query of its own, status code not
// examined, bounded by time-outs so that a hung service cannot hang a start-up or a request.
#pragma once

#include <chrono>
#include <string>

#include "absl/status/statusor.h"

namespace kavrel::playground::internal {

struct HttpGetOptions {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds timeout{15000};  // whole transfer
  size_t max_body_bytes = 64 << 20;
};

// The whole body; an error when no answer arrives (refused, unresolvable, timed out) or the body
// exceeds the limit.
absl::StatusOr<std::string> HttpGet(const std::string& url, const HttpGetOptions& options);

}  // namespace kavrel::playground::internal
