// What every libcurl client here shares (the backend's outgoing exchanges, the sidecar's calls to
// the web UI): owning handles, the process-wide initialisation, the end of an answer's headers,
// and running one transfer bound to a cancellation context.
//
//   kavrel::curl::GlobalInit();
//   kavrel::curl::EasyPtr easy(curl_easy_init());
//   curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());  // ... and the rest of the request
//   absl::Status done = kavrel::curl::Perform(easy.get(), ctx);
//   if (!done.ok()) return absl::Status(done.code(), "Get \"" + url + "\": " + done.message());
//
// Thread-safety: GlobalInit may be called from any thread; a handle belongs to one thread at a
// time.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string_view>

#include "absl/status/status.h"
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

// curl_global_init, once per process.
void GlobalInit();

// For a header callback: the final answer's status when `line` is the empty line that ends its
// headers; nullopt for every other line, and for the end of an interim answer (100 Continue),
// which ends with an empty line too.
std::optional<long> FinalHeadersEnd(CURL* easy, std::string_view line);

// Runs the transfer set up on `easy` until it ends or `ctx` does; a cancellation wakes it at once,
// a deadline when it passes. OK when the transfer completed (whatever the answer's status); the
// context's error (its code and text) when the context ended it; else kDeadlineExceeded for
// curl's own time-out and kUnavailable for any other failure, with curl's text of the error.
// Sets CURLOPT_ERRORBUFFER of `easy` for the call. kInternal when no multi handle can be made.
absl::Status Perform(CURL* easy, const ContextPtr& ctx);

}  // namespace kavrel::curl
