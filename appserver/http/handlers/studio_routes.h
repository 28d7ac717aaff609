// The studio's routes: stars, the two galleries (stars and showcase) and the showcase badge.
//
//   POST /api/v1/agent/starImage               {"id","finalImage","isStar"}  -> no data
//   GET  /api/v1/agent/starImageToTaskInfo     ?id=                          -> {"taskId","executeSeq","pageNumber"}
//   POST /api/v1/agent/task/executionStars     {"taskId"}                    -> [star of the task] or null
//   GET  /api/v1/agent/listStudioCase          ?agentName=&tag=&page=&offset= -> {"list","isEnd"}
//   GET  /api/v1/agent/studioCaseDetail        ?id=&tag=                     -> detail
//   POST /api/v1/agent/viewRecord              {"agentName"}                 -> no data
//   GET  /api/v1/agent/badge                   ?agentName=                   -> bool
//
// A gallery page holds 40 entries. Agent names of the badge routes must be one of the nine
// categories (2002 otherwise): they become part of a stored key path.
//
// Thread-safety: no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "appserver/http/context.h"
#include "appserver/http/handler.h"

namespace kavrel::http {

inline constexpr int64_t kStudioCasePageSize = 40;

// `imgStatHandler`.
class ImgStatHandler : public Handler {
 public:
  void StarImage(Context& c) const;
  void StarImageToTaskInfo(Context& c) const;
  void TaskExecutionStars(Context& c) const;
};

// `studioShowcaseHandler`.
class StudioShowcaseHandler : public Handler {
 public:
  void ListStudioCase(Context& c) const;
  void StudioCaseDetail(Context& c) const;
};

// `badgeHandler`.
class BadgeHandler : public Handler {
 public:
  void ViewRecord(Context& c) const;
  void CheckBadge(Context& c) const;
};

}  // namespace kavrel::http
