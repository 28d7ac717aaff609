/*
 * Echoes a posted JSON object back with its prompt replaced, or answers with a fixed body or a
 * failure chosen by the mode. Scripted supplies the server, the mode, the waiting and the mutex
 * that also guards the counters and the fixed answer. A request is counted, held in Await, then
 * answered from copies taken under the lock, so the JSON work does not block other callers.
 */
#include "standins/rewrite/rewrite_standin.h"

#include <httplib.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "absl/status/status.h"
#include "nlohmann/json.hpp"
#include "standins/common/scripted.h"

namespace standins::rewrite {
namespace {

constexpr NamedMode<Mode> kModes[] = {
    {Mode::kSuccess, "success"}, {Mode::kFailure, "failure"}, {Mode::kStatus500, "500"},
    {Mode::kBadJson, "bad_json"}, {Mode::kSlow, "slow"}, {Mode::kHang, "hang"},
    {Mode::kRefused, "refused"}};

}  // namespace

std::string_view ModeName(Mode mode) { return NameOf<Mode>(kModes, mode); }

absl::StatusOr<Mode> ParseMode(std::string_view name) { return ParseModeName<Mode>(kModes, name); }

class RewriteStandin::Impl {
 public:
  // The body limit works out at 64 << 20 = 67,108,864 bytes. The prompt is moved out of options
  // after scripted_ has been built, because members are initialised in declaration order.
  explicit Impl(Options options)
      : scripted_({.name = "rewrite",
                   .names = kModes,
                   .normal = Mode::kSuccess,
                   .slow = Mode::kSlow,
                   .hang = Mode::kHang,
                   .refused = Mode::kRefused},
                  {.host = options.host,
                   .port = options.port,
                   .slow_time = options.slow_time,
                   .threads = 16,
                   .max_body_bytes = size_t{64} << 20},
                  [this](httplib::Server& server) {
                    server.Post("/subject",
                                [this](const httplib::Request& req, httplib::Response& res) {
                                  Rewrite(req, res);
                                });
                  }),
        prompt_(std::move(options.prompt)) {}
  // Stops the handlers while answer_ and counters_ still exist; both are destroyed ahead of
  // scripted_.
  ~Impl() { scripted_.Stop(); }

  Scripted<Mode> scripted_;
  const std::string prompt_;
  std::optional<std::string> answer_;  // guarded by scripted_.Lock()
  Counters counters_;                  // guarded by scripted_.Lock()

 private:
  void Rewrite(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock<std::mutex> lock = scripted_.Lock();
    ++counters_.requests;
    ++counters_.in_flight;
    // Raised before the wait: two requests held together take in_flight to 1, then 2, and the peak
    // stays 2 after both leave.
    counters_.max_in_flight = std::max(counters_.max_in_flight, counters_.in_flight);
    counters_.last_body = req.body;
    counters_.last_content_type = req.get_header_value("Content-Type");
    // A stop while hanging answers 500.
    const Mode mode = scripted_.Await(lock).value_or(Mode::kStatus500);
    // Lowered before the answer goes out, so a client that has its answer is no longer counted.
    --counters_.in_flight;
    const std::optional<std::string> answer = answer_;
    const std::string prompt = prompt_;
    lock.unlock();
    switch (mode) {
      case Mode::kFailure:
        res.set_content(R"({"status":"failed","data":null})", "application/json");
        return;
      case Mode::kStatus500:
        res.status = 500;
        res.set_content("internal error", "text/plain");
        return;
      case Mode::kBadJson:
        res.set_content("<html>not json</html>", "text/html");
        return;
      // kSuccess, kSlow, kHang and kRefused share the success answer.
      default:
        break;
    }
    // Tests for presence, not content: an empty string is still sent as the body. The request is
    // not parsed on this path, so one that is not JSON gets the fixed answer too.
    if (answer) {
      res.set_content(*answer, "application/json");
      return;
    }
    // With exceptions off, bad JSON gives a discarded value, which fails is_object() just as an
    // array such as [1] does.
    nlohmann::json data = nlohmann::json::parse(req.body, nullptr, false);
    if (!data.is_object()) {
      res.status = 400;
      res.set_content(R"({"status":"invalid params","data":null})", "application/json");
      return;
    }
    // Adds the key when it is missing: with the default prompt, {"steps":30} comes back as data
    // {"prompt":"soft light","steps":30}.
    data["prompt"] = prompt;
    res.set_content(nlohmann::json{{"status", "success"}, {"data", std::move(data)}}.dump(),
                    "application/json");
  }
};

absl::StatusOr<std::unique_ptr<RewriteStandin>> RewriteStandin::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (absl::Status s = impl->scripted_.Start(); !s.ok()) return s;
  return std::unique_ptr<RewriteStandin>(new RewriteStandin(std::move(impl)));
}

RewriteStandin::RewriteStandin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RewriteStandin::~RewriteStandin() { impl_->scripted_.Stop(); }

int RewriteStandin::Port() const { return impl_->scripted_.Port(); }
std::string RewriteStandin::BaseUrl() const { return impl_->scripted_.BaseUrl(); }
void RewriteStandin::SetMode(Mode mode) { impl_->scripted_.SetMode(mode); }
Mode RewriteStandin::GetMode() const { return impl_->scripted_.GetMode(); }
void RewriteStandin::SetSlowTime(std::chrono::milliseconds t) { impl_->scripted_.SetSlowTime(t); }
// Also reaches requests still waiting, since they read answer_ after Await returns.
void RewriteStandin::SetAnswer(std::optional<std::string> body) {
  auto lock = impl_->scripted_.Lock();
  impl_->answer_ = std::move(body);
}
Counters RewriteStandin::GetCounters() const {
  auto lock = impl_->scripted_.Lock();
  return impl_->counters_;
}
void RewriteStandin::Stop() { impl_->scripted_.Stop(); }

}  // namespace standins::rewrite
