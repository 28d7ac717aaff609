/*
 * Drives MongoCommandMonitor with hand-made driver events, without a server, and checks what comes
 * out in the registry, the log and the shape file. The fixture gives each test its own registry
 * and monitor, so counts start at zero, and captures log lines through a sink. Run plays a start
 * and finish pair; tests that need an unpaired event call the callbacks directly.
 */
#include "appserver/pkg/mongodb/command_monitor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/mongodb/query_shape.h"
#include "prometheus/registry.h"

namespace kavrel::mongodb {
namespace {

struct Observed {
  uint64_t count = 0;
  double sum = 0;
};

// The count and sum of the series `family{command, success}`; zero when the series does not exist.
Observed Series(prometheus::Registry& registry, const std::string& family,
                const std::string& command, const std::string& success) {
  // Goes through the registry's collected output, as a scrape would, so the family names and
  // labels are tested along with the numbers.
  for (const auto& f : registry.Collect()) {
    if (f.name != family) continue;
    for (const auto& m : f.metric) {
      std::map<std::string, std::string> labels;
      // Labels are matched by name, so their order in the output does not matter.
      for (const auto& l : m.label) labels[l.name] = l.value;
      if (labels["command"] == command && labels["success"] == success) {
        return {m.histogram.sample_count, m.histogram.sample_sum};
      }
    }
  }
  return {};
}

class CommandMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, so TearDown must remove it before the fixture is destroyed.
    log::SetSinkForTest([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { log::SetSinkForTest({}); }

  // Runs one command through the monitor: started (with `body` as its document, when given), then
  // finished after `micros`.
  void Run(std::string_view command, int64_t request_id, int64_t micros, bool succeeded,
           const mongo::Doc* body = nullptr) {
    mongo::CommandStartedEvent started;
    // Borrowed from the caller's document, which has to live until Started returns. A null command
    // is a valid event and leaves the monitor with an empty document.
    started.command = body != nullptr ? body->native() : nullptr;
    started.command_name = command;
    started.database_name = "ai_native";
    started.request_id = request_id;
    started.host = "127.0.0.1:27017";
    monitor_.Started(started);
    mongo::CommandFinishedEvent finished;
    finished.command_name = command;
    finished.request_id = request_id;
    finished.duration = std::chrono::microseconds(micros);
    finished.succeeded = succeeded;
    if (succeeded) {
      monitor_.Succeeded(finished);
    } else {
      monitor_.Failed(finished);
    }
  }

  // Declared before the monitor, which keeps references to families inside this registry: members
  // are destroyed in reverse order, so the registry goes last.
  prometheus::Registry registry_;
  MongoCommandMonitor monitor_{registry_};
  std::vector<std::string> lines_;
};

TEST_F(CommandMonitorTest, SlowSeriesTakesOnlyCommandsAbove150Ms) {
  struct Case {
    const char* command;
    int64_t micros;
    bool succeeded;
    double want_ms;
    bool want_slow;
  };
  // The cases sit on both sides of the limit: 150,999 microseconds truncates to 150 and is not
  // slow, 151,000 gives 151 and is. The failed aggregate shows that failures are timed too, under
  // success="false".
  const Case cases[] = {
      {"find", 150'000, true, 150, false},
      {"insert", 150'999, true, 150, false},  // truncated to whole milliseconds
      {"update", 151'000, true, 151, true},
      {"delete", 999, true, 0, false},
      {"aggregate", 200'000, false, 200, true},
  };
  // Each case uses a command name of its own, so its series holds exactly one observation and the
  // sum equals that one duration.
  int64_t request_id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    lines_.clear();
    Run(c.command, request_id++, c.micros, c.succeeded);
    const std::string success = c.succeeded ? "true" : "false";
    Observed all = Series(registry_, "ai_backend_mongodb_operation", c.command, success);
    Observed slow = Series(registry_, "ai_backend_slow_mongodb_operation", c.command, success);
    EXPECT_EQ(all.count, 1u);
    EXPECT_EQ(all.sum, c.want_ms);
    EXPECT_EQ(slow.count, c.want_slow ? 1u : 0u);
    if (c.want_slow) {
      ASSERT_EQ(lines_.size(), 1u);
      EXPECT_NE(lines_[0].find("[warning] slow mongo opration event:{"), std::string::npos)
          << lines_[0];
      EXPECT_NE(lines_[0].find("CommandName:" + std::string(c.command)), std::string::npos);
      EXPECT_NE(lines_[0].find(",duration:" + std::to_string(static_cast<int>(c.want_ms))),
                std::string::npos);
    } else {
      EXPECT_TRUE(lines_.empty());
    }
  }
  // Each finish has removed its started event; a leftover here would mean the map grows with every
  // command.
  EXPECT_EQ(monitor_.PendingForTest(), 0u);
}

// A change stream's read waits its maxTimeMS for a change on purpose: only what it takes beyond
// that is slow.
TEST_F(CommandMonitorTest, AWaitingReadIsSlowOnlyBeyondItsWait) {
  const mongo::Doc waiting{{"getMore", int64_t{1001}}, {"collection", "async_task"},
                           {"maxTimeMS", int64_t{1000}}};
  const mongo::Doc plain{{"getMore", int64_t{1002}}, {"collection", "img2img_task"}};
  struct Case {
    const mongo::Doc* body;
    int64_t micros;
    bool want_slow;
  };
  // With a wait of 1000 ms the limit is 1150: 1,150,999 microseconds truncates to 1150 and passes,
  // 1151 is slow. The read without maxTimeMS keeps the limit of 150, so 151 is slow.
  const Case cases[] = {{&waiting, 1'000'000, false},
                        {&waiting, 1'150'999, false},
                        {&waiting, 1'151'000, true},
                        {&plain, 151'000, true}};
  int64_t request_id = 1;
  // The cases share one series, since command and success are the same, so the slow count is
  // compared with its previous value instead of with 0 or 1.
  uint64_t slow_so_far = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.micros);
    lines_.clear();
    Run("getMore", request_id++, c.micros, true, c.body);
    Observed slow = Series(registry_, "ai_backend_slow_mongodb_operation", "getMore", "true");
    EXPECT_EQ(slow.count, slow_so_far + (c.want_slow ? 1 : 0));
    slow_so_far = slow.count;
    EXPECT_EQ(lines_.size(), c.want_slow ? 1u : 0u);
  }
  // The wait moves only the slow limit: the general histogram holds all four reads.
  EXPECT_EQ(Series(registry_, "ai_backend_mongodb_operation", "getMore", "true").count, 4u);
}

TEST_F(CommandMonitorTest, FinishWithoutStartIsObservedWithEmptyEvent) {
  mongo::CommandFinishedEvent finished;
  finished.command_name = "find";
  finished.request_id = 77;
  finished.duration = std::chrono::milliseconds(300);
  monitor_.Succeeded(finished);
  EXPECT_EQ(Series(registry_, "ai_backend_slow_mongodb_operation", "find", "true").count, 1u);
  ASSERT_EQ(lines_.size(), 1u);
  // Nothing stands between "event:" and the comma, because no started event was found to print.
  EXPECT_NE(lines_[0].find("slow mongo opration event:,duration:300"), std::string::npos)
      << lines_[0];
}

TEST_F(CommandMonitorTest, SameRequestIdOnTwoThreadsKeepsBothEvents) {
  // Pooled clients number their requests independently.
  mongo::CommandStartedEvent started;
  started.command_name = "find";
  started.request_id = 5;
  monitor_.Started(started);
  // Started has to run on a second thread because the monitor keys events by the calling thread.
  // The first thread is still alive, so the two ids differ.
  std::thread other([&] {
    mongo::CommandStartedEvent s2 = started;
    s2.command_name = "insert";
    monitor_.Started(s2);
  });
  other.join();
  // With the request id alone as key, the second start would have replaced the first and left one
  // event.
  EXPECT_EQ(monitor_.PendingForTest(), 2u);
}

TEST_F(CommandMonitorTest, RecordsEachQueryShapeOnce) {
  const std::string path = ::testing::TempDir() + "/command_monitor_shapes.jsonl";
  // The monitor appends to an existing file, so lines left by an earlier run would add to the
  // expected shapes.
  std::remove(path.c_str());
  ASSERT_TRUE(monitor_.RecordQueryShapes(path).ok());
  auto send = [&](const std::string& json) {
    // Held in a local because the event carries just a pointer into it.
    mongo::Doc command = *mongo::Doc::FromJson(json);
    mongo::CommandStartedEvent started;
    started.command_name = "find";
    started.command = command.native();
    monitor_.Started(started);
  };
  send(R"({"find": "units", "filter": {"status": "Pending"}, "sort": {"_id": 1}})");
  send(R"({"find": "units", "filter": {"status": "Running"}, "sort": {"_id": 1}})");  // same shape
  send(R"({"insert": "units", "documents": [{"secret": "value"}]})");                   // no query
  send(R"({"update": "units", "updates": [{"q": {"executionId": "e"}, "u": {"$set": {"a": 1}}}]})");

  std::ifstream in(path);
  std::vector<std::string> shapes;
  // Each line must parse as a document of its own, which shows that the newline ends every record.
  for (std::string line; std::getline(in, line);) {
    absl::StatusOr<mongo::Doc> doc = mongo::Doc::FromJson(line);
    ASSERT_TRUE(doc.ok()) << line;
    shapes.push_back(QueryShape::FromDoc(*doc)->ToString());
    EXPECT_EQ(line.find("Pending"), std::string::npos) << "values stay out: " << line;
  }
  // Four commands give two shapes: the second find differs from the first only in a value, and the
  // insert has no query.
  EXPECT_EQ(shapes, (std::vector<std::string>{"units find eq{status} sort{_id:1}",
                                              "units update eq{executionId}"}));
  // Opening creates a missing file but not a missing folder.
  EXPECT_FALSE(monitor_.RecordQueryShapes("/nonexistent-folder/shapes.jsonl").ok());
}

TEST(MongoOperationBucketsTest, FactorTwenty) {
  auto b = MongoOperationBuckets();
  ASSERT_EQ(b.size(), 10u);
  EXPECT_EQ(b[0], 10);
  EXPECT_EQ(b[1], 200);
  EXPECT_EQ(b[2], 4000);
  // The bounds are whole numbers that a double holds exactly, so comparing for equality works even
  // after nine multiplications.
  EXPECT_EQ(b[9], 5.12e12);
}

}  // namespace
}  // namespace kavrel::mongodb
