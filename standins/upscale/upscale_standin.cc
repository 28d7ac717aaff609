/*
 * Serves one upscale route whose JSON reply is chosen by a mode. Impl pairs a Scripted, which
 * holds the mode, the server and the lock, with the request counters that the same lock guards. A
 * request is counted, waits in Await for the mode to apply, then is answered without the lock.
 * Start runs a server of its own, while Mount adds the routes to the caller's; the public methods
 * mostly forward to Scripted.
 */
#include "standins/upscale/upscale_standin.h"

#include <httplib.h>

#include <mutex>
#include <optional>

#include "absl/status/status.h"
#include "nlohmann/json.hpp"
#include "standins/common/scripted.h"

namespace standins::upscale {
namespace {

// ModeName, ParseMode and Scripted all read this table, so a new Mode needs a row here.
constexpr NamedMode<Mode> kModes[] = {
    {Mode::kSuccess, "success"}, {Mode::kFailure, "failure"}, {Mode::k2001, "2001"},
    {Mode::kEmptyData, "empty_data"}, {Mode::kNumericCode, "numeric_code"},
    {Mode::kStatus500, "500"}, {Mode::kSlow, "slow"}, {Mode::kHang, "hang"},
    {Mode::kRefused, "refused"}};

}  // namespace

std::string_view ModeName(Mode mode) { return NameOf<Mode>(kModes, mode); }

absl::StatusOr<Mode> ParseMode(std::string_view name) { return ParseModeName<Mode>(kModes, name); }

class UpscaleStandin::Impl {
 public:
  // The route handlers capture this, so an Impl must stay at one address; it lives behind a
  // unique_ptr and is not moved.
  explicit Impl(Options options)
      : scripted_({.name = "upscale",
                   .names = kModes,
                   .normal = Mode::kSuccess,
                   .slow = Mode::kSlow,
                   .hang = Mode::kHang,
                   .refused = Mode::kRefused},
                  {.host = options.host, .port = options.port, .slow_time = options.slow_time},
                  [this](httplib::Server& server) {
                    server.Get("/api/imgto4k",
                               [this](const httplib::Request& req, httplib::Response& res) {
                                 Upscale(req, res);
                               });
                  }) {}
  // Stops before the members go: counters_ is declared last and so is destroyed first, while the
  // handlers write to it.
  ~Impl() { scripted_.Stop(); }

  Scripted<Mode> scripted_;
  Counters counters_;  // guarded by scripted_.Lock()

 private:
  void Upscale(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock<std::mutex> lock = scripted_.Lock();
    // Counted ahead of Await, so requests that end in 503 or 500 are included.
    ++counters_.requests;
    counters_.last_target = req.target;
    counters_.url_values = static_cast<int>(req.get_param_value_count("url"));
    // With a repeated key this is the first value: "?url=a&url=b" gives "a" and url_values 2. A
    // missing key gives an empty string and 0.
    counters_.last_url = req.get_param_value("url");
    const std::optional<Mode> mode = scripted_.Await(lock);
    if (!mode.has_value()) {
      res.status = 503;
      return;
    }
    const std::string url = counters_.last_url;
    lock.unlock();
    nlohmann::json answer;
    switch (*mode) {
      case Mode::kFailure:
        answer = {{"code", "1001"}, {"data", ""}, {"message", "upscale failed"}, {"success", false}};
        break;
      case Mode::k2001:
        answer = {{"code", "2001"}, {"data", ""}, {"message", "too many faces"}, {"success", false}};
        break;
      case Mode::kEmptyData:
        answer = {{"code", "0"}, {"data", ""}, {"message", "ok"}, {"success", true}};
        break;
      // Differs from k2001 in the JSON type of "code" alone.
      case Mode::kNumericCode:
        answer = {{"code", 2001}, {"data", ""}, {"message", "too many faces"}, {"success", false}};
        break;
      case Mode::kStatus500:
        res.status = 500;
        res.set_content("internal error", "text/plain");
        // Returns here so that the JSON body below does not replace the text.
        return;
      default:
        answer = {{"code", "0"},
                  {"data", url + (url.find('?') == std::string::npos ? "?" : "&") + "upscale=4k"},
                  {"message", "ok"},
                  {"success", true}};
        break;
    }
    res.set_content(answer.dump(), "application/json");
  }
};

absl::StatusOr<std::unique_ptr<UpscaleStandin>> UpscaleStandin::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (absl::Status s = impl->scripted_.Start(); !s.ok()) return s;
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<UpscaleStandin>(new UpscaleStandin(std::move(impl)));
}

std::unique_ptr<UpscaleStandin> UpscaleStandin::Mount(httplib::Server* server, Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->scripted_.Mount(server);
  return std::unique_ptr<UpscaleStandin>(new UpscaleStandin(std::move(impl)));
}

// An overload rather than a default argument, because the member defaults of the nested Options
// cannot be used there until UpscaleStandin is complete.
std::unique_ptr<UpscaleStandin> UpscaleStandin::Mount(httplib::Server* server) {
  return Mount(server, Options());
}

UpscaleStandin::UpscaleStandin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The Impl destructor stops again, and a caller may have called Stop() already, so Scripted has to
// accept repeated stops.
UpscaleStandin::~UpscaleStandin() { impl_->scripted_.Stop(); }

int UpscaleStandin::Port() const { return impl_->scripted_.Port(); }
std::string UpscaleStandin::BaseUrl() const { return impl_->scripted_.BaseUrl(); }
std::string UpscaleStandin::ApiUrl() const { return BaseUrl() + "/api/imgto4k"; }
void UpscaleStandin::SetMode(Mode mode) { impl_->scripted_.SetMode(mode); }
void UpscaleStandin::SetSlowTime(std::chrono::milliseconds t) { impl_->scripted_.SetSlowTime(t); }
Mode UpscaleStandin::GetMode() const { return impl_->scripted_.GetMode(); }
Counters UpscaleStandin::GetCounters() const {
  // Held during the copy, so the returned fields all belong to the same moment.
  auto lock = impl_->scripted_.Lock();
  return impl_->counters_;
}
void UpscaleStandin::Stop() { impl_->scripted_.Stop(); }

}  // namespace standins::upscale
