#include "standins/rewrite/rewrite_standin.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "absl/status/status.h"
#include "nlohmann/json.hpp"

namespace standins::rewrite {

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

class RewriteStandin::Impl {
 public:
  explicit Impl(Options options) : options_(std::move(options)) {}
  ~Impl() { Stop(); }

  absl::Status Start() {
    std::lock_guard<std::mutex> lock(server_mu_);
    return Listen();
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    {
      std::lock_guard<std::mutex> lock(control_mu_);
      if (control_.joinable()) control_.join();
    }
    std::lock_guard<std::mutex> lock(server_mu_);
    Close();
  }

  void SetMode(Mode mode) {
    // Leaving "refused", the port listens again before the new mode shows, so that a caller who
    // sees the mode can connect; entering it, waiting requests are released before the port closes.
    std::lock_guard<std::mutex> server_lock(server_mu_);
    Mode before;
    {
      std::lock_guard<std::mutex> lock(mu_);
      before = mode_;
      if (before != Mode::kRefused) mode_ = mode;
    }
    cv_.notify_all();
    if (mode == Mode::kRefused && before != Mode::kRefused) Close();
    if (before == Mode::kRefused && mode != Mode::kRefused && !server_) (void)Listen();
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
  Mode mode_ = Mode::kSuccess;
  std::optional<std::string> answer_;
  Counters counters_;
  bool stopped_ = false;

 private:
  void Install(httplib::Server& server) {
    server.Post("/subject", [this](const httplib::Request& req, httplib::Response& res) {
      Rewrite(req, res);
    });
    server.Post("/_standin/rewrite/mode", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      absl::StatusOr<Mode> mode = absl::InvalidArgumentError("want {\"mode\": ...}");
      if (body.is_object() && body["mode"].is_string()) mode = ParseMode(body["mode"].get<std::string>());
      if (!mode.ok()) {
        res.status = 400;
        res.set_content(nlohmann::json{{"error", mode.status().message()}}.dump(), "application/json");
        return;
      }
      const int ms = body.is_object() && body["ms"].is_number_integer() ? body["ms"].get<int>() : 0;
      if (*mode == Mode::kSlow && ms > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        options_.slow_time = std::chrono::milliseconds(ms);
      }
      res.set_content("{}", "application/json");
      if (*mode == Mode::kRefused) {
        // The server cannot close itself from one of its own threads.
        std::lock_guard<std::mutex> lock(control_mu_);
        // A request arrives only while listening, so an earlier refusal has run its course.
        if (control_.joinable()) control_.join();
        control_ = std::thread([this, ms] {
          SetMode(Mode::kRefused);
          std::unique_lock<std::mutex> wait(mu_);
          cv_.wait_for(wait, std::chrono::milliseconds(ms > 0 ? ms : 2000), [this] { return stopped_; });
          const bool stop = stopped_;
          wait.unlock();
          if (!stop) SetMode(Mode::kSuccess);
        });
        return;
      }
      SetMode(*mode);
    });
  }

  void Rewrite(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu_);
    ++counters_.requests;
    ++counters_.in_flight;
    counters_.max_in_flight = std::max(counters_.max_in_flight, counters_.in_flight);
    counters_.last_body = req.body;
    counters_.last_content_type = req.get_header_value("Content-Type");
    Mode mode = mode_;
    if (mode == Mode::kHang) {
      cv_.wait(lock, [this] { return stopped_ || mode_ != Mode::kHang; });
      mode = stopped_ ? Mode::kStatus500 : mode_;
    }
    if (mode == Mode::kSlow) {
      // A change of mode (or the stop) ends the wait early.
      cv_.wait_for(lock, options_.slow_time, [this] { return stopped_ || mode_ != Mode::kSlow; });
      mode = Mode::kSuccess;
    }
    --counters_.in_flight;
    const std::optional<std::string> answer = answer_;
    const std::string prompt = options_.prompt;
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
      default:
        break;
    }
    if (answer) {
      res.set_content(*answer, "application/json");
      return;
    }
    nlohmann::json data = nlohmann::json::parse(req.body, nullptr, false);
    if (!data.is_object()) {
      res.status = 400;
      res.set_content(R"({"status":"invalid params","data":null})", "application/json");
      return;
    }
    data["prompt"] = prompt;
    res.set_content(nlohmann::json{{"status", "success"}, {"data", std::move(data)}}.dump(),
                    "application/json");
  }

  // REQUIRES: server_mu_ held.
  absl::Status Listen() {
    auto server = std::make_unique<httplib::Server>();
    server->set_tcp_nodelay(true);
    server->new_task_queue = [] { return new httplib::ThreadPool(16); };
    server->set_payload_max_length(size_t{64} << 20);
    Install(*server);
    const int want = port_ != 0 ? port_ : options_.port;
    if (want == 0) {
      port_ = server->bind_to_any_port(options_.host);
      if (port_ <= 0) return absl::UnavailableError("rewrite stand-in: cannot bind " + options_.host);
    } else {
      if (!server->bind_to_port(options_.host.c_str(), want)) {
        return absl::UnavailableError("rewrite stand-in: cannot bind " + options_.host + ":" +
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

  std::mutex server_mu_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::mutex control_mu_;
  std::thread control_;  // guarded by control_mu_
};

absl::StatusOr<std::unique_ptr<RewriteStandin>> RewriteStandin::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (absl::Status s = impl->Start(); !s.ok()) return s;
  return std::unique_ptr<RewriteStandin>(new RewriteStandin(std::move(impl)));
}

RewriteStandin::RewriteStandin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RewriteStandin::~RewriteStandin() { impl_->Stop(); }

int RewriteStandin::Port() const { return impl_->port_; }
std::string RewriteStandin::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port_);
}
void RewriteStandin::SetMode(Mode mode) { impl_->SetMode(mode); }
Mode RewriteStandin::GetMode() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->mode_;
}
void RewriteStandin::SetSlowTime(std::chrono::milliseconds t) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->options_.slow_time = t;
}
void RewriteStandin::SetAnswer(std::optional<std::string> body) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->answer_ = std::move(body);
}
Counters RewriteStandin::GetCounters() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->counters_;
}
void RewriteStandin::Stop() { impl_->Stop(); }

}  // namespace standins::rewrite
