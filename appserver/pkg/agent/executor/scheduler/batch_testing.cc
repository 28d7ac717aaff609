/*
 * Prepares batch tasks in the database for tests and lets those tests read and alter stored
 * documents. CreateAndRunBatch gives a user power, creates a task and runs it through the
 * batch-task service, then returns the ids with a snapshot of the stored batch task. The snapshot
 * does not follow later changes, so a test calls ReadBatchTask again to see them. SetFields forces
 * a stored document into the state a test needs. The state lives in MongoDB, and nothing is kept
 * here between calls.
 */
#include "appserver/pkg/agent/executor/scheduler/batch_testing.h"

#include "absl/time/time.h"
#include "appserver/pkg/agent/agent_batch_task_service.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/model/accounts.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "base/status_macros.h"

namespace kavrel::executor::testing {

using mongo::ObjectId;
using mongodb::codec::Time;

absl::StatusOr<BatchRun> CreateAndRunBatch(const BatchSetup& setup) {
  mongodb::KavrelMongoDB& db = mongodb::MainDB();
  BatchRun run;
  run.uid = setup.uid.empty() ? ObjectId::Generate().ToHex() : setup.uid;
  // With a power of 0 or less no package is stored, so a test can also run a user who was given
  // none here.
  if (setup.power > 0) {
    model::UserPowerPackage p;
    p.id = ObjectId::Generate();
    p.user_id = run.uid;
    p.amount = p.balance = setup.power;
    // Starting an hour back and ending a day ahead keeps the present well inside the package's
    // period.
    p.effective_time = Time::Now().Add(-absl::Hours(1));
    p.expired_time = Time::Now().Add(absl::Hours(24));
    KAVREL_RETURN_IF_ERROR(
        db.user_power_package.InsertOne(mongo::Background(), mongodb::codec::ToBson(p)).status());
  }
  model::AgentRequestParams params;
  params.param_type = "Text2Image";
  params.batch_count = setup.images;
  params.pos_prompt = setup.prompt;
  params.playground_params = setup.playground;
  const agent::AgentBatchTaskServiceImpl& svc = agent::AgentBatchTaskService();
  KAVREL_ASSIGN_OR_RETURN(
      agent::CreateTaskResult made,
      svc.CreateTask(mongo::Background(), {.params = params,
                                           .uid = run.uid,
                                           .task_prefix = "B",
                                           .agent_name = setup.agent_name,
                                           .source = "workspase",
                                           .batch_agent_task_param = power::BatchAgentTaskParam{
                                               .pos_prompt = setup.prompt,
                                               .batch_task = true,
                                               .schedule_strategy = setup.strategy,
                                               .sd_checkpoints = setup.checkpoints,
                                               .sd_sampling_methods = setup.samplers}}));
  run.task_id = made.task_id;
  KAVREL_ASSIGN_OR_RETURN(agent::RunTaskResult result,
                          svc.RunTask(mongo::Background(), {.task_id = made.task_id,
                                                            .agent_name = setup.agent_name,
                                                            .agent_version = "v1.0",
                                                            .source = "workspase"}));
  run.execution_ids = result.execution_ids;
  // The batch id is taken from the stored task, and a value that is not a valid hex id ends the
  // call with an error.
  KAVREL_ASSIGN_OR_RETURN(model::AgentTask task,
                          agent::AgentTaskService().GetTask(mongo::Background(), made.task_id));
  KAVREL_ASSIGN_OR_RETURN(ObjectId batch_id, ObjectId::FromHex(task.batch_id));
  // Read after RunTask so that the snapshot includes what the run wrote.
  KAVREL_ASSIGN_OR_RETURN(run.batch, ReadBatchTask(batch_id));
  return run;
}

absl::StatusOr<model::AgentBatchTask> ReadBatchTask(const ObjectId& id) {
  return mongodb::FindOneAs<model::AgentBatchTask>(
      mongo::Background(), mongodb::MainDB().agent_batch_task, mongo::Doc{{"_id", id}});
}

absl::Status SetFields(const mongo::Collection& collection, const mongo::Doc& filter,
                       const mongo::Doc& set) {
  auto r = collection.UpdateOne(mongo::Background(), filter, mongo::Doc{{"$set", set}});
  if (!r.ok()) return r.status();
  // Checks matched rather than modified, so setting a field to the value it already holds
  // succeeds. UpdateOne changes at most one document, so the filter should identify a single one.
  if (r->matched_count != 1) return absl::NotFoundError("no document to set");
  return absl::OkStatus();
}

}  // namespace kavrel::executor::testing
