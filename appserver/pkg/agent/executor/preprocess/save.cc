// The save step the builders share, and small helpers over the execution's parameters.
#include <chrono>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/executor/preprocess/builders.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/codec/value.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/mongodb/mongodb.h"

namespace kavrel::preprocess::internal {

// Lets callers read parameters without a null test: an execution that has none yields one shared,
// empty object, which is never freed and must stay unchanged. The reference otherwise points into
// the execution and lasts as long as its parameters do.
const model::AgentRequestParams& RequestParams(const model::AgentTaskExecution& execution) {
  static const model::AgentRequestParams* empty = new model::AgentRequestParams();
  return execution.request_params ? *execution.request_params : *empty;
}

// Creates the parameters when they are absent, so writes always land in the execution and never in
// the shared empty object of `RequestParams`.
model::AgentRequestParams& MutableRequestParams(model::AgentTaskExecution& execution) {
  if (!execution.request_params) execution.request_params.emplace();
  return *execution.request_params;
}

absl::StatusOr<mongo::Doc> PayloadToDoc(const Payload& payload) {
  absl::StatusOr<mongodb::codec::ValueMap> map = mongodb::codec::ValueMapFromJson(payload);
  if (!map.ok()) return map.status();
  return mongodb::codec::ToDoc(*map);
}

// The payload goes to storage first and its key into the database second, so a failed upload
// leaves the execution unchanged. The status is tested, not changed.
absl::Status SaveBuild(const model::AgentTaskExecution& execution, const Payload& payload,
                       const model::WebuiInferenceOptions& options, const mongo::Doc& extra,
                       const ContextPtr& ctx) {
  const auto now = std::chrono::system_clock::now();
  const std::string id = execution.id.ToHex();
  absl::StatusOr<std::string> key = PutParamsToCos(id, payload, ctx);
  if (!key.ok()) return key.status();

  mongo::Doc update;
  {
    mongo::SubDocBuilder set = update.BeginDocument("$set");
    set.AppendDateTime("updateTime", now);
    set.AppendUtf8("inferenceParamsCosKey", *key);
    set.AppendDocument("webuiInferenceOptions", mongodb::codec::ToBson(options));
    // `extra` joins the same `$set`, so its keys must differ from the three above; MongoDB then
    // writes the builder's own fields and the common ones in one step.
    set.Concat(extra);
  }
  mongo::Doc filter{{"_id", execution.id},
                    {"status", std::string(model::execution_status::kPreProcess)}};
  // An execution that has left "PreProcess" is left alone; the stored file is then unused.
  absl::StatusOr<mongo::UpdateResult> result =
      mongodb::MainDB().agent_task_execution.UpdateOne(mongo::Background(), filter, update);
  if (!result.ok()) {
    log::Errorf("error occurred while updating TaskExecution status to pending, executionId:%v , err:%v",
                id, result.status());
    return result.status();
  }
  return absl::OkStatus();
}

}  // namespace kavrel::preprocess::internal
