// Do: one exchange bound to a cancellation context (see httpclient.h).
#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

#include "absl/strings/cord.h"
#include "appserver/pkg/httpclient/httpclient.h"

namespace kavrel::httpclient {
namespace {

constexpr char kTransportPayload[] = "kavrel.httpclient/transport";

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
  Response response{};
  std::string reason{};  // of the last status line seen
  bool headers_done = false;
  const std::function<void(int)>* on_headers = nullptr;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->response.body.append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 500 Internal Server Error\r\n": keep the reason phrase (HTTP/2 has none).
    std::string_view rest = line.substr(0, line.find_first_of("\r\n"));
    size_t first = rest.find(' ');
    size_t second = first == std::string_view::npos ? first : rest.find(' ', first + 1);
    t->reason = second == std::string_view::npos ? "" : std::string(rest.substr(second + 1));
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // Interim answers (100 Continue) end with an empty line too; only the final one counts.
    if (status >= 200 && !t->headers_done) {
      t->headers_done = true;
      t->response.status = status;
      t->response.status_text = t->reason.empty() ? StatusText(static_cast<int>(status))
                                                  : std::to_string(status) + " " + t->reason;
      if (*t->on_headers) (*t->on_headers)(static_cast<int>(status));
    }
  }
  return n;
}

absl::Status Transport(absl::StatusCode code, const std::string& message) {
  absl::Status s(code, message);
  s.SetPayload(kTransportPayload, absl::Cord("1"));
  return s;
}

}  // namespace

bool IsTransportError(const absl::Status& status) {
  return !status.ok() && status.GetPayload(kTransportPayload).has_value();
}

std::string StatusText(int status) {
  static const auto* kReasons = new std::map<int, std::string>{
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {413, "Request Entity Too Large"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = kReasons->find(status);
  return it == kReasons->end() ? std::to_string(status) : std::to_string(status) + " " + it->second;
}

absl::StatusOr<Response> Do(const ContextPtr& ctx, const Request& request) {
  EnsureCurlInitialised();
  if (absl::Status err = ctx->Err(); !err.ok()) {
    return Transport(err.code(), std::string(err.message()));
  }
  if (request.method != "GET" && request.method != "POST") {
    return absl::InvalidArgumentError("unsupported method " + request.method);
  }
  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return absl::InternalError("cannot create an HTTP client");

  // Curl would add "Expect: 100-continue" to large bodies; the services get only what is asked.
  curl_slist* raw = curl_slist_append(nullptr, "Expect:");
  for (const auto& [name, value] : request.headers) {
    raw = curl_slist_append(raw, (name + ": " + value).c_str());
  }
  std::unique_ptr<curl_slist, CurlSlistDeleter> headers(raw);

  Transfer transfer;
  transfer.easy = easy.get();
  transfer.on_headers = &request.on_headers;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  if (request.method == "POST") {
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
    CURLM* m = multi.get();
    // Wakes the poll below at once when the context is cancelled.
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

  const std::string what =
      std::string(request.method == "POST" ? "Post" : "Get") + " \"" + request.url + "\": ";
  if (!ended_by_context.ok()) {
    return Transport(ended_by_context.code(), what + std::string(ended_by_context.message()));
  }
  if (result != CURLE_OK) {
    std::string reason = error_buffer[0] ? error_buffer : curl_easy_strerror(result);
    return Transport(result == CURLE_OPERATION_TIMEDOUT ? absl::StatusCode::kDeadlineExceeded
                                                        : absl::StatusCode::kUnavailable,
                     what + reason);
  }
  return std::move(transfer.response);
}

}  // namespace kavrel::httpclient
