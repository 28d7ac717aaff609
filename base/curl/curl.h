// What every libcurl client here shares (the backend's outgoing exchanges, the file store, image
// downloads, the playground's calls, the sidecar's calls to the web UI, metrics pushes): a handle
// made with the options every call must have, the answer's body, the end of an answer's headers,
// and running one transfer bound to a cancellation context. No client makes a handle of its own.
//
//   absl::StatusOr<kavrel::curl::EasyPtr> easy = kavrel::curl::NewEasy(url, std::chrono::seconds(30));
//   if (!easy.ok()) return easy.status();
//   kavrel::curl::Body body{.limit = size_t{16} << 20};
//   kavrel::curl::CollectBody(easy->get(), &body);  // ... and the rest of the request
//   absl::Status done = kavrel::curl::Perform(easy->get(), ctx);
//   if (!done.ok()) return absl::Status(done.code(), "Get \"" + url + "\": " + done.message());
//
// Thread-safety: any function from any thread; a handle belongs to one thread at a time.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"

namespace kavrel::curl {

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// A handle for one request to `url` (libcurl keeps its own copy), with what every call must have:
//   - http and https only, for the URL and for any redirect a caller lets it follow: libcurl also
//     speaks file, ftp, dict, gopher and more, and guesses a protocol from a host name without a
//     scheme ("ftp.example.com"), so an address from a setting or a Location header could
//     otherwise read a local file or talk another protocol to any port;
//   - no signals: calls run on many threads, and the resolver's time-out would use SIGALRM;
//   - `timeout` for the whole exchange (connecting, sending, the answer), so that a hung peer
//     cannot hold a caller for ever.
// Redirects are not followed unless the caller turns CURLOPT_FOLLOWLOCATION on. Initialises libcurl
// once per process first. kInternal "cannot create an HTTP client" when libcurl cannot make a
// handle.
absl::StatusOr<EasyPtr> NewEasy(const std::string& url, std::chrono::milliseconds timeout);

// An answer's body, kept by CollectBody: at most `limit` bytes. A longer body ends the transfer
// (Perform fails) and sets `too_large`; `bytes` then holds the part that fitted.
struct Body {
  std::string bytes{};
  size_t limit = std::numeric_limits<size_t>::max();
  bool too_large = false;
};

// Sends the body of the answer on `easy` to `body`, which must outlive the transfer.
void CollectBody(CURL* easy, Body* body);

// For a header callback: the final answer's status when `line` is the empty line that ends its
// headers; nullopt for every other line, and for the end of an interim answer (100 Continue),
// which ends with an empty line too.
std::optional<long> FinalHeadersEnd(CURL* easy, std::string_view line);

// Runs the transfer set up on `easy` until it ends or `ctx` does (Context::Background() for a call
// bounded by its handle's time-out alone); a cancellation wakes it at once, a deadline when it
// passes. OK when the transfer completed (whatever the answer's status); the context's error (its
// code and text) when the context ended it; else kDeadlineExceeded for curl's own time-out and
// kUnavailable for any other failure, with curl's text of the error. `result` (may be null)
// receives curl's own code of the transfer, for a caller that tells failures apart (CURLE_OK when
// the context ended it). Sets CURLOPT_ERRORBUFFER of `easy` for the call. kInternal when no multi
// handle can be made.
absl::Status Perform(CURL* easy, const ContextPtr& ctx, CURLcode* result = nullptr);

}  // namespace kavrel::curl
