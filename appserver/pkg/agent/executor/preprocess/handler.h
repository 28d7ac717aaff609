// The preprocess task handler: the dispatcher's handler of "AgentTaskExecution_PreProcess", the
// asynchronous task published with an execution's id when the execution is run. One attempt
// loads the execution, has the preprocessor build and store the web UI request and the inference
// options, and moves the execution and its live units from "PreProcess" to "Pending", where the
// unit executor picks them up. After the last allowed attempt the error-finish ends the execution
// with the error and fails its units with their power refunded.
//
//   async_task::AsyncTaskDispatcher().AddHandler(preprocess::NewPreProcessAsyncTaskHandler());
//
// Thread-safety: up to 15 attempts run at once on different executions; every state change
// filters on "PreProcess", so whatever another writer moved meanwhile is left alone.
#pragma once

#include <future>

#include "absl/status/status.h"
#include "appserver/pkg/async_task/dispatcher.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "base/context.h"

namespace kavrel::preprocess {

// The handler record: type "AgentTaskExecution_PreProcess", 15 workers, MaxRetry 3, any queue.
// Reads the package's settings (`sd.seed`, `sd.hires`) and registers its metrics the first time.
async_task::AsyncTaskHandler NewPreProcessAsyncTaskHandler();

// One attempt (`handlePreProcess`): always fulfils `result`, retryable unless the execution is
// missing or deleted. An execution no longer "PreProcess" succeeds at once, untouched.
void HandlePreProcess(const ContextPtr& ctx, const model::AsyncTask& task,
                      std::promise<async_task::Result> result);

// The error-finish (`handlePreProcessError`): ExecutorTool().ErrorFinishExecution for an
// execution still "PreProcess"; nothing for one that moved on or is gone; a failed read is
// reported so that the task is tried again.
void HandlePreProcessError(const ContextPtr& ctx, const model::AsyncTask& task,
                           const absl::Status& cause, std::promise<absl::Status> done);

// `finishExecutionPreprocess`: the execution and its units that are not deleted go from
// "PreProcess" to "Pending" in one transaction; the first failure rolls all of it back.
absl::Status FinishExecutionPreprocess(const model::AgentTaskExecution& execution,
                                       const ContextPtr& ctx);

}  // namespace kavrel::preprocess
