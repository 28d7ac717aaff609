#include "imagegen/pkg/log/log.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/mutex.h"
#include "spdlog/pattern_formatter.h"
#include "spdlog/sinks/stdout_sinks.h"

namespace imagegen::log {
namespace {

// spdlog calls its levels "warning" and "critical"; the process's lines say "warning" and
// "fatal", and the name must not depend on the global SPDLOG_LEVEL_NAMES other code may set.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = Name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }

  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }

 private:
  static std::string_view Name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
        return "trace";
      case spdlog::level::debug:
        return "debug";
      case spdlog::level::info:
        return "info";
      case spdlog::level::warn:
        return "warning";
      case spdlog::level::err:
        return "error";
      case spdlog::level::critical:
        return "fatal";
      default:
        return "unknown";
    }
  }
};

struct LoggerSlot {
  kavrel::Mutex mu;
  std::shared_ptr<spdlog::logger> logger ABSL_GUARDED_BY(mu);
};

LoggerSlot& ProcessLoggerSlot() {
  static LoggerSlot slot;
  return slot;
}

}  // namespace

std::shared_ptr<spdlog::logger> NewLogger(spdlog::sink_ptr sink) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // Local time in full, the level, the caller (function, file, line), the message.
  formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S [%*] [%! %s:%#] %v");
  auto logger = std::make_shared<spdlog::logger>("process", std::move(sink));
  logger->set_formatter(std::move(formatter));
  logger->set_level(spdlog::level::info);
  // Lines must reach the log collector even when the process dies right after them.
  logger->flush_on(spdlog::level::info);
  return logger;
}

std::shared_ptr<spdlog::logger> NewLogger() {
  return NewLogger(std::make_shared<spdlog::sinks::stdout_sink_mt>());
}

spdlog::logger& ProcessLogger() {
  // The pointer is fixed after the first call outside tests, so readers only pay for the lock on
  // the way in; the shared_ptr keeps a replaced logger alive for a line in flight.
  static thread_local std::shared_ptr<spdlog::logger> cached;
  LoggerSlot& slot = ProcessLoggerSlot();
  kavrel::MutexLock lock(slot.mu);
  if (slot.logger == nullptr) {
    slot.logger = NewLogger();
  }
  cached = slot.logger;
  return *cached;
}

void SetProcessLoggerForTest(std::shared_ptr<spdlog::logger> logger) {
  LoggerSlot& slot = ProcessLoggerSlot();
  kavrel::MutexLock lock(slot.mu);
  slot.logger = std::move(logger);
}

void ExitAfterFatal() {
  ProcessLogger().flush();
  std::fflush(stdout);
  std::_Exit(1);
}

std::string ErrorText(const absl::Status& status) {
  if (status.ok()) {
    return "<nil>";
  }
  return std::string(status.message());
}

}  // namespace imagegen::log
