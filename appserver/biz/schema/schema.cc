/*
 * Parses the save body and writes the response records as JSON. Parsing goes through the codec's
 * field table first, then the integers in the two unit lists are widened in place. The writers use
 * ordered_json, so keys come out in the order of the statements that add them.
 */
#include "appserver/biz/schema/schema.h"

#include "appserver/pkg/mongodb/codec/json_codec.h"

namespace kavrel::schema {
namespace {

using mongodb::codec::Value;
using mongodb::codec::ValueList;

// Recurses through lists and maps; values of other kinds than these four stay as they are. A list
// [2, [3]] becomes [2.0, [3.0]].
void ToDouble(Value& v) {
  if (const int32_t* i = v.Get<int32_t>()) {
    // The new Value is built before the assignment replaces what `i` points into.
    v = Value(static_cast<double>(*i));
  } else if (const int64_t* l = v.Get<int64_t>()) {
    v = Value(static_cast<double>(*l));
  } else if (ValueList* list = v.GetMutable<ValueList>()) {
    for (Value& e : *list) ToDouble(e);
  } else if (ValueMap* map = v.GetMutable<ValueMap>()) {
    NumbersToDoubles(*map);
  }
}

}  // namespace

void NumbersToDoubles(ValueMap& map) {
  for (auto& [key, value] : map) ToDouble(value);
}

absl::StatusOr<SaveAgentTaskRequest> ParseSaveAgentTaskRequest(const nlohmann::json& body) {
  absl::StatusOr<SaveAgentTaskRequest> req = mongodb::codec::FromJson<SaveAgentTaskRequest>(body);
  // Must come before the loops, since the request exists only on success.
  if (!req.ok()) return req.status();
  for (ValueMap& unit : req->sd_controller_params) NumbersToDoubles(unit);
  for (ValueMap& unit : req->sd_adetailer_params) NumbersToDoubles(unit);
  return req;
}

nlohmann::ordered_json ToJson(const PowerDetail& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (d.check_point_cnt != 0) j["checkPointCnt"] = d.check_point_cnt;
  if (d.sd_sampling_method_cnt != 0) j["sdSamplingMethodCnt"] = d.sd_sampling_method_cnt;
  if (d.pos_prompt_cnt != 0) j["posPromptCnt"] = d.pos_prompt_cnt;
  if (d.total_execute_cnt != 0) j["totalExecuteCnt"] = d.total_execute_cnt;
  if (d.per_execute_power_consume != 0) j["perExecutePowerConsume"] = d.per_execute_power_consume;
  if (d.total_execute_power_consume != 0) {
    j["totalExecutePowerConsume"] = d.total_execute_power_consume;
  }
  if (!d.schedule_strategy.empty()) j["scheduleStrategy"] = d.schedule_strategy;
  return j;
}

nlohmann::ordered_json ToJson(const SaveAgentTaskResponse& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!r.task_id.empty()) j["taskId"] = r.task_id;
  // Tested for presence, not emptiness: an empty show image is still written as "".
  if (r.show_image.has_value()) j["showImage"] = *r.show_image;
  if (r.power != 0) j["power"] = r.power;
  if (r.power_detail.has_value()) j["powerDetail"] = ToJson(*r.power_detail);
  return j;
}

nlohmann::ordered_json ToJson(const ExecuteAgentTaskResponse& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!r.execution_id.empty()) j["executionId"] = r.execution_id;
  if (!r.execution_ids.empty()) j["executionIds"] = r.execution_ids;
  if (!r.task_id.empty()) j["taskId"] = r.task_id;
  // Written even at 0, so that a balance of nothing still reaches the client as a number.
  j["powerBalanceAmount"] = r.power_balance_amount;
  if (r.power != 0) j["powerConsumption"] = r.power;
  return j;
}

}  // namespace kavrel::schema
