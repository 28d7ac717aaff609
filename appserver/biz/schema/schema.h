// Request and response records of the task save and execute operations, as the save and execute
// routes bind and answer them.
//
//   absl::StatusOr<SaveAgentTaskRequest> req = http::BindJson<SaveAgentTaskRequest>(body);
//   if (req->task_id.has_value()) ...         // present (even "") -> update; absent or null -> create
//   http::Json data = ToJson(response);
//
// Every optional field tells absent (key missing or null) from present-and-empty; a value of the
// wrong JSON type fails the whole body. Numbers inside ControlNet and ADetailer units are kept as
// doubles, as a JSON number is.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "nlohmann/json.hpp"

namespace kavrel::schema {

using mongodb::codec::ValueMap;

// `SaveAgentTaskRequest`. The playground settings come at the body's top level under the keys
// and types they are stored with, so the request extends model::PlaygroundParams and reads them
// through that record's field table: a new setting is declared once, in tasks.h. The other fields
// are declared here although most match model::AgentRequestParams or
// model::AgentBatchTaskRequestParams: "batchCount" comes as a catalogue label text where the task
// stores a count under the same JSON key, "posPrompt" serves both the task and its batch, and
// AgentRequestParams is built by designated initialisers, which a shared base would not allow.
struct SaveAgentTaskRequest : model::PlaygroundParams {
  std::string agent_name{};
  std::string agent_version{};
  std::optional<std::string> task_id{};
  std::optional<std::string> batch_count{};
  std::optional<std::string> image{};
  std::optional<std::string> show_image{};
  std::optional<std::string> mask_base64{};
  std::string param_type{};
  std::optional<std::string> text_description{};
  std::optional<std::string> pos_prompt{};
  std::optional<std::string> neg_prompt{};
  std::optional<int64_t> denoise_type{};
  std::optional<int64_t> location_id{};
  std::optional<int64_t> fashion_model_id{};
  std::vector<int64_t> tag_ids{};
  std::optional<int64_t> replicate_from_task_no{};
  std::optional<int64_t> replicate_from_execute_seq{};
  std::optional<std::string> replicate_from_unit_id{};
  std::optional<std::string> replicate_from_image{};
  std::optional<std::string> replicate_from_task_agent_name{};
  bool batch_task = false;
  std::string schedule_strategy{};
  std::vector<std::string> sd_checkpoints{};
  std::vector<std::string> sd_sampling_methods{};
};
constexpr auto CodecFields(const SaveAgentTaskRequest*) {
  using mongodb::codec::F;
  using R = SaveAgentTaskRequest;
  return std::tuple_cat(
      std::make_tuple(
          F("agentName", &R::agent_name), F("agentVersion", &R::agent_version),
          F("taskId", &R::task_id), F("batchCount", &R::batch_count), F("image", &R::image),
          F("showImage", &R::show_image), F("mask", &R::mask_base64),
          F("paramType", &R::param_type), F("textDescription", &R::text_description),
          F("posPrompt", &R::pos_prompt), F("negPrompt", &R::neg_prompt),
          F("denoiseType", &R::denoise_type), F("locationId", &R::location_id),
          F("fashionModelId", &R::fashion_model_id), F("tagIds", &R::tag_ids),
          F("replicateFromTaskNo", &R::replicate_from_task_no),
          F("replicateFromExecuteSeq", &R::replicate_from_execute_seq),
          F("replicateFromUnitId", &R::replicate_from_unit_id),
          F("replicateFromImage", &R::replicate_from_image),
          F("replicateFromTaskAgentName", &R::replicate_from_task_agent_name)),
      mongodb::codec::FieldsOf<model::PlaygroundParams>(),
      std::make_tuple(F("batchTask", &R::batch_task), F("scheduleStrategy", &R::schedule_strategy),
                      F("sdCheckpoints", &R::sd_checkpoints),
                      F("sdSamplingMethods", &R::sd_sampling_methods)));
}

// Reads a save body (a JSON object); InvalidArgument naming the key on a wrong type. Numbers in
// the ControlNet and ADetailer units become doubles.
absl::StatusOr<SaveAgentTaskRequest> ParseSaveAgentTaskRequest(const nlohmann::json& body);

// `ExecuteAgentTaskRequest`: built by the execute route.
struct ExecuteAgentTaskRequest {
  std::string task_id{};
  std::string source{};
  std::string callback_url{};
  int64_t api_key_id = 0;
  std::string next_status{};
};

// `PowerDetail`: every key left out when zero or empty.
struct PowerDetail {
  int64_t check_point_cnt = 0;
  int64_t sd_sampling_method_cnt = 0;
  int64_t pos_prompt_cnt = 0;
  int64_t total_execute_cnt = 0;
  int64_t per_execute_power_consume = 0;
  int64_t total_execute_power_consume = 0;
  std::string schedule_strategy{};
};

// `SaveAgentTaskResponse`: "taskId", "showImage" (when present), "power" (when not 0),
// "powerDetail" (when present).
struct SaveAgentTaskResponse {
  std::string task_id{};
  std::optional<std::string> show_image{};
  int64_t power = 0;
  std::optional<PowerDetail> power_detail{};
};

// `ExecuteAgentTaskResponse`: "executionId", "executionIds", "taskId" when not empty,
// "powerBalanceAmount" always, "powerConsumption" when not 0.
struct ExecuteAgentTaskResponse {
  std::string execution_id{};
  std::vector<std::string> execution_ids{};
  std::string task_id{};
  int64_t power_balance_amount = 0;
  int64_t power = 0;
};

nlohmann::ordered_json ToJson(const PowerDetail& d);
nlohmann::ordered_json ToJson(const SaveAgentTaskResponse& r);
nlohmann::ordered_json ToJson(const ExecuteAgentTaskResponse& r);

// Integers anywhere inside the value become doubles.
void NumbersToDoubles(ValueMap& map);

}  // namespace kavrel::schema
