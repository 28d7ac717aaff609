#include "appserver/pkg/httpclient/httpclient.h"

#include "absl/status/status.h"
#include "base/curl/curl.h"

namespace kavrel::httpclient {
namespace {

struct Body {
  std::string bytes;
  size_t max_bytes = 0;
  bool too_large = false;
};

size_t Append(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->bytes.size() + n > body->max_bytes) {
    body->too_large = true;
    return 0;  // aborts the transfer
  }
  body->bytes.append(data, n);
  return n;
}

}  // namespace

absl::StatusOr<Response> Get(const std::string& url, const Options& options) {
  curl::GlobalInit();
  curl::EasyPtr curl(curl_easy_init());
  if (!curl) return absl::InternalError("cannot create HTTP client");
  CURL* c = curl.get();
  Body body;
  body.max_bytes = options.max_body_bytes;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(c);
  if (body.too_large) {
    return absl::ResourceExhaustedError("Get \"" + url + "\": body larger than " +
                                        std::to_string(options.max_body_bytes) + " bytes");
  }
  if (rc != CURLE_OK) {
    return absl::UnavailableError("Get \"" + url + "\": " +
                                  (error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc)));
  }
  Response out;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(body.bytes);
  return out;
}

std::string QueryEscape(std::string_view value) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : value) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
        ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

}  // namespace kavrel::httpclient
