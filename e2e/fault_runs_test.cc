// Fault runs of the whole local system: while several runs of a studio task are being generated,
// one part fails (a sidecar is killed, the broker restarted, the scheduler killed and started
// again, MongoDB fails a share of the commits with write conflicts), or the user steps in (deletes
// the task with units running, waiting and between two runs; suspends a run and then deletes its
// task; suspends part of a batch over several splits; has an upscale fail and asks again).
// Whatever happens, the runs must come to rest with every unit in exactly one final state, every
// power reservation confirmed or refunded exactly once, the user's balance equal to its start
// minus what was consumed, and every execution and batch task ended with its counters right
// (e2e/accounting.h).
//
// The work is started through `web`'s API, as the site does; the checks read MongoDB directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "e2e/accounting.h"
#include "e2e/system_road.h"
#include "nlohmann/json.hpp"
#include "standins/system/local_system.h"
#include "standins/testing/child_process.h"

namespace kavrel::e2e {
namespace {

using nlohmann::json;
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

bool Eventually(const std::function<bool()>& condition, milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return condition();
}

struct UnitCounts {
  int pending = 0;  // "PreProcess", "Pending" or "waitingSchedule"
  int running = 0;
  int done = 0;     // "Success" or "Failed"
  int retried = 0;  // units with at least one failed run
  int between_runs = 0;  // "Running" after a failed run: waiting for, or in, the next one
};

class FaultRunTest : public ::e2e::SystemTest {
 protected:
  void Configure(LocalSystemOptions& options) override {
    options.sidecars = 2;
    options.webui_generation_time = milliseconds(1500);
  }

  void SetUp() override {
    ::e2e::SystemTest::SetUp();
    if (HasFatalFailure()) return;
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
    db_.reset();  // before the stand-in stops
    ::e2e::SystemTest::TearDown();
  }

  void ExpectAllRunningBut(const std::string& killed) {
    for (const std::string& name : system_->ProcessNames()) {
      if (name == killed) continue;
      EXPECT_TRUE(system_->Running(name)) << name << " is not running";
    }
  }

  // A product task with its picture, mask and prompt, ready to run.
  void PrepareTask() {
    const std::string photo = ::e2e::ReadFile(SourceDir() + "/e2e/testdata/product.png");
    const std::string mask = ::e2e::ReadFile(SourceDir() + "/e2e/testdata/product-mask.png");
    ASSERT_FALSE(photo.empty());
    ASSERT_FALSE(mask.empty());
    const std::string image =
        Data(Upload("/api/v1/asset/upload/image", "product.png", photo), "upload").value("image", "");
    ASSERT_FALSE(image.empty());
    task_id_ = Data(Post("/api/v1/agent/task/save",
                         {{"agentName", "product"}, {"paramType", "prompt"}, {"image", image}}),
                    "create")
                   .value("taskId", "");
    ASSERT_EQ(task_id_.size(), 24u);
    Data(Upload("/api/v1/asset/upload/mask?taskId=" + task_id_, "mask.png", mask), "mask");
    Data(Post("/api/v1/agent/task/save", {{"taskId", task_id_},
                                           {"agentName", "product"},
                                           {"paramType", "prompt"},
                                           {"image", image},
                                           {"posPrompt", "a red leather handbag on a marble table"},
                                           {"negPrompt", "blurry"}}),
         "update");
  }

  void SuspendTask(const std::string& task_id) {
    Data(Post("/api/v1/agent/task/suspend", {{"taskId", task_id}}), "suspend");
  }
  void DeleteTask(const std::string& task_id) {
    Data(Call("POST", "/api/v1/agent/task/delete?taskId=" + task_id), "delete");
  }

  // Runs the task `n` times; answers the executions' ids.
  std::vector<std::string> StartRuns(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      const std::string id = Data(Post("/api/v1/agent/task/execute",
                                       {{"taskId", task_id_}, {"agentName", "product"}}),
                                  "run")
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
        if (u.retry_time > 0) ++c.between_runs;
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

  // The work comes to rest and its accounting holds, and still holds a little later (a late
  // second settlement by a worker that outlived its fault would show then); every program but
  // `killed` still runs. Answers the last report.
  AccountingReport ExpectSettledAndClean(const std::vector<std::string>& ids, const std::string& fault,
                                         const std::string& killed = "") {
    absl::StatusOr<AccountingReport> settled = WaitUntilSettled(*db_, before_, ids, kSettleLimit);
    EXPECT_TRUE(settled.ok()) << settled.status();
    if (!settled.ok()) return {};
    EXPECT_TRUE(settled->Settled()) << "not at rest within " << kSettleLimit.count() << " s: "
                                    << settled->ToString();
    std::this_thread::sleep_for(seconds(2));
    absl::StatusOr<AccountingReport> report = CheckAccounting(*db_, before_, ids);
    EXPECT_TRUE(report.ok()) << report.status();
    if (!report.ok()) return {};
    EXPECT_TRUE(report->ok()) << fault << ": " << report->ToString();
    ExpectAllRunningBut(killed);
    const UnitCounts counts = Count(ids);
    std::cout << "[fault run] " << fault << ": " << report->Summary() << "; units with failed runs "
              << counts.retried << "\n";
    RecordProperty("accounting", report->Summary());
    RecordProperty("units_retried", counts.retried);
    return *report;
  }

  // As ExpectSettledAndClean for the studio task's kRuns runs, which must also still make images
  // after the fault: more units succeed than had been done when it struck (a run that only fails
  // its units would settle just as cleanly). `other_records`: power records besides the units'.
  void ExpectAccountingHolds(const std::vector<std::string>& ids, const std::string& fault,
                             const std::string& killed = "", int other_records = 0) {
    ASSERT_EQ(ids.size(), static_cast<size_t>(kRuns));
    const AccountingReport report = ExpectSettledAndClean(ids, fault, killed);
    EXPECT_EQ(report.executions, kRuns) << report.ToString();
    EXPECT_EQ(report.units, kRuns * kUnitsPerRun) << report.ToString();
    EXPECT_EQ(report.records, kRuns * kUnitsPerRun + other_records) << report.ToString();
    EXPECT_GT(report.succeeded, done_before_fault_) << "nothing was generated after the fault: "
                                                    << report.ToString();
  }

  std::unique_ptr<mongodb::KavrelMongoDB> db_;  // closed in TearDown, before the system stops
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

// The user deletes the task while one unit generates, one waits, after a sidecar died, for its
// next run, and the rest wait for a sidecar: every unit ends, the ones that had not succeeded are
// refunded and nothing generated later is charged.
TEST_F(FaultRunTest, TaskDeletedWithUnitsRunningWaitingAndBetweenRuns) {
  const std::vector<std::string> ids = StartRuns(kRuns);
  WaitForUnits(ids, [](const UnitCounts& c) { return c.running >= 2; }, "two units running");
  std::this_thread::sleep_for(milliseconds(500));
  ASSERT_TRUE(system_->Kill("sidecar-1").ok());
  WaitForUnits(ids, [](const UnitCounts& c) { return c.between_runs >= 1 && c.pending >= 1; },
               "a unit between runs and one waiting");
  DeleteTask(task_id_);
  const AccountingReport report = ExpectSettledAndClean(ids, "task deleted mid-run", "sidecar-1");
  EXPECT_EQ(report.executions, 0) << "every execution is deleted: " << report.ToString();
  EXPECT_EQ(report.units, kRuns * kUnitsPerRun) << report.ToString();
  EXPECT_EQ(report.suspended, kRuns * kUnitsPerRun) << report.ToString();
  EXPECT_EQ(report.records, kRuns * kUnitsPerRun) << report.ToString();
  EXPECT_GE(report.cancelled, kRuns * kUnitsPerRun / 2) << "most units had not succeeded: "
                                                        << report.ToString();
}

// The user suspends the runs' waiting units, then deletes the task while the others generate.
TEST_F(FaultRunTest, RunsSuspendedThenTheirTaskDeleted) {
  const std::vector<std::string> ids = StartRuns(kRuns);
  WaitForUnits(ids, [](const UnitCounts& c) { return c.done >= 1 && c.running >= 1; },
               "one unit done and one running");
  SuspendTask(task_id_);
  std::this_thread::sleep_for(milliseconds(1500));  // a pass of the suspend cleaner
  DeleteTask(task_id_);
  const AccountingReport report = ExpectSettledAndClean(ids, "suspended, then deleted");
  EXPECT_EQ(report.units, kRuns * kUnitsPerRun) << report.ToString();
  EXPECT_EQ(report.records, kRuns * kUnitsPerRun) << report.ToString();
  EXPECT_GE(report.consumed, 1) << report.ToString();
  EXPECT_GE(report.cancelled, 1) << report.ToString();
}

// A playground batch over four splits is suspended while its first split generates: the units
// that waited are refunded, the executions left without units go, the later splits count as done,
// and the batch task ends "finished" with counters that match its splits' units.
TEST_F(FaultRunTest, ABatchOverSeveralSplitsSuspendedInPart) {
  const std::vector<std::string>& checkpoints = system_->seed().checkpoints;
  ASSERT_GE(checkpoints.size(), 2u);
  const std::string task_id =
      SavePlaygroundBatch("balance", {checkpoints[0], checkpoints[1]},
                          "a {red|blue} leather handbag on a marble table")
          .first;
  ASSERT_EQ(task_id.size(), 24u);
  const json run = Data(
      Post("/api/v1/agent/task/execute", {{"taskId", task_id}, {"agentName", "text2image"}}), "run");
  std::vector<std::string> ids;
  for (const json& id : run.value("executionIds", json::array())) ids.push_back(id.get<std::string>());
  ASSERT_EQ(ids.size(), 4u) << run.dump();

  WaitForUnits(ids, [](const UnitCounts& c) { return c.running >= 1 && c.pending >= 2; },
               "a unit running and units waiting");
  SuspendTask(task_id);
  const AccountingReport report = ExpectSettledAndClean(ids, "a batch suspended in part");
  EXPECT_EQ(report.batches, 1) << report.ToString();
  EXPECT_EQ(report.units, 8) << report.ToString();
  EXPECT_GE(report.suspended, 2) << report.ToString();
  EXPECT_GE(report.succeeded + report.failed, 1) << report.ToString();
}

// An upscale of a result fails (the upscale service is down) and is asked for again once it is
// back, while the other runs generate: the failed attempt is refunded, the second charged once.
TEST_F(FaultRunTest, AnUpscaleFailsAndIsRetriedWhileUnitsGenerate) {
  std::vector<std::string> ids = StartRuns(1);
  WaitForUnits(ids, [](const UnitCounts& c) { return c.done >= 1; }, "one unit done");
  for (const std::string& id : StartRuns(kRuns - 1)) ids.push_back(id);
  absl::StatusOr<std::vector<model::AgentTaskExecutionUnit>> done =
      mongodb::FindAllAs<model::AgentTaskExecutionUnit>(
          mongo::Background(), db_->agent_task_execution_unit,
          mongo::Doc{{"executionId", ids[0]}, {"status", "Success"}});
  ASSERT_TRUE(done.ok() && !done->empty() && !(*done)[0].results.empty());
  const std::string unit_id = (*done)[0].id.ToHex();
  const std::string image = (*done)[0].results[0].final_image;
  const json upscale = {{"image", image}, {"id", unit_id}};

  ASSERT_TRUE(system_->Kill("segment").ok());
  const json failed = Post("/api/v1/agent/task/upscale2k", upscale);
  EXPECT_FALSE(failed.value("success", true)) << failed.dump();
  ASSERT_TRUE(system_->Restart("segment").ok());
  const json upscaled = Data(Post("/api/v1/agent/task/upscale2k", upscale), "upscale again");
  EXPECT_FALSE(upscaled.value("image", "").empty()) << upscaled.dump();
  ExpectAccountingHolds(ids, "an upscale failed and retried", "", /*other_records=*/2);
}

}  // namespace
}  // namespace kavrel::e2e
