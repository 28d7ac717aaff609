// Test support for the batch strategies (tests only): batch tasks created and run through the
// batch-task service, as `web` leaves them for the scheduler.
//
//   auto run = executor::testing::CreateAndRunBatch({.checkpoints = {"c1", "c2"}}).value();
//   // run.batch: the batch task as stored after the run ("waitingSchedule", splits "init")
//
// Needs MainDB, the id sequences and the configuration (SetUpWorld of world.h does it all).
#pragma once

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/driver/collection.h"
#include "appserver/pkg/mongodb/driver/doc.h"
#include "appserver/pkg/mongodb/model/tasks.h"

namespace kavrel::executor::testing {

struct BatchSetup {
  std::string uid{};  // empty: a new user
  std::string agent_name = "text2image";
  std::string strategy = "balance";
  std::vector<std::string> checkpoints{"c1"};
  std::vector<std::string> samplers{"Eulera"};
  std::string prompt = "a bottle";
  int64_t images = 2;
  // Power given to the user before the run; 0: none.
  int64_t power = 10000;
  // Playground parameters of the task (the split's checkpoint and sampler replace those two).
  model::PlaygroundParams playground{};
};

struct BatchRun {
  std::string uid{};
  std::string task_id{};
  model::AgentBatchTask batch{};
  std::vector<std::string> execution_ids{};
};

absl::StatusOr<BatchRun> CreateAndRunBatch(const BatchSetup& setup);

// The batch task as stored now (deleted or not).
absl::StatusOr<model::AgentBatchTask> ReadBatchTask(const mongo::ObjectId& id);

// Sets fields of a stored document by `_id`; fails unless exactly one matched.
absl::Status SetFields(const mongo::Collection& collection, const mongo::Doc& filter,
                       const mongo::Doc& set);

}  // namespace kavrel::executor::testing
