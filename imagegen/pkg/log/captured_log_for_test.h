// Captures the process logger's lines while alive, for tests that look for a line:
//
//   imagegen::log::CapturedLog log;   // before the threads that log start
//   ... run the code under test ...
//   EXPECT_THAT(log.Text(), HasSubstr("sidecar released,s1"));
//
// Declare it before whatever starts logging threads, so the logger is replaced while no other
// thread logs. Text() may be called while other threads log.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "imagegen/pkg/log/log.h"
#include "spdlog/sinks/base_sink.h"

namespace imagegen::log {

class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<StringSink>()) {
    SetProcessLoggerForTest(NewLogger(sink_));
  }
  ~CapturedLog() { SetProcessLoggerForTest(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string Text() { return sink_->Text(); }

 private:
  class StringSink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string Text() {
      std::lock_guard lock(mutex_);
      return text_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t formatted;
      formatter_->format(msg, formatted);
      text_.append(formatted.data(), formatted.size());
    }
    void flush_() override {}

   private:
    std::string text_;
  };
  std::shared_ptr<StringSink> sink_;
};

}  // namespace imagegen::log
