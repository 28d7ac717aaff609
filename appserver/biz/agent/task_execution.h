// The execution list view: one page of a task's runs as the task page polls them, each with the
// parameters it ran with, looked-up display names, its place in the queue while it waits, and one
// entry per image slot (per result image once finished) with status, progress, final and preview
// image and seed.
//
//   absl::StatusOr<nlohmann::ordered_json> page =
//       TaskExecutionService().TaskExecutions(uid, task_id, timestamp, page_number);
//   // {"list": [...] or null, "timestamp": unix seconds, "isLastPage": bool,
//   //  batch tasks also "batchStartAt" and "executeSummary"}
//
// A page holds 30 executions. Display names of templates, tags and fashion models are read once
// per request however many executions name them, and the queue positions of all waiting
// executions of the page take two reads together.
// Only reads; a failed display-name look-up leaves its key out.
//
// Thread-safety: no state.
#pragma once

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "appserver/biz/codes/codes.h"
#include "nlohmann/json.hpp"

namespace kavrel::biz {

inline constexpr int64_t kExecutionPageSize = 30;

// `taskExecutionService`.
class TaskExecutionServiceImpl {
 public:
  // Fails answering NoTask() for a missing task; ResDenial for another user's (logged); ResFail
  // when the task, the page or a batch task's batch document cannot be read. A page below 1 is
  // page 1. `timestamp` is accepted and not used.
  absl::StatusOr<nlohmann::ordered_json> TaskExecutions(const std::string& uid,
                                                        const std::string& task_id,
                                                        int64_t timestamp, int64_t page) const;
};
const TaskExecutionServiceImpl& TaskExecutionService();

// The seed in a unit's generation information: the digits after the JSON key "seed" (blanks
// around the colon allowed); empty when there is none.
std::string SeedOf(const std::string& debug_info);

// A running unit's progress as shown: two decimals, 1.0 or more shown as 0.99.
std::string ProgressText(double progress);

}  // namespace kavrel::biz
