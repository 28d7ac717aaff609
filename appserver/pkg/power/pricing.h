// Power prices: the price of one image from its request parameters, and the split and total
// price of a batch task run under a scheduling strategy.
//
//   int64_t per_image = power::CalculatePower(params);        // 5 for a plain text-to-image run
//   KAVREL_ASSIGN_OR_RETURN(auto priced, power::CalculatePowerCommon(params, batch));
//   // priced.total, priced.split (set for batch tasks)
//
// Thread-safety: pure functions over the request and the catalogue's built-in step table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "nlohmann/json.hpp"

namespace kavrel::power {

// Pricing input of a batch task.
struct BatchAgentTaskParam {
  std::optional<std::string> pos_prompt;
  bool batch_task = false;
  std::string schedule_strategy;
  std::vector<std::string> sd_checkpoints;
  std::vector<std::string> sd_sampling_methods;
};

// Pricing output of a batch task.
struct BatchTaskSplitInfo {
  int64_t check_point_cnt = 0;
  int64_t sd_sampling_method_cnt = 0;
  int64_t pos_prompt_cnt = 0;
  int64_t total_execute_cnt = 0;
  int64_t per_execute_unit_power_consume = 0;  // one image under the strategy
  int64_t per_execute_power_consume = 0;       // one execution
  int64_t total_execute_power_consume = 0;     // the whole batch
  std::string schedule_strategy;
  std::vector<std::string> prompts{""};  // always one empty text
};
// JSON form; every field is left out when empty.
nlohmann::json ToJson(const BatchTaskSplitInfo& info);

// The factor of a scheduling strategy: "balance" 1, "immediate" 4, "offPeak" 0.5; nullopt for
// any other value.
std::optional<double> StrategyFactor(const std::string& strategy);

// Price of one image: 5 for "Text2Image", 10 for any other parameter type; for "Text2Image" and
// "Image2Image", every extra beyond the first two (a ControlNet unit, an ADetailer unit, each
// whole 10 steps above 20) adds 5.
int64_t CalculatePower(const model::AgentRequestParams& params);

struct PowerQuote {
  int64_t total = 0;
  std::optional<BatchTaskSplitInfo> split;  // only for batch tasks with a strategy
};

// Not a batch task (or no strategy): the per-image price, no split. A batch task: the price of
// the whole batch with its split. An unknown strategy is refused (InvalidArgument) rather than
// priced at 0, and so is a positive prompt whose wildcard expansion exceeds the prompt limit.
absl::StatusOr<PowerQuote> CalculatePowerCommon(const model::AgentRequestParams& params,
                                                const BatchAgentTaskParam& batch);

}  // namespace kavrel::power
