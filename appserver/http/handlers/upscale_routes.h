// Upscale requests.
//
//   POST /api/v1/agent/task/upscale2k        {"image","id"} -> {"image","powerBalanceAmount"}
//   GET  /api/v1/agent/task/upscale2kStatus  ?image=        -> {"upscaleStatus"} or no data
//
// upscale2k charges 10 power for a new job and waits (up to 100 rounds of 2 s) for the
// scheduler's outcome, so it runs on the long-worker lane, apart from the ordinary routes. A
// successful answer may be cached for a year.
//
// Thread-safety: no state.
#pragma once

#include <string>

#include "absl/time/time.h"
#include "appserver/http/context.h"
#include "appserver/http/handler.h"

namespace kavrel::http {

// `upscaleHandler`.
class UpscaleHandler : public Handler {
 public:
  void Upscale2k(Context& c) const;
  void Upscale2kStatus(Context& c) const;
};

// An HTTP date (RFC 7231, always GMT): "Tue, 05 Mar 2024 14:07:09 GMT".
std::string HttpDate(absl::Time t);

}  // namespace kavrel::http
