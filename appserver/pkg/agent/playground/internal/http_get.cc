/*
 * Performs one GET through httpclient, passing a client error on unchanged and otherwise returning
 * just the body.
 */
#include "appserver/pkg/agent/playground/internal/http_get.h"

#include "appserver/pkg/httpclient/httpclient.h"

namespace kavrel::playground::internal {

absl::StatusOr<std::string> HttpGet(const std::string& url, const HttpGetOptions& options) {
  absl::StatusOr<httpclient::Response> answer =
      httpclient::Get(url, {.connect_timeout = options.connect_timeout,
                            .timeout = options.timeout,
                            .max_body_bytes = options.max_body_bytes});
  if (!answer.ok()) return answer.status();
  // Moved rather than copied, since a body may be many megabytes.
  return std::move(answer->body);
}

}  // namespace kavrel::playground::internal
