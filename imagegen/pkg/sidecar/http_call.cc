/*
 * Runs one blocking libcurl exchange and gathers its answer through two callbacks that share a
 * Transfer on DoHttp's stack. While Perform runs, the header callback records the status and
 * notifies the caller, and the body callback appends each chunk. Whether headers_done was set
 * decides how a failure is reported: before it as the call's error, after it as read_error beside
 * the partial body.
 */
#include "imagegen/pkg/sidecar/http_call.h"

#include <optional>
#include <string>

#include "base/curl/curl.h"

namespace imagegen::sidecar {
namespace {

struct Transfer {
  CURL* easy = nullptr;
  HttpResponse response;
  bool headers_done = false;
  // Points into the caller's request; the function may be empty, so it is tested before the call.
  const std::function<void(long)>* on_headers = nullptr;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string& body = t->response.body;
  // Reserves on the first chunk only: a declared length of 1000 gives room for 1064 bytes, so
  // appending that body never reallocates.
  if (body.empty()) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      body.reserve(static_cast<size_t>(length) + kBodyPadding);
    }
  }
  body.append(data, n);
  // Any other count would make libcurl abort the transfer.
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::optional<long> status = kavrel::curl::FinalHeadersEnd(t->easy, std::string_view(data, n));
  if (status.has_value() && !t->headers_done) {
    t->headers_done = true;
    t->response.status = *status;
    if (*t->on_headers) (*t->on_headers)(*status);
  }
  return n;
}

}  // namespace

absl::StatusOr<HttpResponse> DoHttp(const HttpRequest& request, const ContextPtr& ctx) {
  const std::string what = std::string(request.post ? "Post" : "Get") + " \"" + request.url + "\": ";
  absl::StatusOr<kavrel::curl::EasyPtr> easy = kavrel::curl::NewEasy(request.url, request.timeout);
  if (!easy.ok()) return absl::Status(easy.status().code(), what + std::string(easy.status().message()));

  // Curl would add "Accept: */*" and, for large bodies, "Expect: 100-continue"; the web UI gets
  // only the content type.
  curl_slist* raw_headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // A name with nothing after its colon makes libcurl leave that header out.
  raw_headers = curl_slist_append(raw_headers, "Accept:");
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  kavrel::curl::SlistPtr headers(raw_headers);

  CURL* e = easy->get();
  Transfer transfer;
  transfer.easy = e;
  transfer.on_headers = &request.on_headers;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (request.post) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // libcurl keeps this pointer without copying; a null one would make it ask a read callback for
    // the body.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  absl::Status failure = kavrel::curl::Perform(e, ctx);
  if (!failure.ok()) failure = absl::Status(failure.code(), what + std::string(failure.message()));
  if (!failure.ok() && !transfer.headers_done) return failure;
  HttpResponse response = std::move(transfer.response);
  response.read_error = failure;
  // Still needed when no length was declared or the body is empty: 0 bytes need capacity 64.
  if (response.body.capacity() < response.body.size() + kBodyPadding) {
    response.body.reserve(response.body.size() + kBodyPadding);
  }
  return response;
}

}  // namespace imagegen::sidecar
