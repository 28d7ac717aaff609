/*
 * Turns log calls into single text lines and writes them to one shared output. Write drops entries
 * above the logger's level, formats the rest outside the lock, then hands each line to the sink or
 * stdout while holding it. The current logger sits behind an atomic pointer, so callers on other
 * threads can read it while Init swaps in a new one. Before Init runs, a built-in info-level
 * logger answers.
 */
#include "appserver/internal/log/log.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "appserver/pkg/configs/settings.h"
#include "base/mutex.h"

namespace kavrel::log {
namespace {

// Lines are written one at a time, whole, under `mu`: to the test's sink, else to stdout.
struct Output {
  Mutex mu;
  std::function<void(std::string_view)> sink ABSL_GUARDED_BY(mu);
};

// Allocated once and never deleted, so logging still works while static objects are being
// destroyed at exit.
Output& ProcessOutput() {
  static auto* output = new Output();
  return *output;
}

std::atomic<const ProcessLogger*>& Current() {
  static const ProcessLogger initial(Level::kInfo, false);
  static std::atomic<const ProcessLogger*> current{&initial};
  return current;
}

bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // compare below 0x20 and force quotes on plain non-ASCII text.
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

// Wraps the value in quotes and escapes what would end it early or break the line: say "hi"
// becomes "say \"hi\"".
void AppendQuoted(std::string* out, std::string_view v) {
  out->push_back('"');
  for (char c : v) {
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        out->push_back(c);
    }
  }
  out->push_back('"');
}

}  // namespace

// Case is ignored, so "WARN" gives kWarning; "panic" counts as fatal.
Level ParseLevel(std::string_view text) {
  std::string t = absl::AsciiStrToLower(absl::string_view(text.data(), text.size()));
  if (t == "fatal" || t == "panic") return Level::kFatal;
  if (t == "error") return Level::kError;
  if (t == "warn" || t == "warning") return Level::kWarning;
  if (t == "debug" || t == "trace") return Level::kDebug;
  return Level::kInfo;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
  }
  // Reached only when an integer outside the enumerators was cast to Level.
  return "info";
}

ProcessLogger::ProcessLogger(Level level, bool report_caller)
    : level_(level), report_caller_(report_caller) {}

std::string ProcessLogger::FormatLine(Level level, std::string_view message,
                                      const std::vector<Field>& fields,
                                      const SourceLocation& where, time_t now) const {
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
  std::string line;
  // The fixed parts take at most 31 bytes with a four-digit year: 19 for the stamp, 11 for "
  // [warning] " and 1 for the newline. The other 17 are room for fields; longer lines just grow.
  line.reserve(message.size() + 48);
  line.append(stamp, n);
  line.append(" [");
  line.append(LevelName(level));
  line.append("] ");
  // One entry is one line: line breaks inside a message are escaped.
  for (char c : message) {
    if (c == '\n') {
      line.append("\\n");
    } else if (c == '\r') {
      line.append("\\r");
    } else {
      line.push_back(c);
    }
  }
  if (report_caller_) {
    absl::StrAppend(&line, " caller=", where.file_name(), ":", where.line());
  }
  for (const Field& f : fields) {
    line.push_back(' ');
    line.append(f.key);
    line.push_back('=');
    if (NeedsQuoting(f.value)) {
      AppendQuoted(&line, f.value);
    } else {
      line.append(f.value);
    }
  }
  line.push_back('\n');
  return line;
}

void ProcessLogger::Write(Level level, std::string_view message, const std::vector<Field>& fields,
                          SourceLocation where) const {
  // A lower number is more severe: at kWarning (3), kError (2) passes and kInfo (4) is dropped.
  if (level != Level::kFatal && !Enabled(level)) return;
  std::string line = FormatLine(level, message, fields, where, time(nullptr));
  {
    Output& output = ProcessOutput();
    MutexLock lock(output.mu);
    if (output.sink) {
      // The sink runs with `mu` held, so it must not log or call SetSinkForTest itself.
      output.sink(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  }
  if (level == Level::kFatal) {
    // _Exit does not flush stdio buffers, so all open output streams are flushed first.
    std::fflush(nullptr);
    // Like the runtime's exit: no destructors run while other threads may still be working.
    std::_Exit(1);
  }
}

void Init(const configs::LogSettings& settings) {
  // Earlier loggers stay alive (and reachable): other threads may still hold them.
  static auto* all = new std::vector<std::unique_ptr<ProcessLogger>>();
  all->push_back(
      std::make_unique<ProcessLogger>(ParseLevel(settings.level), settings.report_caller));
  // The stored pointer stays valid when the vector grows, because only the unique_ptrs move, not
  // the loggers they own.
  Current().store(all->back().get());
  Logger().Write(Level::kInfo, "logger inited.");
}

const ProcessLogger& Logger() { return *Current().load(); }

void SetSinkForTest(std::function<void(std::string_view line)> sink) {
  Output& output = ProcessOutput();
  MutexLock lock(output.mu);
  output.sink = std::move(sink);
}

void WithFields(Level level, std::string_view message, const std::vector<Field>& fields,
                SourceLocation where) {
  Logger().Write(level, message, fields, where);
}

}  // namespace kavrel::log
