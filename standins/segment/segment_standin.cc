#include "standins/segment/segment_standin.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "absl/status/status.h"
#include "nlohmann/json.hpp"

namespace standins::segment {

std::string_view ModeName(Mode mode) {
  switch (mode) {
    case Mode::kSuccess: return "success";
    case Mode::kFailure: return "failure";
    case Mode::kStatus500: return "500";
    case Mode::kBadJson: return "bad_json";
    case Mode::kSlow: return "slow";
    case Mode::kHang: return "hang";
    case Mode::kRefused: return "refused";
  }
  return "";
}

absl::StatusOr<Mode> ParseMode(std::string_view name) {
  for (Mode m : {Mode::kSuccess, Mode::kFailure, Mode::kStatus500, Mode::kBadJson, Mode::kSlow,
                 Mode::kHang, Mode::kRefused}) {
    if (ModeName(m) == name) return m;
  }
  return absl::InvalidArgumentError("unknown mode " + std::string(name));
}

class SegmentStandin::Impl {
 public:
  explicit Impl(Options options) : options_(std::move(options)) {}
  ~Impl() { Stop(); }

  // Own server: binds and listens.
  absl::Status StartOwn() {
    own_ = true;
    std::lock_guard<std::mutex> lock(server_mu_);
    return Listen();
  }
  void MountOn(httplib::Server* server) { Install(*server); }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    if (control_.joinable()) control_.join();
    std::lock_guard<std::mutex> lock(server_mu_);
    Close();
  }

  void SetMode(Mode mode) {
    Mode before;
    {
      std::lock_guard<std::mutex> lock(mu_);
      before = mode_;
      mode_ = mode;
    }
    cv_.notify_all();
    if (!own_ || (before == Mode::kRefused) == (mode == Mode::kRefused)) return;
    std::lock_guard<std::mutex> lock(server_mu_);
    if (mode == Mode::kRefused) {
      Close();
    } else if (!server_) {
      (void)Listen();
    }
  }

  Options options_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::kSuccess;
  Counters counters_;
  bool stopped_ = false;

 private:
  void Install(httplib::Server& server) {
    server.Post("/api/imgseg-base64", [this](const httplib::Request& req, httplib::Response& res) {
      Segment(req, res);
    });
    server.Post("/_standin/segment/mode", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      absl::StatusOr<Mode> mode = absl::InvalidArgumentError("want {\"mode\": ...}");
      if (body.is_object() && body["mode"].is_string()) mode = ParseMode(body["mode"].get<std::string>());
      if (!mode.ok()) {
        res.status = 400;
        res.set_content(nlohmann::json{{"error", mode.status().message()}}.dump(), "application/json");
        return;
      }
      const int ms = body.value("ms", 0);
      if (*mode == Mode::kSlow && ms > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        options_.slow_time = std::chrono::milliseconds(ms);
      }
      res.set_content("{}", "application/json");
      if (*mode == Mode::kRefused) {
        if (!own_) {
          res.status = 400;
          res.set_content(R"({"error":"refused needs a server of its own"})", "application/json");
          return;
        }
        // The server cannot close itself from one of its own threads.
        std::lock_guard<std::mutex> lock(mu_);
        // A request arrives only while listening, so an earlier refusal has run its course.
        if (control_.joinable()) control_.join();
        control_ = std::thread([this, ms] {
          SetMode(Mode::kRefused);
          std::unique_lock<std::mutex> wait(mu_);
          cv_.wait_for(wait, std::chrono::milliseconds(ms > 0 ? ms : 2000), [this] { return stopped_; });
          bool stop = stopped_;
          wait.unlock();
          if (!stop) SetMode(Mode::kSuccess);
        });
        return;
      }
      SetMode(*mode);
    });
  }

  void Segment(const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::unique_lock<std::mutex> lock(mu_);
    ++counters_.requests;
    counters_.last_content_type = req.get_header_value("Content-Type");
    counters_.last_image_url.clear();
    counters_.last_image_size = 0;
    if (body.is_object()) {
      if (body["image_url"].is_string()) counters_.last_image_url = body["image_url"];
      if (body["image"].is_string()) counters_.last_image_size = body["image"].get_ref<const std::string&>().size();
    }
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
      mode = Mode::kSuccess;
    }
    const std::string image_url = counters_.last_image_url;
    lock.unlock();
    switch (mode) {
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
      default:
        break;
    }
    nlohmann::json answer{
        {"data",
         {{"image_url", image_url},
          {"masks", nlohmann::json::array({{{"label", "product"}, {"bbox", {4, 4, 28, 28}}, {"score", 0.98}}})}}},
        {"message", "ok"},
        {"success", true}};
    res.set_content(answer.dump(), "application/json");
  }

  // REQUIRES: server_mu_ held.
  absl::Status Listen() {
    auto server = std::make_unique<httplib::Server>();
    server->set_tcp_nodelay(true);
    server->new_task_queue = [] { return new httplib::ThreadPool(12); };
    Install(*server);
    const int want = port_ != 0 ? port_ : options_.port;
    if (want == 0) {
      port_ = server->bind_to_any_port(options_.host);
      if (port_ <= 0) return absl::UnavailableError("segment stand-in: cannot bind " + options_.host);
    } else {
      if (!server->bind_to_port(options_.host.c_str(), want)) {
        return absl::UnavailableError("segment stand-in: cannot bind " + options_.host + ":" +
                                      std::to_string(want));
      }
      port_ = want;
    }
    httplib::Server* s = server.get();
    thread_ = std::thread([s] { s->listen_after_bind(); });
    server_ = std::move(server);
    return absl::OkStatus();
  }

  // REQUIRES: server_mu_ held.
  void Close() {
    if (!server_) return;
    cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  bool own_ = false;
  std::mutex server_mu_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::thread control_;
};

absl::StatusOr<std::unique_ptr<SegmentStandin>> SegmentStandin::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (absl::Status s = impl->StartOwn(); !s.ok()) return s;
  return std::unique_ptr<SegmentStandin>(new SegmentStandin(std::move(impl)));
}

std::unique_ptr<SegmentStandin> SegmentStandin::Mount(httplib::Server* server, Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->port_ = impl->options_.port;
  impl->MountOn(server);
  return std::unique_ptr<SegmentStandin>(new SegmentStandin(std::move(impl)));
}

std::unique_ptr<SegmentStandin> SegmentStandin::Mount(httplib::Server* server) {
  return Mount(server, Options());
}

SegmentStandin::SegmentStandin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SegmentStandin::~SegmentStandin() { impl_->Stop(); }

int SegmentStandin::Port() const { return impl_->port_; }
std::string SegmentStandin::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port_);
}
void SegmentStandin::SetMode(Mode mode) { impl_->SetMode(mode); }
void SegmentStandin::SetSlowTime(std::chrono::milliseconds t) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->options_.slow_time = t;
}
Mode SegmentStandin::GetMode() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->mode_;
}
Counters SegmentStandin::GetCounters() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->counters_;
}
void SegmentStandin::Stop() { impl_->Stop(); }

}  // namespace standins::segment
