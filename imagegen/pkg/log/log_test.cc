/*
 * Sends the process logger's lines into a string and checks their layout, the level filter and
 * that concurrent lines stay whole. The fixture installs a fresh logger before each of its tests
 * and removes it afterwards, so they share no output. The fatal test runs its statement in a child
 * process, because the macro ends the process that executes it.
 */
#include "imagegen/pkg/log/log.h"

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "spdlog/sinks/ostream_sink.h"
#include "spdlog/sinks/stdout_sinks.h"

namespace imagegen::log {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProcessLoggerForTest(NewLogger(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)));
  }
  // The sink writes into out_, which dies with the fixture, so it must not stay installed. After
  // null, the next ProcessLogger() call builds a standard-output logger.
  void TearDown() override { SetProcessLoggerForTest(nullptr); }

  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  std::ostringstream out_;
};

// A named function of its own, so the caller field shows LogFromHere; macros used directly in a
// test body show TestBody.
void LogFromHere(int value) { ILOG_INFO("Starting broker,port:{}", value); }

TEST_F(LogTest, LineHasTimeLevelCallerAndMessage) {
  LogFromHere(8080);
  ILOG_WARN("slow {}", "call");
  const absl::Status refused = absl::UnavailableError("connection refused");
  // One line: compilers disagree on which line a macro call spread over several lines is on.
  ILOG_ERROR("Error occurred while pushing metrics to gateway,jobName:{},{}", "sd-broker_p", refused);
  // Must stay directly below the ILOG_ERROR call, because the subtraction assumes a distance of
  // one line.
  const int error_line = __LINE__ - 1;

  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  // Full local time, level, caller (function, source file, line), message.
  EXPECT_THAT(lines[0], MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[info\] )"
                                     R"(\[LogFromHere log_test\.cc:[0-9]+\] Starting broker,port:8080)"));
  EXPECT_THAT(lines[1], HasSubstr("[warning] "));
  EXPECT_THAT(lines[1], HasSubstr("] slow call"));
  // Errors print as their message alone.
  EXPECT_THAT(lines[2], HasSubstr("[error] [TestBody log_test.cc:" + std::to_string(error_line) +
                                  "] Error occurred while pushing metrics to gateway,"
                                  "jobName:sd-broker_p,connection refused"));
}

TEST_F(LogTest, DebugLinesAreDropped) {
  ILOG_DEBUG("not written {}", 1);
  ILOG_INFO("written");
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("written"));
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        ILOG_INFO("thread {} line {} end", t, i);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 200u);
  for (const std::string& line : lines) {
    // MatchesRegex has to match the whole line, so text from two threads mixed into one line
    // fails.
    ASSERT_THAT(line, MatchesRegex(R"(.*\[info\] \[.* log_test\.cc:[0-9]+\] thread [0-9] line [0-9]+ end)"));
  }
}

TEST(LogFatalTest, FatalWritesTheLineAndExitsWithOne) {
  EXPECT_EXIT(
      {
        SetProcessLoggerForTest(NewLogger(std::make_shared<spdlog::sinks::stderr_sink_mt>()));
        ILOG_FATAL("Sidecar stopped");
      },
      ::testing::ExitedWithCode(1), R"(\[fatal\] \[.* log_test\.cc:[0-9]+\] Sidecar stopped)");
}

TEST(ErrorTextTest, PrintsMessageOrNil) {
  EXPECT_EQ(ErrorText(absl::OkStatus()), "<nil>");
  EXPECT_EQ(ErrorText(absl::CancelledError("context canceled")), "context canceled");
  // Goes through the fmt formatter for absl::Status, the path that log macros take.
  EXPECT_EQ(fmt::format("{}", absl::InternalError("boom")), "boom");
}

}  // namespace
}  // namespace imagegen::log
