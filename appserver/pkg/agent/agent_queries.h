// Task and execution queries: the lists, pages, counts and composite look-ups over tasks,
// executions and units that the web API reads (the single-document look-ups and plain counts are
// in agent_task_service.h).
//
//   agent::GetTaskExecutionAndUnitsResponse page = *agent::AgentTaskQueries().GetTaskExecutionAndUnits(
//       mongo::Background(), {.task_id = id, .page = 1, .page_size = 30});
//   absl::StatusOr<int64_t> ahead = agent::AgentTaskQueries().GetWaitingTaskCount(ctx, execution);
//
// Ids pass in and out as 24 hexadecimal digits. Every failure is logged and returned; a list
// operation then gives no list. A projection is a document of field inclusions or exclusions, or
// none for whole documents. Every list query closes its cursor before it returns.
//
// Thread-safety: no state; any number of threads may use it at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/driver/ctx.h"
#include "appserver/pkg/mongodb/driver/doc.h"
#include "appserver/pkg/mongodb/model/tasks.h"

namespace kavrel::agent {

struct ListUserTasksRequest {
  std::string uid{};
  std::string agent_name{};
  int64_t page = 0;
  int64_t page_size = 0;
};

struct GetTaskExecutionAndUnitsRequest {
  std::string task_id{};
  int64_t page = 0;
  int64_t page_size = 0;
};

struct TaskExecutionAndUnits {
  model::AgentTaskExecution execution{};
  std::vector<model::AgentTaskExecutionUnit> units{};
};

struct GetTaskExecutionAndUnitsResponse {
  std::vector<TaskExecutionAndUnits> task_execution_and_units{};
  bool is_last_page = false;
};

// `downloadImgNameResponse`.
struct DownloadImgNameResponse {
  std::string task_name{};
  int64_t execute_seq = 0;
  int64_t index = 0;
};

// The query operations of the single-task service.
class AgentTaskQueriesImpl {
 public:
  // The user's tasks of `agent_name` (also when empty) that are not deleted, last run first,
  // skipping (page - 1) x page_size, at most page_size + 1 ("query tasks error,filter:%v ,err:%v").
  absl::StatusOr<std::vector<model::AgentTask>> ListTasks(
      mongo::Ctx ctx, const ListUserTasksRequest& req,
      const std::optional<mongo::Doc>& projection) const;

  // Task id -> its executions that are not deleted, newest first; tasks without executions are
  // absent; an empty id list gives an empty map without a query
  // ("query task executions error,filter:%v ,err:%v").
  absl::StatusOr<std::map<std::string, std::vector<model::AgentTaskExecution>>>
  GetMultiTaskExecutions(mongo::Ctx ctx, const std::vector<std::string>& task_ids,
                         const std::optional<mongo::Doc>& projection) const;
  // The one task's list of GetMultiTaskExecutions (empty when it has none).
  absl::StatusOr<std::vector<model::AgentTaskExecution>> GetTaskExecutions(
      mongo::Ctx ctx, const std::string& task_id, const std::optional<mongo::Doc>& projection) const;

  // The execution's place in the common queue: executions of every user and task, not deleted,
  // not "Success", with a lower id ("error occurred while counting waiting task count , filter:%v
  // , err:%v").
  absl::StatusOr<int64_t> GetWaitingTaskCount(mongo::Ctx ctx,
                                              const model::AgentTaskExecution& execution) const;

  // Task id -> number of units matching `filter` with "taskId" in the list (any "taskId" in
  // `filter` is replaced; no "isDeleted" condition is added). Tasks without a matching unit are
  // absent. On failure the empty map comes with the error.
  std::pair<std::map<std::string, int64_t>, absl::Status> CountUnit(
      mongo::Ctx ctx, const std::vector<std::string>& task_ids, const mongo::Doc& filter) const;

  // A page of the task's executions that are not deleted, newest first, each with its units that
  // are not deleted in id order. With page and page_size both set, (page - 1) x page_size are
  // skipped and is_last_page tells whether more follow; otherwise all, and is_last_page is true.
  // Default projections leave out "inferenceParams", "originalInferenceParams" and
  // "requestParams.maskbase64" (executions) and "inferenceParams" (units).
  absl::StatusOr<GetTaskExecutionAndUnitsResponse> GetTaskExecutionAndUnits(
      mongo::Ctx ctx, const GetTaskExecutionAndUnitsRequest& req,
      const std::optional<mongo::Doc>& execution_projection,
      const std::optional<mongo::Doc>& unit_projection) const;

  // The task, execution and unit looked up each on its own (nothing ties them together); the
  // first failed look-up's error.
  absl::StatusOr<DownloadImgNameResponse> GetDownloadImgName(mongo::Ctx ctx,
                                                             std::string_view task_id,
                                                             std::string_view execution_id,
                                                             std::string_view unit_id) const;
};

const AgentTaskQueriesImpl& AgentTaskQueries();

}  // namespace kavrel::agent
