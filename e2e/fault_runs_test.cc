// Fault runs of the whole local system: while several runs of a studio task are being generated,
// one part fails (a sidecar is killed, the broker restarted, the scheduler killed and started
// again, MongoDB fails a share of the commits with write conflicts). Whatever the fault, the
// runs must come to rest with every unit in exactly one final state, every power reservation
// confirmed or refunded exactly once and the user's balance equal to its start minus what was
// consumed (e2e/accounting.h).
//
// The work is started through `web`'s API, as the site does; the checks read MongoDB directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "appserver/pkg/httpclient/httpclient.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "base/context.h"
#include "e2e/accounting.h"
#include "nlohmann/json.hpp"
#include "standins/system/local_system.h"
#include "standins/testing/child_process.h"

namespace kavrel::e2e {
namespace {

using nlohmann::json;
using standins::system::LocalSystem;
using standins::system::LocalSystemOptions;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Three runs of four images each: with two sidecars and 1.5 s per image about ten seconds of
// generation, so a fault injected after the first images lands in the middle of the work.
constexpr int kRuns = 3;
constexpr int kUnitsPerRun = 4;  // the studio categories' batch count
// How long the runs may take to come to rest after a fault. A unit's five runs span about ten
// seconds of back-off, a sidecar redials the broker after three.
constexpr seconds kSettleLimit{75};

using kavrel::testing::SourceDir;

std::string BinDir() { return kavrel::testing::BuiltProgramsDir(); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Eventually(const std::function<bool()>& condition, milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return condition();
}

struct UnitCounts {
  int pending = 0;  // "PreProcess" or "Pending"
  int running = 0;
  int done = 0;     // "Success" or "Failed"
  int retried = 0;  // units with at least one failed run
};

class FaultRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalSystemOptions options;
    options.bin_dir = BinDir();
    options.source_dir = SourceDir();
    options.mongo_port = 0;  // a stand-in of its own, away from any MongoDB on 27017
    options.sidecars = 2;
    options.webui_generation_time = milliseconds(1500);
    absl::StatusOr<std::unique_ptr<LocalSystem>> system = LocalSystem::Start(options);
    // Taken ports fail the test: a skipped fault run would pass unnoticed.
    ASSERT_TRUE(system.ok()) << system.status();
    system_ = *std::move(system);

    absl::StatusOr<mongodb::MongoDatabase> conn =
        mongodb::NewMongoDB(system_->MongoUri(), system_->DbName(), 5, 10);
    ASSERT_TRUE(conn.ok()) << conn.status();
    db_ = std::make_unique<mongodb::KavrelMongoDB>(*std::move(conn));
    absl::StatusOr<PowerSnapshot> before = SnapshotPower(*db_, system_->FixedUserId());
    ASSERT_TRUE(before.ok()) << before.status();
    before_ = *std::move(before);
    ASSERT_GT(before_.Total(), 0);
    PrepareTask();
    // A program that lost its port to another system's process answers readiness checks through
    // that process and then exits; the runs would then cross-talk with the other system.
    ExpectAllRunningBut("");
  }

  void TearDown() override {
    if (HasFailure() && system_ != nullptr) {
      for (const std::string& name : system_->ProcessNames()) {
        std::string log = ReadFile(system_->LogPath(name));
        if (log.size() > 4000) log = log.substr(log.size() - 4000);
        std::cerr << "--- end of " << name << " log (" << system_->LogPath(name) << "):\n" << log << "\n";
      }
    }
    db_.reset();  // before the stand-in stops
  }

  void ExpectAllRunningBut(const std::string& killed) {
    for (const std::string& name : system_->ProcessNames()) {
      if (name == killed) continue;
      EXPECT_TRUE(system_->Running(name)) << name << " is not running";
    }
  }

  // One exchange with `web`; answers the data of its success envelope.
  json Call(const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& content_type = "application/json") {
    httpclient::Request request{.method = method, .url = system_->WebBaseUrl() + path, .body = body,
                                .timeout = seconds(60)};
    if (method == "POST") request.headers = {{"Content-Type", content_type}};
    absl::StatusOr<httpclient::Response> r = httpclient::Do(Context::Background(), request);
    EXPECT_TRUE(r.ok()) << path << ": " << r.status();
    if (!r.ok()) return json();
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    json envelope = json::parse(r->body, nullptr, false);
    EXPECT_TRUE(envelope.is_object() && envelope.value("success", false)) << path << ": " << r->body;
    if (!envelope.is_object() || !envelope.contains("data")) return json();
    return envelope["data"];
  }
  json Post(const std::string& path, const json& body) { return Call("POST", path, body.dump()); }
  json Upload(const std::string& path, const std::string& filename, const std::string& bytes) {
    const std::string boundary = "kavrel-fault-run-boundary-51c3";
    return Call("POST", path,
                absl::StrCat("--", boundary, "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"",
                             filename, "\"\r\nContent-Type: image/png\r\n\r\n", bytes, "\r\n--", boundary,
                             "--\r\n"),
                "multipart/form-data; boundary=" + boundary);
  }

  // A product task with its picture, mask and prompt, ready to run.
  void PrepareTask() {
    const std::string photo = ReadFile(SourceDir() + "/e2e/testdata/product.png");
    const std::string mask = ReadFile(SourceDir() + "/e2e/testdata/product-mask.png");
    ASSERT_FALSE(photo.empty());
    ASSERT_FALSE(mask.empty());
    const std::string image = Upload("/api/v1/asset/upload/image", "product.png", photo).value("image", "");
    ASSERT_FALSE(image.empty());
    task_id_ = Post("/api/v1/agent/task/save", {{"agentName", "product"}, {"paramType", "prompt"}, {"image", image}})
                   .value("taskId", "");
    ASSERT_EQ(task_id_.size(), 24u);
    Upload("/api/v1/asset/upload/mask?taskId=" + task_id_, "mask.png", mask);
    Post("/api/v1/agent/task/save", {{"taskId", task_id_},
                                      {"agentName", "product"},
                                      {"paramType", "prompt"},
                                      {"image", image},
                                      {"posPrompt", "a red leather handbag on a marble table"},
                                      {"negPrompt", "blurry"}});
  }

  // Runs the task `n` times; answers the executions' ids.
  std::vector<std::string> StartRuns(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      const std::string id = Post("/api/v1/agent/task/execute", {{"taskId", task_id_}, {"agentName", "product"}})
                                 .value("executionId", "");
      EXPECT_EQ(id.size(), 24u) << "run " << i;
      if (id.size() == 24) ids.push_back(id);
    }
    return ids;
  }

  UnitCounts Count(const std::vector<std::string>& execution_ids) {
    UnitCounts c;
    absl::StatusOr<std::vector<model::AgentTaskExecutionUnit>> units =
        mongodb::FindAllAs<model::AgentTaskExecutionUnit>(
            mongo::Background(), db_->agent_task_execution_unit,
            mongo::Doc{{"executionId", mongo::Doc{{"$in", mongo::Array::Of(execution_ids)}}}});
    if (!units.ok()) return c;
    for (const auto& u : *units) {
      if (u.status == "Success" || u.status == "Failed") {
        ++c.done;
      } else if (u.status == "Running") {
        ++c.running;
      } else {
        ++c.pending;
      }
      if (u.retry_time > 0) ++c.retried;
    }
    return c;
  }

  // Waits until the condition on the units of the runs holds: the moment to inject the fault.
  // Notes how many units were done by then.
  void WaitForUnits(const std::vector<std::string>& ids, const std::function<bool(const UnitCounts&)>& ready,
                    const std::string& what) {
    ASSERT_TRUE(Eventually([&] {
      const UnitCounts c = Count(ids);
      done_before_fault_ = c.done;
      return ready(c);
    }, seconds(60))) << "never " << what;
  }

  // The runs come to rest and their accounting holds, and still holds a little later (a late
  // second settlement by a worker that outlived its fault would show then).
  // The system must also still make images after the fault: more units succeed than had been
  // done when it struck (a run that only fails its units would settle just as cleanly).
  void ExpectAccountingHolds(const std::vector<std::string>& ids, const std::string& fault,
                             const std::string& killed = "") {
    ASSERT_EQ(ids.size(), static_cast<size_t>(kRuns));
    absl::StatusOr<AccountingReport> settled = WaitUntilSettled(*db_, before_, ids, kSettleLimit);
    ASSERT_TRUE(settled.ok()) << settled.status();
    EXPECT_TRUE(settled->Settled()) << "not at rest within " << kSettleLimit.count() << " s: "
                                    << settled->ToString();
    std::this_thread::sleep_for(seconds(2));
    absl::StatusOr<AccountingReport> report = CheckAccounting(*db_, before_, ids);
    ASSERT_TRUE(report.ok()) << report.status();
    EXPECT_TRUE(report->ok()) << fault << ": " << report->ToString();
    EXPECT_EQ(report->executions, kRuns) << report->ToString();
    EXPECT_EQ(report->units, kRuns * kUnitsPerRun) << report->ToString();
    EXPECT_EQ(report->records, kRuns * kUnitsPerRun) << report->ToString();
    EXPECT_GT(report->succeeded, done_before_fault_) << "nothing was generated after the fault: "
                                                     << report->ToString();
    ExpectAllRunningBut(killed);
    const UnitCounts counts = Count(ids);
    std::cout << "[fault run] " << fault << ": " << report->Summary() << "; units with failed runs "
              << counts.retried << "\n";
    RecordProperty("accounting", report->Summary());
    RecordProperty("units_retried", counts.retried);
  }

  std::unique_ptr<LocalSystem> system_;
  std::unique_ptr<mongodb::KavrelMongoDB> db_;  // declared after system_: closed before it stops
  PowerSnapshot before_;
  std::string task_id_;
  int done_before_fault_ = 0;
};

TEST_F(FaultRunTest, SidecarKilledMidGeneration) {
  const std::vector<std::string> ids = StartRuns(kRuns);
  // Two units running: each sidecar is generating one; kill the first in the middle of its image.
  WaitForUnits(ids, [](const UnitCounts& c) { return c.running >= 2; }, "two units running");
  std::this_thread::sleep_for(milliseconds(500));
  ASSERT_TRUE(system_->Kill("sidecar-1").ok());
  ExpectAccountingHolds(ids, "sidecar-1 killed", "sidecar-1");
  EXPECT_FALSE(system_->Running("sidecar-1"));
}

TEST_F(FaultRunTest, BrokerRestartedMidRun) {
  const std::vector<std::string> ids = StartRuns(kRuns);
  WaitForUnits(ids, [](const UnitCounts& c) { return c.done >= 1 && c.running >= 1; },
               "one unit done and one running");
  ASSERT_TRUE(system_->Restart("broker").ok());
  ExpectAccountingHolds(ids, "broker restarted");
}

TEST_F(FaultRunTest, SchedulerKilledAndRestartedMidRun) {
  const std::vector<std::string> ids = StartRuns(kRuns);
  WaitForUnits(ids, [](const UnitCounts& c) { return c.done >= 1 && c.running >= 1; },
               "one unit done and one running");
  ASSERT_TRUE(system_->Kill("scheduler").ok());
  std::this_thread::sleep_for(seconds(1));
  ASSERT_TRUE(system_->Restart("scheduler").ok());
  ExpectAccountingHolds(ids, "scheduler killed and restarted");
}

TEST_F(FaultRunTest, WriteConflictsOnAShareOfCommits) {
  // MongoDB's failCommand fail point: a quarter of all commits, of every client, fail with a
  // write conflict; the transactions are retried whole.
  mongo::Database admin = db_->pool().GetDatabase("admin");
  absl::StatusOr<mongo::Doc> on = admin.RunCommand(
      mongo::Background(),
      mongo::Doc{{"configureFailPoint", "failCommand"},
                 {"mode", mongo::Doc{{"activationProbability", 0.25}}},
                 {"data", mongo::Doc{{"failCommands", mongo::Array{"commitTransaction"}},
                                     {"errorCode", 112},
                                     {"errorLabels", mongo::Array{"TransientTransactionError"}},
                                     {"seed", 20240611}}}});
  ASSERT_TRUE(on.ok()) << on.status();
  const std::vector<std::string> ids = StartRuns(kRuns);
  absl::StatusOr<AccountingReport> settled = WaitUntilSettled(*db_, before_, ids, kSettleLimit);
  absl::StatusOr<mongo::Doc> off = admin.RunCommand(
      mongo::Background(), mongo::Doc{{"configureFailPoint", "failCommand"}, {"mode", "off"}});
  ASSERT_TRUE(off.ok()) << off.status();
  absl::StatusOr<int64_t> failed_commits = off->GetInt64("count");
  ASSERT_TRUE(failed_commits.ok()) << failed_commits.status();
  EXPECT_GT(*failed_commits, 0) << "the fail point never fired";
  std::cout << "[fault run] commits failed with a write conflict: " << *failed_commits << "\n";
  RecordProperty("failed_commits", static_cast<int>(*failed_commits));
  ASSERT_TRUE(settled.ok()) << settled.status();
  ExpectAccountingHolds(ids, "a quarter of the commits failed");
}

}  // namespace
}  // namespace kavrel::e2e
