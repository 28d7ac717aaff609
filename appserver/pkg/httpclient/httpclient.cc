/*
 * Implements the plain GET with a cap on body size, and the escaping of query values. Get sets up
 * a curl handle, collects the body up to the limit and turns each outcome into a Response or an
 * error; it runs on the background context, so only its time limits end a hung exchange.
 */
#include "appserver/pkg/httpclient/httpclient.h"

#include "absl/status/status.h"
#include "base/curl/curl.h"

namespace kavrel::httpclient {

absl::StatusOr<Response> Get(const std::string& url, const Options& options) {
  absl::StatusOr<curl::EasyPtr> easy = curl::NewEasy(url, options.timeout);
  if (!easy.ok()) return easy.status();
  CURL* c = easy->get();
  curl::Body body{.limit = options.max_body_bytes};
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl::CollectBody(c, &body);
  const absl::Status done = curl::Perform(c, Context::Background());
  // Tested before the transfer result, so an oversized body is reported as such whatever Perform
  // returned.
  if (body.too_large) {
    return absl::ResourceExhaustedError("Get \"" + url + "\": body larger than " +
                                        std::to_string(options.max_body_bytes) + " bytes");
  }
  // Every other transfer failure becomes Unavailable, time limits included; Do keeps the original
  // code instead.
  if (!done.ok()) return absl::UnavailableError("Get \"" + url + "\": " + std::string(done.message()));
  Response out;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(body.bytes);
  return out;
}

std::string QueryEscape(std::string_view value) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: 0xE5 gives the indexes 14 and 5, "%E5", while a negative char would
  // index outside kHex.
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
