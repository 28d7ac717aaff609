/*
 * Serves the task page's two lists. ListTask reads a page of tasks, then fetches their runs and
 * their waiting unit counts in bulk by task id, and joins the three in memory so that no query is
 * made per row. The display status of a row comes from getFinalSegStatus, which lets the newest
 * run speak first and falls back on picture segmentation. TaskExecutions only binds the request
 * and hands the work to the execution service.
 */
#include "appserver/http/handlers/task_list.h"

#include <optional>

#include "appserver/biz/agent/task_execution.h"
#include "appserver/http/json_body.h"
#include "appserver/pkg/agent/agent_queries.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/tools/tools.h"

namespace kavrel::http {
namespace {

namespace es = model::execution_status;
namespace seg = model::segment_status;
using mongodb::codec::F;

struct ListAgentTaskRequest {
  std::string agent_name;
  int64_t page = 0;
};
// The pointer parameter is never read; its type selects the field table for this struct.
constexpr auto CodecFields(const ListAgentTaskRequest*) {
  return std::make_tuple(F("agentName", &ListAgentTaskRequest::agent_name),
                         F("page", &ListAgentTaskRequest::page));
}

struct AgentTaskExecutionsRequest {
  std::string task_id;
  int64_t timestamp = 0;
  int64_t page = 0;
};
constexpr auto CodecFields(const AgentTaskExecutionsRequest*) {
  using R = AgentTaskExecutionsRequest;
  return std::make_tuple(F("taskId", &R::task_id), F("timestamp", &R::timestamp),
                         F("page", &R::page));
}

// The first status decides unless it is closed; only then is the body status consulted. Closed
// with a pending body gives "Segmenting", and closed with a closed body gives an empty text.
std::string SegmentationStatus(const model::AgentTask& task) {
  const std::string& s = task.segment_status;
  const std::string& b = task.segment_body_status;
  if (s == seg::kError) return "SegmentError";
  if (s == seg::kPending) return "Segmenting";
  if (s == seg::kSuccess) return "SegmentSuccess";
  if (s == seg::kClosed) {
    if (b == seg::kError) return "SegmentError";
    if (b == seg::kPending) return "Segmenting";
    if (b == seg::kSuccess) return "SegmentSuccess";
  }
  return "";
}

// `taskToBasicVo`, with the image suffixed for the list.
Json BasicView(const model::AgentTask& t) {
  Json v = Json::object();
  v["taskId"] = t.id.ToHex();
  if (t.number != 0) v["number"] = t.number;
  if (!t.name.empty()) v["name"] = t.name;
  if (!t.agent_name.empty()) v["agentName"] = t.agent_name;
  if (!t.agent_version.empty()) v["agentVersion"] = t.agent_version;
  v["createTime"] = tools::FormatDateTime(t.create_time.ToAbsl());
  v["lastRunTime"] = tools::FormatDateTime(t.last_run_time.ToAbsl());
  // Tasks without an input picture get no image key at all.
  if (t.request_params.has_value() && t.request_params->image.has_value()) {
    v["image"] = tools::AddCdnImageSuffix(*t.request_params->image, tools::Suffix150());
  }
  return v;
}

}  // namespace

std::string getFinalSegStatus(
    const model::AgentTask& task,
    const std::map<std::string, std::vector<model::AgentTaskExecution>>& executions) {
  const model::AgentTaskExecution* newest = nullptr;
  // Relies on the list being newest first: only the front element is looked at. A task missing
  // from the map and one with an empty list both count as never run.
  if (auto it = executions.find(task.id.ToHex()); it != executions.end() && !it->second.empty()) {
    newest = &it->second.front();
  }
  if (newest != nullptr) {
    // Two early stages are merged into one word for the page; other unfinished or failed states go
    // out under their stored name.
    if (newest->status == es::kPreProcess || newest->status == es::kWaitingSchedule) return "Pending";
    if (newest->status != es::kSuccess) return newest->status;
    // Text-to-image has no input picture to segment, so a successful run settles the status here.
    if (task.agent_name == model::agent_name::kText2Image) return "Success";
  }
  if (!task.request_params.has_value() || !task.request_params->show_image.has_value()) return "";
  const std::string g = SegmentationStatus(task);
  // After a successful run only segmentation in progress still matters: "SegmentError" becomes
  // "Success". Without a run the segmentation word is shown as it is.
  if (newest != nullptr) return g == "Segmenting" ? "Segmenting" : "Success";
  return g;
}

void TaskListHandler::ListTask(Context& c) const {
  absl::StatusOr<ListAgentTaskRequest> req = BindJson<ListAgentTaskRequest>(c.request().body());
  if (!req.ok()) return WriteErrorResponse(c, codes::ResParamError);
  // Zero and negative page numbers are read as the first page.
  const int64_t page = std::max<int64_t>(1, req->page);
  const agent::AgentTaskQueriesImpl& queries = agent::AgentTaskQueries();
  // The projection leaves the mask data out of the documents, as no list field needs it.
  absl::StatusOr<std::vector<model::AgentTask>> tasks = queries.ListTasks(
      mongo::Background(),
      {.uid = Uid(c).first, .agent_name = req->agent_name, .page = page, .page_size = kTaskPageSize},
      mongo::Doc{{"requestParams.maskbase64", 0}});
  if (!tasks.ok()) return WriteErrorResponse(c, codes::ResFail);
  std::vector<std::string> ids;
  for (const model::AgentTask& t : *tasks) ids.push_back(t.id.ToHex());
  // More than 30 rows means another page follows: 31 rows give false and the surplus row is cut,
  // 30 or fewer give true. The flag must be computed before the resize, which would make it true
  // for every page.
  const bool last_page = static_cast<int64_t>(tasks->size()) <= kTaskPageSize;
  if (!last_page) tasks->resize(kTaskPageSize);

  // Only the task id and status of each run are loaded, so getFinalSegStatus cannot use another
  // run field unless it is added here.
  absl::StatusOr<std::map<std::string, std::vector<model::AgentTaskExecution>>> executions =
      queries.GetMultiTaskExecutions(mongo::Background(), ids,
                                     mongo::Doc{{"taskId", 1}, {"status", 1}});
  if (!executions.ok()) return WriteErrorResponse(c, codes::ResFail);
  // Only units that are still live can be suspended: a suspension marks them deleted and leaves
  // their status, so counting deleted ones would offer a suspension that can do nothing.
  namespace us = model::unit_status;
  auto [waiting, count_error] = queries.CountUnit(
      mongo::Background(), ids,
      mongo::Doc{{"status", mongo::Doc{{"$in", mongo::Array{us::kPreProcess, us::kWaitingSchedule,
                                                           us::kPending}}}},
                 {"isDeleted", false}});

  Json list = Json::array();
  for (const model::AgentTask& t : *tasks) {
    Json v = BasicView(t);
    const std::string status = getFinalSegStatus(t, *executions);
    if (!status.empty()) v["status"] = status;
    // A task with no entry in the counts has nothing waiting, so the key is still written, as
    // false.
    auto it = waiting.find(t.id.ToHex());
    v["canSuspend"] = it != waiting.end() && it->second > 0;
    list.push_back(std::move(v));
  }
  WriteSuccessResponse(c, Json{{"isLastPage", last_page}, {"list", std::move(list)}});
}

void TaskExecutionListHandler::TaskExecutions(Context& c) const {
  absl::StatusOr<AgentTaskExecutionsRequest> req =
      BindJson<AgentTaskExecutionsRequest>(c.request().body());
  if (!req.ok()) return WriteErrorResponse(c, codes::ResParamError);
  absl::StatusOr<nlohmann::ordered_json> page = biz::TaskExecutionService().TaskExecutions(
      Uid(c).first, req->task_id, req->timestamp, req->page);
  // The service's own status reaches the client here, unlike the query errors in ListTask, which
  // are replaced by a general code.
  if (!page.ok()) return WriteErrorResponse(c, page.status());
  WriteSuccessResponse(c, *std::move(page));
}

}  // namespace kavrel::http
