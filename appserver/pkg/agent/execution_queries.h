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
#include <tuple>
#include <vector>

#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/driver/ctx.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "nlohmann/json.hpp"

namespace kavrel::agent {

// `starParams`: what is recorded with a starred image. The display names of the run's parameters
// are the ones a star stores (model::MyStatParams) under the same keys, so this record extends
// that one and a star takes them as they are. GetRequestParams never fills the replicate fields.
struct StarParams : model::MyStatParams {
  std::string execution_id{};
  std::string task_id{};
  int64_t execute_seq = 0;
  std::string agent_name{};
  std::string image{};
  std::string mask_base64{};
  std::string param_type{};
};
constexpr auto CodecFields(const StarParams*) {
  using namespace mongodb::codec;
  using S = StarParams;
  constexpr uint32_t o = kOmitEmpty;
  return std::tuple_cat(
      std::make_tuple(F("executionId", &S::execution_id, o), F("taskId", &S::task_id, o),
                      F("executeSeq", &S::execute_seq, o), F("agentName", &S::agent_name, o),
                      F("image", &S::image, o), F("maskBase64", &S::mask_base64, o),
                      F("paramType", &S::param_type, o)),
      FieldsOf<model::MyStatParams>());
}

// JSON form, keys in this order, each left out when empty (absent, "", 0 or no tags):
// "executionId", "taskId", "executeSeq", "agentName", "image", "maskBase64", "paramType", then
// the names in model::MyStatParams's order ("textDescription", "posPrompt", "negPrompt",
// "denoiseName", "locationName", "fashionModelImage", "tagNames", "replicateFromTaskNo",
// "replicateFromExecuteSeq", "replicateFromImage").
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
