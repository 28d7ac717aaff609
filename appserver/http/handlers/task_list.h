// The task page's lists.
//
//   POST /api/v1/agent/task/list        {"agentName","page"}          -> {"isLastPage","list"}
//   POST /api/v1/agent/task/executions  {"taskId","timestamp","page"} -> the execution list view
//
// A list entry carries the task's basic fields, one display status merging its newest run with
// its picture segmentation (getFinalSegStatus), and whether it still has waiting images that a
// suspension could cancel. A list page costs three queries whatever its length.
//
// Thread-safety: no state.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "appserver/http/context.h"
#include "appserver/http/handler.h"
#include "appserver/pkg/mongodb/model/tasks.h"

namespace kavrel::http {

inline constexpr int64_t kTaskPageSize = 30;

class TaskListHandler : public Handler {
 public:
  void ListTask(Context& c) const;
};

class TaskExecutionListHandler : public Handler {
 public:
  void TaskExecutions(Context& c) const;
};

// The display status of a task from its newest execution (executions newest first, under the
// task's id) and its segmentation states; empty when there is nothing to show.
std::string getFinalSegStatus(
    const model::AgentTask& task,
    const std::map<std::string, std::vector<model::AgentTaskExecution>>& executions);

}  // namespace kavrel::http
