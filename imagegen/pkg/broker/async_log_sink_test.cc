#include "imagegen/pkg/broker/async_log_sink.h"

#include <future>
#include <latch>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "imagegen/pkg/log/log.h"
#include "spdlog/sinks/base_sink.h"

namespace imagegen::broker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records formatted lines; can be made to stall until released, like a full pipe.
class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void Stall() { stalled_ = std::make_unique<std::latch>(1); }
  void Release() { stalled_->count_down(); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(lines_mu_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (stalled_ != nullptr) stalled_->wait();
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::lock_guard lock(lines_mu_);
    lines_.emplace_back(formatted.data(), formatted.size());
  }
  void flush_() override {}

 private:
  std::unique_ptr<std::latch> stalled_;
  std::mutex lines_mu_;
  std::vector<std::string> lines_;
};

struct Logger {
  explicit Logger(size_t budget = AsyncLogSink::kDefaultMaxQueuedBytes)
      : target(std::make_shared<RecordingSink>()),
        async(std::make_shared<AsyncLogSink>(std::vector<spdlog::sink_ptr>{target}, budget)),
        logger(log::NewLogger(async)) {}
  std::shared_ptr<RecordingSink> target;
  std::shared_ptr<AsyncLogSink> async;
  std::shared_ptr<spdlog::logger> logger;
};

TEST(AsyncLogSinkTest, AStalledOutputHoldsUpNoLoggerAndLosesNoLine) {
  Logger log;
  log.target->Stall();
  // Every call returns while the output is stalled (the test would hang otherwise).
  for (int i = 0; i < 50; ++i) log.logger->info("line {}", i);
  log.target->Release();
  log.async->Drain();
  std::vector<std::string> lines = log.target->Lines();
  ASSERT_EQ(lines.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_THAT(lines[i], HasSubstr("[info]"));  // the process layout, from the logger
    EXPECT_THAT(lines[i], HasSubstr("line " + std::to_string(i) + "\n"));
  }
}

TEST(AsyncLogSinkTest, AFullQueueMakesLoggersWaitInsteadOfGrowing) {
  Logger log(/*budget=*/64);
  log.target->Stall();
  // 30-byte lines against a 64-byte budget: the logging thread waits for the writer again and
  // again, and finishes only because the output is released.
  auto logging = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) log.logger->info("{:>28}", i);
  });
  log.target->Release();
  logging.get();
  log.async->Drain();
  EXPECT_EQ(log.target->Lines().size(), 20u);
}

TEST(AsyncLogSinkTest, AFatalLineIsWrittenBeforeTheCallReturnsAfterEverythingQueued) {
  Logger log;
  log.logger->info("first");
  log.logger->critical("last words");
  EXPECT_THAT(log.target->Lines(),
              ElementsAre(HasSubstr("[info]"), HasSubstr("[fatal]")));
}

}  // namespace
}  // namespace imagegen::broker
