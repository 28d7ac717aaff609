// Do: one exchange bound to a cancellation context (see httpclient.h).
#include <map>
#include <optional>
#include <string>

#include "absl/strings/cord.h"
#include "appserver/pkg/httpclient/httpclient.h"
#include "base/curl/curl.h"

namespace kavrel::httpclient {
namespace {

// Key of the payload that marks a status as a transport failure. The code alone would not do,
// since other errors can carry the same one.
constexpr char kTransportPayload[] = "kavrel.httpclient/transport";

// State shared between Do and the header callback. It lives on the stack of Do and holds borrowed
// pointers, so it is valid only while that call runs.
struct Transfer {
  CURL* easy = nullptr;
  Response response{};
  std::string reason{};  // of the last status line seen
  bool headers_done = false;
  const std::function<void(int)>* on_headers = nullptr;
};

// Curl hands over one header line per call, without a terminating NUL, so the length must be used.
// Returning anything but the full byte count would make curl abort the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 500 Internal Server Error\r\n": keep the reason phrase (HTTP/2 has none).
    std::string_view rest = line.substr(0, line.find_first_of("\r\n"));
    // In "HTTP/1.1 500 Internal Server Error" the spaces are at 8 and 12, so the reason starts at
    // 13. Without a second space the reason is empty. A later status line overwrites it, so an
    // interim answer leaves nothing behind.
    size_t first = rest.find(' ');
    size_t second = first == std::string_view::npos ? first : rest.find(' ', first + 1);
    t->reason = second == std::string_view::npos ? "" : std::string(rest.substr(second + 1));
  } else if (std::optional<long> status = curl::FinalHeadersEnd(t->easy, line);
             status.has_value() && !t->headers_done) {
    // Set before the callback runs, so that on_headers is called at most once per exchange.
    t->headers_done = true;
    t->response.status = *status;
    t->response.status_text = t->reason.empty() ? StatusText(static_cast<int>(*status))
                                                : std::to_string(*status) + " " + t->reason;
    // The caller may leave on_headers unset, and calling an empty std::function would throw.
    if (*t->on_headers) (*t->on_headers)(static_cast<int>(*status));
  }
  return n;
}

absl::Status Transport(absl::StatusCode code, const std::string& message) {
  absl::Status s(code, message);
  // Only the presence of the payload is tested; its value carries no meaning.
  s.SetPayload(kTransportPayload, absl::Cord("1"));
  return s;
}

}  // namespace

bool IsTransportError(const absl::Status& status) {
  return !status.ok() && status.GetPayload(kTransportPayload).has_value();
}

std::string StatusText(int status) {
  // Allocated once and never freed, so it stays usable while other static objects are destroyed at
  // exit.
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
  // A context that has already ended is reported as a transport failure before any handle is
  // created. The method and handle errors that follow carry no such mark.
  if (absl::Status err = ctx->Err(); !err.ok()) {
    return Transport(err.code(), std::string(err.message()));
  }
  if (request.method != "GET" && request.method != "POST") {
    return absl::InvalidArgumentError("unsupported method " + request.method);
  }
  absl::StatusOr<curl::EasyPtr> easy = curl::NewEasy(request.url, request.timeout);
  if (!easy.ok()) return easy.status();

  // Curl would add "Expect: 100-continue" to large bodies; the services get only what is asked.
  curl_slist* raw = curl_slist_append(nullptr, "Expect:");
  // An "Expect:" entry with no value makes curl leave that header out. curl_slist_append copies
  // its string, so the temporary may go at once.
  for (const auto& [name, value] : request.headers) {
    raw = curl_slist_append(raw, (name + ": " + value).c_str());
  }
  // Curl does not copy the list, so its owner has to live until Perform has returned.
  curl::SlistPtr headers(raw);

  CURL* e = easy->get();
  Transfer transfer;
  transfer.easy = e;
  transfer.on_headers = &request.on_headers;
  curl::Body body;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl::CollectBody(e, &body);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The explicit size lets the body contain NUL bytes; otherwise curl would measure it with
    // strlen.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Curl keeps only this pointer, so request.body must stay unchanged until Perform returns.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  absl::Status done = curl::Perform(e, ctx);
  if (!done.ok()) {
    const std::string what =
        std::string(request.method == "POST" ? "Post" : "Get") + " \"" + request.url + "\": ";
    // Keeps the code of the failure, so callers can tell a time limit from a cancellation. A
    // partly received body is dropped.
    return Transport(done.code(), what + std::string(done.message()));
  }
  transfer.response.body = std::move(body.bytes);
  return std::move(transfer.response);
}

}  // namespace kavrel::httpclient
