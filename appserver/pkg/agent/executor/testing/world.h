// Test support for the scheduler's jobs: a file-store stand-in and settings shared by the whole
// test process, a fresh test database per test, and documents as a run and the preprocess leave
// them (a task, an execution with its stored web UI request, units with their power reserved).
//
//   executor::testing::World& w = executor::testing::SetUpWorld("finisher");
//   auto run = executor::testing::SeedRun({.units = 4}).value();
//   ... run a job ...
//   EXPECT_EQ(executor::testing::PowerStatus("GenerateImage", run.units[0].id.ToHex()).value(),
//             "Consumed");
//
// Tests only; use from the test's main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "standins/fileserver/fileserver_standin.h"

namespace kavrel::executor::testing {

struct World {
  standins::fileserver::FileStoreStandin* files = nullptr;
  mongodb::KavrelMongoDB* db = nullptr;
};

// Starts the file-store stand-in once per process (APP_PORT_NUM becomes its origin port, so
// addresses made with tools::AddCdnPrefix reach it), loads the settings of a configuration store
// with the built-in values, the file-store kinds pointing at the stand-in and `yaml` as its file
// layer, then `builtins` for further built-in values, and installs them (configs::Loaded());
// initialises the file-store instances, the tools settings and the constants; and installs a fresh
// test database named after `prefix` as MainDB.
World& SetUpWorld(std::string_view prefix, const std::string& yaml = "",
                  const std::function<void(configs::ConfigStore&)>& builtins = {});

// The configuration part of SetUpWorld, for a file store elsewhere (a stand-in program): a store
// with the built-in values, every file-store kind uploading to `upload_base` and read back from
// the origin on `origin_port`, `yaml` as its file layer and then `builtins`, loaded and installed;
// then the file-store instances, the tools settings and the constants. APP_PORT_NUM must already
// name `origin_port`.
void InstallSettings(const std::string& upload_base, int origin_port, const std::string& yaml = "",
                     const std::function<void(configs::ConfigStore&)>& builtins = {});

struct RunSetup {
  int units = 4;
  std::string agent_name = "model";
  std::string param_type = "prompt";
  // Stored in the file store as the execution's web UI request; empty: none stored.
  std::string payload = R"({"prompt":"a bottle","seed":1234,"batch_size":1,"width":32,"height":32})";
  int64_t price = 10;  // power per unit
  std::optional<model::WebuiInferenceOptions> options =
      model::WebuiInferenceOptions{.queue = "default"};
  std::string execution_status = "Pending";
  std::string unit_status = "Pending";
  std::string batch_id{};
  bool allow_nsfw = false;
  // An existing task to run again; empty: a new task.
  std::string task_id{};
};

struct SeededRun {
  std::string uid{};
  model::AgentTask task{};
  model::AgentTaskExecution execution{};
  std::vector<model::AgentTaskExecutionUnit> units{};
};

absl::StatusOr<SeededRun> SeedRun(const RunSetup& setup);

absl::StatusOr<model::AgentTaskExecutionUnit> ReadUnit(const mongo::ObjectId& id);
absl::StatusOr<model::AgentTaskExecution> ReadExecution(const mongo::ObjectId& id);
absl::StatusOr<model::AgentTask> ReadTask(const mongo::ObjectId& id);
absl::StatusOr<model::AgentBatchTask> ReadBatch(const mongo::ObjectId& id);
// The raw stored document, deleted or not.
absl::StatusOr<mongo::Doc> ReadDoc(const mongo::Collection& collection, const mongo::Doc& filter);
// Status of the power usage record of (biz type, biz id); NotFound when there is none.
absl::StatusOr<std::string> PowerStatus(std::string_view biz_type, std::string_view biz_id);
// How many usage records of (biz type, biz id) are in `status`.
int64_t CountPowerRecords(std::string_view biz_type, std::string_view biz_id, std::string_view status);

}  // namespace kavrel::executor::testing
