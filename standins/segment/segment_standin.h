// A stand-in for the segmentation service, for tests and the local run:
//
//   POST /api/imgseg-base64  {"image_url": "...", "image": "<base64>"}
//        -> 200 {"data": {...}, "message": "ok", "success": true}
//
// Its answer is scripted by a mode, set in process with SetMode() or over HTTP with
// POST /_standin/segment/mode {"mode": "failure"} (and "ms" for "slow" and "refused"):
//   success    the answer above; "data" holds a small mask description naming the image_url
//   failure    200 {"data": null, "message": "segment failed", "success": false}
//   500        status 500 with a text body
//   bad_json   200 with a body that is not JSON
//   slow       success after the slow time ("ms", default 2000; a change of mode ends it)
//   hang       no answer until the stand-in stops
//   refused    the port is closed (connections are refused); over HTTP for "ms" milliseconds,
//              after which it listens again in mode success. Only with a server of its own.
//
//   auto seg = standins::segment::SegmentStandin::Start({}).value();
//   seg->SetMode(standins::segment::Mode::kStatus500);
//   ... point segment.apiServer.default.endpoint at seg->BaseUrl() ...
//   EXPECT_EQ(seg->GetCounters().requests, 1);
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

namespace standins::segment {

enum class Mode { kSuccess, kFailure, kStatus500, kBadJson, kSlow, kHang, kRefused };
// "success", "failure", "500", "bad_json", "slow", "hang", "refused".
std::string_view ModeName(Mode mode);
absl::StatusOr<Mode> ParseMode(std::string_view name);

struct Counters {
  int requests = 0;              // segmentation requests answered or hanging
  std::string last_image_url{};    // "image_url" of the last request
  size_t last_image_size = 0;    // length of its "image" text
  std::string last_content_type{};
};

class SegmentStandin {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::chrono::milliseconds slow_time{2000};
  };

  // Binds and serves on a server of its own.
  static absl::StatusOr<std::unique_ptr<SegmentStandin>> Start(Options options);
  // Serves the routes on `server`, which the caller runs and which must outlive the stand-in
  // (the local run serves segmentation and upscale on one port). Mode "refused" is not available.
  static std::unique_ptr<SegmentStandin> Mount(httplib::Server* server, Options options);
  static std::unique_ptr<SegmentStandin> Mount(httplib::Server* server);
  ~SegmentStandin();

  int Port() const;
  std::string BaseUrl() const;  // "http://127.0.0.1:<port>"

  void SetMode(Mode mode);
  void SetSlowTime(std::chrono::milliseconds t);
  Mode GetMode() const;
  Counters GetCounters() const;

  // Stops serving (own server only); hanging requests are released first.
  void Stop();

  class Impl;

 private:
  explicit SegmentStandin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_{};
};

}  // namespace standins::segment
