// A stand-in for the upscale service, for tests and the local run:
//
//   GET /api/imgto4k?url=<absolute image URL, percent-encoded>
//       -> 200 {"code": "0", "data": "<upscaled image URL>", "message": "ok", "success": true}
//
// Its answer is scripted by a mode, set in process with SetMode() or over HTTP with
// POST /_standin/upscale/mode {"mode": "2001"} (and "ms" for "slow" and "refused"):
//   success       the answer above; "data" is the requested URL with "upscale=4k" added to its
//                 query
//   failure       {"code": "1001", "data": "", "message": "upscale failed", "success": false}
//   2001          {"code": "2001", "data": "", "message": "too many faces", "success": false}
//   empty_data    success true with an empty "data"
//   numeric_code  {"code": 2001, ...}: "code" as a JSON number
//   500           status 500 with a text body
//   slow          success after the slow time ("ms", default 2000; a change of mode ends
//                 it)
//   hang          no answer until the stand-in stops or the mode changes
//   refused       the port is closed; over HTTP for "ms" milliseconds, then success again. Only
//                 with a server of its own.
//
//   auto up = standins::upscale::UpscaleStandin::Start({}).value();
//   up->SetMode(standins::upscale::Mode::k2001);
//   ... point upscale.apiServer at up->BaseUrl() + "/api/imgto4k" ...
//   EXPECT_EQ(up->GetCounters().last_url, "http://127.0.0.1:30000/a.png?x=1&y=2");
//
// Thread-safety: every member may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace httplib {
class Server;
}

namespace standins::upscale {

enum class Mode {
  kSuccess, kFailure, k2001, kEmptyData, kNumericCode, kStatus500, kSlow, kHang, kRefused
};
// "success", "failure", "2001", "empty_data", "numeric_code", "500", "slow", "hang", "refused".
std::string_view ModeName(Mode mode);
absl::StatusOr<Mode> ParseMode(std::string_view name);

struct Counters {
  int requests = 0;
  std::string last_target{};  // the request target as received, query included
  std::string last_url{};     // the decoded value of the "url" query key
  int url_values = 0;       // how many "url" keys the last query held
};

class UpscaleStandin {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::chrono::milliseconds slow_time{2000};
  };

  static absl::StatusOr<std::unique_ptr<UpscaleStandin>> Start(Options options);
  // Serves the routes on `server`, which the caller runs and which must outlive the stand-in.
  // Mode "refused" is not available.
  static std::unique_ptr<UpscaleStandin> Mount(httplib::Server* server, Options options);
  static std::unique_ptr<UpscaleStandin> Mount(httplib::Server* server);
  ~UpscaleStandin();

  int Port() const;
  std::string BaseUrl() const;   // "http://127.0.0.1:<port>"
  std::string ApiUrl() const;    // BaseUrl() + "/api/imgto4k"

  void SetMode(Mode mode);
  void SetSlowTime(std::chrono::milliseconds t);
  Mode GetMode() const;
  Counters GetCounters() const;

  void Stop();

  class Impl;

 private:
  explicit UpscaleStandin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_{};
};

}  // namespace standins::upscale
