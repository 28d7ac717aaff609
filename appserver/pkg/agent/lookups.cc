// Single-document lookups, the unit list of an execution and the counts.
#include <chrono>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/mongodb.h"

namespace kavrel::agent {
namespace {

using mongo::Doc;

// Log formats for the two ways a lookup can fail. The views only point at their text, so they need
// string literals or other text that outlives the lookup.
struct LookupTexts {
  std::string_view parse_error;  // "%v" id, "%v" error
  std::string_view query_error;  // "%v" id, "%v" error
};

// Finds one document of `collection` by its hexadecimal id, not deleted unless `with_deleted`.
template <typename T>
absl::StatusOr<T> FindById(mongo::Ctx ctx, const mongo::Collection& collection,
                           std::string_view id_text, bool with_deleted, const LookupTexts& texts,
                           const mongo::FindOneOptions& options = {}) {
  // The id is parsed before a query is built, so malformed text costs no database call and is
  // logged under its own message.
  absl::StatusOr<mongo::ObjectId> id = mongo::ObjectId::FromHex(id_text);
  if (!id.ok()) {
    log::Errorf(texts.parse_error, id_text, id.status());
    return id.status();
  }
  Doc filter{{"_id", *id}};
  // Leaving the condition out, rather than asking for true, lets `with_deleted` match live and
  // deleted documents alike. MongoDB does not match a missing field with false, so a document
  // without isDeleted is found only with `with_deleted`.
  if (!with_deleted) filter.AppendBool("isDeleted", false);
  absl::StatusOr<T> found = mongodb::FindOneAs<T>(ctx, collection, filter, options);
  // An id that matches no document ends up here too, so a plain miss is logged as an error before
  // its status goes back to the caller.
  if (!found.ok()) log::Errorf(texts.query_error, id_text, found.status());
  return found;
}

// The projection of the segmentation states.
struct TaskSegStatusDoc {
  std::string segment_status{};
  std::string segment_body_status{};
};
// The pointer parameter only selects the overload for this type and is not read. The stored names
// must agree with the projection in GetTaskSegStatus, since a field left out there is not fetched.
constexpr auto CodecFields(const TaskSegStatusDoc*) {
  using namespace mongodb::codec;
  return std::make_tuple(F("segmentStatus", &TaskSegStatusDoc::segment_status, kOmitEmpty),
                         F("segmentBodyStatus", &TaskSegStatusDoc::segment_body_status,
                           kOmitEmpty));
}

constexpr LookupTexts kTaskTexts{"parse task id error,taskId:%v,err:%v",
                                 "query Agent task error,taskId:%v,err:%v"};
constexpr LookupTexts kExecutionTexts{"parse execution id error,executionId:%v,err:%v",
                                      "query Agent task execution error,executionId:%v,err:%v"};
// Differs from kExecutionTexts in the query message only, so a parse failure logs the same text
// for all three execution lookups.
constexpr LookupTexts kTaskExecutionTexts{"parse execution id error,executionId:%v,err:%v",
                                          "query execution error,executionId:%v,err:%v"};

// How long the unit list of one execution may take, find and read together.
constexpr std::chrono::seconds kUnitListLimit{10};

}  // namespace

absl::StatusOr<model::AgentTask> AgentTaskServiceImpl::GetTask(mongo::Ctx ctx,
                                                               std::string_view task_id) const {
  return FindById<model::AgentTask>(ctx, mongodb::MainDB().agent_task, task_id, false, kTaskTexts);
}

// A number needs no parsing, so this does not go through FindById and has to write out the
// live-only condition and the error log itself.
absl::StatusOr<model::AgentTask> AgentTaskServiceImpl::GetTaskByNumber(mongo::Ctx ctx,
                                                                       int64_t number) const {
  auto found = mongodb::FindOneAs<model::AgentTask>(ctx, mongodb::MainDB().agent_task,
                                                    {{"number", number}, {"isDeleted", false}});
  if (!found.ok()) {
    log::Errorf("query Agent task error,number:%v,err:%v", number, found.status());
  }
  return found;
}

absl::StatusOr<model::AgentTaskExecution> AgentTaskServiceImpl::GetExecution(
    mongo::Ctx ctx, std::string_view execution_id) const {
  return FindById<model::AgentTaskExecution>(ctx, mongodb::MainDB().agent_task_execution,
                                             execution_id, false, kExecutionTexts);
}

absl::StatusOr<model::AgentTaskExecution> AgentTaskServiceImpl::GetTaskExecution(
    mongo::Ctx ctx, std::string_view execution_id) const {
  return FindById<model::AgentTaskExecution>(ctx, mongodb::MainDB().agent_task_execution,
                                             execution_id, false, kTaskExecutionTexts);
}

// The one lookup here that passes true for `with_deleted`. A caller that cares whether the
// execution is still live has to check that on the result.
absl::StatusOr<model::AgentTaskExecution> AgentTaskServiceImpl::GetTaskExecutionWithDeleted(
    mongo::Ctx ctx, std::string_view execution_id) const {
  return FindById<model::AgentTaskExecution>(ctx, mongodb::MainDB().agent_task_execution,
                                             execution_id, true, kTaskExecutionTexts);
}

absl::StatusOr<model::AgentTaskExecutionUnit> AgentTaskServiceImpl::GetExecutionUnit(
    mongo::Ctx ctx, std::string_view unit_id) const {
  return FindById<model::AgentTaskExecutionUnit>(
      ctx, mongodb::MainDB().agent_task_execution_unit, unit_id, false,
      {"parse unitId id error,unitId:%v,err:%v",
       "query Agent task execution unit error,unitId:%v,err:%v"});
}

// Runs the same query as GetExecutionUnit; the two differ only in the texts they log.
absl::StatusOr<model::AgentTaskExecutionUnit> AgentTaskServiceImpl::GetTaskExecutionUnit(
    mongo::Ctx ctx, std::string_view unit_id) const {
  return FindById<model::AgentTaskExecutionUnit>(
      ctx, mongodb::MainDB().agent_task_execution_unit, unit_id, false,
      {"parse execution unit id error,unitId:%v,err:%v",
       "error occurred while query execution unit,unitId:%v,%v"});
}

absl::StatusOr<TaskSegStatus> AgentTaskServiceImpl::GetTaskSegStatus(
    mongo::Ctx ctx, std::string_view task_id) const {
  // Fetches just the two state fields instead of the whole task, which is why a small document
  // type is decoded here and not model::AgentTask.
  auto found = FindById<TaskSegStatusDoc>(
      ctx, mongodb::MainDB().agent_task, task_id, false,
      {"parse task id error,taskId:%v,err:%v",
       "query Agent task seg status error,taskId:%v,err:%v"},
      {.projection = Doc{{"segmentBodyStatus", 1}, {"segmentStatus", 1}}});
  // FindById has already logged the failure, so it is passed on without a second log line.
  if (!found.ok()) return found.status();
  return TaskSegStatus{.segment_status = found->segment_status,
                       .segment_body_status = found->segment_body_status};
}

absl::StatusOr<std::vector<model::AgentTaskExecutionUnit>>
AgentTaskServiceImpl::GetTaskExecutionUnits(mongo::Ctx ctx, std::string_view execution_id,
                                            const std::optional<Doc>& projection) const {
  // Units refer to their execution by text, so the id is compared as it stands. Malformed text is
  // not reported as a parse error as in FindById; it just matches no unit.
  Doc filter{{"executionId", execution_id}, {"isDeleted", false}};
  // Without a projection whole units are fetched. With one, the fields it leaves out are not read
  // from the database, so the caller must not rely on them.
  auto units = mongodb::FindAllAs<model::AgentTaskExecutionUnit>(
      ctx, mongodb::MainDB().agent_task_execution_unit, filter,
      {.projection = projection, .max_time = kUnitListLimit});
  if (!units.ok()) {
    // The projection is tested before ToJson because an empty optional must not be dereferenced;
    // the log then shows "null".
    log::Errorf(
        "query task execution units error,executionId:%v,filter:%v,projection:%v,err:%v",
        execution_id, filter, projection.has_value() ? projection->ToJson() : std::string("null"),
        units.status());
  }
  return units;
}

// The filter is used exactly as given and no isDeleted condition is added. A filter on number 5
// alone, for example, also counts a deleted task with that number.
absl::StatusOr<int64_t> AgentTaskServiceImpl::CountTask(mongo::Ctx ctx, const Doc& filter) const {
  auto count = mongodb::MainDB().agent_task.CountDocuments(ctx, filter);
  if (!count.ok()) log::Errorf("count task error,filter:%v ,err:%v", filter, count.status());
  return count;
}

// Like CountTask, counts deleted documents too unless the filter excludes them.
absl::StatusOr<int64_t> AgentTaskServiceImpl::CountExecutions(mongo::Ctx ctx,
                                                              const Doc& filter) const {
  auto count = mongodb::MainDB().agent_task_execution.CountDocuments(ctx, filter);
  if (!count.ok()) log::Errorf("count executions error,filter:%v ,err:%v", filter, count.status());
  return count;
}

// Adds the live-only condition that CountExecutions leaves to its callers. The task id is matched
// as text, without parsing, and a failure is logged by CountExecutions.
absl::StatusOr<int64_t> AgentTaskServiceImpl::CountLiveExecutions(mongo::Ctx ctx,
                                                                  std::string_view task_id) const {
  return CountExecutions(ctx, Doc{{"taskId", std::string(task_id)}, {"isDeleted", false}});
}

}  // namespace kavrel::agent
