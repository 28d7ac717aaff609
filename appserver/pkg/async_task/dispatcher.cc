#include "appserver/pkg/async_task/dispatcher.h"

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/concurrency/wakeup.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/driver/errors.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "base/mutex.h"

namespace kavrel::async_task {
namespace {

using mongo::Doc;
using mongodb::codec::Time;
using Bells = std::map<std::string, std::unique_ptr<concurrency::Wakeup>, std::less<>>;

// How often a worker that waits for a result answered from a handler's own thread looks at its
// context: a future cannot be woken by a cancellation.
constexpr std::chrono::milliseconds kResultPoll{20};

// An unbuffered hand-off from one producer to the workers: Put returns once a worker has taken
// the record. Both sides give up when the context is cancelled.
class HandOff {
 public:
  bool Put(const Context& ctx, model::AsyncTask task) ABSL_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    slot_ = std::move(task);
    cv_.NotifyAll();
    auto taken = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !slot_.has_value(); };
    if (cv_.Wait(mu_, ctx.StopToken(), taken)) return true;
    slot_.reset();
    return false;
  }

  std::optional<model::AsyncTask> Take(const Context& ctx) ABSL_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    auto offered = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return slot_.has_value(); };
    if (!cv_.Wait(mu_, ctx.StopToken(), offered)) return std::nullopt;
    std::optional<model::AsyncTask> task = std::move(slot_);
    slot_.reset();
    cv_.NotifyAll();
    return task;
  }

 private:
  Mutex mu_;
  StoppableCondVar cv_;
  std::optional<model::AsyncTask> slot_ ABSL_GUARDED_BY(mu_);
};

// The value of `future`, or nullopt when `ctx` ends first. A promise dropped unfulfilled gives
// `dropped`.
template <typename T>
std::optional<T> AwaitResult(const Context& ctx, std::future<T>& future, T dropped) {
  while (future.wait_for(kResultPoll) != std::future_status::ready) {
    if (ctx.Done()) return std::nullopt;
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return dropped;
  }
}

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// `asyncTaskScheduleWorker`: the producer and workers of one handler.
class ScheduleWorker {
 public:
  ScheduleWorker(AsyncTaskHandler h, concurrency::Wakeup& bell)
      : handler(std::move(h)), bell(bell) {}

  void Produce(const ContextPtr& ctx, const DispatcherOptions& options);
  void Work(const ContextPtr& ctx, int number);

 private:
  absl::StatusOr<std::vector<model::AsyncTask>> QueryPending();
  // Whether the attempt marked the record for a retry.
  bool RunAttempt(const ContextPtr& ctx, const model::AsyncTask& task);
  void ErrorFinish(const ContextPtr& ctx, const model::AsyncTask& task, const absl::Status& cause);
  void Forget(const std::string& id) ABSL_LOCKS_EXCLUDED(mu) {
    MutexLock lock(mu);
    queuing_task_ids.erase(id);
  }

  const AsyncTaskHandler handler;
  concurrency::Wakeup& bell;  // this task type's, owned by the dispatcher
  HandOff task_ch;
  Mutex mu;
  // Ids handed out and not yet finished; this process's queries skip them.
  absl::flat_hash_set<std::string> queuing_task_ids ABSL_GUARDED_BY(mu);
};

struct MarkTexts {
  std::string_view update_error;  // "%v" id, "%v" error
  std::string_view not_modified;  // "%v" id
};

// One conditional update of a record that has not ended; a record already "Success" or "Error"
// (or gone) is left alone and only warned about.
void Mark(const model::AsyncTask& task, const Doc& update, const MarkTexts& texts) {
  Doc filter{{"_id", task.id},
             {"status", Doc{{"$nin", mongo::Array{model::async_task_status::kSuccess,
                                                   model::async_task_status::kError}}}}};
  auto updated = mongodb::MainDB().async_task.UpdateOne(mongo::Background(), filter, update);
  if (!updated.ok()) {
    log::Errorf(texts.update_error, task.id, updated.status());
    return;
  }
  if (updated->modified_count == 0) log::Warnf(texts.not_modified, task.id);
}

void MarkSucceeded(const model::AsyncTask& task) {
  const Time now = Time::Now();
  Mark(task,
       {{"$set", Doc{{"status", model::async_task_status::kSuccess},
                     {"updateTime", now},
                     {"finishTime", now}}}},
       {"error occorred while mark async task status to success,taskId:%v,err:%v",
        "mark async task status to success failed,taskId:%v,modified count:0"});
}

void MarkFailed(const model::AsyncTask& task, const absl::Status& cause) {
  const Time now = Time::Now();
  Mark(task,
       {{"$set", Doc{{"status", model::async_task_status::kError},
                     {"updateTime", now},
                     {"lastRetryTime", now},
                     {"finishTime", now},
                     {"errorMsg", std::string(cause.message())}}},
        {"$inc", Doc{{"retryTimes", 1}}}},
       {"error occorred while mark async task status to error,taskId:%v,err:%v",
        "mark async task status to error failed,taskId:%v,modified count:0"});
}

void MarkRetry(const model::AsyncTask& task, const absl::Status& cause) {
  const Time now = Time::Now();
  Mark(task,
       {{"$set", Doc{{"updateTime", now},
                     {"lastRetryTime", now},
                     {"errorMsg", std::string(cause.message())}}},
        {"$inc", Doc{{"retryTimes", 1}}}},
       {"error occorred while mark async task status to retry,taskId:%v,err:%v",
        "mark async task status to retry failed,taskId:%v,modified count:0"});
}

// Follows a change stream on "async_task" and rings the bell of the task type of each record that
// becomes "Pending" there (see the header).
class TaskWatcher {
 public:
  TaskWatcher(WatchOptions options, const Bells& bells) : options_(options), bells_(bells) {}

  void Run(const ContextPtr& ctx);

 private:
  // One stream from its opening to its end: why it ended, OK when `ctx` did. Calls `working` once
  // the stream has answered a read.
  absl::Status Follow(const ContextPtr& ctx, const std::function<void()>& working);
  std::vector<Doc> Pipeline() const;
  void Ring(const Doc& event) const;
  void RingAll() const;

  const WatchOptions options_;
  const Bells& bells_;
  // Where to resume after a failure; empty: from the time the next stream opens.
  std::optional<Doc> token_;
};

void TaskWatcher::Run(const ContextPtr& ctx) {
  std::chrono::milliseconds pause = options_.first_retry;
  bool failing = false;
  while (!ctx->Done()) {
    absl::Status ended = Follow(ctx, [&] {
      if (failing) log::Infof("async task watch works again");
      failing = false;
      pause = options_.first_retry;
    });
    if (ctx->Done()) break;
    if (!failing) {
      log::Warnf("async task watch error, new records are found by the poll until it works again,err:%v",
                 ended);
      failing = true;
    }
    // A record written while no stream reported it is found by one poll now.
    RingAll();
    ctx->WaitFor(pause);
    pause = std::min(pause * 2, options_.last_retry);
  }
}

absl::Status TaskWatcher::Follow(const ContextPtr& ctx, const std::function<void()>& working) {
  absl::StatusOr<mongo::ChangeStream> stream = mongodb::MainDB().async_task.Watch(
      mongo::Background(), Pipeline(),
      {.resume_after = token_, .update_lookup = false, .max_await_time = options_.await});
  if (!stream.ok()) {
    // A token that the server refuses (too old, or from before it restarted) is refused every
    // time: the next stream starts from its opening, and the poll covers the gap.
    if (token_.has_value() && mongo::ServerErrorCode(stream.status()).has_value()) token_.reset();
    return stream.status();
  }
  // What was written between the last stream's end and this one's start may have no event here.
  RingAll();
  bool answered = false;
  while (!ctx->Done()) {
    absl::StatusOr<std::optional<Doc>> event = stream->Next();
    if (!event.ok()) return event.status();
    if (std::optional<Doc> at = stream->ResumeToken()) token_ = std::move(at);
    if (!answered) {
      answered = true;
      working();
    }
    if (!event->has_value()) continue;
    if ((*event)->GetUtf8("operationType").value_or("") == "invalidate") {
      // The collection was dropped: a new stream starts afresh.
      token_.reset();
      return absl::AbortedError("the async_task change stream was invalidated");
    }
    Ring(**event);
  }
  return absl::OkStatus();
}

// Inserted or replaced records that are "Pending" and of a served type, and updates that set a
// record "Pending" (their event names no type: every bell rings); "invalidate" ends the stream.
std::vector<Doc> TaskWatcher::Pipeline() const {
  std::vector<std::string> names;
  for (const auto& [type, bell] : bells_) names.push_back(type);
  const mongo::Array types = mongo::Array::Of(names);
  return {
      Doc{{"$match",
           Doc{{"$or",
                mongo::Array{
                    Doc{{"operationType", Doc{{"$in", mongo::Array{"insert", "replace"}}}},
                        {"fullDocument.status", model::async_task_status::kPending},
                        {"fullDocument.taskType", Doc{{"$in", types}}}},
                    Doc{{"operationType", "update"},
                        {"updateDescription.updatedFields.status",
                         model::async_task_status::kPending}},
                    Doc{{"operationType", "invalidate"}}}}}}},
      // Only what Ring reads: a record's payload may be large.
      Doc{{"$project", Doc{{"operationType", 1}, {"fullDocument.taskType", 1}}}}};
}

void TaskWatcher::Ring(const Doc& event) const {
  absl::StatusOr<std::string> type = event.GetUtf8("fullDocument.taskType");
  if (!type.ok()) {
    RingAll();
    return;
  }
  auto bell = bells_.find(*type);
  if (bell != bells_.end()) bell->second->Notify();
}

void TaskWatcher::RingAll() const {
  for (const auto& [type, bell] : bells_) bell->Notify();
}

}  // namespace

absl::StatusOr<std::vector<model::AsyncTask>> FetchPendingTasks(
    std::string_view task_type, const std::vector<std::string>& queues,
    const std::vector<std::string>& exclude) {
  Doc filter{{"status", model::async_task_status::kPending},
             {"taskType", task_type},
             {"isDeleted", false}};
  if (!queues.empty()) filter.AppendDocument("queue", Doc{{"$in", mongo::Array::Of(queues)}});
  if (!exclude.empty()) filter.AppendDocument("_id", Doc{{"$nin", mongo::Array::Of(exclude)}});
  auto tasks = mongodb::FindAllAs<model::AsyncTask>(
      mongo::Background(), mongodb::MainDB().async_task, filter,
      {.sort = Doc{{"createTime", 1}}, .limit = 100});
  if (!tasks.ok()) {
    log::Errorf("query pending async tasks error,filter:%v ,err:%v", filter, tasks.status());
  }
  return tasks;
}

absl::StatusOr<std::vector<model::AsyncTask>> ScheduleWorker::QueryPending() {
  std::vector<std::string> queuing;
  {
    MutexLock lock(mu);
    queuing.assign(queuing_task_ids.begin(), queuing_task_ids.end());
  }
  return FetchPendingTasks(handler.task_type, handler.queues, queuing);
}

void ScheduleWorker::Produce(const ContextPtr& ctx, const DispatcherOptions& options) {
  while (!ctx->Done()) {
    absl::StatusOr<std::vector<model::AsyncTask>> tasks = QueryPending();
    if (!tasks.ok()) {
      ctx->WaitFor(options.query_error_pause);
      continue;
    }
    if (tasks->empty()) {
      bell.WaitFor(ctx, options.idle_pause);
      continue;
    }
    for (model::AsyncTask& task : *tasks) {
      const std::string id = task.id;
      {
        MutexLock lock(mu);
        queuing_task_ids.insert(id);
      }
      if (!task_ch.Put(*ctx, std::move(task))) {
        Forget(id);
        break;
      }
      log::Infof("produce async task:%v", id);
    }
  }
  log::Warnf("async task[%v] dispatcher stopped,%v", handler.task_type, ctx->Err());
}

void ScheduleWorker::Work(const ContextPtr& ctx, int number) {
  log::Infof("async task[%v] worker-%v started", handler.task_type, number);
  while (!ctx->Done()) {
    std::optional<model::AsyncTask> task = task_ch.Take(*ctx);
    if (!task.has_value()) break;
    const bool again = RunAttempt(ctx, *task);
    Forget(task->id);
    // Only now may the producer's query find the record again.
    if (again) bell.Notify();
  }
  log::Warnf("async task[%v] worker stopped,%v", handler.task_type, ctx->Err());
}

bool ScheduleWorker::RunAttempt(const ContextPtr& ctx, const model::AsyncTask& task) {
  std::promise<Result> promise;
  std::future<Result> future = promise.get_future();
  Result result;
  // A handler that throws, or drops its promise, has failed this attempt; counting it as a
  // failed attempt that may be retried lets the record's maxRetry bound a handler that keeps
  // failing that way.
  try {
    handler.handle_func(ctx, task, std::move(promise));
  } catch (...) {
    std::string what = CurrentExceptionText();
    log::Errorf("async task[%v] worker recovered,taskId:%v,%v", handler.task_type, task.id, what);
    result = Result{.err = absl::InternalError("async task handler failed: " + what),
                    .retry = true};
    future = {};
  }
  if (future.valid()) {
    std::optional<Result> answered = AwaitResult(
        *ctx, future,
        Result{.err = absl::InternalError("async task handler finished without a result"),
               .retry = true});
    // Stopped while a handler's own thread still works: record nothing, the record stays as it
    // was and is taken again after a restart.
    if (!answered.has_value()) return false;
    result = *std::move(answered);
  }

  if (result.err.ok()) {
    MarkSucceeded(task);
    return false;
  }
  if (!result.retry || task.retry_times + 1 >= task.max_retry) {
    // A failed error-finish leaves the record "Pending" too, but it may fail the same way on
    // every attempt: that record waits for the poll, so it cannot spin.
    ErrorFinish(ctx, task, result.err);
    return false;
  }
  // Retries are bounded by the record's maxRetry, and need no pause between them.
  MarkRetry(task, result.err);
  return true;
}

void ScheduleWorker::ErrorFinish(const ContextPtr& ctx, const model::AsyncTask& task,
                                 const absl::Status& cause) {
  absl::Status finished;
  if (handler.error_finish_func) {
    std::promise<absl::Status> promise;
    std::future<absl::Status> future = promise.get_future();
    try {
      handler.error_finish_func(ctx, task, cause, std::move(promise));
    } catch (...) {
      finished = absl::InternalError("async task error finish failed: " + CurrentExceptionText());
      future = {};
    }
    if (future.valid()) {
      std::optional<absl::Status> answered = AwaitResult(
          *ctx, future, absl::InternalError("async task error finish ended without a result"));
      if (!answered.has_value()) return;
      finished = *std::move(answered);
    }
  }
  if (!finished.ok()) {
    log::Errorf("error occurred while call error finish func for async task, taskId:%v,err:%v",
                task.id, finished);
    return;
  }
  MarkFailed(task, cause);
}

struct Dispatcher::Impl {
  explicit Impl(DispatcherOptions o) : options(o) {}

  const DispatcherOptions options;
  std::vector<AsyncTaskHandler> handlers;
  // One bell per task type, made by AddHandler (before Start) and read-only afterwards.
  Bells bells;
  std::optional<WatchOptions> watch;
  std::unique_ptr<TaskWatcher> watcher;
  bool started = false;
  // Cancelled by the destructor, so that a dispatcher never outlives its threads.
  ContextPtr ctx;
  // Declared before the threads: they use the workers until joined.
  std::vector<std::unique_ptr<ScheduleWorker>> workers;
  std::vector<std::thread> threads;
};

Dispatcher::Dispatcher(DispatcherOptions options) : impl_(std::make_unique<Impl>(options)) {}

Dispatcher::~Dispatcher() {
  if (impl_->ctx) impl_->ctx->Cancel();
  Join();
}

void Dispatcher::Watch(WatchOptions options) {
  if (!impl_->started) impl_->watch = options;
}

void Dispatcher::AddHandler(AsyncTaskHandler handler) {
  if (impl_->started) return;
  std::unique_ptr<concurrency::Wakeup>& bell = impl_->bells[handler.task_type];
  if (bell == nullptr) bell = std::make_unique<concurrency::Wakeup>();
  impl_->handlers.push_back(std::move(handler));
}

absl::Status Dispatcher::Start(const ContextPtr& ctx) {
  if (impl_->started) return absl::FailedPreconditionError("async task dispatcher already started");
  impl_->started = true;
  impl_->ctx = Context::WithCancel(ctx);
  for (const AsyncTaskHandler& handler : impl_->handlers) {
    auto worker = std::make_unique<ScheduleWorker>(handler, *impl_->bells.at(handler.task_type));
    ScheduleWorker* w = worker.get();
    impl_->workers.push_back(std::move(worker));
    const ContextPtr& jobs = impl_->ctx;
    const DispatcherOptions& options = impl_->options;
    impl_->threads.emplace_back([w, jobs, &options] { w->Produce(jobs, options); });
    log::Infof("async task[%v] dispatcher started", handler.task_type);
    const int concurrency = handler.concurrency > 0 ? handler.concurrency : 1;
    for (int i = 0; i < concurrency; ++i) {
      impl_->threads.emplace_back([w, jobs, i] { w->Work(jobs, i); });
    }
  }
  if (impl_->watch.has_value() && !impl_->bells.empty()) {
    impl_->watcher = std::make_unique<TaskWatcher>(*impl_->watch, impl_->bells);
    TaskWatcher* watcher = impl_->watcher.get();
    const ContextPtr& jobs = impl_->ctx;
    impl_->threads.emplace_back([watcher, jobs] { watcher->Run(jobs); });
    log::Infof("async task watch started");
  }
  log::Infof("async task dispatcher started");
  return absl::OkStatus();
}

void Dispatcher::Join() {
  for (std::thread& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

void Dispatcher::Notify(std::string_view task_type) {
  auto bell = impl_->bells.find(task_type);
  if (bell != impl_->bells.end()) bell->second->Notify();
}

Dispatcher& AsyncTaskDispatcher() {
  // Never destroyed: its threads may still run while the process exits.
  static Dispatcher* dispatcher = new Dispatcher();
  return *dispatcher;
}

}  // namespace kavrel::async_task
