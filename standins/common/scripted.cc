/*
 * Serves scripted HTTP routes whose behaviour follows a mode that can be changed from code or by a
 * POST to the server itself. Install registers the routes and that control endpoint, Await turns
 * the current mode into a delay and the mode to answer with, and SetMode closes or reopens the
 * port around "refused". server_mu_ covers opening and closing the server, mu_ the mode and the
 * stop flag, control_mu_ the thread that runs a timed refusal. Where both are needed, server_mu_
 * is taken before mu_.
 */
#include "standins/common/scripted.h"

#include <httplib.h>

#include <algorithm>

#include "nlohmann/json.hpp"

namespace standins {
namespace {

void Refuse(httplib::Response& res, std::string_view message) {
  res.status = 400;
  res.set_content(nlohmann::json{{"error", std::string(message)}}.dump(), "application/json");
}

// "ms" of a mode request: a positive number of milliseconds (at most an hour), else 0.
int Milliseconds(const nlohmann::json& body) {
  auto ms = body.find("ms");
  if (ms == body.end() || !ms->is_number()) return 0;
  const double value = ms->get<double>();
  // Capped while still a double, since converting one too large for int is undefined. A fraction
  // such as 0.5 truncates to 0 and so counts as no time given.
  return value > 0 ? static_cast<int>(std::min(value, 3600000.0)) : 0;
}

}  // namespace

ScriptedServer::ScriptedServer(Script script, ScriptedOptions options, Routes routes)
    : script_(std::move(script)),
      options_(std::move(options)),
      routes_(std::move(routes)),
      mode_(script_.normal),
      slow_time_(options_.slow_time) {}

ScriptedServer::~ScriptedServer() { Stop(); }

absl::Status ScriptedServer::Start() {
  // Marks the server as this object's own, without which "refused" cannot close the port.
  own_ = true;
  std::lock_guard<std::mutex> lock(server_mu_);
  return Listen();
}

void ScriptedServer::Mount(httplib::Server* server) {
  // Nothing is bound here; the configured port is recorded so that BaseUrl can name it.
  port_ = options_.port;
  Install(*server);
}

void ScriptedServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    // Set before anything is joined, so that requests held in Await and a running refusal let go.
    stopped_ = true;
  }
  cv_.notify_all();
  {
    std::lock_guard<std::mutex> lock(control_mu_);
    // Joined before server_mu_ is taken: that thread may be inside SetMode waiting for the same
    // mutex, and holding it here would deadlock.
    if (control_.joinable()) control_.join();
  }
  std::lock_guard<std::mutex> lock(server_mu_);
  Close();
}

std::string ScriptedServer::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_.load());
}

void ScriptedServer::SetMode(int mode) {
  // Leaving "refused", the port listens again before the new mode shows, so that a caller who
  // sees the mode can connect; entering it, waiting requests are released before the port closes.
  std::lock_guard<std::mutex> server_lock(server_mu_);
  int before;
  {
    std::lock_guard<std::mutex> lock(mu_);
    before = mode_;
    if (!IsRefused(before)) mode_ = mode;
  }
  cv_.notify_all();
  if (own_ && IsRefused(mode) && !IsRefused(before)) Close();
  if (own_ && IsRefused(before) && !IsRefused(mode) && !server_) (void)Listen();
  {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = mode;
  }
  cv_.notify_all();
}

int ScriptedServer::GetMode() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mode_;
}

void ScriptedServer::SetSlowTime(std::chrono::milliseconds t) {
  std::lock_guard<std::mutex> lock(mu_);
  slow_time_ = t;
}

// The caller passes its lock on mu_, which is released during the waits. An empty result means the
// server stopped during a hang.
std::optional<int> ScriptedServer::Await(std::unique_lock<std::mutex>& lock) {
  int mode = mode_;
  if (mode == script_.hang) {
    cv_.wait(lock, [this] { return stopped_ || mode_ != script_.hang; });
    if (stopped_) return std::nullopt;
    // Read again because the mode has changed; if it is now slow, the delay below still applies.
    mode = mode_;
  }
  if (mode == script_.slow) {
    cv_.wait_for(lock, slow_time_, [this] { return stopped_ || mode_ != script_.slow; });
    // The delay is the whole effect of slow, so the request then counts as normal, even if the
    // wait ended early through a mode change.
    mode = script_.normal;
  }
  return mode;
}

void ScriptedServer::Install(httplib::Server& server) {
  routes_(server);
  server.Post("/_standin/" + script_.name + "/mode",
              [this](const httplib::Request& req, httplib::Response& res) {
    // With exceptions turned off, malformed JSON yields a discarded value that is no object, so
    // the error set on the next line stands.
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    absl::StatusOr<int> mode = absl::InvalidArgumentError("want {\"mode\": ...}");
    if (body.is_object() && body.contains("mode") && body["mode"].is_string()) {
      mode = script_.parse(body["mode"].get<std::string>());
    }
    if (mode.ok() && script_.fields) {
      if (absl::Status fields = script_.fields(body); !fields.ok()) mode = fields;
    }
    if (!mode.ok()) return Refuse(res, std::string(mode.status().message()));
    const int ms = Milliseconds(body);
    if (*mode == script_.slow && ms > 0) SetSlowTime(std::chrono::milliseconds(ms));
    if (IsRefused(*mode)) {
      if (!own_) return Refuse(res, "refused needs a server of its own");
      // The server cannot close itself from one of its own threads.
      std::lock_guard<std::mutex> lock(control_mu_);
      // A request arrives only while listening, so an earlier refusal has run its course.
      if (control_.joinable()) control_.join();
      // Closes the port for ms, or 2000 if none was given, then returns to normal unless Stop came
      // first.
      control_ = std::thread([this, refused = *mode, ms] {
        SetMode(refused);
        std::unique_lock<std::mutex> wait(mu_);
        cv_.wait_for(wait, std::chrono::milliseconds(ms > 0 ? ms : 2000),
                     [this] { return stopped_; });
        const bool stop = stopped_;
        // SetMode locks mu_ itself, so it must be free by then.
        wait.unlock();
        if (!stop) SetMode(script_.normal);
      });
    } else {
      SetMode(*mode);
    }
    res.set_content("{}", "application/json");
  });
}

absl::Status ScriptedServer::Listen() {
  // Kept local until the bind succeeds, so a failure leaves server_ empty. Callers hold
  // server_mu_.
  auto server = std::make_unique<httplib::Server>();
  server->set_tcp_nodelay(true);
  server->new_task_queue = [threads = options_.threads] {
    return new httplib::ThreadPool(threads);
  };
  if (options_.max_body_bytes > 0) server->set_payload_max_length(options_.max_body_bytes);
  Install(*server);
  // Once bound, the same port is used again. With option 0 the system picks one the first time,
  // and clients find it unchanged after a refusal.
  const int want = port_ != 0 ? port_.load() : options_.port;
  const std::string what = script_.name + " stand-in: cannot bind " + options_.host;
  if (want == 0) {
    const int port = server->bind_to_any_port(options_.host);
    if (port <= 0) return absl::UnavailableError(what);
    port_ = port;
  } else {
    if (!server->bind_to_port(options_.host.c_str(), want)) {
      return absl::UnavailableError(what + ":" + std::to_string(want));
    }
    port_ = want;
  }
  // The thread needs a plain pointer because ownership moves to server_. It stays valid since
  // Close joins the thread before destroying the server.
  httplib::Server* s = server.get();
  thread_ = std::thread([s] { s->listen_after_bind(); });
  server_ = std::move(server);
  return absl::OkStatus();
}

void ScriptedServer::Close() {
  if (!server_) return;
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace standins
