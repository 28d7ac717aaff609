// The one process logger of `broker` and `sidecar`: leveled text lines on standard output, each
// with the full local time, the level, the caller (function, source file and line) and the message.
//
//   2026-12-17 01:37:46 [info] [Run sidecar.cc:42] Wait until webui is ready
//   2026-12-17 01:37:49 [error] [PushOnce pusher.cc:88] Error occurred while pushing metrics ...
//
// Levels written: info, warning, error, fatal. Debug and trace lines are dropped.
// Messages use fmt placeholders ("{}"); a text prints unchanged, an integer in decimal, an
// absl::Status as its message alone ("<nil>" when OK; formatter below), so the system's "%v" lines
// are written as
//   ILOG_ERROR("Error occurred while pushing metrics to gateway,jobName:{},{}", job, err);
//
// A fatal line ends the process with status 1 once it is written and flushed; nothing after it
// runs (no destructors, no atexit handlers), so a fatal from any thread is safe.
//
// Thread-safety: every macro may be used from any thread; each line is written whole.
//
// Never pass a secret (password, token) to a log call: lines go to standard output, which is
// collected by the deployment's log store.
#pragma once

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "fmt/format.h"
#include "spdlog/spdlog.h"

namespace imagegen::log {

// Builds a logger with the process's line layout and level (info) writing to `sink`
// (standard output in NewLogger()). Exposed so tests can capture lines.
std::shared_ptr<spdlog::logger> NewLogger(spdlog::sink_ptr sink);
std::shared_ptr<spdlog::logger> NewLogger();

// The process logger, made by NewLogger() on first use and kept for the life of the process.
spdlog::logger& ProcessLogger();

// Replaces the process logger; for tests only (capturing lines). Not thread-safe against logging.
void SetProcessLoggerForTest(std::shared_ptr<spdlog::logger> logger);

// Flushes the process logger and ends the process with status 1 at once.
[[noreturn]] void ExitAfterFatal();

// The text of an error for a log line: its message alone, as the system's lines print errors
// ("context canceled", not "CANCELLED: context canceled"). "OK" prints as "<nil>".
std::string ErrorText(const absl::Status& status);

}  // namespace imagegen::log

// An error prints as its message alone, as the system's log lines and error texts show errors.
template <>
struct fmt::formatter<absl::Status> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const absl::Status& status, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(::imagegen::log::ErrorText(status), ctx);
  }
};

#define ILOG_AT_(level, ...)                                                                     \
  (::imagegen::log::ProcessLogger())                                                             \
      .log(::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, level, \
           __VA_ARGS__)

#define ILOG_DEBUG(...) ILOG_AT_(::spdlog::level::debug, __VA_ARGS__)
#define ILOG_INFO(...) ILOG_AT_(::spdlog::level::info, __VA_ARGS__)
#define ILOG_WARN(...) ILOG_AT_(::spdlog::level::warn, __VA_ARGS__)
#define ILOG_ERROR(...) ILOG_AT_(::spdlog::level::err, __VA_ARGS__)
// Writes the line and ends the process with status 1.
#define ILOG_FATAL(...)                                \
  do {                                                 \
    ILOG_AT_(::spdlog::level::critical, __VA_ARGS__);  \
    ::imagegen::log::ExitAfterFatal();                 \
  } while (false)
