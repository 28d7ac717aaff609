/*
 * Answers download posts with a replaceable block of bytes, or with a failure chosen by the
 * current mode. Impl keeps the bytes and the counters under the mutex of its Scripted member,
 * which also holds the mode and does the waiting. A request is counted first, then held in Await,
 * then answered from the state found after the wait. Start runs a server of its own, while Mount
 * adds the routes to the caller's server.
 */
#include "standins/psd/psd_standin.h"

#include <httplib.h>

#include <mutex>
#include <optional>

#include "absl/status/status.h"
#include "base/base64.h"
#include "nlohmann/json.hpp"
#include "standins/common/scripted.h"

namespace standins::psd {
namespace {

constexpr NamedMode<Mode> kModes[] = {
    {Mode::kBytes, "bytes"}, {Mode::kStatus500, "500"}, {Mode::kSlow, "slow"}, {Mode::kHang, "hang"}};

}  // namespace

std::string_view ModeName(Mode mode) { return NameOf<Mode>(kModes, mode); }

absl::StatusOr<Mode> ParseMode(std::string_view name) { return ParseModeName<Mode>(kModes, name); }

std::string DefaultBytes() {
  // A layered-file signature, binary bytes (NUL, high bytes, CR LF) and a file-store address that
  // a JSON rewrite would shorten.
  static const char kBytes[] =
      "8BPS\x00\x01\x00\x00\x00\x00\x00\x00\x00\x03\xff\xfe\r\n"
      "http://127.0.0.1:30000/nativefile/upload/layer.png\x00\x80\x7f";
  // The explicit length keeps the embedded NULs; built from the pointer alone, the string would
  // end after "8BPS". The 1 taken off is the literal's own closing NUL.
  return std::string(kBytes, sizeof(kBytes) - 1);
}

class PsdStandin::Impl {
 public:
  explicit Impl(Options options)
      : scripted_({.name = "psd",
                   .names = kModes,
                   .normal = Mode::kBytes,
                   .slow = Mode::kSlow,
                   .hang = Mode::kHang,
                   .refused = std::nullopt,
                   // "base64" replaces the bytes answered.
                   .fields = [this](const nlohmann::json& body) -> absl::Status {
                     if (!body.contains("base64")) return absl::OkStatus();
                     // Starts as an error, so a value that is not a string is refused in the same
                     // way as text that fails to decode.
                     absl::StatusOr<std::string> bytes = absl::InvalidArgumentError("");
                     if (body["base64"].is_string()) {
                       bytes = kavrel::Base64Decode(body["base64"].get<std::string>());
                     }
                     if (!bytes.ok()) {
                       return absl::InvalidArgumentError("\"base64\" is not base64 text");
                     }
                     // Locked after decoding has succeeded, so a refused value leaves the old
                     // bytes in place. The mutex is not recursive: whoever calls this must not
                     // hold it.
                     auto lock = scripted_.Lock();
                     bytes_ = *std::move(bytes);
                     return absl::OkStatus();
                   }},
                  {.host = options.host, .port = options.port, .slow_time = options.slow_time},
                  [this](httplib::Server& server) {
                    server.Post("/download",
                                [this](const httplib::Request& req, httplib::Response& res) {
                                  Download(req, res);
                                });
                  }) {}
  // Members are destroyed in reverse order, bytes_ and counters_ before scripted_, so the handlers
  // must be stopped while both still exist.
  ~Impl() { scripted_.Stop(); }

  Scripted<Mode> scripted_;
  std::string bytes_ = DefaultBytes();  // guarded by scripted_.Lock()
  Counters counters_;                   // guarded by scripted_.Lock()

 private:
  void Download(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock<std::mutex> lock = scripted_.Lock();
    // Counted before the wait, so a test can see a request that is still hanging.
    ++counters_.requests;
    counters_.last_body = req.body;
    counters_.last_content_type = req.get_header_value("Content-Type");
    const std::optional<Mode> mode = scripted_.Await(lock);
    if (!mode.has_value()) {
      res.status = 503;
      return;
    }
    if (*mode == Mode::kStatus500) {
      res.status = 500;
      res.set_content("psd build failed", "text/plain");
      return;
    }
    // Read after the wait and under the lock, so bytes set while a request hung are the ones it
    // gets.
    res.set_content(bytes_, "application/octet-stream");
  }
};

absl::StatusOr<std::unique_ptr<PsdStandin>> PsdStandin::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  // On failure impl is destroyed on return, which calls Stop() on a Scripted that did not start.
  if (absl::Status s = impl->scripted_.Start(); !s.ok()) return s;
  return std::unique_ptr<PsdStandin>(new PsdStandin(std::move(impl)));
}

std::unique_ptr<PsdStandin> PsdStandin::Mount(httplib::Server* server, Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->scripted_.Mount(server);
  return std::unique_ptr<PsdStandin>(new PsdStandin(std::move(impl)));
}

PsdStandin::PsdStandin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Stop() may have run already and runs again in ~Impl, so Scripted::Stop must bear repeated calls.
PsdStandin::~PsdStandin() { impl_->scripted_.Stop(); }

int PsdStandin::Port() const { return impl_->scripted_.Port(); }
std::string PsdStandin::BaseUrl() const { return impl_->scripted_.BaseUrl(); }
std::string PsdStandin::DownloadUrl() const { return BaseUrl() + "/download"; }
void PsdStandin::SetMode(Mode mode) { impl_->scripted_.SetMode(mode); }
void PsdStandin::SetSlowTime(std::chrono::milliseconds t) { impl_->scripted_.SetSlowTime(t); }
void PsdStandin::SetBytes(std::string bytes) {
  auto lock = impl_->scripted_.Lock();
  impl_->bytes_ = std::move(bytes);
}
Mode PsdStandin::GetMode() const { return impl_->scripted_.GetMode(); }
Counters PsdStandin::GetCounters() const {
  auto lock = impl_->scripted_.Lock();
  return impl_->counters_;
}
void PsdStandin::Stop() { impl_->scripted_.Stop(); }

}  // namespace standins::psd
