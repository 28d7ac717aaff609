/*
 * Checks how save bodies are read and the exact text of the responses. The request tests go from
 * JSON text through ParseSaveAgentTaskRequest; the response test compares whole dumps, so key
 * order and omitted keys count too.
 */
#include "appserver/biz/schema/schema.h"

#include <gtest/gtest.h>

namespace kavrel::schema {
namespace {

using mongodb::codec::Value;

// Malformed JSON text makes json::parse throw, so a failed status here comes from the record's
// types, not from syntax.
absl::StatusOr<SaveAgentTaskRequest> Parse(const std::string& text) {
  return ParseSaveAgentTaskRequest(nlohmann::json::parse(text));
}

TEST(BizSchemaSaveRequest, TellsAbsentNullAndEmptyApart) {
  auto absent = Parse(R"({"agentName":"model"})");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->agent_name, "model");
  EXPECT_FALSE(absent->task_id.has_value());
  EXPECT_FALSE(absent->image.has_value());

  // Null is no type error, even for the list and the bool, which have no unset state.
  auto null = Parse(R"({"taskId":null,"image":null,"tagIds":null,"batchTask":null})");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null->task_id.has_value());
  EXPECT_FALSE(null->image.has_value());
  EXPECT_TRUE(null->tag_ids.empty());

  auto empty = Parse(R"({"taskId":"","image":"","posPrompt":""})");
  ASSERT_TRUE(empty.ok());
  // Comparing an optional with "" also fails when it is unset, so this proves presence as well.
  EXPECT_EQ(empty->task_id, "");
  EXPECT_EQ(empty->image, "");
  EXPECT_EQ(empty->pos_prompt, "");
}

TEST(BizSchemaSaveRequest, WrongTypesFail) {
  // One bad key per body, with no conversion accepted: "5" and 5.5 do not become an integer, and a
  // single wrong element such as "2" in tagIds fails the whole body.
  const char* cases[] = {
      R"({"agentName":5})",          R"({"taskId":12})",           R"({"locationId":"5"})",
      R"({"locationId":5.5})",       R"({"tagIds":[1,"2"]})",      R"({"tagIds":{}})",
      R"({"batchTask":"true"})",     R"({"sdLora":[{"id":3}]})",   R"({"sdCfgScale":"7"})",
      R"({"sdControllerParams":[1]})", R"({"sdWidthAndHeight":[]})", R"({"batchCount":4})",
  };
  for (const char* c : cases) EXPECT_FALSE(Parse(c).ok()) << c;
}

TEST(BizSchemaSaveRequest, ReadsEveryKindOfField) {
  // Whole numbers stand where doubles are stored, a null takes the place of a unit, and an
  // undeclared key is added to show that it does not fail the body.
  auto r = Parse(R"({"agentName":"text2image","paramType":"Text2Image","batchCount":"8",
      "tagIds":[1,2],"denoiseType":3,"sdLora":[{"id":"l1","weight":0.5},{"weight":1}],
      "sdWidthAndHeight":{"width":512},"sdCfgScale":7,"sdHrEnable":false,
      "sdControllerParams":[{"weight":1,"nested":{"n":[2]}},null],"batchTask":true,
      "scheduleStrategy":"offPeak","sdCheckpoints":["a","b"],"unknown":{"x":1}})");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->batch_count, "8");
  EXPECT_EQ(r->tag_ids, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(r->denoise_type, 3);
  ASSERT_EQ(r->sd_lora.size(), 2u);
  EXPECT_EQ(r->sd_lora[0].id, "l1");
  EXPECT_FALSE(r->sd_lora[1].id.has_value());
  EXPECT_EQ(r->sd_width_and_height.width, 512);
  EXPECT_FALSE(r->sd_width_and_height.height.has_value());
  EXPECT_EQ(r->sd_cfg_scale, 7.0);
  EXPECT_EQ(r->sd_hr_enable, false);
  ASSERT_EQ(r->sd_controller_params.size(), 2u);
  // Widening must reach the 1 at the top of the unit and the 2 in a list inside a nested map.
  EXPECT_TRUE(r->sd_controller_params[0].at("weight").Is<double>());
  const auto* nested = r->sd_controller_params[0].at("nested").Get<ValueMap>();
  ASSERT_NE(nested, nullptr);
  EXPECT_TRUE(nested->at("n").Get<mongodb::codec::ValueList>()->at(0).Is<double>());
  // The null unit keeps its place in the list as an empty map.
  EXPECT_TRUE(r->sd_controller_params[1].empty());
  EXPECT_TRUE(r->batch_task);
  EXPECT_EQ(r->sd_checkpoints, (std::vector<std::string>{"a", "b"}));
}

TEST(BizSchemaResponses, KeysAndOmissions) {
  EXPECT_EQ(ToJson(SaveAgentTaskResponse{"t", std::nullopt, 40, std::nullopt}).dump(),
            R"({"taskId":"t","power":40})");
  // The show image "" is kept, while power 0 and the zero counts disappear.
  EXPECT_EQ(ToJson(SaveAgentTaskResponse{"t", "", 0, PowerDetail{.check_point_cnt = 2,
                                                                   .schedule_strategy = "balance"}})
                .dump(),
            R"({"taskId":"t","showImage":"","powerDetail":{"checkPointCnt":2,"scheduleStrategy":"balance"}})");
  EXPECT_EQ(ToJson(ExecuteAgentTaskResponse{"e", {}, "t", 0, 10}).dump(),
            R"({"executionId":"e","taskId":"t","powerBalanceAmount":0,"powerConsumption":10})");
  EXPECT_EQ(ToJson(ExecuteAgentTaskResponse{"", {"a", "b"}, "t", 5, 0}).dump(),
            R"({"executionIds":["a","b"],"taskId":"t","powerBalanceAmount":5})");
}

}  // namespace
}  // namespace kavrel::schema
