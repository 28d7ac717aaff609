/*
 * Pins the stored form of the model types and the small rules in model.cc. GoldenCases builds the
 * values, and Case wraps each in two closures that hide its type, so a single loop can encode it,
 * compare it with the expected extended JSON and send it through decoding and encoding again. The
 * later tests cover what a golden case does not show: keys dropped on decoding, number types kept
 * in free-form maps, the separate JSON key names, and the functions for splits, transitions and
 * segmentation. A changed expectation here means that documents already stored may no longer fit
 * the code.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/codec/json_codec.h"
#include "appserver/pkg/mongodb/model/accounts.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "nlohmann/json.hpp"

namespace kavrel::model {
namespace {

using mongodb::codec::FromBson;
using mongodb::codec::FromJson;
using mongodb::codec::ToBson;
using mongodb::codec::ToJson;

// The odd 123 milliseconds show up a loss of precision: a codec that cut times to seconds would
// fail the cases using it.
constexpr int64_t kMs = 1700000000123;
// Dereferenced at start-up without a check, so the text has to stay a valid id of 24 hex digits.
const ObjectId kId = *ObjectId::FromHex("65a1b2c3d4e5f60718293a4b");
// The zero Time, midnight UTC on 1 January of year 1, counted in milliseconds from 1970. Types
// that write their times unconditionally encode an unset time as this.
const char* kZeroDate = R"({"$date": {"$numberLong": "-62135596800000"}})";

// A parse failure is recorded with EXPECT, since ASSERT needs a function returning void, and the
// caller goes on with an empty document.
mongo::Doc Json(const std::string& ext_json) {
  auto doc = mongo::Doc::FromJson(ext_json);
  EXPECT_TRUE(doc.ok()) << doc.status() << " in " << ext_json;
  return doc.ok() ? *doc : mongo::Doc();
}

// Canonical extended JSON carries a 64-bit number as a string, hence the inner quotes: 5 gives
// {"$date": {"$numberLong": "5"}}.
std::string Date(int64_t ms) {
  return R"({"$date": {"$numberLong": ")" + std::to_string(ms) + R"("}})";
}

// Each case encodes a document and compares it byte for byte (key order and BSON types) with the
// expected extended JSON, then decodes it again and re-encodes: the round trip must be stable.
struct GoldenCase {
  std::string name;
  std::function<mongo::Doc()> encode;
  std::function<absl::StatusOr<mongo::Doc>(const mongo::Doc&)> round_trip;
  std::string want;
};

// T is deduced from the value passed in, so the round trip decodes into the same type that was
// encoded. The encode closure holds its own copy, which lets a case outlive the local variable it
// was built from.
template <typename T>
GoldenCase Case(std::string name, T value, std::string want) {
  return GoldenCase{
      std::move(name), [value] { return ToBson(value); },
      [](const mongo::Doc& doc) -> absl::StatusOr<mongo::Doc> {
        auto back = FromBson<T>(doc);
        if (!back.ok()) return back.status();
        return ToBson(*back);
      },
      std::move(want)};
}

std::vector<GoldenCase> GoldenCases() {
  std::vector<GoldenCase> cases;

  AgentTaskExecutionUnit unit;
  unit.id = kId;
  unit.uid = "u1";
  unit.idx = 1;
  unit.status = "PreProcess";
  unit.progress = 0.5;
  unit.create_time = Time::FromUnixMillis(kMs);
  cases.push_back(Case("unit: idx is int32, empty keys left out, isDeleted always", unit,
                       R"({"_id": {"$oid": "65a1b2c3d4e5f60718293a4b"}, "uid": "u1",
                           "idx": {"$numberInt": "1"}, "status": "PreProcess",
                           "progress": {"$numberDouble": "0.5"}, "isDeleted": false,
                           "createTime": )" + Date(kMs) + "}"));

  AgentTaskExecutionUnit unit_results;
  unit_results.results = {{.is_nsfw = false, .final_image = "http://f/a.png"},
                          {.is_nsfw = true, .nsfw_image = "http://f/b.png", .is_star = true}};
  unit_results.retry_time = 2;
  cases.push_back(Case("unit results keep only set keys", unit_results,
                       R"({"results": [{"finalImage": "http://f/a.png"},
                           {"isNsfw": true, "nsfwImage": "http://f/b.png", "isStar": true}],
                           "isDeleted": false, "retryTime": {"$numberInt": "2"}})"));

  AgentTask task;
  task.number = 1;
  task.name = "t";
  task.request_params = AgentRequestParams{};
  task.request_params->param_type = "prompt";
  task.request_params->batch_count = 4;
  task.request_params->show_image = "http://s";
  task.request_params->mask_base64 = "data:image/png;base64,AA";
  task.request_params->mask_type = "rgb";
  // The elements of this list come out as int32 when small, while replicateFromTaskNo is expected
  // as int64 even for 7.
  task.request_params->tag_ids = {3, 5};
  task.request_params->replicate_from_task_no = 7;
  task.last_run_time = Time::FromUnixMillis(kMs);
  cases.push_back(Case("task: number int64, request keys as stored", task,
                       R"({"number": {"$numberLong": "1"}, "name": "t",
                           "requestParams": {"paramType": "prompt",
                             "batchcount": {"$numberInt": "4"}, "showimage": "http://s",
                             "maskbase64": "data:image/png;base64,AA", "masktype": "rgb",
                             "tagIds": [{"$numberInt": "3"}, {"$numberInt": "5"}],
                             "replicateFromTaskNo": {"$numberLong": "7"}},
                           "isDeleted": false, "lastRunTime": )" + Date(kMs) + "}"));

  AgentRequestParams playground;
  playground.playground_params = PlaygroundParams{};
  // The member id is stored under "key" in BSON but appears as "id" in JSON, which
  // RequestParamsUseTheApiKeys checks.
  playground.playground_params->sd_lora = {{.id = "lora1", .weight = 0.8}};
  playground.playground_params->sd_seed = 42;
  playground.playground_params->sd_inpaint = 1;
  // Explicitly set to false, and still written: the field tells an unset value from a set one,
  // unlike a plain bool with kOmitEmpty.
  playground.playground_params->sd_hr_enable = false;
  cases.push_back(Case("playground without a size still stores sdWidthAndHeight", playground,
                       R"({"playgroundParams": {"sdLora": [{"key": "lora1",
                             "weight": {"$numberDouble": "0.8"}}],
                           "sdWidthAndHeight": {}, "sdInpaint": {"$numberInt": "1"},
                           "sdSeed": {"$numberLong": "42"}, "sdHrEnable": false}})"));

  PlaygroundParams sized;
  sized.sd_width_and_height.width = 512;
  cases.push_back(Case("a size is int64", sized,
                       R"({"sdWidthAndHeight": {"width": {"$numberLong": "512"}}})"));

  AgentTaskExecution execution;
  execution.execute_seq = 2;
  execution.api_key_id = 9;
  execution.status = "Pending";
  execution.webui_inference_options = WebuiInferenceOptions{
      .checkpoint = "c", .queue = "free", .priority = 3, .sd_webui_options = {{"vae", "v"}}};
  // Listed with steps first but expected with prompt first, because the map is written in key
  // order.
  execution.inference_params = {{"steps", Value(int32_t{20})}, {"prompt", Value("x")}};
  cases.push_back(Case("execution: executeSeq and apiKeyId int64", execution,
                       R"({"executeSeq": {"$numberLong": "2"}, "apiKeyId": {"$numberLong": "9"},
                           "status": "Pending", "isDeleted": false,
                           "webuiInferenceOptions": {"checkpoint": "c", "queue": "free",
                             "priority": {"$numberInt": "3"}, "sdWebuiOptions": {"vae": "v"}},
                           "inferenceParams": {"prompt": "x", "steps": {"$numberInt": "20"}}})"));

  AgentBatchTask batch;
  batch.status = "init";
  batch.split_params = MakeSplitParams({"c"}, {"s"}, {"p"});
  cases.push_back(Case("batch task: counters always written", batch,
                       R"({"totalCount": {"$numberInt": "0"}, "successCount": {"$numberInt": "0"},
                           "failedCount": {"$numberInt": "0"}, "suspendCount": {"$numberInt": "0"},
                           "status": "init", "splitParams": [{"sdCheckpoint": "c",
                             "sdSamplingMethod": "s", "posPrompt": "p", "status": "init"}],
                           "isDeleted": false})"));

  AsyncTask async_task;
  // The id is the task type, an underscore and the biz id. The biz id contains an underscore
  // itself, so the id cannot be taken apart at its last one.
  async_task.id = "UpScale_http://x/a_b.png";
  async_task.biz_id = "http://x/a_b.png";
  async_task.task_type = "UpScale";
  async_task.status = "Pending";
  async_task.create_time = Time::FromUnixMillis(kMs);
  cases.push_back(Case("async task without options: no queue, maxRetry or payload", async_task,
                       R"({"_id": "UpScale_http://x/a_b.png", "bizId": "http://x/a_b.png",
                           "taskType": "UpScale", "status": "Pending", "isDeleted": false,
                           "createTime": )" + Date(kMs) + "}"));

  // Unlike the async task above, which leaves unset keys out, this type writes empty strings and
  // zero times too.
  cases.push_back(Case("upscale task writes zero times", UpscaleTask{.image = "i"},
                       R"({"_id": "i", "uid": "", "unitId": "", "status": "",
                           "isDeleted": false, "createTime": )" + std::string(kZeroDate) +
                           R"(, "updateTime": )" + kZeroDate + "}"));
  cases.push_back(Case("face detect task writes zero times", FaceDetectTask{},
                       R"({"_id": "", "image": "", "maskBase64": "", "status": "",
                           "isDeleted": false, "createTime": )" + std::string(kZeroDate) +
                           R"(, "updateTime": )" + kZeroDate + "}"));
  cases.push_back(Case("showcase badge writes a zero time", ShowcaseBadge{.id = "b"},
                       R"({"_id": "b", "updateTime": )" + std::string(kZeroDate) + "}"));
  cases.push_back(Case("body segmentation writes absent images as null", ImageSegmentBody{},
                       R"({"base64Mask": null, "base64MaskedImage": null})"));
  // The data member is left null and so is not written; the key of the file stands in its place.
  // SegmentRecordState accepts either one.
  cases.push_back(Case("image segment with the result in the file store",
                       ImageSegment{.task_id = "t", .segment_data_cos_key = "k.segmentAnythingData"},
                       R"({"_id": "t", "segmentDataCosKey": "k.segmentAnythingData"})"));
  cases.push_back(Case("id sequence is int64", IdSeq{.id = "task_number", .seq = 3},
                       R"({"_id": "task_number", "seq": {"$numberLong": "3"}})"));
  cases.push_back(Case("user badge holds one time per category",
                       UserBadge{.id = "u", .showcase_last_view_time = {{"model", Time::FromUnixMillis(kMs)}}},
                       R"({"_id": "u", "showcaseLastViewTime": {"model": )" + Date(kMs) + "}}"));
  cases.push_back(Case("merchant: allowNsfw always", MerchantDoc{.email = "a@b"},
                       R"({"email": "a@b", "allowNsfw": false})"));
  cases.push_back(Case("plan: three flags always", Plan{.id = "Free"},
                       R"({"_id": "Free", "isDeleted": false, "isDefault": false,
                           "isExtraPurchasable": false})"));
  // The id is an int64_t in the struct, yet 3 is expected as an int32 because its table entry has
  // no kInt64.
  cases.push_back(Case("fashion model: int id and always-written keys",
                       AgentFashionModel{.id = 3, .gender = "female"},
                       R"({"_id": {"$numberInt": "3"}, "gender": "female", "useBra": false,
                           "checkpoint": "", "vae": "", "agentVersion": ""})"));
  cases.push_back(Case("tag: only agentVersion always", Img2ImgTag{.id = 1, .name = "n"},
                       R"({"_id": {"$numberInt": "1"}, "name": "n", "agentVersion": ""})"));
  // The id is left unset, so the zero ObjectId must not reach the document; writing it would give
  // each new record the same _id. The single detail item covers the full amount of 2.
  UserPowerUsageRecord usage{.user_id = "u", .biz_type = "GenerateImage", .status = "PreConsume",
                             .amount = 2,
                             .consumption_detail = {{.power_package_id = kId, .amount = 2}}};
  cases.push_back(Case("usage record: amounts int64, no _id", usage,
                       R"({"userId": "u", "bizType": "GenerateImage", "status": "PreConsume",
                           "amount": {"$numberLong": "2"}, "consumptionDetail": [{
                             "powerPackageId": {"$oid": "65a1b2c3d4e5f60718293a4b"},
                             "amount": {"$numberLong": "2"}}]})"));
  cases.push_back(Case("upload record writes every key",
                       UploadRecord{.file_ext = ".png", .size = 10},
                       R"({"fileExt": ".png", "cosFile": "", "size": {"$numberLong": "10"},
                           "uid": "", "originalFilename": "", "createTime": )" +
                           std::string(kZeroDate) + "}"));
  return cases;
}

TEST(ModelGoldenTest, EncodesExactlyAndRoundTrips) {
  for (const GoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    mongo::Doc got = c.encode();
    mongo::Doc want = Json(c.want);
    EXPECT_EQ(got, want) << "got  " << got.ToCanonicalJson() << "\nwant "
                         << want.ToCanonicalJson();
    absl::StatusOr<mongo::Doc> again = c.round_trip(got);
    // ASSERT, since reading *again needs a value. It ends the whole test, so the cases after a
    // failed decode do not run.
    ASSERT_TRUE(again.ok()) << again.status();
    // Compared with got rather than want, so this tests stability alone and a wrong encoding is
    // reported once, above.
    EXPECT_EQ(*again, got) << again->ToCanonicalJson();
  }
}

TEST(ModelGoldenTest, ExecutionIgnoresErrorMsgAndUnknownKeys) {
  // executeSeq is given as an int32 here although it is written as int64, so decoding has to
  // accept both widths.
  auto execution = FromBson<AgentTaskExecution>(Json(R"({"status": "Success",
      "errorMsg": "boom", "somethingNew": {"a": 1}, "executeSeq": {"$numberInt": "4"}})"));
  ASSERT_TRUE(execution.ok()) << execution.status();
  EXPECT_EQ(execution->status, "Success");
  EXPECT_EQ(execution->execute_seq, 4);
  // Keys without a member are lost on the way through: replacing a stored execution with the
  // re-encoded document would remove its errorMsg.
  EXPECT_FALSE(ToBson(*execution).Has("errorMsg"));
}

TEST(ModelGoldenTest, PlanBenefitDataKeepsStoredNumberTypes) {
  // The same number 5 as int32 and as int64, then a double. Lookup<int32_t> finds the first and
  // returns null for the others, so decoding must not unify the types.
  auto plan = FromBson<Plan>(Json(R"({"_id": "Pro", "benefits": [
      {"type": "ExecutionLimitation", "data": {"limit": {"$numberInt": "5"}}},
      {"type": "ResolutionLimitation", "data": {"limit": {"$numberLong": "5"}}},
      {"type": "Concurrency", "data": {"amount": 2.0}}]})"));
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_EQ(plan->benefits.size(), 3u);
  EXPECT_NE(mongodb::codec::Lookup<int32_t>(plan->benefits[0].data, "limit"), nullptr);
  EXPECT_EQ(mongodb::codec::Lookup<int32_t>(plan->benefits[1].data, "limit"), nullptr);
  EXPECT_EQ(mongodb::codec::Lookup<int32_t>(plan->benefits[2].data, "amount"), nullptr);
}

TEST(ModelJsonTest, RequestParamsUseTheApiKeys) {
  AgentRequestParams params;
  params.batch_count = 2;
  params.show_image = "s";
  params.mask_base64 = "m";
  params.mask_type = "rgb";
  params.playground_params = PlaygroundParams{};
  params.playground_params->sd_lora = {{.id = "l"}};
  // nlohmann objects compare by content, so unlike the BSON cases this does not check key order.
  EXPECT_EQ(ToJson(params), nlohmann::json::parse(R"({"batchCount": 2, "showImage": "s",
      "mask": "m", "maskType": "rgb", "playgroundParams": {"sdLora": [{"id": "l"}],
      "sdWidthAndHeight": {}}})"));
  // batchcount is the BSON spelling and must be ignored in JSON: the result is 3 from batchCount,
  // not 9.
  auto back = FromJson<AgentRequestParams>(nlohmann::json::parse(R"({"batchCount": 3,
      "mask": "x", "batchcount": 9, "tagIds": [1, 2],
      "playgroundParams": {"sdControllerParams": [{"weight": 1.5, "module": "canny"}]}})"));
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(back->batch_count, 3);
  EXPECT_EQ(back->mask_base64, std::optional<std::string>("x"));
  EXPECT_EQ(back->tag_ids, (std::vector<int64_t>{1, 2}));
  ASSERT_EQ(back->playground_params->sd_controller_params.size(), 1u);
  EXPECT_EQ(*mongodb::codec::Lookup<std::string>(
                back->playground_params->sd_controller_params[0], "module"),
            "canny");
}

TEST(ModelTest, SplitParamsVaryCheckpointsSlowestPromptsFastest) {
  // 2 checkpoints, 1 sampler and 2 prompts give 4 splits: c1 p1, c1 p2, c2 p1, c2 p2. Indexes 1
  // and 2 lie on either side of the change of checkpoint, where a different loop order would show.
  auto splits = MakeSplitParams({"c1", "c2"}, {"s"}, {"p1", "p2"});
  ASSERT_EQ(splits.size(), 4u);
  EXPECT_EQ(splits[1].sd_checkpoint, "c1");
  EXPECT_EQ(splits[1].pos_prompt, "p2");
  EXPECT_EQ(splits[2].sd_checkpoint, "c2");
  EXPECT_EQ(splits[2].pos_prompt, "p1");
  // One empty list leaves no combination, so the result is empty rather than a split with a blank
  // sampler.
  EXPECT_TRUE(MakeSplitParams({"c"}, {}, {"p"}).empty());
}

TEST(ModelTest, TransitionsFilterOnTheirStartingStates) {
  EXPECT_TRUE(unit_transition::kSucceed.AllowedFrom("Running"));
  EXPECT_FALSE(unit_transition::kSucceed.AllowedFrom("PreProcess"));
  EXPECT_FALSE(execution_transition::kErrorFinish.AllowedFrom("Success"));
  EXPECT_TRUE(batch_transition::kRun.AllowedFrom("finished"));

  // The three documents cover the branches of AppendFromFilter: one state gives plain equality,
  // several give $in, and a transition without listed states adds nothing.
  mongo::Doc one, many, any;
  AppendFromFilter(one, "status", execution_transition::kPreProcessDone);
  AppendFromFilter(many, "status", unit_transition::kFail);
  AppendFromFilter(any, "status", batch_transition::kFinish);
  EXPECT_EQ(one, Json(R"({"status": "PreProcess"})"));
  EXPECT_EQ(many, Json(R"({"status": {"$in": ["PreProcess", "Pending", "Running"]}})"));
  EXPECT_TRUE(any.empty());
}

TEST(ModelTest, InitialSegmentationFollowsTheCategory) {
  EXPECT_EQ(InitialSegmentStatus("model"), "Pending");
  EXPECT_EQ(InitialSegmentStatus("product"), "Closed");
  EXPECT_EQ(InitialSegmentBodyStatus("toy"), "Pending");
  EXPECT_EQ(InitialSegmentBodyStatus("model"), "Closed");
  // Version 1 is behind the current 2. The next record is current but holds neither data nor a
  // file key, so it is an error, and the last shows that a file key alone is enough.
  EXPECT_EQ(SegmentRecordState(ImageSegment{.data = Value("x"), .version = 1}, 2), "OutOfDate");
  EXPECT_EQ(SegmentRecordState(ImageSegment{.version = 2}, 2), "Error");
  EXPECT_EQ(SegmentRecordState(ImageSegment{.version = 2, .segment_data_cos_key = "k"}, 2),
            "Success");
}

}  // namespace
}  // namespace kavrel::model
