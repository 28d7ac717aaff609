#include "standins/psd/psd_standin.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "absl/status/status.h"
#include "nlohmann/json.hpp"

namespace standins::psd {
namespace {

// Standard base64 with or without padding; nullopt on any other byte.
std::optional<std::string> DecodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

std::string_view ModeName(Mode mode) {
  switch (mode) {
    case Mode::kBytes: return "bytes";
    case Mode::kStatus500: return "500";
    case Mode::kSlow: return "slow";
    case Mode::kHang: return "hang";
  }
  return "";
}

absl::StatusOr<Mode> ParseMode(std::string_view name) {
  for (Mode m : {Mode::kBytes, Mode::kStatus500, Mode::kSlow, Mode::kHang}) {
    if (ModeName(m) == name) return m;
  }
  return absl::InvalidArgumentError("unknown mode " + std::string(name));
}

std::string DefaultBytes() {
  // A layered-file signature, binary bytes (NUL, high bytes, CR LF) and a file-store address that
  // a JSON rewrite would shorten.
  static const char kBytes[] =
      "8BPS\x00\x01\x00\x00\x00\x00\x00\x00\x00\x03\xff\xfe\r\n"
      "http://127.0.0.1:30000/nativefile/upload/layer.png\x00\x80\x7f";
  return std::string(kBytes, sizeof(kBytes) - 1);
}

class PsdStandin::Impl {
 public:
  explicit Impl(Options options) : options_(std::move(options)) {}
  ~Impl() { Stop(); }

  absl::Status StartOwn() {
    auto server = std::make_unique<httplib::Server>();
    server->set_tcp_nodelay(true);
    server->new_task_queue = [] { return new httplib::ThreadPool(12); };
    Install(*server);
    if (options_.port == 0) {
      port_ = server->bind_to_any_port(options_.host);
      if (port_ <= 0) return absl::UnavailableError("psd stand-in: cannot bind " + options_.host);
    } else {
      if (!server->bind_to_port(options_.host.c_str(), options_.port)) {
        return absl::UnavailableError("psd stand-in: cannot bind " + options_.host + ":" +
                                      std::to_string(options_.port));
      }
      port_ = options_.port;
    }
    httplib::Server* s = server.get();
    thread_ = std::thread([s] { s->listen_after_bind(); });
    server_ = std::move(server);
    return absl::OkStatus();
  }

  void MountOn(httplib::Server* server) {
    port_ = options_.port;
    Install(*server);
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    if (server_) {
      server_->stop();
      if (thread_.joinable()) thread_.join();
      server_.reset();
    }
  }

  void SetMode(Mode mode) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      mode_ = mode;
    }
    cv_.notify_all();
  }

  Options options_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::kBytes;
  std::string bytes_ = DefaultBytes();
  Counters counters_;
  bool stopped_ = false;

 private:
  void Install(httplib::Server& server) {
    server.Post("/download", [this](const httplib::Request& req, httplib::Response& res) {
      Download(req, res);
    });
    server.Post("/_standin/psd/mode", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      absl::StatusOr<Mode> mode = absl::InvalidArgumentError("want {\"mode\": ...}");
      if (body.is_object() && body["mode"].is_string()) {
        mode = ParseMode(body["mode"].get<std::string>());
      }
      std::optional<std::string> bytes;
      if (mode.ok() && body.contains("base64")) {
        if (body["base64"].is_string()) bytes = DecodeBase64(body["base64"].get<std::string>());
        if (!bytes.has_value()) mode = absl::InvalidArgumentError("\"base64\" is not base64 text");
      }
      if (!mode.ok()) {
        res.status = 400;
        res.set_content(nlohmann::json{{"error", mode.status().message()}}.dump(),
                        "application/json");
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        const int ms = body.value("ms", 0);
        if (ms > 0) options_.slow_time = std::chrono::milliseconds(ms);
        if (bytes.has_value()) bytes_ = *std::move(bytes);
      }
      SetMode(*mode);
      res.set_content("{}", "application/json");
    });
  }

  void Download(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu_);
    ++counters_.requests;
    counters_.last_body = req.body;
    counters_.last_content_type = req.get_header_value("Content-Type");
    Mode mode = mode_;
    if (mode == Mode::kHang) {
      cv_.wait(lock, [this] { return stopped_ || mode_ != Mode::kHang; });
      if (stopped_) {
        res.status = 503;
        return;
      }
      mode = mode_;
    }
    if (mode == Mode::kSlow) {
      cv_.wait_for(lock, options_.slow_time, [this] { return stopped_; });
      mode = Mode::kBytes;
    }
    if (mode == Mode::kStatus500) {
      res.status = 500;
      res.set_content("psd build failed", "text/plain");
      return;
    }
    res.set_content(bytes_, "application/octet-stream");
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

absl::StatusOr<std::unique_ptr<PsdStandin>> PsdStandin::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (absl::Status s = impl->StartOwn(); !s.ok()) return s;
  return std::unique_ptr<PsdStandin>(new PsdStandin(std::move(impl)));
}

std::unique_ptr<PsdStandin> PsdStandin::Mount(httplib::Server* server, Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->MountOn(server);
  return std::unique_ptr<PsdStandin>(new PsdStandin(std::move(impl)));
}

PsdStandin::PsdStandin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PsdStandin::~PsdStandin() { impl_->Stop(); }

int PsdStandin::Port() const { return impl_->port_; }
std::string PsdStandin::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(impl_->port_); }
std::string PsdStandin::DownloadUrl() const { return BaseUrl() + "/download"; }
void PsdStandin::SetMode(Mode mode) { impl_->SetMode(mode); }
void PsdStandin::SetSlowTime(std::chrono::milliseconds t) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->options_.slow_time = t;
}
void PsdStandin::SetBytes(std::string bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->bytes_ = std::move(bytes);
}
Mode PsdStandin::GetMode() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->mode_;
}
Counters PsdStandin::GetCounters() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->counters_;
}
void PsdStandin::Stop() { impl_->Stop(); }

}  // namespace standins::psd
