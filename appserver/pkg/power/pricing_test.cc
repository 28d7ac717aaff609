/*
 * Pins the prices that `CalculatePower` and `CalculatePowerCommon` give, and the JSON form of the
 * batch split. `Params` builds a request from plain counts, so a table row reads as type, extras,
 * steps and expected price. The first test fixes the price of a single image; the batch tests
 * build on those numbers with a strategy factor, the batch count and the number of executions.
 */
#include "appserver/pkg/power/pricing.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kavrel::power {
namespace {

// Only the number of controlnets and adetailers is set; their entries stay default-constructed.
// `playground_params` is filled even when both counts are 0, so the case without it has to be
// built by hand.
model::AgentRequestParams Params(std::string type, int controlnets, int adetailers, int steps,
                                 int64_t batch_count = 1) {
  model::AgentRequestParams p;
  p.param_type = std::move(type);
  p.batch_count = batch_count;
  model::PlaygroundParams pg;
  pg.sd_controller_params.resize(controlnets);
  pg.sd_adetailer_params.resize(adetailers);
  pg.sd_sampling_steps = std::to_string(steps);
  p.playground_params = pg;
  return p;
}

TEST(CalculatePower, CaseTable) {
  struct Case {
    const char* type;
    int controlnets, adetailers, steps;
    int64_t price;
  };
  // Rows differ in few inputs to show what moves the price: for Text2Image one controlnet and one
  // adetailer at 20 steps still cost 5, while the same pair at 40 steps costs 15.
  const Case cases[] = {
      {"Text2Image", 0, 0, 20, 5},   {"Text2Image", 1, 1, 20, 5},   {"Text2Image", 1, 1, 40, 15},
      {"Image2Image", 1, 1, 30, 15}, {"Image2Image", 2, 1, 30, 20}, {"Image2Image", 0, 0, 60, 20},
      {"Image2Image", 1, 1, 40, 20}, {"template", 3, 3, 50, 10},    {"prompt", 0, 0, 60, 10},
      // A step id the catalogue does not know counts 0 steps.
      {"Text2Image", 2, 2, 25, 15},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalculatePower(Params(c.type, c.controlnets, c.adetailers, c.steps)), c.price)
        << c.type << " " << c.controlnets << "/" << c.adetailers << "/" << c.steps;
  }
  model::AgentRequestParams bare;
  bare.param_type = "Text2Image";
  EXPECT_EQ(CalculatePower(bare), 5) << "missing playground parameters count 0";
}

TEST(CalculatePowerCommon, BatchPricesPerStrategyWithOffPeakRoundedUp) {
  struct Case {
    const char* name;
    model::AgentRequestParams params;
    BatchAgentTaskParam batch;
    int64_t total, per_unit, per_execution, executions;
  };
  // The numbers multiply up. In the first row the image price 5 is halved to 2.5 and rounded up to
  // 3, times 4 images is 12 per execution; two prompt variants times two entries in the first list
  // give 4 executions, so 48 in total.
  const Case cases[] = {
      {"off-peak 2.5 rounds up to 3", Params("Text2Image", 0, 0, 20, 4),
       {"a {red|blue} car", true, "offPeak", {"c1", "c2"}, {}}, 48, 3, 12, 4},
      {"immediate quadruples", Params("Image2Image", 0, 0, 20, 1),
       {std::nullopt, true, "immediate", {}, {}}, 40, 40, 40, 1},
      {"balance with samplers", Params("Text2Image", 0, 0, 20, 2),
       {"", true, "balance", {"c1"}, {"Eulera", "DDIM", "UniPC"}}, 30, 5, 10, 3},
      {"off-peak of an odd price", Params("Image2Image", 1, 1, 30, 1),
       {"{a|b|c}", true, "offPeak", {}, {}}, 24, 8, 8, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto quote = CalculatePowerCommon(c.params, c.batch);
    // The ASSERT lines guard the dereferences below; a failure leaves the whole test, so later
    // rows do not run.
    ASSERT_TRUE(quote.ok()) << quote.status();
    ASSERT_TRUE(quote->split.has_value());
    EXPECT_EQ(quote->total, c.total);
    EXPECT_EQ(quote->split->total_execute_power_consume, c.total);
    EXPECT_EQ(quote->split->per_execute_unit_power_consume, c.per_unit);
    EXPECT_EQ(quote->split->per_execute_power_consume, c.per_execution);
    EXPECT_EQ(quote->split->total_execute_cnt, c.executions);
    EXPECT_EQ(quote->split->schedule_strategy, c.batch.schedule_strategy);
    // The split carries one empty prompt in these rows, even where the request's prompt has
    // variants.
    EXPECT_THAT(quote->split->prompts, ::testing::ElementsAre(""));
  }
}

TEST(CalculatePowerCommon, NotABatchGivesThePerImagePrice) {
  // Either a false flag or an empty strategy is enough to turn batch pricing off. The batch count
  // of 8 must then not multiply: the quote stays 15, not 120, and has no split.
  for (const BatchAgentTaskParam& batch :
       {BatchAgentTaskParam{std::nullopt, false, "immediate", {}, {}},
        BatchAgentTaskParam{std::nullopt, true, "", {}, {}}}) {
    auto quote = CalculatePowerCommon(Params("Text2Image", 1, 1, 40, 8), batch);
    ASSERT_TRUE(quote.ok());
    EXPECT_EQ(quote->total, 15);
    EXPECT_FALSE(quote->split.has_value());
  }
}

TEST(CalculatePowerCommon, UnknownStrategyIsRefusedNotFree) {
  auto quote = CalculatePowerCommon(Params("Text2Image", 0, 0, 20, 4),
                                    {std::nullopt, true, "whenever", {}, {}});
  EXPECT_EQ(quote.status().code(), absl::StatusCode::kInvalidArgument);
  // The message has to name the rejected strategy, so the caller can tell which value was refused.
  EXPECT_THAT(std::string(quote.status().message()), ::testing::HasSubstr("whenever"));
}

TEST(BatchTaskSplitInfo, JsonLeavesOutEmptyFields) {
  BatchTaskSplitInfo info;
  info.total_execute_cnt = 2;
  // Only the count was set, yet `prompts` is still written, as a list with one empty string.
  EXPECT_EQ(ToJson(info), nlohmann::json({{"totalExecuteCnt", 2}, {"prompts", {""}}}));
}

}  // namespace
}  // namespace kavrel::power
