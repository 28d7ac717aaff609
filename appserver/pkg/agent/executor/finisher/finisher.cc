/*
 * Runs a background loop that closes executions once none of their live units is open any more.
 * Each pass reads the pending and running executions, reads their units in one query, tallies them
 * per execution and then handles the executions one at a time. For each it first brings the batch
 * task's counts up to date, then may give the task a cover image, and last marks the execution
 * "Success". Nothing is remembered between passes: an execution that could not be finished keeps
 * its status and is found again. The loop ends when its context is done, and the owner then joins
 * the thread.
 */
#include "appserver/pkg/agent/executor/finisher/finisher.h"

#include <map>

#include "appserver/internal/log/log.h"
#include "appserver/internal/metrics/metrics.h"
#include "appserver/pkg/agent/agent_batch_task_service.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/agent/batch_counts.h"
#include "appserver/pkg/agent/executor/wakeups.h"
#include "appserver/pkg/common/sprintf.h"
#include "appserver/pkg/mongodb/codec/time.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "prometheus/gauge.h"

namespace kavrel::executor {
namespace {

using mongo::Doc;
using mongo::ObjectId;
using mongodb::codec::Time;

// The gauge is built and registered on the first call and the same one is returned afterwards, so
// it is registered once per process.
prometheus::Gauge& ExecutionFinishCount() {
  static auto& gauge = prometheus::BuildGauge()
                           .Name("ai_backend_img2img_task_execution_finish_count")
                           .Help("")
                           .Labels(metrics::MetricsConstLabels())
                           .Register(metrics::MetricsRegistry())
                           .Add({});
  return gauge;
}

// Only the id is required. Any other field that is missing or of another type keeps its default,
// so an incomplete document still takes part in the pass.
absl::StatusOr<ExecutionBrief> DecodeBrief(const Doc& doc) {
  ExecutionBrief e;
  absl::StatusOr<ObjectId> id = doc.GetObjectId("_id");
  if (!id.ok()) return id.status();
  e.id = *id;
  if (auto v = doc.GetUtf8("taskId"); v.ok()) e.task_id = *v;
  if (auto v = doc.GetUtf8("batchId"); v.ok()) e.batch_id = *v;
  if (auto v = doc.GetUtf8("status"); v.ok()) e.status = *v;
  if (auto v = doc.GetInt64("requestParams.batchcount"); v.ok()) e.batch_count = *v;
  return e;
}

}  // namespace

FinishTaskExecutionExecutor::FinishTaskExecutionExecutor(FinisherOptions options)
    : options_(std::move(options)) {}

// The thread uses this object, and destroying a joinable std::thread terminates the process, so
// destruction waits for it. That wait ends only once the context given to Start is done.
FinishTaskExecutionExecutor::~FinishTaskExecutionExecutor() { Join(); }

void FinishTaskExecutionExecutor::Join() {
  // The check makes it harmless to join twice or without a start.
  if (thread_.joinable()) thread_.join();
}

// To be called once per run: assigning to thread_ while an earlier thread is still joinable would
// terminate the process.
absl::Status FinishTaskExecutionExecutor::Start(const ContextPtr& ctx) {
  // Registers the gauge up front, so it is exported as zero before the first execution finishes.
  ExecutionFinishCount();
  thread_ = std::thread([this, ctx] { Run(ctx); });
  return absl::OkStatus();
}

// A pass that finished something is followed by the next one at once; only an error or an empty
// pass leads to a pause. The context is checked between passes, so a pass under way runs to its
// end.
void FinishTaskExecutionExecutor::Run(const ContextPtr& ctx) {
  while (!ctx->Done()) {
    absl::StatusOr<int> finished = TryFinishTaskExecutions();
    if (!finished.ok()) {
      // A failing store is not asked again any sooner for a unit finishing meanwhile.
      ctx->WaitFor(options_.idle_pause);
      continue;
    }
    if (*finished == 0) {
      // With a wakeup the pause can end early when a unit finishes, and idle_pause is then the
      // longest wait. Without one the loop simply polls at that interval.
      if (options_.wakeup != nullptr) {
        options_.wakeup->WaitFor(ctx, options_.idle_pause);
      } else {
        ctx->WaitFor(options_.idle_pause);
      }
      continue;
    }
    log::Infof("%v executions have been successful finished", *finished);
    // Finished executions no longer count against their owners' run limits.
    SchedulerWakeups().NotifyStrategies();
  }
}

// Returns how many executions this pass finished. Only a failure of one of the two queries is an
// error; trouble with a single execution merely leaves it out of the number.
absl::StatusOr<int> FinishTaskExecutionExecutor::TryFinishTaskExecutions() const {
  mongodb::KavrelMongoDB& db = mongodb::MainDB();
  Doc filter{{"status", Doc{{"$in", mongo::Array{model::execution_status::kPending,
                                                  model::execution_status::kRunning}}}},
             {"isDeleted", false}};
  absl::StatusOr<std::vector<Doc>> docs = db.agent_task_execution.FindAll(
      mongo::Background(), filter,
      {.projection = Doc{{"_id", 1}, {"taskId", 1}, {"batchId", 1}, {"status", 1},
                         {"requestParams.batchcount", 1}}});
  if (!docs.ok()) {
    log::Infof("error occurred while querying task execution , %v", docs.status());
    return docs.status();
  }
  std::vector<ExecutionBrief> executions;
  executions.reserve(docs->size());
  for (const Doc& doc : *docs) {
    absl::StatusOr<ExecutionBrief> e = DecodeBrief(doc);
    if (!e.ok()) {
      log::Infof("error occurred while querying task execution, %v", e.status());
      continue;
    }
    executions.push_back(*std::move(e));
  }
  if (executions.empty()) return 0;

  // The live units of all of them in one read: a pass costs two reads however many executions
  // are open, plus the writes of those that finish.
  std::vector<std::string> ids;
  ids.reserve(executions.size());
  // Units store their execution's id as hex text, so the ids are converted before they go into the
  // query and the same text is the key of the tally.
  for (const ExecutionBrief& e : executions) ids.push_back(e.id.ToHex());
  absl::StatusOr<std::vector<Doc>> units = db.agent_task_execution_unit.FindAll(
      mongo::Background(),
      Doc{{"executionId", Doc{{"$in", mongo::Array::Of(ids)}}}, {"isDeleted", false}},
      {.projection = Doc{{"_id", 0}, {"executionId", 1}, {"status", 1}}});
  if (!units.ok()) {
    log::Infof("error occurred while querying task execution , %v", units.status());
    return units.status();
  }
  std::map<std::string, UnitCounts> counts;
  for (const Doc& unit : *units) {
    absl::StatusOr<std::string> execution_id = unit.GetUtf8("executionId");
    if (!execution_id.ok()) continue;
    absl::StatusOr<std::string> status = unit.GetUtf8("status");
    // The first unit of an execution creates its entry with zero counts.
    UnitCounts& c = counts[*execution_id];
    if (status.ok() && *status == model::unit_status::kSuccess) {
      ++c.succeeded;
    } else if (status.ok() && *status == model::unit_status::kFailed) {
      ++c.failed;
    } else {
      // Any other status counts as open, and so does a missing one, so a unit in an unknown state
      // holds its execution back. Units in "Success", "Failed" and "Running" give one succeeded,
      // one failed and one open.
      ++c.open;
    }
  }

  int finished = 0;
  for (const ExecutionBrief& e : executions) {
    // An execution without live units has no entry yet, and the lookup gives it zeros. Its error
    // is not passed on, so one bad execution does not stop those after it.
    absl::StatusOr<bool> done = TryFinishExecution(e, counts[e.id.ToHex()]);
    if (done.ok() && *done) ++finished;
  }
  return finished;
}

// Gives true when the execution was marked finished, false when it is not its turn yet, and an
// error when a step failed. In the last two cases the status is normally unchanged, so the next
// pass tries again.
absl::StatusOr<bool> FinishTaskExecutionExecutor::TryFinishExecution(const ExecutionBrief& e,
                                                                     const UnitCounts& units) const {
  const std::string id = e.id.ToHex();
  // Every unit suspended before it started: the suspend cleaner removes such a waiting execution
  // (and counts the suspensions of its batch); one that started is finished here.
  if (units.live() == 0 && e.status != model::execution_status::kRunning) return false;

  // Counted before the execution can finish: a finished execution is never selected again, so
  // counts that did not reach the batch task now never would.
  if (absl::Status synced = SyncBatchTask(e, units); !synced.ok()) return synced;
  // Placed after the sync on purpose: with three units succeeded and one open, the batch task
  // already learns of the three while the execution stays open.
  if (units.open > 0) return false;

  const Time now = Time::Now();
  absl::StatusOr<model::AgentTask> task = agent::AgentTaskService().GetTask(mongo::Background(), e.task_id);
  if (!task.ok()) {
    log::Errorf("error occurred while quering agent task, taskId:%v , err:%v", e.task_id, task.status());
    return task.status();
  }

  mongodb::KavrelMongoDB& db = mongodb::MainDB();
  // Only a text-to-image task that has no image of its own gets one from its results.
  if (task->agent_name == model::agent_name::kText2Image &&
      !(task->request_params && task->request_params->image)) {
    absl::StatusOr<std::vector<model::AgentTaskExecutionUnit>> with_results =
        agent::AgentTaskService().GetTaskExecutionUnits(mongo::Background(), id,
                                                        Doc{{"status", 1}, {"results", 1}});
    // The cover is optional: if the results cannot be read, the execution is finished without it.
    if (with_results.ok()) {
      bool set = false;
      for (const model::AgentTaskExecutionUnit& unit : *with_results) {
        for (const model::AgentTaskExecutionUnitResult& r : unit.results) {
          // Takes the first result that is not flagged and has a final image: of a flagged one,
          // one with an empty name and "b.png", the last is used. If storing it fails, set stays
          // false and the next usable result is tried.
          if (set || r.is_nsfw || r.final_image.empty()) continue;
          absl::StatusOr<mongo::UpdateResult> cover = db.agent_task.UpdateOne(
              mongo::Background(), Doc{{"_id", task->id}},
              Doc{{"$set", Doc{{"requestParams.image", r.final_image}}}});
          if (cover.ok()) {
            log::Infof("set image for txt2image task success,taskId:%v,image:%v", e.task_id, r.final_image);
            set = true;
          } else {
            log::Errorf("failed to set image for txt2img task, taskId:%v,err:%v", e.task_id, cover.status());
          }
        }
        if (set) break;
      }
    }
  }

  // The ControlNet maps of a playground run are kept; those of other runs are bulky copies, when
  // the execution holds its request itself. Executions keep it in the file store
  // (inferenceParamsCosKey): the array is then absent, and an update through "$[]" on a missing
  // array fails ("must exist"), which would leave the execution unfinished on every pass.
  const Doc strips_controlnet_images{
      {"requestParams.playgroundParams.sdControllerParams.0", Doc{{"$exists", true}}},
      {"requestParams.paramType",
       Doc{{"$nin", mongo::Array{model::param_type::kImage2Image, model::param_type::kText2Image}}}},
      {"inferenceParams.alwayson_scripts.controlnet.args", Doc{{"$type", "array"}}}};
  const Doc set{{"updateTime", now}, {"status", model::execution_status::kSuccess}};
  // The $nor lets this update match only when there are no ControlNet images to strip, so the
  // common case needs a single write.
  absl::StatusOr<mongo::UpdateResult> r = db.agent_task_execution.UpdateOne(
      mongo::Background(), Doc{{"_id", e.id}, {"$nor", mongo::Array{strips_controlnet_images}}},
      Doc{{"$set", set},
          {"$unset", Doc{{"inferenceParams.init_images", ""},
                         {"inferenceParams.mask", ""},
                         {"replicateRequestParams.maskbase64", ""}}}});
  // No match means that the images must be stripped or that the execution is gone. The second
  // update matches by id alone, so a missing execution again matches nothing and ends in the error
  // below.
  if (r.ok() && r->matched_count == 0) {
    r = db.agent_task_execution.UpdateOne(
        mongo::Background(), Doc{{"_id", e.id}},
        Doc{{"$set", set},
            {"$unset", Doc{{"inferenceParams.init_images", ""},
                           {"inferenceParams.mask", ""},
                           {"replicateRequestParams.maskbase64", ""},
                           {"inferenceParams.alwayson_scripts.controlnet.args.$[].image", ""}}}});
  }
  // Holds the outcome of whichever update ran last.
  if (!r.ok()) {
    log::Errorf("error occurred while updating TaskExecution status to finish, executionId:%v , err:%v",
                id, r.status());
    return r.status();
  }
  if (r->modified_count == 0) {
    std::string text = common::Sprintf("failed to update TaskExecution status to finish, executionId:%v", id);
    log::Errorf("%v", text);
    return absl::FailedPreconditionError(text);
  }
  log::Infof("finish execution %v success", id);
  // Counted only after the update took effect, so failed attempts do not raise the gauge.
  ExecutionFinishCount().Increment();
  return true;
}

absl::Status FinishTaskExecutionExecutor::SyncBatchTask(const ExecutionBrief& e,
                                                        const UnitCounts& units) const {
  // Hands over the totals of the execution as tallied in this pass, not the change since the last
  // one: two succeeded units now and three on the next pass are passed as 2 and then 3.
  return agent::CountSplitUnits(mongo::Background(), e.batch_id, e.id.ToHex(), e.batch_count, units,
                                {.attempts = options_.batch_update_attempts,
                                 .before_update_for_test = options_.before_batch_update_for_test});
}

FinishTaskExecutionExecutor& FinishExecutor() {
  // Created on first use and never deleted, so its destructor does not run at exit and whoever
  // started it has to call Join. Its wakeup is the one ExecutorTool notifies after finishing
  // units.
  static auto* finisher = new FinishTaskExecutionExecutor(
      FinisherOptions{.wakeup = &SchedulerWakeups().units_finished});
  return *finisher;
}

}  // namespace kavrel::executor
