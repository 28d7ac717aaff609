// A stand-in for the prompt-rewrite service, for tests and the local run:
//
//   POST /subject  <the web UI parameters object>
//        -> 200 {"status": "success", "data": <the same object with "prompt" rewritten>}
//
// Its answer is scripted by a mode, set in process with SetMode() or over HTTP with
// POST /_standin/rewrite/mode {"mode": "failure"} (and "ms" for "slow" and "refused"):
//   success    the answer above; the rewritten prompt is Options::prompt ("soft light")
//   failure    200 {"status": "failed", "data": null}
//   500        status 500 with a text body
//   bad_json   200 with a body that is not JSON
//   slow       success after the slow time ("ms", default 2000; a change of mode ends it)
//   hang       no answer until the mode changes or the stand-in stops
//   refused    the port is closed (connections are refused); over HTTP for "ms" milliseconds,
//              after which it listens again in mode success
// SetAnswer() replaces the success answer's body with a fixed text (any JSON, or none).
//
//   auto rw = standins::rewrite::RewriteStandin::Start({}).value();
//   rw->SetMode(standins::rewrite::Mode::kHang);
//   ... point textDescription.apiServer at rw->BaseUrl() ...
//   EXPECT_EQ(rw->GetCounters().max_in_flight, 2);
//
// Thread-safety: every member may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace standins::rewrite {

enum class Mode { kSuccess, kFailure, kStatus500, kBadJson, kSlow, kHang, kRefused };
// "success", "failure", "500", "bad_json", "slow", "hang", "refused".
std::string_view ModeName(Mode mode);
absl::StatusOr<Mode> ParseMode(std::string_view name);

struct Counters {
  int requests = 0;       // requests received (answered or waiting)
  int in_flight = 0;      // requests received and not answered yet
  int max_in_flight = 0;  // the most that were waiting at once
  std::string last_body;
  std::string last_content_type;
};

class RewriteStandin {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::chrono::milliseconds slow_time{2000};
    std::string prompt = "soft light";
  };

  static absl::StatusOr<std::unique_ptr<RewriteStandin>> Start(Options options);
  ~RewriteStandin();

  int Port() const;
  std::string BaseUrl() const;  // "http://127.0.0.1:<port>"

  void SetMode(Mode mode);
  Mode GetMode() const;
  void SetSlowTime(std::chrono::milliseconds t);
  // The body of every success answer from now on; nullopt restores the echo answer.
  void SetAnswer(std::optional<std::string> body);
  Counters GetCounters() const;

  // Stops serving; waiting requests are released first.
  void Stop();

  class Impl;

 private:
  explicit RewriteStandin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace standins::rewrite
