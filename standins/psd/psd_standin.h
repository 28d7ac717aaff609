// A stand-in for the PSD service, for tests and the local run:
//
//   POST /download  {"originalImageUrl", "mask", "generatedImageUrls": [...], "taskName"}
//        -> 200, the file's bytes (application/octet-stream)
//
// Its answer is scripted by a mode, set in process with SetMode() or over HTTP with
// POST /_standin/psd/mode {"mode": "500"} (and "ms" for "slow"; "base64" with "bytes" replaces
// the bytes answered):
//   bytes   200 with the bytes (by default a small layered-file header followed by binary data
//           and a file-store address, so a test can see they pass through unchanged)
//   500     status 500 with a text body
//   slow    the bytes after the slow time ("ms", default 2000; a change of mode ends it)
//   hang    no answer until the stand-in stops or the mode changes
//
//   auto psd = standins::psd::PsdStandin::Start({}).value();
//   psd->SetMode(standins::psd::Mode::kStatus500);
//   ... point psd.server at psd->DownloadUrl() ...
//   EXPECT_EQ(psd->GetCounters().requests, 1);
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

namespace standins::psd {

enum class Mode { kBytes, kStatus500, kSlow, kHang };
// "bytes", "500", "slow", "hang".
std::string_view ModeName(Mode mode);
absl::StatusOr<Mode> ParseMode(std::string_view name);

// The bytes answered until SetBytes replaces them.
std::string DefaultBytes();

struct Counters {
  int requests = 0;             // download requests answered or hanging
  std::string last_body{};        // the last request body as received
  std::string last_content_type{};
};

class PsdStandin {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::chrono::milliseconds slow_time{2000};
  };

  // Binds and serves on a server of its own.
  static absl::StatusOr<std::unique_ptr<PsdStandin>> Start(Options options);
  // Serves the routes on `server`, which the caller runs and which must outlive the stand-in (the
  // local run serves the PSD route beside segmentation and upscale on one port).
  static std::unique_ptr<PsdStandin> Mount(httplib::Server* server, Options options);
  ~PsdStandin();

  int Port() const;
  std::string BaseUrl() const;      // "http://127.0.0.1:<port>"
  std::string DownloadUrl() const;  // BaseUrl() + "/download"

  void SetMode(Mode mode);
  void SetSlowTime(std::chrono::milliseconds t);
  void SetBytes(std::string bytes);
  Mode GetMode() const;
  Counters GetCounters() const;

  // Stops serving (own server only); hanging requests are released first.
  void Stop();

  class Impl;

 private:
  explicit PsdStandin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_{};
};

}  // namespace standins::psd
