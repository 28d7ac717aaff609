/*
 * Turns request parameters into a power price in two stages. The first prices a single image by
 * its type and extras. The second returns that price unchanged for an ordinary request, or for a
 * batch scales it by the strategy's factor, rounds it up and multiplies it by the number of
 * combinations and images. An unknown strategy or a failed prompt count comes back as an error
 * status instead of a price.
 */
#include "appserver/pkg/power/pricing.h"

#include <cmath>

#include "appserver/pkg/agent/playground/queries.h"
#include "appserver/pkg/common/sprintf.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/tools/prompts.h"

namespace kavrel::power {

nlohmann::json ToJson(const BatchTaskSplitInfo& info) {
  nlohmann::json j = nlohmann::json::object();
  // Zero counts are left out, so a reader has to take a missing key as 0.
  auto put = [&](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  put("checkPointCnt", info.check_point_cnt);
  put("sdSamplingMethodCnt", info.sd_sampling_method_cnt);
  put("posPromptCnt", info.pos_prompt_cnt);
  put("totalExecuteCnt", info.total_execute_cnt);
  put("perExecuteUnitPowerConsume", info.per_execute_unit_power_consume);
  put("perExecutePowerConsume", info.per_execute_power_consume);
  put("totalExecutePowerConsume", info.total_execute_power_consume);
  if (!info.schedule_strategy.empty()) j["scheduleStrategy"] = info.schedule_strategy;
  if (!info.prompts.empty()) j["prompts"] = info.prompts;
  return j;
}

std::optional<double> StrategyFactor(const std::string& strategy) {
  namespace s = model::schedule_strategy;
  if (strategy == s::kBalance) return 1.0;
  if (strategy == s::kImmediate) return 4.0;
  if (strategy == s::kOffPeak) return 0.5;
  return std::nullopt;
}

int64_t CalculatePower(const model::AgentRequestParams& params) {
  namespace p = model::param_type;
  const bool text2image = params.param_type == p::kText2Image;
  const int64_t base = text2image ? 5 : 10;
  int64_t extras = 0;
  if ((text2image || params.param_type == p::kImage2Image) && params.playground_params) {
    const auto& pg = *params.playground_params;
    extras += static_cast<int64_t>(pg.sd_controller_params.size());
    extras += static_cast<int64_t>(pg.sd_adetailer_params.size());
    const int steps = playground::GetSdSamplingStepsValue(pg.sd_sampling_steps.value_or(""));
    // Integer division drops a started ten: 29 steps add nothing, 30 add one and 45 add two.
    if (steps > 20) extras += (steps - 20) / 10;
  }
  // Text-to-image with one ControlNet unit, one ADetailer unit and 40 steps has 1 + 1 + 2 = 4
  // extras and costs 5 + 5 * 2 = 15.
  return extras > 2 ? base + 5 * (extras - 2) : base;
}

absl::StatusOr<PowerQuote> CalculatePowerCommon(const model::AgentRequestParams& params,
                                                const BatchAgentTaskParam& batch) {
  const int64_t price = CalculatePower(params);
  if (!batch.batch_task || batch.schedule_strategy.empty()) return PowerQuote{price, std::nullopt};

  // An unknown strategy used to price every image at 0, making such a batch free.
  std::optional<double> factor = StrategyFactor(batch.schedule_strategy);
  if (!factor) {
    return absl::InvalidArgumentError(
        common::Sprintf("unknown schedule strategy:%v", batch.schedule_strategy));
  }
  // Starts at 1 because the counts are multiplied, and a 0 would make the whole batch free.
  int64_t prompt_cnt = 1;
  if (batch.pos_prompt && !batch.pos_prompt->empty()) {
    absl::StatusOr<uint64_t> n = tools::CountGeneratedPrompts(*batch.pos_prompt);
    if (!n.ok()) return n.status();
    prompt_cnt = static_cast<int64_t>(*n);
  }
  // An empty list counts as one choice for the same reason.
  const int64_t checkpoint_cnt =
      batch.sd_checkpoints.empty() ? 1 : static_cast<int64_t>(batch.sd_checkpoints.size());
  const int64_t sampler_cnt =
      batch.sd_sampling_methods.empty() ? 1 : static_cast<int64_t>(batch.sd_sampling_methods.size());

  BatchTaskSplitInfo split;
  split.check_point_cnt = checkpoint_cnt;
  split.sd_sampling_method_cnt = sampler_cnt;
  split.pos_prompt_cnt = prompt_cnt;
  split.total_execute_cnt = prompt_cnt * sampler_cnt * checkpoint_cnt;
  // Rounding up happens per image, before multiplying: 5 at factor 0.5 is 2.5 and becomes 3. With
  // 6 combinations and a batch count of 4, the total is 6 * 4 * 3 = 72, not 60.
  split.per_execute_unit_power_consume =
      static_cast<int64_t>(std::ceil(static_cast<double>(price) * *factor));
  split.per_execute_power_consume = split.per_execute_unit_power_consume * params.batch_count;
  split.total_execute_power_consume =
      split.total_execute_cnt * params.batch_count * split.per_execute_unit_power_consume;
  split.schedule_strategy = batch.schedule_strategy;
  // Copied out first, so the returned total does not depend on `split` once it has been moved
  // from.
  const int64_t total = split.total_execute_power_consume;
  return PowerQuote{total, std::move(split)};
}

}  // namespace kavrel::power
