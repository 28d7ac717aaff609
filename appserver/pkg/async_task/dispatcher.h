// The asynchronous-task dispatcher: the scheduler job that runs queued background work. For each
// registered kind of task it polls "async_task" for pending records of that kind, hands each to a
// fixed pool of workers running the kind's handler, and records the outcome on the record:
// success, a retry, or, after the last allowed attempt, the handler's error-finish and "Error".
//
//   AsyncTaskHandler preprocess{
//       .task_type = std::string(model::async_task_type::kPreProcess),
//       .concurrency = 15,
//       .max_retry = 3,
//       .handle_func = [](const ContextPtr& ctx, const model::AsyncTask& task,
//                         std::promise<Result> result) {
//         result.set_value({.err = Process(ctx, task), .retry = true});
//       },
//       .error_finish_func = [](const ContextPtr& ctx, const model::AsyncTask& task,
//                               const absl::Status& cause, std::promise<absl::Status> done) {
//         done.set_value(ErrorFinish(task, cause));
//       }};
//   AsyncTaskDispatcher().AddHandler(std::move(preprocess));
//   AsyncTaskDispatcher().Start(ctx);   // returns at once; threads stop when ctx is cancelled
//
// Nothing claims a record in MongoDB: the dispatcher remembers the ids it has handed out and
// excludes them from its next query, so exactly one scheduler runs against a database.
//
// Each task type has a bell (concurrency/wakeup.h) that ends its producer's pause after an empty
// poll: rung by Notify from a job of this process that wrote a record of that type, and by the
// dispatcher itself when it marks a record for a retry. Records that other processes write are
// found by the poll; with Watch, a thread also follows a MongoDB change stream on "async_task"
// and rings the bell of each "Pending" record inserted, replaced or set "Pending" there, so that
// such a record is taken at once instead of at the end of the pause. The poll and its query stay
// as they are: they still find every record, and an event that is lost or late costs at most the
// pause. When the stream fails (a server without change streams, a lost connection, a resume
// point the server no longer has) the watcher logs it once, rings every bell (one poll looks at
// what it may have missed), and watches again after a pause that doubles from
// WatchOptions::first_retry to last_retry, from its last resume token where the server still has
// it; it logs again when the stream works again.
//
// Thread-safety: AddHandler and Watch before Start, from one thread. Start once. Join from one
// thread at a time. Notify from any thread, once the handlers are added.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "base/context.h"

namespace kavrel::async_task {

// The outcome of one attempt. `err` OK: the attempt succeeded. Otherwise `retry` says whether
// another attempt may succeed.
struct Result {
  absl::Status err{};
  bool retry = false;
};

// The handler of one kind of task.
//
// `handle_func` runs one attempt in a worker thread, with the record as the producer read it, and
// fulfils `result` exactly once, before it returns or later from a thread of its own. A promise
// dropped unfulfilled, and an exception thrown by `handle_func`, count as a failed attempt that
// may be retried (so the record's maxRetry bounds a handler that keeps failing that way).
//
// `error_finish_func` runs once after the last allowed attempt failed, with that attempt's error,
// and fulfils `done` exactly once: OK when the error-finish succeeded (the record then becomes
// "Error"), else the error (the record stays "Pending" and is tried again).
struct AsyncTaskHandler {
  using HandleFunc = std::function<void(const ContextPtr& ctx, const model::AsyncTask& task,
                                        std::promise<Result> result)>;
  using ErrorFinishFunc =
      std::function<void(const ContextPtr& ctx, const model::AsyncTask& task,
                         const absl::Status& cause, std::promise<absl::Status> done)>;

  std::string task_type{};
  // Worker threads; 0 or less means 1.
  int concurrency = 0;
  // When not empty, only records whose queue is listed are taken.
  std::vector<std::string> queues{};
  // Informational: the number of attempts is the record's own maxRetry.
  int max_retry = 0;
  HandleFunc handle_func{};
  ErrorFinishFunc error_finish_func{};
};

// Pauses of a producer between polls.
struct DispatcherOptions {
  static constexpr std::chrono::milliseconds kDefaultQueryErrorPause{3000};
  static constexpr std::chrono::milliseconds kDefaultIdlePause{1000};

  // After a failed query.
  std::chrono::milliseconds query_error_pause = kDefaultQueryErrorPause;
  // After a query that found no pending record; a Notify of the task type ends it early.
  std::chrono::milliseconds idle_pause = kDefaultIdlePause;
};

// How the dispatcher watches "async_task" (Dispatcher::Watch).
struct WatchOptions {
  static constexpr std::chrono::milliseconds kDefaultAwait{1000};
  static constexpr std::chrono::milliseconds kDefaultFirstRetry{1000};
  static constexpr std::chrono::milliseconds kDefaultLastRetry{60000};

  // How long one read of the stream waits on the server for a change; a stop waits about as long
  // for the watcher at most.
  std::chrono::milliseconds await = kDefaultAwait;
  // The pause before watching again after the stream failed: the first, doubled after each
  // failure that follows without the stream having worked, up to the last.
  std::chrono::milliseconds first_retry = kDefaultFirstRetry;
  std::chrono::milliseconds last_retry = kDefaultLastRetry;
};

// `asyncTaskDispatcher`.
class Dispatcher {
 public:
  explicit Dispatcher(DispatcherOptions options = {});
  // Stops the threads (as a cancellation of Start's context would) and waits for them.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Handlers added after Start are not served.
  void AddHandler(AsyncTaskHandler handler);

  // Before Start: also watch "async_task" for the records that other processes write (see
  // above). Without it the poll alone finds them.
  void Watch(WatchOptions options = {});

  // For each handler, in the order added, starts its producer and its workers (logging
  // "async task[%v] dispatcher started"), then logs "async task dispatcher started" and returns.
  // Every thread ends promptly once `ctx` is cancelled: a producer between polls or waiting for a
  // free worker, a worker waiting for a record or for the result of a handler that answers from a
  // thread of its own (that attempt is then left unrecorded, so the record stays "Pending" as it
  // was), and the watcher once its read of the stream in progress has ended (at most
  // WatchOptions::await). A handler running in the worker's thread is waited for; handlers watch
  // `ctx` too.
  absl::Status Start(const ContextPtr& ctx);

  // Waits until every thread started by Start has ended (after `ctx` was cancelled).
  void Join();

  // Wakes the producer of `task_type` if it sleeps after an empty poll; call after the write of a
  // "Pending" record of that type is committed. Nothing for a type without a handler.
  void Notify(std::string_view task_type);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A producer's query: at most 100 "Pending" records of `task_type`, not deleted, in `queues`
// (any queue when empty), outside `exclude` (ids), oldest first. Logs its failure.
absl::StatusOr<std::vector<model::AsyncTask>> FetchPendingTasks(
    std::string_view task_type, const std::vector<std::string>& queues,
    const std::vector<std::string>& exclude);

// The package-level instance `AsyncTaskDispatcher`.
Dispatcher& AsyncTaskDispatcher();

}  // namespace kavrel::async_task
