/*
 * Exercises line formatting, level filtering, caller reporting, concurrent writes, the fatal exit
 * and level parsing of the process logger. Tests that look at written output install a capturing
 * sink, log, and compare a copy of the stored lines; the formatting test calls FormatLine directly
 * with a fixed time. The sink is shared state, so a capture object removes it again when its test
 * ends.
 */
#include "appserver/internal/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appserver/pkg/configs/settings.h"

namespace kavrel::log {
namespace {

using ::testing::ContainsRegex;
using ::testing::MatchesRegex;

class CapturedLines {
 public:
  CapturedLines() {
    SetSinkForTest([this](std::string_view line) {
      // Log calls can arrive from several threads at once, as in the concurrency test, so the
      // append here and the copy in lines() both hold the mutex.
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink captures this, so it has to go before mu_ and lines_ are destroyed.
  ~CapturedLines() { SetSinkForTest(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The log settings of a configuration with the built-in layer applied.
configs::LogSettings LogSettingsOf(const std::string& yaml) {
  auto store = configs::ConfigStore::FromYamlText(yaml);
  EXPECT_TRUE(store.ok()) << store.status();
  // EXPECT_TRUE does not leave the function, and a failed store must not be dereferenced below.
  if (!store.ok()) return {};
  configs::ApplyBuiltins(store->get());
  return configs::LoadSettings(**store).value().log;
}

TEST(ProcessLogger, LineCarriesFullTimeLevelMessageAndFields) {
  ProcessLogger logger(Level::kInfo, false);
  struct tm t = {};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 18;
  t.tm_min = 5;
  t.tm_sec = 9;
  // With -1 mktime works out daylight saving itself, so 18:05:09 stays the local time in whatever
  // zone the test runs.
  t.tm_isdst = -1;
  time_t when = mktime(&t);
  EXPECT_EQ(logger.FormatLine(Level::kError, "read image error,url:u,status:404",
                              {{"taskId", "42"}, {"note", "two words"}},
                              SourceLocation::current(), when),
            "2024-03-07 18:05:09 [error] read image error,url:u,status:404 taskId=42 "
            "note=\"two words\"\n");
  // A newline inside the message comes out as backslash and n, which keeps one entry on one line.
  EXPECT_EQ(logger.FormatLine(Level::kInfo, "a\nb", {}, SourceLocation::current(), when),
            "2024-03-07 18:05:09 [info] a\\nb\n");
}

TEST(ProcessLogger, InitUsesBuiltInLevelAndAnnounces) {
  CapturedLines captured;
  // The file asks for debug and caller reporting; the built-ins (info, no caller) win.
  Init(LogSettingsOf("log: {level: debug, reportCaller: true}\n"));
  Debugf("hidden %v", 1);
  Infof("Metrics Server started at %v ", ":3000");
  Warnf("careful %v", "x");
  auto lines = captured.lines();
  // Three are the line written by Init, the info and the warning; the debug entry is below info
  // and is dropped.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], MatchesRegex(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )"
                                     R"(\[info\] logger inited\.
$)"));
  EXPECT_THAT(lines[1], ContainsRegex(R"(\[info\] Metrics Server started at :3000 
$)"));
  EXPECT_THAT(lines[2], ContainsRegex(R"(\[warning\] careful x
$)"));
}

TEST(ProcessLogger, CallerReportingAddsTheCallSite) {
  CapturedLines captured;
  ProcessLogger logger(Level::kInfo, true);
  logger.Write(Level::kInfo, "m");
  auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ContainsRegex(R"(\[info\] m caller=.*log_test\.cc:[0-9]+
$)"));
}

TEST(ProcessLogger, ConcurrentEntriesStayWhole) {
  CapturedLines captured;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Infof("thread %v entry %v", t, i);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = captured.lines();
  // 4 threads times 200 entries; a lost entry changes this count, a torn one misses the pattern
  // below.
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    EXPECT_THAT(line, MatchesRegex(R"(^.* \[info\] thread [0-3] entry [0-9]+
$)"));
  }
}

TEST(ProcessLoggerDeathTest, FatalEndsWithStatusOne) {
  // The statement runs in a child process, so the exit does not end the test program.
  EXPECT_EXIT(Fatalf("stop %v", "now"), testing::ExitedWithCode(1), "");
}

TEST(ProcessLogger, LevelNames) {
  EXPECT_EQ(ParseLevel("WARN"), Level::kWarning);
  EXPECT_EQ(ParseLevel("nonsense"), Level::kInfo);
  EXPECT_EQ(ParseLevel("error"), Level::kError);
}

}  // namespace
}  // namespace kavrel::log
