/*
 * Releases the splits of batch tasks, one execution at a time, to the preprocess queue. Each
 * strategy has a loop on its own thread that reads the open batch tasks of that strategy, oldest
 * first, and hands them to the common publisher; a policy object adds its checks and pauses around
 * every release. The database is the shared state: updates apply only while a split is still
 * "init", so a competing writer makes a release fail instead of doubling it. Start a loop once,
 * cancel its context, then join it.
 */
#include "appserver/pkg/agent/executor/scheduler/batch_scheduler.h"

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/agent/executor/preprocess/builders.h"
#include "appserver/pkg/agent/executor/wakeups.h"
#include "appserver/pkg/async_task/dispatcher.h"
#include "appserver/pkg/async_task/publisher.h"
#include "appserver/pkg/common/sprintf.h"
#include "appserver/pkg/dependent_resource/resource_load.h"
#include "appserver/pkg/dependent_resource/run_limit.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/mongodb/mongodb.h"

namespace kavrel::executor {
namespace {

using mongo::Doc;
using mongodb::codec::Time;
namespace bs = model::batch_status;

// The default pause after a pass that released nothing or failed.
constexpr std::chrono::milliseconds kPassPause{1000};
constexpr std::chrono::milliseconds kOffPeakInitialWait{10000};
// Bounds how many batch tasks one off-peak pass reads; the oldest come first.
constexpr int64_t kOffPeakBatchLimit = 50;

}  // namespace

// Waits on the context, so a cancel cuts the pause short.
void BalanceSchedulerExecutor::DoAfter(const ContextPtr& ctx) const { ctx->WaitFor(pause_); }

// Asked before each release; a false leaves the split "init" for a later pass.
bool OffPeakSchedulerExecutor::CheckBefore(const model::AgentBatchTaskSplitParam& split,
                                           const ContextPtr& ctx) const {
  return CheckResourceEnough(split, ctx);
}

// Tells whether the queue this execution would use has room for its images. An execution that
// cannot be read counts as "not enough", so doubt delays a release and never forces one.
bool CheckResourceEnough(const model::AgentBatchTaskSplitParam& split, const ContextPtr& ctx) {
  absl::StatusOr<model::AgentTaskExecution> execution =
      agent::AgentTaskService().GetTaskExecution(mongo::Background(), split.execution_id);
  if (!execution.ok()) {
    log::Errorf("schedule error occurred while querying execution executionId:%v,err:%v",
                split.execution_id, execution.status());
    return false;
  }
  model::WebuiInferenceOptions options;
  // Called with empty options just to learn the queue; the options are dropped afterwards and
  // nothing is stored.
  preprocess::OfferPlanBenefit(*execution, options, ctx);
  const int64_t images =
      execution->request_params.has_value() ? execution->request_params->batch_count : 0;
  return dependent_resource::CurrentResourceLoadService()->ResourcesIsEnough(options.queue, images,
                                                                             ctx);
}

// Releases one split in a single transaction: the queue record, the execution, its units and the
// batch task change together or not at all. An error at any step is returned from the callback and
// undoes the earlier writes, so no record stays queued for a split that is still "init". `index`
// must be in range; `at` throws otherwise.
absl::Status PublishSplit(const model::AgentBatchTask& batch, size_t index) {
  const model::AgentBatchTaskSplitParam& split = batch.split_params.at(index);
  const std::string& execution_id = split.execution_id;
  // With four splits, index 3 gives 3 + 1 == 4, and the batch task then moves to its last
  // scheduling state instead of staying in "scheduling".
  const bool last = index + 1 == batch.split_params.size();
  mongodb::KavrelMongoDB& db = mongodb::MainDB();

  absl::Status published =
      db.ExecuteWithTransaction(mongo::Background(), [&](mongo::Session& s) -> absl::Status {
    const Time now = Time::Now();
    // Written through the session `s`, so the record becomes visible to others at the commit and
    // not before.
    absl::StatusOr<std::string> queued =
        async_task::PublishTask(s, model::async_task_type::kPreProcess, execution_id, std::nullopt,
                                async_task::PublishOptions{.max_retry = 3});
    if (!queued.ok()) {
      log::Errorf("schedule publish task error ,executionId:%v , err:%v", execution_id,
                  queued.status());
      return queued.status();
    }
    absl::StatusOr<mongo::ObjectId> id = mongo::ObjectId::FromHex(execution_id);
    if (!id.ok()) return id.status();

    const Doc moved{
        {"$set", Doc{{"status", model::execution_status::kPreProcess}, {"updateTime", now}}}};
    // Only from "waitingSchedule": an execution that another writer moved on keeps its state.
    Doc execution_filter{{"_id", *id}};
    model::AppendFromFilter(execution_filter, "status", model::execution_transition::kBatchRelease);
    auto execution_updated = db.agent_task_execution.UpdateOne(s, execution_filter, moved);
    if (!execution_updated.ok()) {
      log::Errorf("schedule error occurred while updating execution status , id%v,err:%v",
                  execution_id, execution_updated.status());
      return execution_updated.status();
    }
    // Not an error: the release goes on and the split still counts as published, so one execution
    // that moved on elsewhere does not block the splits after it.
    if (execution_updated->matched_count == 0) {
      log::Warnf("schedule execution is no longer waiting to be scheduled , id%v", execution_id);
    }
    // Suspended (deleted) units, and units already moved on, stay as they are.
    Doc unit_filter{{"executionId", execution_id}, {"isDeleted", false}};
    model::AppendFromFilter(unit_filter, "status", model::unit_transition::kBatchRelease);
    // Matching no unit is accepted without a message, since every unit may have been suspended.
    auto units_updated = db.agent_task_execution_unit.UpdateMany(s, unit_filter, moved);
    if (!units_updated.ok()) {
      log::Errorf("schedule error occurred while updating unit status , id%v,err:%v", execution_id,
                  units_updated.status());
      return units_updated.status();
    }

    // Only this split's status: the finisher and the suspend cleaner write its counts meanwhile.
    const std::string key = "splitParams." + std::to_string(index);
    const model::Transition& release =
        last ? model::batch_transition::kReleaseLastSplit : model::batch_transition::kReleaseSplit;
    Doc set{{key + ".status", model::split_status::kPublished},
            {"updateTime", now},
            {"status", release.to}};
    // The position is matched together with its execution id and the status "init". If the element
    // has changed, or another scheduler has released it, nothing matches.
    Doc batch_filter{{"_id", batch.id},
                     {"isDeleted", false},
                     {key + ".executionId", execution_id},
                     {key + ".status", model::split_status::kInit}};
    model::AppendFromFilter(batch_filter, "status", release);
    auto batch_updated = db.agent_batch_task.UpdateOne(s, batch_filter, Doc{{"$set", set}});
    if (batch_updated.ok() && batch_updated->matched_count == 0) {
      // No match is turned into an error on purpose, for an update that matches nothing counts as
      // a success in MongoDB. The error rolls back the queue record written above, so the same
      // split is not queued twice.
      batch_updated = absl::AbortedError(
          common::Sprintf("split %v of batch task %v is no longer waiting to be published", index,
                          batch.id.ToHex()));
    }
    if (!batch_updated.ok()) {
      log::Errorf(
          "schedule error occurred while updating agent batch Task , id%v,updateBatchTaskDoc%v,err:%v",
          batch.id.ToHex(), set.ToJson(), batch_updated.status());
      return batch_updated.status();
    }
    return absl::OkStatus();
  });
  // Committed: the dispatcher's preprocess producer may take the record now.
  if (published.ok()) async_task::AsyncTaskDispatcher().Notify(model::async_task_type::kPreProcess);
  return published;
}

// Three answers: false when the execution exists, true when it surely does not, and an error when
// the query failed. The last must stay apart from "gone", or a database fault would retire a split
// that still has work.
absl::StatusOr<bool> SplitExecutionGone(const model::AgentBatchTaskSplitParam& split) {
  absl::StatusOr<model::AgentTaskExecution> execution =
      agent::AgentTaskService().GetTaskExecution(mongo::Background(), split.execution_id);
  if (execution.ok()) return false;
  if (mongodb::IsNoDocuments(execution.status())) return true;
  log::Errorf("schedule error occurred while querying execution executionId:%v,err:%v",
              split.execution_id, execution.status());
  return execution.status();
}

// Marks a split as finished without queueing anything. It uses the same filter and the same batch
// status step as `PublishSplit`, but it is one update of one document and needs no transaction.
// The counts are not touched here.
absl::Status RetireSplit(const model::AgentBatchTask& batch, size_t index) {
  const model::AgentBatchTaskSplitParam& split = batch.split_params.at(index);
  const bool last = index + 1 == batch.split_params.size();
  const std::string key = "splitParams." + std::to_string(index);
  const model::Transition& release =
      last ? model::batch_transition::kReleaseLastSplit : model::batch_transition::kReleaseSplit;
  Doc filter{{"_id", batch.id},
             {"isDeleted", false},
             {key + ".executionId", split.execution_id},
             {key + ".status", model::split_status::kInit}};
  model::AppendFromFilter(filter, "status", release);
  const Doc set{{key + ".status", model::split_status::kFinished},
                {"updateTime", Time::Now()},
                {"status", release.to}};
  absl::StatusOr<mongo::UpdateResult> updated =
      mongodb::MainDB().agent_batch_task.UpdateOne(mongo::Background(), filter, Doc{{"$set", set}});
  // As in `PublishSplit`, no match becomes an error, so the caller does not carry on with an
  // outdated copy of the batch task.
  if (updated.ok() && updated->matched_count == 0) {
    updated = absl::AbortedError(common::Sprintf(
        "split %v of batch task %v is no longer waiting to be published", index, batch.id.ToHex()));
  }
  if (!updated.ok()) {
    log::Errorf(
        "schedule error occurred while updating agent batch Task , id%v,updateBatchTaskDoc%v,err:%v",
        batch.id.ToHex(), set.ToJson(), updated.status());
    return updated.status();
  }
  log::Infof("schedule split of a deleted execution counts as done ,batchId:%v,executionId:%v",
             batch.id.ToHex(), split.execution_id);
  return absl::OkStatus();
}

// Releases the waiting splits of one batch task in order and returns how many it queued; retired
// ones are not counted. The first obstacle ends the loop, so no split overtakes an earlier one.
// With four new splits and a run limit that stops the fourth, it returns 3 and leaves the status
// at "scheduling"; a later pass starts at index 3, since the others are no longer "init".
int SchedulerCommon::DoPublish(model::AgentBatchTask& batch, const ContextPtr& ctx) const {
  int published = 0;
  for (size_t i = 0; i < batch.split_params.size() && !ctx->Done(); ++i) {
    model::AgentBatchTaskSplitParam& split = batch.split_params[i];
    if (split.status != model::split_status::kInit) continue;

    // A split whose execution is gone (every unit suspended, and the suspend cleaner deleted the
    // execution after counting them) has nothing left to publish: it counts as done, so that the
    // splits after it are released and the batch task can end. Left "init", it would stop this
    // batch task on every pass.
    absl::StatusOr<bool> gone = SplitExecutionGone(split);
    if (!gone.ok()) break;
    if (*gone) {
      if (!RetireSplit(batch, i).ok()) break;
      // The caller's copy follows the database, as it was read once at the start of the pass.
      split.status = std::string(model::split_status::kFinished);
      batch.status =
          std::string(i + 1 == batch.split_params.size() ? bs::kScheduleDone : bs::kScheduling);
      continue;
    }

    // Asked anew for every split, so that releases made earlier in this loop can be taken into
    // account.
    auto [verdict, err] = dependent_resource::CheckRunTaskLimit(mongo::Background(), batch.uid,
                                                                model::source::kWorkspace);
    if (!err.ok()) {
      log::Errorf("schedule check rate limit error ,uid:%v , err:%v", batch.uid, err);
      break;
    }
    if (verdict != dependent_resource::kNotExceed) break;
    // The policy is asked after the run limit, so a costly check is spared when the owner may not
    // run more anyway.
    if (!policy_.CheckBefore(split, ctx)) break;

    if (absl::Status s = PublishSplit(batch, i); !s.ok()) {
      log::Errorf("schedule publish split error ,batchId:%v,executionId:%v , err:%v",
                  batch.id.ToHex(), split.execution_id, s);
      break;
    }
    split.status = std::string(model::split_status::kPublished);
    batch.status =
        std::string(i + 1 == batch.split_params.size() ? bs::kScheduleDone : bs::kScheduling);
    // Runs after the commit, so a pause here holds no transaction open.
    policy_.DoAfter(ctx);
    ++published;
    // Lets a policy stop after one release and leave the other splits to a later call.
    if (policy_.NeedBreak()) break;
  }
  return published;
}

// Built on first use, which C++ makes safe between threads, and never freed. The policy is created
// first because the publisher works through it; the accessors below follow the same pattern with
// other policies.
const SchedulerCommon& BalanceSchedulerCommon() {
  static const auto* policy = new BalanceSchedulerExecutor();
  static const auto* common = new SchedulerCommon(*policy);
  return *common;
}
const SchedulerCommon& ImmediateSchedulerCommon() {
  static const auto* policy = new ImmediateSchedulerExecutor();
  static const auto* common = new SchedulerCommon(*policy);
  return *common;
}
const SchedulerCommon& OffPeakSchedulerCommon() {
  static const auto* policy = new OffPeakSchedulerExecutor();
  static const auto* common = new SchedulerCommon(*policy);
  return *common;
}
const SchedulerCommon& BalanceSchedulerNormalCommon() {
  static const auto* policy = new BalanceSchedulerNormalExecutor();
  static const auto* common = new SchedulerCommon(*policy);
  return *common;
}
const SchedulerCommon& BalanceSchedulerSafetyNetCommon() {
  static const auto* policy = new BalanceSchedulerSafetyNetExecutor();
  static const auto* common = new SchedulerCommon(*policy);
  return *common;
}

// `common_` is built from the policy that has just been moved in, so `policy_` must be declared
// before it in the class: members are initialised in the order of declaration.
StrategyLoop::StrategyLoop(Setup setup, std::unique_ptr<SchedulerExecutor> policy)
    : setup_(std::move(setup)), policy_(std::move(policy)), common_(*policy_) {}

// Waits for the thread, so the context has to be cancelled before the loop is destroyed; otherwise
// this blocks.
StrategyLoop::~StrategyLoop() { Join(); }

// The thread keeps its own copy of the context pointer. It must not be called again before Join:
// assigning to a `std::thread` that is still joinable ends the program.
absl::Status StrategyLoop::Start(const ContextPtr& ctx) {
  log::Infof("%v", setup_.start_log);
  thread_ = std::thread([this, ctx] { Run(ctx); });
  return absl::OkStatus();
}

// Does not stop the loop itself. It may be called more than once, or without a Start; then there
// is nothing to wait for.
void StrategyLoop::Join() {
  if (thread_.joinable()) thread_.join();
}

// Returns true when the context was cancelled and the loop should end. A wait function in the
// setup takes the place of the real pause.
bool StrategyLoop::Wait(const ContextPtr& ctx, std::chrono::milliseconds pause) const {
  return setup_.wait ? setup_.wait(ctx, pause) : ctx->WaitFor(pause);
}

// The idle pause can be cut short by a wakeup, which then counts as a normal end and starts the
// next pass. Without a wakeup, or with a replaced wait function, it is the plain pause.
bool StrategyLoop::WaitIdle(const ContextPtr& ctx) const {
  if (setup_.wait || setup_.wakeup == nullptr) return Wait(ctx, setup_.idle_pause);
  return setup_.wakeup->WaitFor(ctx, setup_.idle_pause) == concurrency::WakeReason::kCancelled;
}

// After a pass that released something, the next starts at once, because more may be free to go.
// Pauses follow just on failure or when nothing was released.
void StrategyLoop::Run(const ContextPtr& ctx) {
  if (setup_.initial_wait.count() > 0 && Wait(ctx, setup_.initial_wait)) return;
  while (!ctx->Done()) {
    absl::StatusOr<int> published = RunPass(ctx);
    if (!published.ok()) {
      log::Errorf("%v", published.status());
      if (Wait(ctx, setup_.error_pause)) return;
    } else if (*published == 0) {
      // Nothing to release: without a pause the loop would query the store without end.
      if (WaitIdle(ctx)) return;
    }
  }
}

// One sweep over the strategy's open batch tasks, returning the number of released splits. A batch
// task whose last split was released has left the two statuses in the filter and is not read
// again.
absl::StatusOr<int> StrategyLoop::RunPass(const ContextPtr& ctx) const {
  Doc filter{{"isDeleted", false},
             {"scheduleStrategy", setup_.strategy},
             {"status", Doc{{"$in", mongo::Array{bs::kWaitingSchedule, bs::kScheduling}}}}};
  // Oldest batch task first; the request parameters are not needed here.
  mongo::FindOptions options{
      .sort = Doc{{"_id", 1}}, .limit = setup_.limit, .projection = Doc{{"requestParams", 0}}};
  absl::StatusOr<std::vector<Doc>> docs =
      mongodb::MainDB().agent_batch_task.FindAll(mongo::Background(), filter, options);
  if (!docs.ok()) {
    // The text from the setup is itself the format string, so it needs one `%v` for the status.
    log::Errorf(setup_.query_error_log, docs.status());
    return docs.status();
  }
  int published = 0;
  for (const Doc& doc : *docs) {
    if (ctx->Done()) break;
    absl::StatusOr<model::AgentBatchTask> batch =
        mongodb::codec::FromBson<model::AgentBatchTask>(doc);
    // One unreadable document is logged and passed over, so it cannot hold up the batch tasks
    // after it.
    if (!batch.ok()) {
      log::Errorf("schedule error occurred while decode bacth task, %v", batch.status());
      continue;
    }
    const int n = common_.DoPublish(*batch, ctx);
    published += n;
    // A batch task that released nothing does not end the sweep: with n = 0 for the first and n =
    // 1 for the second, the pass stops after the second.
    if (setup_.stop_after_first_publish && n > 0) break;
  }
  return published;
}

namespace {

// Fills in what the strategies share; a timing that is not given falls back to its default.
// `limit` and `stop_after_first_publish` are not set here and keep their initial values unless the
// caller changes them.
StrategyLoop::Setup LoopSetup(std::string strategy, std::string start_log,
                            std::string query_error_log, const StrategyTimings& t,
                            std::chrono::milliseconds default_initial_wait) {
  StrategyLoop::Setup setup;
  setup.strategy = std::move(strategy);
  setup.start_log = std::move(start_log);
  setup.query_error_log = std::move(query_error_log);
  setup.initial_wait = t.initial_wait.value_or(default_initial_wait);
  setup.idle_pause = t.idle_pause.value_or(kPassPause);
  setup.error_pause = t.error_pause.value_or(kPassPause);
  setup.wait = t.wait;
  setup.wakeup = t.wakeup;
  return setup;
}

}  // namespace

// With no initial wait given, the default is zero and the first pass starts at once. The pause
// after each release belongs to the policy, not to the loop.
std::unique_ptr<StrategyLoop> NewBalanceScheduler(const StrategyTimings& t) {
  return std::make_unique<StrategyLoop>(
      LoopSetup(std::string(model::schedule_strategy::kBalance), "balance-schedule started",
               "schedule error occurred while querying balance schedule batch task , %v", t,
               std::chrono::milliseconds(0)),
      std::make_unique<BalanceSchedulerExecutor>(t.after_publish.value_or(kPublishPause)));
}

// Built like the balance loop, with its own strategy word and policy; the word decides which batch
// tasks the loop reads.
std::unique_ptr<StrategyLoop> NewImmediateScheduler(const StrategyTimings& t) {
  return std::make_unique<StrategyLoop>(
      LoopSetup(std::string(model::schedule_strategy::kImmediate), "immediate-schedule started",
               "schedule error occurred while querying immediate schedule batch task , %v", t,
               std::chrono::milliseconds(0)),
      std::make_unique<ImmediateSchedulerExecutor>(t.after_publish.value_or(kPublishPause)));
}

// The more cautious loop: it waits before its first pass, reads a limited number of batch tasks,
// and ends a pass at the first one that released something. The next pass then starts again from
// the oldest.
std::unique_ptr<StrategyLoop> NewOffPeakScheduler(const StrategyTimings& t) {
  StrategyLoop::Setup setup =
      LoopSetup(std::string(model::schedule_strategy::kOffPeak), "peak-off-schedule started",
               "schedule error occurred while querying offPeak schedule batch task , %v", t,
               kOffPeakInitialWait);
  setup.limit = kOffPeakBatchLimit;
  setup.stop_after_first_publish = true;
  return std::make_unique<StrategyLoop>(std::move(setup),
                                        std::make_unique<OffPeakSchedulerExecutor>());
}

// Never destroyed: the program ends without waiting for the loops (the host joins them first).
StrategyLoop& BalanceScheduler() {
  // Creates the loop but does not start it; the host still has to call Start. The wakeup passed
  // here lets other code end its idle pause early, and each of the three strategies has its own.
  static StrategyLoop* loop =
      NewBalanceScheduler({.wakeup = &SchedulerWakeups().balance_strategy}).release();
  return *loop;
}
StrategyLoop& OffPeakScheduler() {
  static StrategyLoop* loop =
      NewOffPeakScheduler({.wakeup = &SchedulerWakeups().off_peak_strategy}).release();
  return *loop;
}
StrategyLoop& ImmediateScheduler() {
  static StrategyLoop* loop =
      NewImmediateScheduler({.wakeup = &SchedulerWakeups().immediate_strategy}).release();
  return *loop;
}

}  // namespace kavrel::executor
