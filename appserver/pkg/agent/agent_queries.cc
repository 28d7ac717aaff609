/*
 * Answers the read side of agent tasks: pages of tasks, executions grouped by task, unit counts
 * and the parts of a download name. The queries go to the main database and skip deleted
 * documents, except that CountUnit leaves this to its caller's filter and GetDownloadImgName reads
 * through the task service. Database errors are logged here and handed on to the caller. Paged
 * reads fetch one row more than the page holds to learn whether another page follows. The object
 * keeps no state between calls, so one shared instance serves all callers.
 */
#include "appserver/pkg/agent/agent_queries.h"

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"

namespace kavrel::agent {
namespace {

using mongo::Doc;

// (page - 1) x page size; a page below 1 reads from the start.
int64_t PageOffset(int64_t page, int64_t page_size) {
  // Page 3 with 20 rows skips 40. Without the check, page 0 would give a skip of -20.
  return page < 1 ? 0 : (page - 1) * page_size;
}

// Builds {"$in": [...]} for use as a field's condition. An empty list matches no document, so
// callers can return early instead of asking the database.
Doc IdArray(const std::vector<std::string>& ids) {
  Doc in;
  {
    // The inner block ends the builder's life before `in` is returned, since the builder writes
    // into that document.
    mongo::ArrayBuilder list = in.BeginArray("$in");
    for (const std::string& id : ids) list.AddUtf8(id);
  }
  return in;
}

}  // namespace

absl::StatusOr<std::vector<model::AgentTask>> AgentTaskQueriesImpl::ListTasks(
    mongo::Ctx ctx, const ListUserTasksRequest& req,
    const std::optional<Doc>& projection) const {
  Doc filter{{"uid", req.uid}, {"agentName", req.agent_name}, {"isDeleted", false}};
  mongo::FindOptions options;
  options.sort = Doc{{"lastRunTime", -1}};
  // The extra row is not cut off here: the caller can get page_size + 1 tasks, takes that as the
  // sign of a further page and must drop the last one itself.
  options.limit = req.page_size + 1;
  options.skip = PageOffset(req.page, req.page_size);
  options.projection = projection;
  auto tasks = mongodb::FindAllAs<model::AgentTask>(ctx, mongodb::MainDB().agent_task, filter, options);
  if (!tasks.ok()) log::Errorf("query tasks error,filter:%v ,err:%v", filter, tasks.status());
  return tasks;
}

// One query serves all the tasks, and its result is then sorted into a list per task. A task
// without executions has no entry in the map, so callers must look it up with find.
absl::StatusOr<std::map<std::string, std::vector<model::AgentTaskExecution>>>
AgentTaskQueriesImpl::GetMultiTaskExecutions(mongo::Ctx ctx,
                                             const std::vector<std::string>& task_ids,
                                             const std::optional<Doc>& projection) const {
  std::map<std::string, std::vector<model::AgentTaskExecution>> out;
  if (task_ids.empty()) return out;
  Doc filter;
  filter.AppendDocument("taskId", IdArray(task_ids));
  filter.AppendBool("isDeleted", false);
  mongo::FindOptions options;
  options.sort = Doc{{"_id", -1}};
  options.projection = projection;
  auto executions = mongodb::FindAllAs<model::AgentTaskExecution>(
      ctx, mongodb::MainDB().agent_task_execution, filter, options);
  if (!executions.ok()) {
    log::Errorf("query task executions error,filter:%v ,err:%v", filter, executions.status());
    return executions.status();
  }
  // The newest-first order of the query carries over into each list. The key comes from the
  // decoded execution, so a projection must keep taskId for the grouping to work.
  for (model::AgentTaskExecution& e : *executions) out[e.task_id].push_back(std::move(e));
  return out;
}

absl::StatusOr<std::vector<model::AgentTaskExecution>> AgentTaskQueriesImpl::GetTaskExecutions(
    mongo::Ctx ctx, const std::string& task_id, const std::optional<Doc>& projection) const {
  auto all = GetMultiTaskExecutions(ctx, {task_id}, projection);
  if (!all.ok()) return all.status();
  auto it = all->find(task_id);
  // No entry means that the task has no executions, which is an empty list and not an error.
  if (it == all->end()) return std::vector<model::AgentTaskExecution>{};
  return std::move(it->second);
}

// The filter names no task, so the count runs over the executions of all tasks. Being ahead is
// decided by a smaller _id, and the strict comparison leaves out the execution itself. Every
// status other than success counts as waiting.
absl::StatusOr<int64_t> AgentTaskQueriesImpl::GetWaitingTaskCount(
    mongo::Ctx ctx, const model::AgentTaskExecution& execution) const {
  Doc filter{{"isDeleted", false},
             {"status", Doc{{"$ne", model::execution_status::kSuccess}}},
             {"_id", Doc{{"$lt", execution.id}}}};
  auto count = mongodb::MainDB().agent_task_execution.CountDocuments(ctx, filter);
  if (!count.ok()) {
    log::Errorf("error occurred while counting waiting task count , filter:%v , err:%v", filter,
                count.status());
  }
  return count;
}

// Lets the database group the units by task and returns one count for each. A task without
// matching units is missing from the map instead of standing there with 0. On an error the map is
// empty.
std::pair<std::map<std::string, int64_t>, absl::Status> AgentTaskQueriesImpl::CountUnit(
    mongo::Ctx ctx, const std::vector<std::string>& task_ids, const Doc& filter) const {
  Doc match;
  filter.ForEach([&](const mongo::Element& e) {
    // A taskId in the caller's filter is dropped, because the list of ids added below takes its
    // place and the key must not appear twice.
    if (e.key() != "taskId") match.AppendElement(e.key(), e);
  });
  match.AppendDocument("taskId", IdArray(task_ids));
  std::vector<Doc> pipeline = {
      Doc{{"$match", match}},
      Doc{{"$group", Doc{{"_id", "$taskId"}, {"count", Doc{{"$sum", 1}}}}}},
  };
  std::map<std::string, int64_t> counts;
  auto cursor = mongodb::MainDB().agent_task_execution_unit.Aggregate(ctx, pipeline);
  if (!cursor.ok()) {
    log::Errorf("count task unit error,taskIds:%v,err:%v", task_ids, cursor.status());
    return {{}, cursor.status()};
  }
  for (;;) {
    absl::StatusOr<std::optional<Doc>> doc = cursor->Next();
    absl::Status err = doc.status();
    // A good status without a document marks the end of the cursor; a failed read goes on to the
    // error branch below.
    if (err.ok() && !doc->has_value()) break;
    // Both start as errors only because they need a value before the document is read; they are
    // replaced before use.
    absl::StatusOr<std::string> id = absl::InternalError("unread");
    absl::StatusOr<int64_t> count = absl::InternalError("unread");
    if (err.ok()) {
      id = (*doc)->GetUtf8("_id");
      count = (*doc)->GetInt64("count");
      err = !id.ok() ? id.status() : count.status();
    }
    if (!err.ok()) {
      log::Errorf("decode count task unit result error,taskIds:%v,err:%v", task_ids, err);
      // Counts read so far are thrown away, so a caller does not take a partial result for a
      // complete one.
      return {{}, err};
    }
    counts[*id] = *count;
  }
  return {std::move(counts), absl::OkStatus()};
}

// Loads the executions first and their units with a second query, then joins the two in memory
// instead of querying once per execution.
absl::StatusOr<GetTaskExecutionAndUnitsResponse> AgentTaskQueriesImpl::GetTaskExecutionAndUnits(
    mongo::Ctx ctx, const GetTaskExecutionAndUnitsRequest& req,
    const std::optional<Doc>& execution_projection,
    const std::optional<Doc>& unit_projection) const {
  mongo::FindOptions options;
  options.sort = Doc{{"_id", -1}};
  options.projection = execution_projection.has_value()
                           ? *execution_projection
                           : Doc{{"inferenceParams", 0},
                                 {"originalInferenceParams", 0},
                                 {"requestParams.maskbase64", 0}};
  // Both values must be set for paging; if either is 0, all executions are returned as one last
  // page.
  const bool paged = req.page != 0 && req.page_size != 0;
  if (paged) {
    options.limit = req.page_size + 1;
    options.skip = PageOffset(req.page, req.page_size);
  }
  auto executions = mongodb::FindAllAs<model::AgentTaskExecution>(
      ctx, mongodb::MainDB().agent_task_execution,
      Doc{{"taskId", req.task_id}, {"isDeleted", false}}, options);
  if (!executions.ok()) {
    log::Errorf("query task executions error,taskId:%v,err:%v", req.task_id, executions.status());
    return executions.status();
  }
  GetTaskExecutionAndUnitsResponse out;
  out.is_last_page = true;
  // With a page size of 10, up to 11 rows are read. Eleven means that more follow, so the last is
  // cut off; ten or fewer make this the last page.
  if (paged && static_cast<int64_t>(executions->size()) > req.page_size) {
    executions->resize(static_cast<size_t>(req.page_size));
    out.is_last_page = false;
  }
  // Without executions there are no units to look for, so the second query is skipped.
  if (executions->empty()) return out;

  std::vector<std::string> ids;
  std::map<std::string, size_t> position;
  for (model::AgentTaskExecution& e : *executions) {
    // ids and the result list grow in step, so the size before the push is the index of this
    // execution in the result. The id has to be read before the execution is moved away.
    position[e.id.ToHex()] = ids.size();
    ids.push_back(e.id.ToHex());
    out.task_execution_and_units.push_back({std::move(e), {}});
  }
  Doc unit_filter{{"taskId", req.task_id}, {"isDeleted", false}};
  unit_filter.AppendDocument("executionId", IdArray(ids));
  mongo::FindOptions unit_options;
  // Units come oldest first within their execution, while the executions themselves run newest
  // first.
  unit_options.sort = Doc{{"_id", 1}};
  unit_options.projection =
      unit_projection.has_value() ? *unit_projection : Doc{{"inferenceParams", 0}};
  auto units = mongodb::FindAllAs<model::AgentTaskExecutionUnit>(
      ctx, mongodb::MainDB().agent_task_execution_unit, unit_filter, unit_options);
  if (!units.ok()) {
    log::Errorf("query task execution units error,taskId:%v,executionIds:%v,err:%v", req.task_id,
                ids, units.status());
    return units.status();
  }
  for (model::AgentTaskExecutionUnit& u : *units) {
    auto it = position.find(u.execution_id);
    // A unit finds its place by executionId, so a custom projection has to keep that field; units
    // without a known execution are left out.
    if (it != position.end()) out.task_execution_and_units[it->second].units.push_back(std::move(u));
  }
  return out;
}

// Reads task, execution and unit one after the other and stops at the first failure, whose status
// is returned as it is.
absl::StatusOr<DownloadImgNameResponse> AgentTaskQueriesImpl::GetDownloadImgName(
    mongo::Ctx ctx, std::string_view task_id, std::string_view execution_id,
    std::string_view unit_id) const {
  const AgentTaskServiceImpl& service = AgentTaskService();
  absl::StatusOr<model::AgentTask> task = service.GetTask(ctx, task_id);
  if (!task.ok()) return task.status();
  absl::StatusOr<model::AgentTaskExecution> execution = service.GetExecution(ctx, execution_id);
  if (!execution.ok()) return execution.status();
  absl::StatusOr<model::AgentTaskExecutionUnit> unit = service.GetExecutionUnit(ctx, unit_id);
  if (!unit.ok()) return unit.status();
  return DownloadImgNameResponse{task->name, execution->execute_seq, unit->idx};
}

const AgentTaskQueriesImpl& AgentTaskQueries() {
  // Created on the first call, which the language makes safe across threads, and shared as const
  // from then on.
  static const AgentTaskQueriesImpl queries;
  return queries;
}

}  // namespace kavrel::agent
