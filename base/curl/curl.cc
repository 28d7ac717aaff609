/*
 * Prepares libcurl handles and runs one transfer at a time on a private multi handle, so that a
 * context can interrupt it. A caller gets a handle from NewEasy, may attach a Body, and passes the
 * handle to Perform, which alternates between moving data and polling until the transfer or the
 * context ends. During that loop libcurl calls AppendBody, whose refusal of a chunk comes back as
 * a failed transfer.
 */
#include "base/curl/curl.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>

namespace kavrel::curl {
namespace {

struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  // Subtracting cannot wrap while the body is within its limit, whereas adding could with the
  // default maximum limit. A chunk that does not fit is dropped whole: with limit 9, a first chunk
  // of 10 bytes leaves the body empty.
  if (n > body->limit - body->bytes.size()) {
    body->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  body->bytes.append(data, n);
  return n;
}

}  // namespace

absl::StatusOr<EasyPtr> NewEasy(const std::string& url, std::chrono::milliseconds timeout) {
  // curl_global_init is not thread-safe and must come before any other call.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  EasyPtr easy(curl_easy_init());
  if (!easy) return absl::InternalError("cannot create an HTTP client");
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  return easy;
}

void CollectBody(CURL* easy, Body* body) {
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, body);
}

std::optional<long> FinalHeadersEnd(CURL* easy, std::string_view line) {
  if (line != "\r\n" && line != "\n") return std::nullopt;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return std::nullopt;
  return status;
}

absl::Status Perform(CURL* easy, const ContextPtr& ctx, CURLcode* result_out) {
  if (result_out != nullptr) *result_out = CURLE_OK;
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) {
    if (result_out != nullptr) *result_out = CURLE_OUT_OF_MEMORY;
    return absl::InternalError("cannot create a curl multi handle");
  }
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_multi_add_handle(multi.get(), easy);

  absl::Status ended_by_context;
  CURLcode result = CURLE_OK;
  {
    // This block ends before the multi handle is cleaned up, so the callback is unregistered while
    // `m` is still valid.
    CURLM* m = multi.get();
    // Wakes the poll below at once when the context is cancelled.
    std::stop_callback wake(ctx->StopToken(), [m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      curl_multi_perform(m, &running);
      // Checked before the context, so a transfer that finishes in this step keeps its own result
      // even if the context has just ended.
      if (running == 0) break;
      if (absl::Status err = ctx->Err(); !err.ok()) {
        ended_by_context = err;
        break;
      }
      auto wait = std::chrono::milliseconds(1000);
      if (auto deadline = ctx->Deadline()) {
        // The cast drops fractions, so the extra millisecond avoids polling with zero just before
        // the deadline: 0.4 ms left becomes 1, not 0.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - Context::Clock::now() + std::chrono::milliseconds(1));
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
      }
      curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), easy);
  // Copied before the buffer is detached; the buffer lives on this stack frame, and the handle
  // must not keep pointing to it.
  const std::string reason = error_buffer[0] ? error_buffer : curl_easy_strerror(result);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  if (result_out != nullptr) *result_out = result;

  // Must come first: an interrupted transfer leaves `result` at CURLE_OK and would otherwise be
  // reported as a success.
  if (!ended_by_context.ok()) return ended_by_context;
  if (result != CURLE_OK) {
    return absl::Status(result == CURLE_OPERATION_TIMEDOUT ? absl::StatusCode::kDeadlineExceeded
                                                           : absl::StatusCode::kUnavailable,
                        reason);
  }
  return absl::OkStatus();
}

}  // namespace kavrel::curl
