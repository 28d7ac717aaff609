#include "standins/segment/segment_standin.h"

#include <httplib.h>

#include <mutex>
#include <optional>

#include "absl/status/status.h"
#include "nlohmann/json.hpp"
#include "standins/common/scripted.h"

namespace standins::segment {
namespace {

// ModeName, ParseMode and Scripted share this table, so a mode added to the enum needs a row here
// as well.
constexpr NamedMode<Mode> kModes[] = {
    {Mode::kSuccess, "success"}, {Mode::kFailure, "failure"}, {Mode::kStatus500, "500"},
    {Mode::kBadJson, "bad_json"}, {Mode::kSlow, "slow"}, {Mode::kHang, "hang"},
    {Mode::kRefused, "refused"}};

}  // namespace

std::string_view ModeName(Mode mode) { return NameOf<Mode>(kModes, mode); }

absl::StatusOr<Mode> ParseMode(std::string_view name) { return ParseModeName<Mode>(kModes, name); }

class SegmentStandin::Impl {
 public:
  explicit Impl(Options options)
      : scripted_({.name = "segment",
                   .names = kModes,
                   .normal = Mode::kSuccess,
                   .slow = Mode::kSlow,
                   .hang = Mode::kHang,
                   .refused = Mode::kRefused},
                  {.host = options.host, .port = options.port, .slow_time = options.slow_time},
                  [this](httplib::Server& server) {
                    // The handler keeps `this`, so Impl must stay at one address; moving the
                    // unique_ptr that owns it does not move it.
                    server.Post("/api/imgseg-base64",
                                [this](const httplib::Request& req, httplib::Response& res) {
                                  Segment(req, res);
                                });
                  }) {}
  // counters_ is declared after scripted_ and is therefore destroyed first. Stopping here happens
  // while both still exist.
  ~Impl() { scripted_.Stop(); }

  Scripted<Mode> scripted_;
  Counters counters_;  // guarded by scripted_.Lock()

 private:
  void Segment(const httplib::Request& req, httplib::Response& res) {
    // With exceptions off, bad JSON yields a discarded value that fails is_object(): the request
    // still counts, with an empty URL and size 0.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::unique_lock<std::mutex> lock = scripted_.Lock();
    // Counted before Await, so a request that hangs already shows in GetCounters().
    ++counters_.requests;
    counters_.last_content_type = req.get_header_value("Content-Type");
    counters_.last_image_url.clear();
    counters_.last_image_size = 0;
    if (body.is_object()) {
      if (body["image_url"].is_string()) counters_.last_image_url = body["image_url"];
      if (body["image"].is_string()) counters_.last_image_size = body["image"].get_ref<const std::string&>().size();
    }
    const std::optional<Mode> mode = scripted_.Await(lock);
    if (!mode.has_value()) {
      res.status = 503;
      return;
    }
    const std::string image_url = counters_.last_image_url;
    lock.unlock();
    switch (*mode) {
      case Mode::kFailure:
        res.set_content(R"({"data":null,"message":"segment failed","success":false})", "application/json");
        return;
      case Mode::kStatus500:
        res.status = 500;
        res.set_content("internal error", "text/plain");
        return;
      case Mode::kBadJson:
        res.set_content("<html>not json</html>", "text/html");
        return;
      // kSuccess lands here, and so does kSlow once its wait is over.
      default:
        break;
    }
    // The explicit array() keeps "masks" a list of one object, since nested braces of name and
    // value pairs would otherwise be read as objects.
    nlohmann::json answer{
        {"data",
         {{"image_url", image_url},
          {"masks", nlohmann::json::array({{{"label", "product"}, {"bbox", {4, 4, 28, 28}}, {"score", 0.98}}})}}},
        {"message", "ok"},
        {"success", true}};
    res.set_content(answer.dump(), "application/json");
  }
};

absl::StatusOr<std::unique_ptr<SegmentStandin>> SegmentStandin::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (absl::Status s = impl->scripted_.Start(); !s.ok()) return s;
  return std::unique_ptr<SegmentStandin>(new SegmentStandin(std::move(impl)));
}

std::unique_ptr<SegmentStandin> SegmentStandin::Mount(httplib::Server* server, Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->scripted_.Mount(server);
  return std::unique_ptr<SegmentStandin>(new SegmentStandin(std::move(impl)));
}

std::unique_ptr<SegmentStandin> SegmentStandin::Mount(httplib::Server* server) {
  return Mount(server, Options());
}

SegmentStandin::SegmentStandin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// ~Impl stops again, and the caller may have called Stop() before, so Scripted::Stop() has to bear
// repeated calls.
SegmentStandin::~SegmentStandin() { impl_->scripted_.Stop(); }

int SegmentStandin::Port() const { return impl_->scripted_.Port(); }
std::string SegmentStandin::BaseUrl() const { return impl_->scripted_.BaseUrl(); }
void SegmentStandin::SetMode(Mode mode) { impl_->scripted_.SetMode(mode); }
void SegmentStandin::SetSlowTime(std::chrono::milliseconds t) { impl_->scripted_.SetSlowTime(t); }
Mode SegmentStandin::GetMode() const { return impl_->scripted_.GetMode(); }
// The copy is made while the lock is held, so the fields are not read halfway through a handler's
// update.
Counters SegmentStandin::GetCounters() const {
  auto lock = impl_->scripted_.Lock();
  return impl_->counters_;
}
void SegmentStandin::Stop() { impl_->scripted_.Stop(); }

}  // namespace standins::segment
