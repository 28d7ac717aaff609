#include "appserver/http/handlers/studio_routes.h"

#include <string>
#include <vector>

#include "appserver/biz/agent/task_execution.h"
#include "appserver/http/json_body.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/agent/upscale/upscale_web.h"
#include "appserver/pkg/studio_case/studio_case.h"
#include "appserver/pkg/tools/tools.h"

namespace kavrel::http {
namespace {

using mongodb::codec::F;

struct StarImgRequest {
  std::string unit_id;
  std::string final_image;
  bool is_star = false;
};
constexpr auto CodecFields(const StarImgRequest*) {
  return std::make_tuple(F("id", &StarImgRequest::unit_id),
                         F("finalImage", &StarImgRequest::final_image),
                         F("isStar", &StarImgRequest::is_star));
}

struct TaskExecutionStarsRequest {
  std::string task_id;
};
constexpr auto CodecFields(const TaskExecutionStarsRequest*) {
  return std::make_tuple(F("taskId", &TaskExecutionStarsRequest::task_id));
}

struct ViewRecordRequest {
  std::string agent_name;
};
constexpr auto CodecFields(const ViewRecordRequest*) {
  return std::make_tuple(F("agentName", &ViewRecordRequest::agent_name));
}

// The studio routes' own wording of the failure (the task routes write it differently).
void LogStudioBodyError(const absl::Status& err) {
  log::Errorf("parse request body error, err: %v", err);
}

}  // namespace

void ImgStatHandler::StarImage(Context& c) const {
  absl::StatusOr<StarImgRequest> req = BindJson<StarImgRequest>(c.request().body());
  if (!req.ok()) {
    LogStudioBodyError(req.status());
    return WriteErrorResponse(c, codes::ResParamError);
  }
  const std::string image = tools::AddCdnPrefix(req->final_image);
  const std::string uid = Uid(c).first;
  std::optional<model::AgentTaskExecutionUnit> unit =
      upscale::UpscaleWebService().CheckPermission(mongo::Background(), req->unit_id, image, uid);
  if (!unit) {
    log::Errorf("Doing upscale check permission error, unitId:%v, image:%v, uid:%v", req->unit_id,
                image, uid);
    return WriteErrorResponse(c, codes::ResDenial);
  }
  std::vector<model::AgentTaskExecutionUnitResult> results = unit->results;
  for (model::AgentTaskExecutionUnitResult& r : results) {
    if (r.final_image != image) continue;
    if (r.is_star == req->is_star) return WriteErrorResponse(c, codes::ResFail);
    r.is_star = req->is_star;
  }
  absl::Status done = studio_case::MyStarService().DoStar(mongo::Background(), *unit, image,
                                                          req->is_star, uid, results);
  if (!done.ok()) return WriteErrorResponse(c, done);
  WriteSuccessResponse(c);
}

void ImgStatHandler::StarImageToTaskInfo(Context& c) const {
  const std::string id = c.request().QueryOr("id");
  const std::string uid = Uid(c).first;
  absl::StatusOr<model::MyStar> star =
      studio_case::MyStarService().GetMyStarByIdAndUid(mongo::Background(), id, uid);
  if (!star.ok()) return WriteErrorResponse(c, codes::ResFail);
  absl::StatusOr<int64_t> count = agent::AgentTaskService().CountExecutions(
      mongo::Background(), mongo::Doc{{"taskId", star->task_id}, {"isDeleted", false}});
  if (!count.ok()) return WriteErrorResponse(c, codes::ResFail);
  const int64_t page =
      studio_case::CalculateExecutionPageNumber(*count, star->execute_seq, biz::kExecutionPageSize);
  // The task list is ordered by last run: the task the star leads to moves to its top.
  if (!agent::AgentTaskService().UpdateLastRunTimeByTaskId(mongo::Background(), star->task_id).ok()) {
    return WriteErrorResponse(c, codes::ResFail);
  }
  WriteSuccessResponse(
      c, Json{{"taskId", star->task_id}, {"executeSeq", star->execute_seq}, {"pageNumber", page}});
}

void ImgStatHandler::TaskExecutionStars(Context& c) const {
  absl::StatusOr<TaskExecutionStarsRequest> req =
      BindJson<TaskExecutionStarsRequest>(c.request().body());
  if (!req.ok()) {
    LogStudioBodyError(req.status());
    return WriteErrorResponse(c, codes::ResParamError);
  }
  absl::StatusOr<std::vector<studio_case::MyStarByTaskResponse>> stars =
      studio_case::MyStarService().GetMyStarByTaskIdAndUid(mongo::Background(), req->task_id,
                                                           Uid(c).first, biz::kExecutionPageSize);
  if (!stars.ok()) return WriteErrorResponse(c, stars.status());
  if (stars->empty()) return WriteSuccessResponse(c, Json(nullptr));
  Json list = Json::array();
  for (const studio_case::MyStarByTaskResponse& s : *stars) list.push_back(studio_case::ToJson(s));
  WriteSuccessResponse(c, std::move(list));
}

void StudioShowcaseHandler::ListStudioCase(Context& c) const {
  const Request& r = c.request();
  const std::optional<int64_t> page = tools::ParseDecimal(r.Query("page").value_or("1"));
  const std::optional<int64_t> offset = tools::ParseDecimal(r.Query("offset").value_or("0"));
  int64_t skip = 0;
  if (!page || !offset || __builtin_sub_overflow(*page, 1, &skip) ||
      __builtin_mul_overflow(skip, kStudioCasePageSize, &skip) ||
      __builtin_add_overflow(skip, *offset, &skip) || skip < 0) {
    return WriteErrorResponse(c, codes::ResParamError);
  }
  studio_case::ListStudioShowcaseRequest req{.uid = Uid(c).first,
                                             .agent_name = r.QueryOr("agentName"),
                                             .page = *page,
                                             .page_size = kStudioCasePageSize,
                                             .offset = *offset};
  absl::StatusOr<std::vector<studio_case::ListShowcaseResponse>> entries =
      studio_case::NewStudioCaseList(mongo::Background(), r.QueryOr("tag"), req);
  if (!entries.ok()) return WriteErrorResponse(c, codes::ResFail);
  const bool is_end = static_cast<int64_t>(entries->size()) <= kStudioCasePageSize;
  if (!is_end) entries->resize(kStudioCasePageSize);
  Json list = Json(nullptr);
  if (!entries->empty()) {
    list = Json::array();
    for (const studio_case::ListShowcaseResponse& e : *entries) list.push_back(studio_case::ToJson(e));
  }
  WriteSuccessResponse(c, Json{{"list", std::move(list)}, {"isEnd", is_end}});
}

void StudioShowcaseHandler::StudioCaseDetail(Context& c) const {
  const std::string id = c.request().QueryOr("id");
  if (id.empty()) return WriteErrorResponse(c, codes::ResParamError);
  absl::StatusOr<studio_case::DetailResponse> detail = studio_case::NewStudioCaseDetail(
      mongo::Background(), c.request().QueryOr("tag"), id, Uid(c).first);
  if (!detail.ok()) return WriteErrorResponse(c, codes::ResFail);
  WriteSuccessResponse(c, studio_case::ToJson(*detail));
}

void BadgeHandler::ViewRecord(Context& c) const {
  absl::StatusOr<ViewRecordRequest> req = BindJson<ViewRecordRequest>(c.request().body());
  if (!req.ok()) {
    LogStudioBodyError(req.status());
    return WriteErrorResponse(c, codes::ResParamError);
  }
  if (!studio_case::IsKnownAgentName(req->agent_name)) {
    return WriteErrorResponse(c, codes::ResParamError);
  }
  if (!studio_case::BadegService().UpdateViewTime(mongo::Background(), Uid(c).first, req->agent_name).ok()) {
    return WriteErrorResponse(c, codes::ResFail);
  }
  WriteSuccessResponse(c);
}

void BadgeHandler::CheckBadge(Context& c) const {
  const std::string agent_name = c.request().QueryOr("agentName");
  if (!studio_case::IsKnownAgentName(agent_name)) return WriteErrorResponse(c, codes::ResParamError);
  const studio_case::BadegServiceImpl& badge = studio_case::BadegService();
  auto updated = badge.GetShowcaseUpdateTime(mongo::Background(), agent_name);
  if (!updated.ok()) return WriteErrorResponse(c, codes::ResFail);
  if (!updated->has_value()) return WriteSuccessResponse(c, false);
  auto viewed = badge.GetLastViewTime(mongo::Background(), Uid(c).first, agent_name);
  if (!viewed.ok()) return WriteErrorResponse(c, codes::ResFail);
  if (!viewed->has_value()) return WriteSuccessResponse(c, true);
  WriteSuccessResponse(c, **updated > **viewed);
}

}  // namespace kavrel::http
