/*
 * Creates, saves, runs and deletes batch tasks, keeping a task document and its batch document in
 * step. CreateTask and SaveTask expand the batch parameters into splits through GetSplitParam and
 * store them; RunTask turns the stored splits into executions and units and reserves power per
 * unit. PrepareRun does the run's reads and checks, RunInTransaction its writes. The batch status
 * links these calls: a run with splits moves it to waitingSchedule, and saves and runs are then
 * refused until it is finished again.
 */
#include "appserver/pkg/agent/agent_batch_task_service.h"

#include <string>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/common/sprintf.h"
#include "appserver/pkg/configs/consts.h"
#include "appserver/pkg/id_seq/id_seq.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/power/power.h"
#include "appserver/pkg/tools/prompts.h"
#include "base/status_macros.h"

namespace kavrel::agent {
namespace {

using mongo::Doc;
using mongodb::codec::Time;
namespace bs = model::batch_status;

// A strategy is known when it has a price factor; an empty one is allowed where the caller says.
absl::Status CheckStrategy(const std::string& strategy) {
  // An empty strategy passes here and is settled by the caller: CreateTask replaces it with the
  // default, SaveTask stores it empty, and PrepareRun refuses to run a batch that has none.
  if (strategy.empty() || power::StrategyFactor(strategy).has_value()) return absl::OkStatus();
  return absl::InvalidArgumentError(common::Sprintf("unknown schedule strategy:%v", strategy));
}

// Only a batch task that no strategy works on any more may take new splits or executions.
bool AcceptsRunOrSave(std::string_view status) {
  return status == bs::kInit || status == bs::kFinished;
}
// The same two states as AcceptsRunOrSave, as a query condition. The function gives an early
// answer on a document already read, the filter decides at the moment of the write; a state added
// to one must be added to the other.
Doc AcceptsRunOrSaveFilter() { return Doc{{"$in", mongo::Array{bs::kInit, bs::kFinished}}}; }
absl::Status BusyError(const model::AgentBatchTask& batch) {
  return absl::FailedPreconditionError(common::Sprintf(
      "batch task is being scheduled, run or save it when it has finished,batchId:%v,status:%v",
      batch.id.ToHex(), batch.status));
}

// The stored mask survives a save unless the open API sends the whole set.
void KeepStoredMask(const SaveTaskRequest& req, const model::AgentTask& stored,
                    model::AgentRequestParams& params) {
  if (req.source.has_value() && *req.source == model::source::kOpenApi) return;
  if (stored.request_params.has_value()) {
    params.mask_base64 = stored.request_params->mask_base64;
    params.mask_type = stored.request_params->mask_type;
  } else {
    // With no stored parameters there is no mask to keep, so a mask sent in this request is
    // dropped rather than saved.
    params.mask_base64.reset();
    params.mask_type.reset();
  }
}

// What a run needs, checked from one read of the task and its batch task.
struct RunPlan {
  model::AgentTask task;
  model::AgentBatchTask batch;
  int64_t unit_price = 0;
};

// `buildAgentBatchTaskParam`.
power::BatchAgentTaskParam BuildAgentBatchTaskParam(const model::AgentTask& task,
                                                    const model::AgentBatchTask& batch) {
  // The caller must have checked task.request_params, which is dereferenced here without a test.
  // The prompt is the task's own, while checkpoints and samplers come from the batch.
  power::BatchAgentTaskParam param;
  param.pos_prompt = task.request_params->pos_prompt;
  param.batch_task = true;
  param.schedule_strategy = batch.schedule_strategy;
  if (batch.request_params.has_value()) {
    param.sd_checkpoints = batch.request_params->sd_checkpoints;
    param.sd_sampling_methods = batch.request_params->sd_sampling_methods;
  }
  return param;
}

// Reads the task and its batch task under `ctx` and checks that they can be run now.
absl::StatusOr<RunPlan> PrepareRun(mongo::Ctx ctx, std::string_view task_id) {
  // Called with the plain context for the early check and with the session inside the transaction;
  // it just reads, so running it twice changes nothing.
  RunPlan plan;
  KAVREL_ASSIGN_OR_RETURN(plan.task, AgentTaskService().GetTask(ctx, task_id));
  if (plan.task.batch_id.empty()) {
    return absl::FailedPreconditionError(
        common::Sprintf("task has no batch task,taskId:%v", task_id));
  }
  // The empty-id test above matters here: GetAgentBatchTaskById answers an empty id with an empty
  // optional and no error, and the dereference below would then be undefined.
  KAVREL_ASSIGN_OR_RETURN(std::optional<model::AgentBatchTask> batch,
                          AgentBatchTaskService().GetAgentBatchTaskById(ctx, plan.task.batch_id));
  plan.batch = *std::move(batch);
  if (!AcceptsRunOrSave(plan.batch.status)) return BusyError(plan.batch);
  if (plan.batch.schedule_strategy.empty()) {
    // Without a strategy there is no price, and no strategy would ever release the splits.
    return absl::FailedPreconditionError(
        common::Sprintf("batch task has no schedule strategy,batchId:%v", plan.batch.id.ToHex()));
  }
  if (!plan.task.request_params.has_value()) {
    return absl::FailedPreconditionError(
        common::Sprintf("task has no request params,taskId:%v", task_id));
  }
  // Each split's checkpoint and sampler go into the playground parameters of its execution.
  if (!plan.batch.split_params.empty() && !plan.task.request_params->playground_params) {
    // A batch without splits passes without playground parameters, because BuildAgentExecution,
    // which writes through them, is not called for it.
    return absl::FailedPreconditionError(
        common::Sprintf("batch task has no playground params,taskId:%v", task_id));
  }
  KAVREL_ASSIGN_OR_RETURN(
      power::PowerQuote quote,
      power::CalculatePowerCommon(*plan.task.request_params,
                                  BuildAgentBatchTaskParam(plan.task, plan.batch)));
  // The parameters ask for batch pricing, so a quote without a split is an inconsistency between
  // the two modules and not a caller's mistake; hence Internal and not FailedPrecondition.
  if (!quote.split.has_value()) {
    return absl::InternalError("batch task was priced without a split");
  }
  plan.unit_price = quote.split->per_execute_unit_power_consume;
  return plan;
}

// `buildAgentExecution` (without the sequence number).
model::AgentTaskExecution BuildAgentExecution(const RunTaskRequest& req, const RunPlan& plan,
                                              const model::AgentBatchTaskSplitParam& split,
                                              const Time& now) {
  model::AgentTaskExecution e;
  e.id = mongo::ObjectId::Generate();
  e.uid = plan.task.uid;
  e.task_id = plan.task.id.ToHex();
  e.agent_name = req.agent_name;
  e.agent_version = req.agent_version;
  e.source = req.source;
  e.api_key_id = req.api_key_id;
  e.callback_url = req.callback_url;
  // Starts from the task's full parameters and then puts the split's prompt, sampler and
  // checkpoint over them, so an execution carries one combination and not the prompt template. The
  // dereferences rely on PrepareRun having checked request_params and, for a batch with splits,
  // playground_params.
  e.request_params = plan.task.request_params;
  e.request_params->pos_prompt = split.pos_prompt;
  e.request_params->playground_params->sd_sampling_method = split.sd_sampling_method;
  e.request_params->playground_params->sd_checkpoint = split.sd_checkpoint;
  e.status = std::string(model::execution_status::kWaitingSchedule);
  e.is_deleted = false;
  e.create_time = now;
  e.update_time = now;
  e.batch_id = plan.batch.id.ToHex();
  return e;
}

// `buildAgentUnit`.
model::AgentTaskExecutionUnit BuildAgentUnit(const RunTaskRequest& req, const RunPlan& plan,
                                             const std::string& execution_id, int64_t idx,
                                             const Time& now) {
  model::AgentTaskExecutionUnit u;
  u.id = mongo::ObjectId::Generate();
  u.uid = plan.task.uid;
  u.idx = idx;
  u.task_id = plan.task.id.ToHex();
  u.agent_name = req.agent_name;
  u.agent_version = req.agent_version;
  u.execution_id = execution_id;
  u.status = std::string(model::unit_status::kWaitingSchedule);
  u.is_deleted = false;
  u.create_time = now;
  u.update_time = now;
  return u;
}

// Every split's execution and units with their power, then the batch task, in the transaction of
// `s`. `plan` was read in that transaction.
absl::StatusOr<RunTaskResult> RunInTransaction(mongo::Session& s, const RunTaskRequest& req,
                                               const RunPlan& plan) {
  mongodb::KavrelMongoDB& db = mongodb::MainDB();
  const std::string task_id = plan.task.id.ToHex();
  const int64_t units_per_execution = plan.task.request_params->batch_count;
  // The reported power is the price of one unit. With 4 splits, a batch_count of 3 and a unit
  // price of 2, the result says 2 while the run reserves 4 * 3 * 2 = 24.
  RunTaskResult result{.task_id = task_id, .power = plan.unit_price};

  for (const model::AgentBatchTaskSplitParam& split : plan.batch.split_params) {
    const Time now = Time::Now();
    model::AgentTaskExecution execution = BuildAgentExecution(req, plan, split, now);
    // The number comes from this task's own sequence and is drawn through the session; it has to
    // be set before ToBson turns the execution into a document.
    KAVREL_ASSIGN_OR_RETURN(
        execution.execute_seq,
        id_seq::DefaultIdSeqService().NextId(s, id_seq::ExecutionSeqNamespace(task_id), 1));
    auto inserted = db.agent_task_execution.InsertOne(s, mongodb::codec::ToBson(execution));
    if (!inserted.ok()) {
      log::Errorf("insert Agent task execution error,taskId:%v,err:%v", task_id, inserted.status());
      return inserted.status();
    }
    const std::string execution_id = execution.id.ToHex();
    result.execution_ids.push_back(execution_id);

    for (int64_t idx = 1; idx <= units_per_execution; ++idx) {
      model::AgentTaskExecutionUnit unit = BuildAgentUnit(req, plan, execution_id, idx, now);
      auto unit_inserted = db.agent_task_execution_unit.InsertOne(s, mongodb::codec::ToBson(unit));
      if (!unit_inserted.ok()) {
        log::Errorf("insert agent task execution unit error,taskId:%v,executionId:%v,err:%v",
                    task_id, execution_id, unit_inserted.status());
        return unit_inserted.status();
      }
      // Power is reserved unit by unit with the unit id as biz_id, so a reservation can be traced
      // to one image. If the balance runs out at the last unit, the error returned here undoes the
      // earlier reservations and inserts as well.
      KAVREL_RETURN_IF_ERROR(power::UserPowerService().PreConsumeUserPower(
          s, {.user_id = plan.task.uid,
              .amount = plan.unit_price,
              .biz_type = std::string(model::power_biz_type::kGenerateImage),
              .biz_id = unit.id.ToHex(),
              .description = common::Sprintf("生成图片1张(%s)", plan.task.name)}));
    }
    if (absl::Status stamped = AgentTaskService().UpdateLastRunTimeByTaskId(s, task_id);
        !stamped.ok()) {
      log::Errorf("error occurred while updating agent Task to mongo , taskId%v ,err:%v", task_id,
                  stamped);
      return stamped;
    }
  }

  // Only the fields of this run: every split gets its new execution and starts over, and so do
  // the counters, so that the finisher's totals cover exactly the units made here.
  const int64_t splits = static_cast<int64_t>(plan.batch.split_params.size());
  // With 4 splits and 3 images each, totalCount becomes 12. With no splits it is 0 and the status
  // goes straight to finished: waitingSchedule would block further runs and saves with no unit
  // left to finish the batch.
  Doc set{{"updateTime", Time::Now()},
          {"status", splits == 0 ? bs::kFinished : bs::kWaitingSchedule},
          {"totalCount", splits * units_per_execution},
          {"successCount", 0},
          {"failedCount", 0},
          {"suspendCount", 0}};
  Doc unset;
  for (int64_t i = 0; i < splits; ++i) {
    // Dotted paths such as splitParams.0.status change single fields of one array element and
    // leave its prompt, sampler and checkpoint as stored. Positions work as keys because the plan
    // was read in this transaction and execution_ids was filled in split order.
    const std::string key = "splitParams." + std::to_string(i);
    set.AppendUtf8(key + ".executionId", result.execution_ids[static_cast<size_t>(i)]);
    set.AppendUtf8(key + ".status", model::split_status::kInit);
    for (const char* count : {".successCount", ".failedCount", ".suspendCount"}) {
      unset.AppendUtf8(key + count, "");
    }
  }
  Doc update{{"$set", set}};
  // $unset is left out for a batch without splits, because some MongoDB servers reject an update
  // operator with an empty document.
  if (!unset.empty()) update.AppendDocument("$unset", unset);
  Doc filter{{"_id", plan.batch.id}, {"isDeleted", false}, {"status", AcceptsRunOrSaveFilter()}};
  auto updated = db.agent_batch_task.UpdateOne(s, filter, update);
  // To the driver an update that matches nothing is a success. It is turned into an error here,
  // since the executions, units and reservations above would otherwise be committed without a
  // batch that points to them.
  if (updated.ok() && updated->matched_count == 0) {
    updated = absl::FailedPreconditionError(
        common::Sprintf("batch task changed while it was run,batchId:%v", plan.batch.id.ToHex()));
  }
  if (!updated.ok()) {
    log::Errorf(
        "error occurred while updating agent batch Task to mongo , taskId%v,updateBatchTaskDoc%v,err:%v",
        task_id, set.ToJson(), updated.status());
    return updated.status();
  }
  return result;
}

}  // namespace

absl::StatusOr<std::vector<model::AgentBatchTaskSplitParam>> GetSplitParam(
    const power::BatchAgentTaskParam& param) {
  // Expands the prompt first, then combines. For checkpoints c1 and c2, one sampler and the prompt
  // "a {red|blue} car" there are 2 prompt variants and 2 * 1 * 2 = 4 splits: c1 with both prompts,
  // then c2 with both.
  KAVREL_ASSIGN_OR_RETURN(std::vector<std::string> prompts,
                          tools::GeneratePrompts(param.pos_prompt));
  return model::MakeSplitParams(param.sd_checkpoints, param.sd_sampling_methods, prompts);
}

absl::StatusOr<CreateTaskResult> AgentBatchTaskServiceImpl::CreateTask(
    mongo::Ctx ctx, const CreateTaskRequest& req) const {
  if (!req.params.has_value() || !req.batch_agent_task_param.has_value()) {
    return absl::InvalidArgumentError("params and batch params are required");
  }
  const power::BatchAgentTaskParam& param = *req.batch_agent_task_param;
  KAVREL_RETURN_IF_ERROR(CheckStrategy(param.schedule_strategy));
  KAVREL_ASSIGN_OR_RETURN(std::vector<model::AgentBatchTaskSplitParam> splits,
                          GetSplitParam(param));
  const Time now = Time::Now();
  // Both ids are made up front because the documents point at each other: the task holds batch_id
  // and the batch holds task_id, and both must be known before the first insert.
  const mongo::ObjectId task_id = mongo::ObjectId::Generate();
  const mongo::ObjectId batch_id = mongo::ObjectId::Generate();

  // `buildAgentTask4Insert`.
  model::AgentTask task;
  task.id = task_id;
  task.uid = req.uid;
  task.task_source = req.source.value_or("");
  task.agent_name = req.agent_name;
  task.agent_version =
      req.agent_version.empty() ? std::string(model::kDefaultAgentVersion) : req.agent_version;
  task.request_params = req.params;
  task.is_deleted = false;
  task.create_time = now;
  task.update_time = now;
  task.last_run_time = now;
  task.segment_status = req.segment_status;
  task.segment_body_status = req.segment_body_status;
  task.batch_id = batch_id.ToHex();
  // Comes before the number is drawn, so a task that does not fit uses up no number.
  KAVREL_RETURN_IF_ERROR(CheckTaskFitsStore(task));
  // The number is taken before the transaction opens and is not given back when the inserts fail,
  // so the numbering can have gaps and nothing may rely on consecutive numbers.
  KAVREL_ASSIGN_OR_RETURN(task.number, id_seq::NextIdWithoutTransaction(
                                           id_seq::kTaskNumberNamespace,
                                           id_seq::TaskNumberStep(consts::Get().task_id_step_len)));
  task.name = req.task_name.has_value() ? *req.task_name
                                        : common::Sprintf("%s%d", req.task_prefix, task.number);

  // `buildAgentBatchTask4Insert`.
  model::AgentBatchTask batch;
  batch.id = batch_id;
  batch.agent_name = req.agent_name;
  batch.agent_version = task.agent_version;
  batch.uid = req.uid;
  batch.task_id = task_id.ToHex();
  batch.status = std::string(bs::kInit);
  // The fallback keeps a new batch runnable, because PrepareRun refuses one whose strategy is
  // empty.
  batch.schedule_strategy = param.schedule_strategy.empty()
                                ? std::string(model::schedule_strategy::kDefault)
                                : param.schedule_strategy;
  // The default sampler is recorded after the splits were computed from the request's own list. A
  // request without samplers therefore stores one sampler but no splits, and its total_count is 0.
  batch.request_params = model::AgentBatchTaskRequestParams{
      .sd_checkpoints = param.sd_checkpoints,
      .sd_sampling_methods =
          param.sd_sampling_methods.empty()
              ? std::vector<std::string>{std::string(model::kDefaultBatchSamplingMethod)}
              : param.sd_sampling_methods,
      .pos_prompt = req.params->pos_prompt};
  // Must stand before the std::move below, which leaves splits in an unspecified state.
  batch.total_count = static_cast<int64_t>(splits.size()) * req.params->batch_count;
  batch.split_params = std::move(splits);
  batch.is_deleted = false;
  batch.create_time = now;

  absl::Status saved =
      mongodb::MainDB().ExecuteWithTransaction(ctx, [&](mongo::Session& s) -> absl::Status {
        auto inserted = mongodb::MainDB().agent_task.InsertOne(s, mongodb::codec::ToBson(task));
        if (!inserted.ok()) {
          log::Errorf("insert task error-batch,taskId:%v,err:%v", task_id.ToHex(),
                      inserted.status());
          return inserted.status();
        }
        auto batch_inserted =
            mongodb::MainDB().agent_batch_task.InsertOne(s, mongodb::codec::ToBson(batch));
        if (!batch_inserted.ok()) {
          log::Errorf("insert batch_task error-batch,batchId:%v,err:%v", batch_id.ToHex(),
                      batch_inserted.status());
          return batch_inserted.status();
        }
        return absl::OkStatus();
      });
  if (!saved.ok()) {
    log::Errorf("insert batch_task error!: taskId:%s,batchId:%v, err:%v", task_id.ToHex(),
                batch_id.ToHex(), saved);
    return saved;
  }
  return CreateTaskResult{.task_id = task_id.ToHex(), .task_number = task.number};
}

absl::Status AgentBatchTaskServiceImpl::SaveTask(mongo::Ctx ctx, const SaveTaskRequest& req,
                                                 std::string_view /*segment_body_status*/) const {
  if (!req.params.has_value() || !req.batch_agent_task_param.has_value()) {
    return absl::InvalidArgumentError("params and batch params are required");
  }
  const power::BatchAgentTaskParam& param = *req.batch_agent_task_param;
  const std::string task_id = req.task_id.ToHex();
  KAVREL_RETURN_IF_ERROR(CheckStrategy(param.schedule_strategy));
  KAVREL_ASSIGN_OR_RETURN(model::AgentTask stored, AgentTaskService().GetTask(ctx, task_id));
  model::AgentRequestParams params = *req.params;
  // Has to run before params is encoded: the update replaces the whole requestParams document, so
  // a stored mask not copied over by now would be lost.
  KeepStoredMask(req, stored, params);

  // The parsed id is needed for the update filter. Parsing also protects the dereference of batch
  // below, because an empty string is no ObjectId in hex and so does not reach
  // GetAgentBatchTaskById.
  absl::StatusOr<mongo::ObjectId> batch_id = mongo::ObjectId::FromHex(stored.batch_id);
  if (!batch_id.ok()) {
    log::Errorf("parse batch task id error,batchId:%v,err:%v", stored.batch_id, batch_id.status());
    log::Errorf("build agent batch task for update error,taskId:%v,err:%v", task_id,
                batch_id.status());
    return batch_id.status();
  }
  // A clear answer before any write; the update below repeats the condition.
  KAVREL_ASSIGN_OR_RETURN(std::optional<model::AgentBatchTask> batch,
                          GetAgentBatchTaskById(ctx, stored.batch_id));
  if (!AcceptsRunOrSave((*batch).status)) return BusyError(*batch);
  KAVREL_ASSIGN_OR_RETURN(std::vector<model::AgentBatchTaskSplitParam> splits,
                          GetSplitParam(param));

  // `buildAgentTask4Update` and `buildAgentBatchTask4Update`.
  const Time now = Time::Now();
  const Doc task_update{
      {"$set", Doc{{"requestParams", mongodb::codec::ToBson(params)}, {"updateTime", now}}}};
  // Unlike CreateTask, this stores the sampling methods as given, with no default for an empty
  // list. The prompt is taken from params, so the batch's copy matches the task's.
  model::AgentBatchTaskRequestParams batch_params{.sd_checkpoints = param.sd_checkpoints,
                                                  .sd_sampling_methods = param.sd_sampling_methods,
                                                  .pos_prompt = params.pos_prompt};
  // The array is replaced as a whole, so execution ids, statuses and counts of an earlier run go
  // with the old splits.
  Doc split_docs;
  {
    mongo::ArrayBuilder list = split_docs.BeginArray("splitParams");
    for (const model::AgentBatchTaskSplitParam& split : splits) {
      list.AddDocument(mongodb::codec::ToBson(split));
    }
  }
  // 2 splits with a batch_count of 3 give a totalCount of 6. The status is not among the fields:
  // it stays init or finished, and a run is accepted from both.
  Doc batch_set{{"totalCount", static_cast<int64_t>(splits.size()) * params.batch_count},
                {"scheduleStrategy", param.schedule_strategy},
                {"requestParams", mongodb::codec::ToBson(batch_params)},
                {"updateTime", now},
                {"successCount", 0},
                {"failedCount", 0},
                {"suspendCount", 0}};
  batch_set.Concat(split_docs);
  const Doc batch_filter{
      {"_id", *batch_id}, {"isDeleted", false}, {"status", AcceptsRunOrSaveFilter()}};

  absl::Status saved =
      mongodb::MainDB().ExecuteWithTransaction(ctx, [&](mongo::Session& s) -> absl::Status {
        auto updated = mongodb::MainDB().agent_task.UpdateOne(
            s, Doc{{"_id", req.task_id}, {"isDeleted", false}}, task_update);
        if (!updated.ok()) {
          log::Errorf("update task error,taskId:%v,err:%v", task_id, updated.status());
          return updated.status();
        }
        auto batch_updated =
            mongodb::MainDB().agent_batch_task.UpdateOne(s, batch_filter, Doc{{"$set", batch_set}});
        // A batch that was scheduled or deleted since the check above matches nothing. The error
        // also undoes the task update just made, so the task's parameters and the batch's splits
        // stay a matching pair.
        if (batch_updated.ok() && batch_updated->matched_count == 0) {
          batch_updated = absl::FailedPreconditionError(
              common::Sprintf("batch task is being scheduled or gone,batchId:%v", stored.batch_id));
        }
        if (!batch_updated.ok()) {
          log::Errorf("update batch task error,taskId:%v,err:%v", task_id, batch_updated.status());
          return batch_updated.status();
        }
        return absl::OkStatus();
      });
  if (!saved.ok()) {
    log::Errorf("save batch_task error!: taskId:%s,batchId:%v, err:%v", task_id, stored.batch_id,
                saved);
  }
  return saved;
}

absl::StatusOr<RunTaskResult> AgentBatchTaskServiceImpl::RunTask(mongo::Ctx ctx,
                                                                 const RunTaskRequest& req) const {
  // Checked once before the transaction for a clear refusal without holding anything, then read
  // again inside it, so that a save or run landing in between is either seen or conflicts.
  KAVREL_RETURN_IF_ERROR(PrepareRun(ctx, req.task_id).status());
  // The plan from the early check is thrown away; the writes use the one read through the session,
  // so price, splits and ids come from the transaction that updates them.
  return mongodb::MainDB().ExecuteWithTransaction(
      ctx, [&](mongo::Session& s) -> absl::StatusOr<RunTaskResult> {
        KAVREL_ASSIGN_OR_RETURN(RunPlan plan, PrepareRun(s, req.task_id));
        return RunInTransaction(s, req, plan);
      });
}

absl::Status AgentBatchTaskServiceImpl::DeleteTask(mongo::Ctx ctx,
                                                   const model::AgentTask& task) const {
  // The single-task deletion marks the batch task deleted in its own transaction.
  return AgentTaskService().DeleteTask(ctx, task);
}

absl::StatusOr<std::optional<model::AgentBatchTask>>
AgentBatchTaskServiceImpl::GetAgentBatchTaskById(mongo::Ctx ctx, std::string_view batch_id) const {
  if (batch_id.empty()) return std::optional<model::AgentBatchTask>();
  absl::StatusOr<mongo::ObjectId> id = mongo::ObjectId::FromHex(batch_id);
  if (!id.ok()) {
    log::Errorf("parse batch id error,batchId:%v,err:%v", batch_id, id.status());
    return id.status();
  }
  // A deleted batch looks the same to the caller as one that does not exist: both come back as the
  // error of FindOneAs, so the optional returned at the end holds a value.
  auto found = mongodb::FindOneAs<model::AgentBatchTask>(ctx, mongodb::MainDB().agent_batch_task,
                                                         {{"_id", *id}, {"isDeleted", false}});
  if (!found.ok()) {
    log::Errorf("query Agent batch task error,batchId:%v,err:%v", batch_id, found.status());
    return found.status();
  }
  return std::optional<model::AgentBatchTask>(*std::move(found));
}

const AgentBatchTaskServiceImpl& AgentBatchTaskService() {
  static const AgentBatchTaskServiceImpl service;
  return service;
}

}  // namespace kavrel::agent
