// The two moments a user makes work: creating a task (held to a creation rate) and running one
// (held to the user's open runs and the task's lifetime runs).
//
//   absl::StatusOr<CreateTaskResponse> made = CreateTaskService().CreateTask(uid, request);
//   KAVREL_RETURN_IF_ERROR(CheckExecuteLimit(uid, task_id, "workspase", false));
//
// The creation rate and the open-run limit count stored documents and then act; nothing is
// reserved, so they hold for requests that follow each other, not for simultaneous ones. The
// per-task run limit is also counted again inside the run's transaction (RunStoredTask), where it
// holds for simultaneous runs too.
//
// Thread-safety: no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/biz/codes/codes.h"
#include "appserver/biz/schema/schema.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "appserver/pkg/power/pricing.h"

namespace kavrel::biz {

inline constexpr std::chrono::seconds kCreateWindow{3};
inline constexpr int64_t kCreateLimit = 3;
inline constexpr int64_t kTeamCreateLimit = 12;
inline constexpr std::string_view kTeamPlanLevel = "Team";
inline constexpr int64_t kOpenRunLimit = 200;

// Run-limit status words.
inline constexpr std::string_view kNotExceed = "not_exceed";
inline constexpr std::string_view kExceedConcurrencyLimit = "exceed_concurrency_limit";

// The creation request a handler fills (`CreateTaskRequest` of the business layer).
struct CreateTaskRequest {
  std::string source{};
  std::string agent_name{};
  std::string agent_version{};
  std::optional<std::string> task_name{};
  std::string task_prefix{};
  model::AgentRequestParams request_params{};
  std::string segment_status{};
  std::string segment_body_status{};
  std::optional<power::BatchAgentTaskParam> batch_agent_task_param{};
};

struct CreateTaskResponse {
  std::string task_id{};
};

// `createTaskService`.
class CreateTaskServiceImpl {
 public:
  // Fails answering RestrictedRequest when the user created more than 3 tasks (12 with a plan of
  // level "Team") in the last 3 seconds, deleted ones included; as SaveFailure (run.h) when
  // creating fails, ResFail when counting fails. A batch
  // request (batch parameters with batch_task set) goes to the batch-task service; that service
  // may fill in the schedule strategy of `req.batch_agent_task_param`.
  absl::StatusOr<CreateTaskResponse> CreateTask(const std::string& uid,
                                                CreateTaskRequest& req) const;
};
const CreateTaskServiceImpl& CreateTaskService();

// The user's open executions of the source ("PreProcess", "Pending", "Running", not deleted):
// kExceedConcurrencyLimit at 200 or more; kNotExceed below, and together with the error when
// counting failed.
std::pair<std::string_view, absl::Status> CheckRunTaskLimit(const std::string& uid,
                                                            const std::string& source);

// OK when the run may start. Batch runs bypass both limits. Otherwise a failure answering {2002,
// "ResExceedPlanConcLimit"} at the open-run limit (a failed count is logged and passes), ResFail
// when the task's executions cannot be counted, {2001, "ResExceedTaskExecLimit"} when the task
// has as many live executions as the user's plan allows.
absl::Status CheckExecuteLimit(const std::string& uid, const std::string& task_id,
                               const std::string& source, bool batch);

power::BatchAgentTaskParam CopyAgentBatchTaskParam(const power::BatchAgentTaskParam& param);
// The split information's counts and totals (not the per-unit price or the prompts).
schema::PowerDetail CopyPowerDetail(const power::BatchTaskSplitInfo& split);

}  // namespace kavrel::biz
