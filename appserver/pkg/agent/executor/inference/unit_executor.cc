/*
 * Runs execution units stored in MongoDB through image inference and writes their outcome back. A
 * producer thread queries runnable units, records their ids and pushes them onto a bounded queue;
 * worker threads pop them, call ExecuteTaskUnit and then release the ids. The two sides share one
 * State, whose mutex guards the ids in hand and the ids waiting out a back-off. Nothing is marked
 * in the database when a unit is queued, so those two sets are what keeps a unit from being taken
 * twice. Cancelling the context given to Start ends the loops, and Join must come after that.
 */
#include "appserver/pkg/agent/executor/inference/unit_executor.h"

#include <thread>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "appserver/internal/log/log.h"
#include "appserver/internal/metrics/metrics.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/agent/executor/executor_tool.h"
#include "appserver/pkg/agent/executor/wakeups.h"
#include "appserver/pkg/concurrency/bounded_queue.h"
#include "appserver/pkg/configs/consts.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/codec/time.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/nsfw/nsfw.h"
#include "appserver/pkg/user/user.h"
#include "base/mutex.h"
#include "prometheus/gauge.h"

namespace kavrel::inference {
namespace {

using mongo::Doc;
using mongo::ObjectId;
using mongodb::codec::Time;
using mongodb::codec::Value;
using mongodb::codec::ValueList;
using mongodb::codec::ValueMap;

prometheus::Family<prometheus::Gauge>& UnitFinishCount() {
  // A function-local static registers the family once, on the first call, and later calls from any
  // worker share it.
  static auto& family = prometheus::BuildGauge()
                            .Name("ai_backend_img2img_task_execution_unit_finish_count")
                            .Help("")
                            .Labels(metrics::MetricsConstLabels())
                            .Register(metrics::MetricsRegistry());
  return family;
}

// An absent sidecar becomes an explicit null, so the stored field exists in either case.
Value SidecarValue(const std::optional<std::string>& sidecar) {
  return sidecar ? Value(*sidecar) : Value(nullptr);
}

// The run's error as a status whose message is the error text the unit will carry.
absl::Status RunError(const sd::RetryableError& e) {
  return e.retryable ? absl::UnavailableError(e.message) : absl::InternalError(e.message);
}

}  // namespace

// Each thread holds a shared_ptr to this state, but the threads also use the executor itself, so
// they must still be joined before it goes away.
struct TaskUnitExecutor::State {
  explicit State(size_t capacity) : capacity(capacity), queue(capacity) {}
  const size_t capacity;
  concurrency::BoundedQueue<model::AgentTaskExecutionUnit> queue;
  Mutex mu;
  // An id stays here from just before its unit is pushed until the worker has finished the run and
  // its database writes, so it covers running units as well as waiting ones.
  absl::flat_hash_set<ObjectId> queuing_unit_ids ABSL_GUARDED_BY(mu);
  // Units whose last run failed, with the time they may run again.
  absl::flat_hash_map<ObjectId, Context::Clock::time_point> backing_off ABSL_GUARDED_BY(mu);
  // Not guarded by mu: only Start and Join touch it, so those two must not overlap.
  std::vector<std::thread> threads;
};

// The queue holds one unit more than there are workers, with at least one worker assumed: 100
// workers give a capacity of 101, and 0 gives 2. Start applies the same lower bound to the number
// of threads.
TaskUnitExecutor::TaskUnitExecutor(UnitExecutorOptions options)
    : options_(options),
      state_(std::make_shared<State>(static_cast<size_t>(std::max(1, options.workers)) + 1)) {}

// The destructor joins but does not cancel, so destroying a started executor blocks until the
// context passed to Start is cancelled.
TaskUnitExecutor::~TaskUnitExecutor() { Join(); }

void TaskUnitExecutor::Join() {
  for (std::thread& t : state_->threads) {
    if (t.joinable()) t.join();
  }
  // Clearing the list makes a second Join, such as the one from the destructor, return at once.
  state_->threads.clear();
}

const sd::ImageInferer& TaskUnitExecutor::Inferer() const {
  return options_.inferer != nullptr ? *options_.inferer : sd::SdImageService();
}

// "Running" units are included so that work left in that status by an ended process is picked up
// again. ObjectIds begin with their creation time, so ascending _id order gives the oldest first.
// MongoDB reads a limit of 0 as no limit, so callers should pass at least 1.
absl::StatusOr<std::vector<model::AgentTaskExecutionUnit>> FetchRunnableUnits(
    const std::vector<ObjectId>& exclude, size_t limit) {
  Doc filter{{"status", Doc{{"$in", mongo::Array{model::unit_status::kPending,
                                                  model::unit_status::kRunning}}}},
             {"isDeleted", false}};
  if (!exclude.empty()) filter.Concat(Doc{{"_id", Doc{{"$nin", mongo::Array::Of(exclude)}}}});
  // The exclusion list and the sort cost the same for one unit as for a batch.
  return mongodb::FindAllAs<model::AgentTaskExecutionUnit>(
      mongo::Background(), mongodb::MainDB().agent_task_execution_unit, filter,
      {.sort = Doc{{"_id", 1}}, .limit = static_cast<int64_t>(limit)});
}

absl::Status TaskUnitExecutor::Start(const ContextPtr& ctx) {
  // Registers the metric at start, before any unit has finished.
  UnitFinishCount();
  std::shared_ptr<State> state = state_;
  const int workers = std::max(1, options_.workers);
  state->threads.emplace_back([this, state, ctx] {
    while (!ctx->Done()) {
      std::vector<ObjectId> queued;
      {
        // The ids are copied under the lock and the query runs after its release, so workers need
        // not wait for the database. Back-offs that have expired are dropped first, which makes
        // their units eligible in this very query.
        MutexLock lock(state->mu);
        queued.assign(state->queuing_unit_ids.begin(), state->queuing_unit_ids.end());
        const auto now = Context::Clock::now();
        absl::erase_if(state->backing_off, [&](const auto& entry) { return entry.second <= now; });
        for (const auto& [id, until] : state->backing_off) queued.push_back(id);
      }
      // As many as the queue has room for: one query hands out a batch instead of one unit.
      const size_t room = state->capacity > state->queue.size() ? state->capacity - state->queue.size() : 1;
      // With a capacity of 101 and 40 units queued, this asks for up to 61. A full queue still
      // asks for one, because a limit of 0 would fetch everything.
      absl::StatusOr<std::vector<model::AgentTaskExecutionUnit>> units =
          FetchRunnableUnits(queued, room);
      if (!units.ok()) {
        log::Errorf("produce task unit failed ,%v", units.status());
        // A failed query waits the plain pause rather than on the wakeup, so a ringing bell cannot
        // turn a database failure into rapid repeated queries.
        ctx->WaitFor(options_.idle_pause);
        continue;
      }
      if (units->empty()) {
        // Nothing here wakes for an expiring back-off, so when no other unit is runnable, a unit
        // may wait up to one more idle_pause beyond its back-off.
        if (options_.wakeup != nullptr) {
          options_.wakeup->WaitFor(ctx, options_.idle_pause);
        } else {
          ctx->WaitFor(options_.idle_pause);
        }
        continue;
      }
      for (model::AgentTaskExecutionUnit& unit : *units) {
        // The id is copied now because the unit is moved into the queue below.
        const ObjectId id = unit.id;
        {
          MutexLock lock(state->mu);
          // Must precede Push: a worker could otherwise finish the unit and erase its id before it
          // was inserted, and the id would then stay in the set and exclude the unit for good.
          state->queuing_unit_ids.insert(id);
        }
        if (!state->queue.Push(std::move(unit), ctx)) return;
        log::Infof("produce task execution unit:%v", id.ToHex());
      }
    }
  });
  for (int i = 0; i < workers; ++i) {
    state->threads.emplace_back([this, state, ctx] {
      while (!ctx->Done()) {
        std::optional<model::AgentTaskExecutionUnit> unit = state->queue.Pop(ctx);
        if (!unit) return;
        const std::string id = unit->id.ToHex();
        absl::Status err = ExecuteTaskUnit(*unit, ctx);
        bool back_off = false;
        if (err.ok()) {
          UnitFinishCount().Add({{"success", "true"}}).Increment();
          log::Infof("executing TaskExecutionUnit success,unitId:%v", id);
        } else if (!ctx->Done()) {
          // Reached only while the job is still live, so a shutdown does not use up a run.
          // retry_time is the value read when the unit was fetched, that is, the failed runs
          // before this one: starting from 0, the runs that read 0, 1, 2 and 3 are counted and
          // retried, and the one that reads 4 fails the unit.
          if (unit->retry_time > kMaxRetryTime) {
            (void)executor::ExecutorTool().ErrorFinishExecutionUnit(mongo::Background(), unit->id,
                                                                    err, std::nullopt);
          } else {
            (void)ErrMaskUnitRetryTime(unit->id);
            back_off = true;
          }
          UnitFinishCount().Add({{"success", "false"}}).Increment();
          log::Infof("failed to execute TaskExecutionUnit,unitId:%v ,err:%v", id, err);
        }
        // Taken after the database writes, so a producer that no longer sees the id reads the new
        // status and retryTime. Erasing the id and adding the back-off under one lock leaves no
        // moment when a failed unit is in neither set.
        MutexLock lock(state->mu);
        state->queuing_unit_ids.erase(unit->id);
        if (back_off) {
          // retry_time does not yet include the run that just failed, hence the + 1: with the
          // default 1000 ms, a first failure (0) waits 1 s and a fourth (3) waits 4 s.
          state->backing_off[unit->id] =
              Context::Clock::now() + options_.retry_backoff * (unit->retry_time + 1);
        }
      }
    });
  }
  log::Infof("cluster task executor started. workerCount:%v", workers);
  return absl::OkStatus();
}

// Loads the execution, runs inference with a callback that mirrors its stages into the database,
// then finishes the unit. An error returned before the unit is finished leaves its status alone,
// and the worker loop decides between another run and failure.
absl::Status TaskUnitExecutor::ExecuteTaskUnit(const model::AgentTaskExecutionUnit& unit,
                                               const ContextPtr& ctx) const {
  // Cancelled when the run ends, or earlier when the unit may no longer run.
  ContextPtr run = Context::WithCancel(ctx);
  // Cancels the run's context on every return path, including the early ones.
  struct CancelOnExit {
    ContextPtr c;
    ~CancelOnExit() { c->Cancel(); }
  } cancel_on_exit{run};
  const std::string unit_id = unit.id.ToHex();
  log::Infof("begin execute TaskExecutionUnit , taskId:%v unitId:%v", unit.task_id, unit_id);

  absl::StatusOr<model::AgentTaskExecution> execution =
      agent::AgentTaskService().GetTaskExecution(mongo::Background(), unit.execution_id);
  if (!execution.ok()) {
    log::Errorf("error occurred while finding task execution ,executionId:%v,unitId:%v , err:%v",
                unit.execution_id, unit_id, execution.status());
    return execution.status();
  }
  const std::string execution_id = execution->id.ToHex();

  // Captures locals by reference, so the inferer must not call it after the inference call has
  // returned.
  auto callback = [&](const sd::ProgressCallbackParams& p) {
    if (p.progress) {
      log::Infof("task unit %v inference progress updated , stage:%v progress:%v", unit_id,
                 sd::StageName(p.stage),
                 common::Sprintf("{%v %v}", p.progress->progress, p.progress->eta_relative));
    } else {
      log::Infof("task unit %v inference progress updated , stage:%v progress:%v", unit_id,
                 sd::StageName(p.stage), nullptr);
    }
    switch (p.stage) {
      case sd::InferenceStage::kStartInferring: {
        // Only unit 1 moves the execution, and only from "Pending", so running unit 1 again cannot
        // overwrite a later status.
        if (unit.idx == 1) {
          (void)UpdateExecutionStatus(execution_id, model::execution_status::kRunning,
                                      model::execution_status::kPending);
        }
        // "Running" is an allowed source status because a retried unit, or one left over from an
        // earlier process, is already in it.
        absl::StatusOr<bool> running = UpdateExecutionUnitStatus(
            model::unit_status::kRunning, {model::unit_status::kPending, model::unit_status::kRunning},
            unit.id);
        if (!running.ok() || !*running) {
          // Suspended, deleted or finished elsewhere: stop the work now.
          run->Cancel();
          log::Errorf("failed to update TaskExecutionUnit status to running , unitId:%v ,err:%v",
                      unit_id, running.ok() ? absl::Status() : running.status());
        }
        break;
      }
      case sd::InferenceStage::kInferring:
        if (p.progress) {
          if (absl::Status s = UpdateExecutionUnitProgress(p.progress->progress, unit.id); !s.ok()) {
            log::Errorf("error occurred while updating TaskExecutionUnit: %v progress, %v", unit_id, s);
          }
        }
        break;
      case sd::InferenceStage::kDone:
        break;
    }
  };

  // An execution without request parameters takes the image-to-image path.
  const bool txt2img = execution->request_params &&
                       execution->request_params->param_type == model::param_type::kText2Image;
  sd::InferenceResult result =
      txt2img ? Inferer().Txt2ImgInfer(unit_id, *execution, unit.idx, callback, run)
              : Inferer().Img2ImgInfer(unit_id, *execution, unit.idx, callback, run);
  if (result.error) {
    log::Errorf("error occurred while image inferring , unitId:%v , err:%v", unit_id,
                result.error->String());
    absl::Status cause = RunError(*result.error);
    // The unit is left unfinished here, so the worker can count the run and schedule the next one.
    if (result.error->retryable) return cause;
    (void)executor::ExecutorTool().ErrorFinishExecutionUnit(
        mongo::Background(), unit.id, cause, ValueMap{{"sdApiEndpoint", SidecarValue(result.sidecar)}});
    // A failure may arrive before the start stage was reported, so the execution is moved out of
    // "Pending" here as well.
    if (unit.idx == 1) {
      (void)UpdateExecutionStatus(execution_id, model::execution_status::kRunning,
                                  model::execution_status::kPending);
    }
    return cause;
  }

  // Relies on the inferer setting response whenever error is empty.
  const sd::SdImg2ImgResponse& response = *result.response;
  std::vector<model::AgentTaskExecutionUnitResult> results;
  results.reserve(response.final_images.size());
  for (const std::string& image : response.final_images) {
    results.push_back(model::AgentTaskExecutionUnitResult{.final_image = image});
  }
  absl::StatusOr<model::MerchantDoc> user = user::UserService().GetUserById(mongo::Background(), unit.uid);
  if (!user.ok()) {
    log::Errorf("error occurred while querying user info , uid:%v , %v", unit.uid, user.status());
  }
  // The check is skipped only for a user known to allow such images; when the lookup fails, the
  // images are checked.
  if (!user.ok() || !user->allow_nsfw) NsfwCheck(results);

  ValueList originals;
  originals.reserve(response.original_images.size());
  for (const std::string& image : response.original_images) originals.emplace_back(image);
  ValueMap extra{{"debugInfo", Value(response.debug)},
                 {"sdApiEndpoint", SidecarValue(result.sidecar)},
                 {"sdApiRt", Value(static_cast<int32_t>(response.rt))},
                 {"sdOriginalResultImages", Value(std::move(originals))}};
  return executor::ExecutorTool().SuccessFinishExecutionUnit(mongo::Background(), unit.id, results,
                                                             std::move(extra));
}

absl::Status TaskExecutionUnitExecutorImpl::Start(const ContextPtr& ctx) {
  // Assigning over an earlier executor destroys it, which joins its threads, so that executor's
  // context must be cancelled first.
  executor_ = std::make_unique<TaskUnitExecutor>(UnitExecutorOptions{
      .workers = 100, .wakeup = &executor::SchedulerWakeups().units_pending});
  return executor_->Start(ctx);
}

void TaskExecutionUnitExecutorImpl::Join() {
  if (executor_) executor_->Join();
}

TaskExecutionUnitExecutorImpl& TaskExecutionUnitExecutor() {
  // Allocated once and never deleted, so no destructor waits for worker threads at process exit.
  static auto* executor = new TaskExecutionUnitExecutorImpl();
  return *executor;
}

// The status test and the write are a single conditional update, so a concurrent suspend or finish
// cannot slip in between them.
absl::StatusOr<bool> UpdateExecutionUnitStatus(std::string_view status,
                                               const std::vector<std::string_view>& allowed,
                                               const ObjectId& unit_id) {
  absl::StatusOr<mongo::UpdateResult> r = mongodb::MainDB().agent_task_execution_unit.UpdateOne(
      mongo::Background(),
      Doc{{"_id", unit_id}, {"isDeleted", false}, {"status", Doc{{"$in", mongo::Array::Of(allowed)}}}},
      Doc{{"$set", Doc{{"updateTime", Time::Now()}, {"status", status}}}});
  if (!r.ok()) {
    log::Errorf("error occurred while updating TaskExecutionUnit status unitId:%v , %v", unit_id.ToHex(),
                r.status());
    return r.status();
  }
  // Setting "Running" on a unit already "Running" still counts as a modification, because
  // updateTime changes with it.
  return r->modified_count > 0;
}

absl::Status UpdateExecutionUnitProgress(double progress, const ObjectId& unit_id) {
  absl::StatusOr<mongo::UpdateResult> r = mongodb::MainDB().agent_task_execution_unit.UpdateOne(
      mongo::Background(),
      Doc{{"_id", unit_id},
          {"status", model::unit_status::kRunning},
          {"$or", mongo::Array{Doc{{"progress", Doc{{"$lt", progress}}}},
                               Doc{{"progress", Doc{{"$exists", false}}}}}}},
      Doc{{"$set", Doc{{"updateTime", Time::Now()}, {"progress", progress}}}});
  if (!r.ok()) {
    log::Errorf("error occurred while updating TaskExecutionUnit progress , unitId:%v , %v",
                unit_id.ToHex(), r.status());
    return r.status();
  }
  return absl::OkStatus();
}

absl::StatusOr<bool> UpdateExecutionStatus(std::string_view execution_id, std::string_view status,
                                           std::optional<std::string_view> old_status) {
  absl::StatusOr<ObjectId> id = ObjectId::FromHex(execution_id);
  // A malformed id returns the parse error before any database call.
  if (!id.ok()) return id.status();
  Doc filter{{"_id", *id}};
  if (old_status) filter.Concat(Doc{{"status", *old_status}});
  absl::StatusOr<mongo::UpdateResult> r = mongodb::MainDB().agent_task_execution.UpdateOne(
      mongo::Background(), filter, Doc{{"$set", Doc{{"updateTime", Time::Now()}, {"status", status}}}});
  if (!r.ok()) {
    log::Errorf("error occurred while updating TaskExecution status, executionId:%v , err:%v",
                execution_id, r.status());
    return r.status();
  }
  return r->modified_count > 0;
}

// $inc adds on the server, so no earlier read is needed; the unit in memory keeps its old count
// until it is fetched again.
absl::Status ErrMaskUnitRetryTime(const ObjectId& unit_id) {
  absl::StatusOr<mongo::UpdateResult> r = mongodb::MainDB().agent_task_execution_unit.UpdateOne(
      mongo::Background(), Doc{{"_id", unit_id}}, Doc{{"$inc", Doc{{"retryTime", 1}}}});
  if (!r.ok()) {
    log::Errorf("error occurred while increasing TaskExecutionUnit retry time , unitId:%v , %v",
                unit_id.ToHex(), r.status());
    return r.status();
  }
  return absl::OkStatus();
}

void NsfwCheck(std::vector<model::AgentTaskExecutionUnitResult>& results) {
  for (model::AgentTaskExecutionUnitResult& r : results) {
    absl::StatusOr<bool> flagged = nsfw::NsfwChecker().CheckImage(r.final_image);
    if (!flagged.ok()) {
      log::Errorf("error occurred while checking nsfw, image:%v err:%v", r.final_image, flagged.status());
      continue;
    }
    if (*flagged) {
      r.is_nsfw = true;
      // The original image must be saved before final_image is replaced by the placeholder.
      r.nsfw_image = r.final_image;
      r.final_image = consts::Get().task_status_image_nsfw;
    }
  }
}

}  // namespace kavrel::inference
