#include "imagegen/pkg/sidecar/http_call.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace imagegen::sidecar {
namespace {

struct CurlEasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

void EnsureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* easy = nullptr;
  HttpResponse response;
  bool headers_done = false;
  const std::function<void(long)>* on_headers = nullptr;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string& body = t->response.body;
  if (body.empty()) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      body.reserve(static_cast<size_t>(length) + kBodyPadding);
    }
  }
  body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // Interim answers (100 Continue) end with an empty line too; only the final one counts.
    if (status >= 200 && !t->headers_done) {
      t->headers_done = true;
      t->response.status = status;
      if (*t->on_headers) (*t->on_headers)(status);
    }
  }
  return n;
}

}  // namespace

absl::StatusOr<HttpResponse> DoHttp(const HttpRequest& request, const ContextPtr& ctx) {
  EnsureCurlInitialised();
  const std::string what = std::string(request.post ? "Post" : "Get") + " \"" + request.url + "\": ";
  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return absl::InternalError(what + "cannot create a curl handle");

  // Curl would add "Accept: */*" and, for large bodies, "Expect: 100-continue"; the web UI gets
  // only the content type.
  curl_slist* raw_headers = curl_slist_append(nullptr, "Content-Type: application/json");
  raw_headers = curl_slist_append(raw_headers, "Accept:");
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, CurlSlistDeleter> headers(raw_headers);

  Transfer transfer;
  transfer.easy = easy.get();
  transfer.on_headers = &request.on_headers;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (request.post) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  curl_multi_add_handle(multi.get(), e);

  absl::Status ended_by_context;
  CURLcode result = CURLE_OK;
  {
    // Wakes the poll below at once when the context is cancelled.
    CURLM* m = multi.get();
    std::stop_callback wake(ctx->StopToken(), [m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      curl_multi_perform(m, &running);
      if (running == 0) break;
      if (absl::Status err = ctx->Err(); !err.ok()) {
        ended_by_context = err;
        break;
      }
      auto wait = std::chrono::milliseconds(1000);
      if (auto deadline = ctx->Deadline()) {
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
  curl_multi_remove_handle(multi.get(), e);

  absl::Status failure;
  if (!ended_by_context.ok()) {
    failure = absl::Status(ended_by_context.code(), what + std::string(ended_by_context.message()));
  } else if (result != CURLE_OK) {
    std::string reason = error_buffer[0] ? error_buffer : curl_easy_strerror(result);
    const absl::StatusCode code = result == CURLE_OPERATION_TIMEDOUT
                                      ? absl::StatusCode::kDeadlineExceeded
                                      : absl::StatusCode::kUnavailable;
    failure = absl::Status(code, what + reason);
  }
  if (!failure.ok() && !transfer.headers_done) return failure;
  HttpResponse response = std::move(transfer.response);
  response.read_error = failure;
  if (response.body.capacity() < response.body.size() + kBodyPadding) {
    response.body.reserve(response.body.size() + kBodyPadding);
  }
  return response;
}

}  // namespace imagegen::sidecar
