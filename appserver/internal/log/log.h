// ProcessLogger: the one leveled text logger of `web` and `scheduler`.
//
// Every entry is one line on standard output, written whole:
//   2024-03-07 18:05:09 [info] Metrics Server started at :3000 
//   2024-03-07 18:05:09 [error] read image error,url:http://x/a.png,status:404 taskId=42
// local time, the level in brackets, the message, then any fields as key=value pairs (in the
// order given). With caller reporting on, "caller=<file>:<line>" follows the message as a field.
//
// Messages use the system's printf-style texts, filled by kavrel::common::Sprintf:
//   kavrel::log::Errorf("read image error,url:%v,err:%v", url, status);
//
// Levels: error, warning, info, debug; fatal writes the entry and ends the process with exit
// status 1. The level comes from `log.level` and caller reporting from `log.reportCaller`.
//
// Thread-safety: every function may be called from any thread; entries never interleave. Init
// and SetSinkForTest are for start-up and tests only.
#pragma once

#include <functional>
#include "base/source_location.h"
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appserver/pkg/common/sprintf.h"

namespace kavrel::configs {
struct LogSettings;
}  // namespace kavrel::configs

namespace kavrel::log {

enum class Level { kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5 };

// Parses "fatal", "error", "warn"/"warning", "info", "debug" (also "trace", taken as debug);
// anything else gives info.
Level ParseLevel(std::string_view text);
std::string_view LevelName(Level level);

// A structured field that follows the message as key=value.
struct Field {
  std::string key;
  std::string value;
};
template <class T>
Field F(std::string key, const T& value) {
  return Field{std::move(key), common::ToText(value)};
}

class ProcessLogger {
 public:
  ProcessLogger(Level level, bool report_caller);

  Level level() const { return level_; }
  bool Enabled(Level level) const { return static_cast<int>(level) <= static_cast<int>(level_); }

  // Writes one entry if `level` is enabled; a fatal entry then ends the process with status 1.
  void Write(Level level, std::string_view message, const std::vector<Field>& fields = {},
             SourceLocation where = SourceLocation::current()) const;

  // Formats one entry without writing it; `now` is seconds since the epoch.
  std::string FormatLine(Level level, std::string_view message, const std::vector<Field>& fields,
                         const SourceLocation& where, time_t now) const;

 private:
  Level level_;
  bool report_caller_;
};

// Builds the process logger from the `log.*` settings and writes "logger inited." at info. Runs
// once, right after the settings are loaded.
void Init(const configs::LogSettings& settings);

// The process logger (an info-level logger without caller reporting until Init runs).
const ProcessLogger& Logger();

// Sends every formatted line to `sink` instead of standard output; an empty function restores
// standard output. For tests.
void SetSinkForTest(std::function<void(std::string_view line)> sink);

// A format text together with the place it is used, so the helpers below can report the caller.
struct FormatAt {
  std::string_view text;
  SourceLocation where;
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  FormatAt(const S& s, SourceLocation w = SourceLocation::current())
      : text(s), where(w) {}
};

template <class... Args>
void Logf(Level level, FormatAt format, const Args&... args) {
  const ProcessLogger& logger = Logger();
  if (!logger.Enabled(level)) return;
  logger.Write(level, common::Sprintf(format.text, args...), {}, format.where);
}

template <class... Args>
void Debugf(FormatAt format, const Args&... args) { Logf(Level::kDebug, format, args...); }
template <class... Args>
void Infof(FormatAt format, const Args&... args) { Logf(Level::kInfo, format, args...); }
template <class... Args>
void Warnf(FormatAt format, const Args&... args) { Logf(Level::kWarning, format, args...); }
template <class... Args>
void Errorf(FormatAt format, const Args&... args) { Logf(Level::kError, format, args...); }
// Writes the entry and ends the process with exit status 1.
template <class... Args>
[[noreturn]] void Fatalf(FormatAt format, const Args&... args) {
  Logger().Write(Level::kFatal, common::Sprintf(format.text, args...), {}, format.where);
  __builtin_unreachable();
}

// An entry with structured fields: WithFields(Level::kInfo, "job started", {F("job", name)}).
void WithFields(Level level, std::string_view message, const std::vector<Field>& fields,
                SourceLocation where = SourceLocation::current());

}  // namespace kavrel::log
