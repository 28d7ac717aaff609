// A web UI for the sidecar's fuzzers: an in-process HTTP server on a loopback port that answers
// every call with the status and body scripted for its path (or the default), so the sidecar's
// client reads fuzzed answers over real HTTP.
//
//   ScriptedWebui& webui = ScriptedWebui::Shared();
//   webui.Script({{"/sdapi/v1/progress", {200, "{\"progress\": 2}"}}}, {200, "{}"});
//   SdWebuiClient client(webui.Url(), {});
//
// Thread-safety: Script may be called from any thread; the answers follow the latest script.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace imagegen::sidecar::testing {

struct ScriptedAnswer {
  int status = 200;
  std::string body;
};

class ScriptedWebui {
 public:
  // One server per process, started on first use and never stopped.
  static ScriptedWebui& Shared() {
    static auto* webui = new ScriptedWebui();
    return *webui;
  }

  // Answers by exact path (without the query); every other path gets `fallback`.
  void Script(std::map<std::string, ScriptedAnswer> by_path, ScriptedAnswer fallback) {
    std::lock_guard lock(mu_);
    by_path_ = std::move(by_path);
    fallback_ = std::move(fallback);
  }
  void Script(ScriptedAnswer all) { Script({}, std::move(all)); }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  ScriptedWebui() {
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auto it = by_path_.find(req.path);
      const ScriptedAnswer& a = it == by_path_.end() ? fallback_ : it->second;
      res.status = a.status;
      res.set_content(a.body, "application/json");
    };
    server_.Get(".*", answer);
    server_.Post(".*", answer);
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, ScriptedAnswer> by_path_;
  ScriptedAnswer fallback_{200, "{}"};
};

}  // namespace imagegen::sidecar::testing
