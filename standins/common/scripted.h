// What the scripted stand-ins (segmentation, upscale, prompt rewrite, PSD) share: a mode that
// shapes their answers, set in process or over HTTP with
//   POST /_standin/<name>/mode  {"mode": "<name of a mode>", "ms": <milliseconds>}
// (400 {"error": ...} for a mode it does not know); a server of their own, or their routes
// mounted on the caller's; and the waits of the modes they have in common:
//   slow     the normal answer after the slow time (default 2000 ms; "ms" sets it), or as soon as
//            the mode changes or the stand-in stops
//   hang     no answer until the mode changes or the stand-in stops
//   refused  (where a stand-in has it) the port closed, so connections are refused; entering it
//            releases waiting requests first, leaving it listens again before the new mode shows.
//            Over HTTP it lasts "ms" milliseconds (default 2000), then the normal mode returns.
//            Only with a server of its own (over HTTP: 400 otherwise).
//
//   enum class Mode { kSuccess, kFailure, kSlow, kHang, kRefused };
//   constexpr standins::NamedMode<Mode> kModes[] = {{Mode::kSuccess, "success"}, ...};
//
//   class FooStandin::Impl {
//     standins::Scripted<Mode> scripted_{
//         {.name = "foo", .names = kModes, .normal = Mode::kSuccess, .slow = Mode::kSlow,
//          .hang = Mode::kHang, .refused = Mode::kRefused},
//         options, [this](httplib::Server& server) { server.Post("/foo", ...); }};
//     Counters counters_;  // guarded by scripted_.Lock()
//
//     void Foo(const httplib::Request& req, httplib::Response& res) {
//       auto lock = scripted_.Lock();
//       ++counters_.requests;
//       std::optional<Mode> mode = scripted_.Await(lock);  // after hang and slow
//       if (!mode) { res.status = 503; return; }            // stopped while hanging
//       lock.unlock();
//       ... answer as *mode says ...
//     }
//   };
//
// The stand-in's own state lives beside it, guarded by the same lock (Lock()). Destroy or Stop()
// the scripted part before that state goes away: a handler may still run until then.
//
// Thread-safety: every member may be called from any thread while the server runs, except that
// Start or Mount comes first, once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "nlohmann/json_fwd.hpp"

namespace httplib {
class Server;
}

namespace standins {

template <typename Mode>
struct NamedMode {
  Mode mode;
  std::string_view name;
};

// The name of `mode` in `names`; "" when it has none.
template <typename Mode>
std::string_view NameOf(std::span<const NamedMode<Mode>> names, Mode mode) {
  for (const NamedMode<Mode>& entry : names) {
    if (entry.mode == mode) return entry.name;
  }
  return "";
}

// The mode named `name`; InvalidArgument "unknown mode <name>" for any other text.
template <typename Mode>
absl::StatusOr<Mode> ParseModeName(std::span<const NamedMode<Mode>> names, std::string_view name) {
  for (const NamedMode<Mode>& entry : names) {
    if (entry.name == name) return entry.mode;
  }
  return absl::InvalidArgumentError("unknown mode " + std::string(name));
}

struct ScriptedOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::chrono::milliseconds slow_time{2000};
  int threads = 12;           // request threads of a server of its own
  size_t max_body_bytes = 0;  // of a server of its own; 0: cpp-httplib's default
};

// Routes a stand-in adds to its server (its own, or the caller's when mounted).
using Routes = std::function<void(httplib::Server&)>;

// Reads further fields of a mode request (the whole JSON object) before the mode changes; an
// error refuses the request with 400 and the error's message.
using ModeRequestFields = std::function<absl::Status(const nlohmann::json& body)>;

// The untyped part of Scripted<Mode>: modes are the enum's values as ints.
class ScriptedServer {
 public:
  struct Script {
    std::string name;  // in the mode route and in error texts: "segment"
    std::function<absl::StatusOr<int>(std::string_view)> parse;
    int normal = 0;
    int slow = 0;
    int hang = 0;
    std::optional<int> refused;
    ModeRequestFields fields;
  };

  ScriptedServer(Script script, ScriptedOptions options, Routes routes);
  ~ScriptedServer();  // Stop()
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  absl::Status Start();
  void Mount(httplib::Server* server);
  void Stop();

  int Port() const { return port_.load(); }
  std::string BaseUrl() const;  // "http://127.0.0.1:<port>"

  void SetMode(int mode);
  int GetMode() const;
  void SetSlowTime(std::chrono::milliseconds t);

  std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mu_); }
  std::optional<int> Await(std::unique_lock<std::mutex>& lock);

 private:
  void Install(httplib::Server& server);
  bool IsRefused(int mode) const { return script_.refused.has_value() && mode == *script_.refused; }
  // REQUIRES: server_mu_ held.
  absl::Status Listen();
  void Close();

  const Script script_;
  const ScriptedOptions options_;
  const Routes routes_;
  std::atomic<int> port_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int mode_;                             // guarded by mu_
  std::chrono::milliseconds slow_time_;  // guarded by mu_
  bool stopped_ = false;                 // guarded by mu_

  bool own_ = false;  // set by Start() before any request
  std::mutex server_mu_;
  std::unique_ptr<httplib::Server> server_;  // guarded by server_mu_; null while refused
  std::thread thread_;                       // guarded by server_mu_
  std::mutex control_mu_;
  std::thread control_;  // guarded by control_mu_: ends a refusal asked for over HTTP
};

template <typename Mode>
class Scripted {
 public:
  struct Script {
    std::string name;
    std::span<const NamedMode<Mode>> names;
    Mode normal;  // the mode at start, after a refusal over HTTP, and of a slow answer
    Mode slow;
    Mode hang;
    std::optional<Mode> refused;
    ModeRequestFields fields = nullptr;
  };

  Scripted(Script script, ScriptedOptions options, Routes routes)
      : server_(Untyped(std::move(script)), std::move(options), std::move(routes)) {}

  // Binds (host and port of the options) and serves on a server of its own.
  absl::Status Start() { return server_.Start(); }
  // Serves the routes on `server`, which the caller runs; Port() is the options' port.
  void Mount(httplib::Server* server) { server_.Mount(server); }
  // Releases waiting requests and closes a server of its own. Idempotent.
  void Stop() { server_.Stop(); }

  int Port() const { return server_.Port(); }
  std::string BaseUrl() const { return server_.BaseUrl(); }

  void SetMode(Mode mode) { server_.SetMode(static_cast<int>(mode)); }
  Mode GetMode() const { return static_cast<Mode>(server_.GetMode()); }
  void SetSlowTime(std::chrono::milliseconds t) { server_.SetSlowTime(t); }

  // The lock over the mode and over the stand-in's own state.
  std::unique_lock<std::mutex> Lock() const { return server_.Lock(); }
  // With Lock() held (it is released while waiting): waits out "hang" and "slow" and answers
  // the mode to answer in (the normal one after a slow wait); nullopt when the stand-in stopped
  // while the request hung.
  std::optional<Mode> Await(std::unique_lock<std::mutex>& lock) {
    std::optional<int> mode = server_.Await(lock);
    if (!mode.has_value()) return std::nullopt;
    return static_cast<Mode>(*mode);
  }

 private:
  static ScriptedServer::Script Untyped(Script script) {
    ScriptedServer::Script out;
    out.name = std::move(script.name);
    out.parse = [names = script.names](std::string_view name) -> absl::StatusOr<int> {
      absl::StatusOr<Mode> mode = ParseModeName(names, name);
      if (!mode.ok()) return mode.status();
      return static_cast<int>(*mode);
    };
    out.normal = static_cast<int>(script.normal);
    out.slow = static_cast<int>(script.slow);
    out.hang = static_cast<int>(script.hang);
    if (script.refused.has_value()) out.refused = static_cast<int>(*script.refused);
    out.fields = std::move(script.fields);
    return out;
  }

  ScriptedServer server_;
};

}  // namespace standins
