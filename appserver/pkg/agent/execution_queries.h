// Execution queries of the single-task service that the web API reads besides those of
// agent_queries.h: an execution by task number and run number, the ids of a task's executions,
// and the parameters recorded with a starred image.
//
//   absl::StatusOr<agent::StarParams> p =
//       agent::AgentExecutionQueries().GetRequestParams(ctx, execution_id, "model");
//   nlohmann::ordered_json body = agent::ToJson(*p);
//
// Ids pass in and out as 24 hexadecimal digits. Failures are logged where the texts below say and
// returned.
//
// Thread-safety: no state; any number of threads may use it at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/driver/ctx.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "nlohmann/json.hpp"

namespace kavrel::agent {

// `starParams`: what is recorded with a starred image.
struct StarParams {
  std::string execution_id{};
  std::string task_id{};
  int64_t execute_seq = 0;
  std::string agent_name{};
  std::string image{};
  std::string mask_base64{};
  std::string param_type{};
  std::optional<std::string> text_description{};
  std::optional<std::string> pos_prompt{};
  std::optional<std::string> neg_prompt{};
  std::optional<std::string> denoise_name{};
  std::optional<std::string> location_name{};
  std::optional<std::string> fashion_model_image{};
  std::vector<std::string> tag_names{};
  // Never filled by GetRequestParams.
  std::optional<int64_t> replicate_from_task_no{};
  std::optional<int64_t> replicate_from_execute_seq{};
  std::optional<std::string> replicate_from_image{};
};

// JSON form, keys in this order, each left out when empty (absent, "", 0 or no tags):
// "executionId", "taskId", "executeSeq", "agentName", "image", "maskBase64", "paramType",
// "textDescription", "posPrompt", "negPrompt", "denoiseName", "locationName",
// "fashionModelImage", "tagNames", "replicateFromTaskNo", "replicateFromExecuteSeq",
// "replicateFromImage".
nlohmann::ordered_json ToJson(const StarParams& params);

class AgentExecutionQueriesImpl {
 public:
  // The task with that number (GetTaskByNumber's error unchanged), then its execution with that
  // run number, deleted or not ("get Execution by task number and seq failed, filter:%v, err:%v").
  absl::StatusOr<model::AgentTaskExecution> GetExecutionByTaskNumAndSeq(mongo::Ctx ctx,
                                                                        int64_t task_number,
                                                                        int64_t execute_seq) const;

  // The ids of the task's executions that are not deleted, in the database's order. A failed
  // find is logged ("query Agent task execution error,taskId:%v,err:%v") and returned; a document
  // that does not decode is skipped, and a failure while reading ends the list there without an
  // error.
  absl::StatusOr<std::vector<std::string>> GetExecutionIdsByTaskId(mongo::Ctx ctx,
                                                                   std::string_view task_id) const;

  // The parameters of the execution (deleted or not) for a star: its own ids, number and picture
  // and mask; for a "replicate" execution the type, prompts and names of the source it replicated
  // (its replicateRequestParams, or the execution named by its replicate task and run numbers);
  // the fashion model's picture, the tags', template's and denoise tag's names. A missing
  // fashion model, template or denoise tag fails the call; missing tags leave "tagNames" out.
  absl::StatusOr<StarParams> GetRequestParams(mongo::Ctx ctx, std::string_view execution_id,
                                              std::string_view agent_name) const;
};

const AgentExecutionQueriesImpl& AgentExecutionQueries();

}  // namespace kavrel::agent
