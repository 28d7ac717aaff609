// Every builder from a seeded execution to the stored payload and options, compared with golden
// payloads (testdata/), and the building blocks that read the store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appserver/pkg/agent/executor/preprocess/builders.h"
#include "appserver/pkg/agent/executor/preprocess/metrics.h"
#include "appserver/pkg/agent/executor/preprocess/payload.h"
#include "appserver/pkg/agent/executor/preprocess/preprocess_testing.h"
#include "appserver/pkg/agent/executor/preprocess/processor.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/codec/value.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/tools/image_tools.h"
#include "base/base64.h"

namespace kavrel::preprocess {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using model::AgentRequestParams;
using model::PlaygroundParams;
namespace t = ::kavrel::preprocess::testing;
namespace et = ::kavrel::executor::testing;

// Sample count of the series whose first label has the value `success`, or 0 while there is no
// such series. The metrics live as long as the process and other tests add to them, so callers
// compare a reading before with one after.
double HistogramCount(prometheus::Family<prometheus::Histogram>& family, const char* success) {
  for (const auto& metric : family.Collect()) {
    for (const auto& m : metric.metric) {
      if (!m.label.empty() && m.label[0].value == success) return static_cast<double>(m.histogram.sample_count);
    }
  }
  return 0;
}

// Most tests go through Build, which seeds a run, preprocesses it and reads the stored result
// back. Tests that need to act between those steps, or that check one building block, do the steps
// themselves.
class BuildersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = &t::SetUp("preprocess_builders");
    ASSERT_TRUE(t::SeedCatalogue().ok());
    // The pictures have to differ in content, because Names() uses their encoded bytes as map
    // keys.
    show_ = t::Picture(96, 64, 1);
    show_path_ = t::PutPicture("show.png", show_);
    // Same size as the shown picture, and kept as a data URL because the request carries the mask
    // itself rather than a path.
    mask_ = t::DataUrl(t::Picture(96, 64, 2, /*alpha=*/true));
    replicate_ = t::Picture(64, 64, 3);
    replicate_path_ = t::PutPicture("replicate.png", replicate_);
    cn_ = t::Picture(32, 32, 4);
    cn_path_ = t::PutPicture("cn.png", cn_);
  }

  // Maps each picture as it appears in a payload to a short name, so that golden files and failure
  // messages stay readable. The mask is listed in its converted form, since that is what an "rgb"
  // request stores.
  std::map<std::string, std::string> Names() {
    return {{Base64Encode(show_), "show.png"},
            {tools::MaskConvert(mask_).value(), "mask"},
            {Base64Encode(replicate_), "replicate.png"},
            {Base64Encode(cn_), "cn.png"}};
  }

  // Common base of the picture requests. With mask type "rgb" the request's own mask is used; with
  // "rgba" it comes from the stored body segmentation of the task.
  AgentRequestParams ImageParams(const std::string& type) {
    AgentRequestParams p;
    p.param_type = type;
    p.batch_count = 2;
    p.show_image = show_path_;
    p.mask_base64 = mask_;
    p.mask_type = "rgb";
    return p;
  }

  // Seeds, preprocesses and reads back; the run is kept in run_.
  absl::StatusOr<json> Build(const std::string& agent, const AgentRequestParams& params) {
    // Failures are returned as they are, so tests can match the message of the builder that
    // refused.
    absl::StatusOr<et::SeededRun> run = t::SeedPreprocessRun(agent, params);
    if (!run.ok()) return run.status();
    // Kept before processing, so `run_` names this run even when the build fails.
    run_ = *run;
    if (absl::Status s = NewProcessor(run_.execution).Process(Context::Background()); !s.ok()) return s;
    absl::StatusOr<json> stored = t::StoredResult(run_.execution.id);
    if (!stored.ok()) return stored;
    // Swaps the encoded pictures for their names from Names(); a picture not listed there would
    // stay in full.
    return t::Placeholders(*stored, Names());
  }

  // A finished source execution with one unit, for the replicate builds.
  std::string SeedSource(const std::string& agent, const AgentRequestParams& params,
                         const std::optional<model::WebuiInferenceOptions>& options,
                         const std::optional<AgentRequestParams>& replicated = std::nullopt) {
    model::AgentTaskExecution source;
    source.id = mongo::ObjectId::Generate();
    source.uid = "someone";
    source.task_id = mongo::ObjectId::Generate().ToHex();
    source.agent_name = agent;
    source.agent_version = "v1.0";
    source.request_params = params;
    source.status = "Success";
    source.is_deleted = true;  // suspended sources are used all the same
    source.webui_inference_options = options;
    source.replicate_request_params = replicated;
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_TRUE(mongodb::MainDB().agent_task_execution.InsertOne(mongo::Background(),
                                                                  mongodb::codec::ToBson(source)).ok());
    model::AgentTaskExecutionUnit unit;
    unit.id = mongo::ObjectId::Generate();
    // The unit refers to its execution by the hex string, not by an ObjectId. Replicate builds
    // follow this link from the unit to the source settings.
    unit.execution_id = source.id.ToHex();
    // The fraction is there for DebugInfoOfAUnit, which expects 1234 from this text.
    unit.debug_info = R"({"seed": 1234.9, "prompt": "x"})";
    unit.status = "Success";
    EXPECT_TRUE(mongodb::MainDB().agent_task_execution_unit.InsertOne(mongo::Background(),
                                                                       mongodb::codec::ToBson(unit)).ok());
    // The unit's id and not the execution's, as a replicate request names the unit it copies.
    return unit.id.ToHex();
  }

  t::Env* env_ = nullptr;
  et::SeededRun run_;
  std::string show_, show_path_, mask_, replicate_, replicate_path_, cn_, cn_path_;
};

TEST_F(BuildersTest, Prompt) {
  AgentRequestParams p = ImageParams("prompt");
  p.pos_prompt = "a linen shirt";
  p.neg_prompt = "lowres";
  p.denoise_type = 13;
  auto got = Build("model", p);
  ASSERT_TRUE(got.ok()) << got.status();
  t::ExpectGolden("prompt", *got);
}

TEST_F(BuildersTest, TemplateFillsPlaceholders) {
  AgentRequestParams p = ImageParams("template");
  p.location_id = 101;
  p.fashion_model_id = 7;
  p.tag_ids = {11, 12};
  auto got = Build("model", p);
  ASSERT_TRUE(got.ok()) << got.status();
  // The fashion model and the two tags supply the words; "a ", " model, " and the following comma
  // belong to the template.
  EXPECT_EQ((*got)["payload"]["prompt"], "a female model, red dress, smiling, asian");
  t::ExpectGolden("template", *got);

  // Without a fashion model and tags the placeholders just go.
  AgentRequestParams bare = ImageParams("template");
  bare.location_id = 101;
  got = Build("model", bare);
  ASSERT_TRUE(got.ok()) << got.status();
  // The double space and the bare commas are the template's own text around empty placeholders;
  // nothing tidies them up.
  EXPECT_EQ((*got)["payload"]["prompt"], "a  model, , ");
}

TEST_F(BuildersTest, TextDescriptionRewriteAndTranslation) {
  // Read first, because earlier tests may have counted rewrites in the same process.
  const double rewrites = HistogramCount(PromptRewriteHistogram(), "true");
  AgentRequestParams p = ImageParams("textDescription");
  p.text_description = "沙滩上的红裙子";
  auto got = Build("model", p);
  ASSERT_TRUE(got.ok()) << got.status();
  // The stored prompt is the outcome of the rewrite and not the "template prompt" that was sent to
  // the service.
  EXPECT_EQ((*got)["payload"]["prompt"], "8k, raw photo, best quality, a red dress on a beach, soft light");
  t::ExpectGolden("text_description", *got);
  EXPECT_EQ(HistogramCount(PromptRewriteHistogram(), "true"), rewrites + 1);

  // The rewrite service got the whole payload with the description.
  json sent = json::parse(env_->rewrite->GetCounters().last_body);
  EXPECT_EQ(sent["textDescription"], "沙滩上的红裙子");
  EXPECT_EQ(sent["prompt"], "template prompt");
  EXPECT_TRUE(sent.contains("init_images"));

  // The payload before the rewrite is kept without its pictures, numbers as doubles.
  absl::StatusOr<mongo::Doc> doc =
      et::ReadDoc(mongodb::MainDB().agent_task_execution, mongo::Doc{{"_id", run_.execution.id}});
  ASSERT_TRUE(doc.ok());
  // Decoded into typed values, so that 30.0 as a double is told apart from an integer 30.
  mongodb::codec::ValueMap stored = mongodb::codec::ValueMapFromDoc(*doc);
  EXPECT_EQ(stored["paramsRewrite"], mongodb::codec::Value(true));
  const auto* original = stored["originalInferenceParams"].Get<mongodb::codec::ValueMap>();
  ASSERT_NE(original, nullptr);
  // Only the stored copy loses its pictures; the body sent to the rewrite service above still had
  // them.
  EXPECT_FALSE(original->contains("init_images"));
  EXPECT_FALSE(original->contains("mask"));
  EXPECT_EQ(original->at("textDescription"), mongodb::codec::Value("沙滩上的红裙子"));
  EXPECT_EQ(original->at("steps"), mongodb::codec::Value(30.0));
  EXPECT_EQ(original->at("inpainting_fill"), mongodb::codec::Value(1.0));
}

TEST_F(BuildersTest, TextDescriptionFailures) {
  const double failed = HistogramCount(PromptRewriteHistogram(), "false");
  AgentRequestParams p = ImageParams("textDescription");
  p.text_description = "沙滩上的红裙子";
  env_->rewrite->SetMode(standins::rewrite::Mode::kFailure);
  auto got = Build("model", p);
  // A failed rewrite fails the whole build; it does not fall back to the prompt from before the
  // rewrite.
  EXPECT_EQ(got.status().message(), "ParamsRewrite failed, response returned failure status:failed");
  EXPECT_EQ(HistogramCount(PromptRewriteHistogram(), "false"), failed + 1);

  // Back to success, so that the next two failures can come only from the translation.
  env_->rewrite->SetMode(standins::rewrite::Mode::kSuccess);
  p.text_description = "no translation for this";
  got = Build("model", p);
  EXPECT_EQ(got.status().message(), "translate to en failed");
  // With no translator installed the build gives the same message as for a text the translator
  // does not know. The description is put back to the known one, so only the missing translator
  // can be the cause.
  SetDescriptionTranslator(nullptr);
  p.text_description = "沙滩上的红裙子";
  got = Build("model", p);
  EXPECT_EQ(got.status().message(), "translate to en failed") << "no translator installed";
}

TEST_F(BuildersTest, ReplicateOfATemplateExecution) {
  AgentRequestParams source = ImageParams("template");
  source.location_id = 101;
  source.fashion_model_id = 7;
  source.tag_ids = {11};
  // The source has a checkpoint, a queue, a priority and a preference of its own, so the golden
  // file shows how each of them is treated in the replicate.
  const std::string unit = SeedSource(
      "model", source,
      model::WebuiInferenceOptions{.checkpoint = "ckpt-a", .vae = "vae-a", .queue = "vip", .priority = 5,
                                   .preference = {{"gpu", "a100"}}});
  AgentRequestParams p = ImageParams("replicate");
  p.replicate_from_image = replicate_path_;
  p.replicate_from_unit_id = unit;
  auto got = Build("model", p);
  ASSERT_TRUE(got.ok()) << got.status();
  t::ExpectGolden("replicate_template", *got);
  auto e = et::ReadExecution(run_.execution.id);
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE(e->replicate_request_params.has_value());
  // The settings taken from the source are stored in a field of their own, under the source's type
  // rather than "replicate".
  EXPECT_EQ(e->replicate_request_params->param_type, "template");
  EXPECT_EQ(e->replicate_request_params->tag_ids, std::vector<int64_t>{11});
  // Only a replicate made under the agent "replicate" records the source's agent name; compare
  // AgentReplicate.
  EXPECT_FALSE(e->replicate_request_params->replicate_from_task_agent_name.has_value());
  EXPECT_EQ(e->request_params->param_type, "replicate") << "the stored request is not changed";
  // The builder puts the source's location into the execution in memory only, so the stored
  // request still has none.
  EXPECT_FALSE(e->request_params->location_id.has_value());
}

TEST_F(BuildersTest, ReplicateOfATextDescriptionExecution) {
  AgentRequestParams source = ImageParams("textDescription");
  source.text_description = "沙滩上的红裙子";
  // Unlike in the previous test, the source keeps its checkpoint and VAE in the `sd_webui_options`
  // map and not in the separate fields.
  const std::string unit = SeedSource(
      "model", source, model::WebuiInferenceOptions{.sd_webui_options = {{"checkpoint", "ck"}, {"vae", "v"}},
                                                    .preference = {{"p", "q"}}});
  AgentRequestParams p = ImageParams("replicate");
  p.replicate_from_image = replicate_path_;
  p.replicate_from_unit_id = unit;
  auto got = Build("model", p);
  ASSERT_TRUE(got.ok()) << got.status();
  t::ExpectGolden("replicate_text_description", *got);
  auto e = et::ReadExecution(run_.execution.id);
  ASSERT_TRUE(e.ok());
  // The extra fields of the text-description save reach the store through a replicate build as
  // well.
  EXPECT_TRUE(e->params_rewrite);
  EXPECT_FALSE(e->original_inference_params.contains("init_images"));
}

TEST_F(BuildersTest, AgentReplicate) {
  AgentRequestParams source = ImageParams("prompt");
  source.pos_prompt = "the source's own prompt";
  // This source has no inference options, so the build also has to cope without them.
  const std::string unit = SeedSource("mannequin", source, std::nullopt);
  AgentRequestParams p = ImageParams("prompt");
  p.pos_prompt = "a replicated bag";
  p.replicate_from_image = replicate_path_;
  p.replicate_from_unit_id = unit;
  auto got = Build("replicate", p);
  ASSERT_TRUE(got.ok()) << got.status();
  t::ExpectGolden("agent_replicate", *got);
  auto e = et::ReadExecution(run_.execution.id);
  ASSERT_TRUE(e.ok());
  // The source ran under "mannequin" while this run's agent is "replicate"; the stored copy
  // records the former, together with the source's own prompt rather than the request's.
  EXPECT_EQ(e->replicate_request_params->replicate_from_task_agent_name, "mannequin");
  EXPECT_EQ(e->replicate_request_params->pos_prompt, "the source's own prompt");
}

TEST_F(BuildersTest, ReplicateRefusals) {
  AgentRequestParams source = ImageParams("prompt");
  const std::string unit = SeedSource("model", source, std::nullopt);

  // Under agent "replicate", a replicate of a replicate would choose itself without end.
  AgentRequestParams p = ImageParams("replicate");
  p.replicate_from_image = replicate_path_;
  p.replicate_from_unit_id = unit;
  EXPECT_EQ(Build("replicate", p).status().message(),
            "replicate Params Builder, unknown replicateType: replicate");

  // A playground source is refused; so is a missing picture.
  AgentRequestParams playground_source;
  playground_source.param_type = "Text2Image";
  // Only the unit changes, so the refusal is about the type of the source and not about the
  // request.
  p.replicate_from_unit_id = SeedSource("text2image", playground_source, std::nullopt);
  EXPECT_THAT(std::string(Build("model", p).status().message()),
              HasSubstr("not supported replicated paramType, paramType:Text2Image"));
  // The source is still the refused playground one, yet the error names the picture, which shows
  // that the picture is checked first.
  p.replicate_from_image = "";
  EXPECT_THAT(std::string(Build("model", p).status().message()),
              HasSubstr("replicate Params Prepare error, ReplicateFromImage"));
}

// A complete set, so a test can change or clear one field and put the outcome down to that field
// alone.
PlaygroundParams FullPlayground() {
  PlaygroundParams pg;
  // The checkpoint has to be one from the seeded catalogue: an unknown one fails the build, as
  // PlaygroundUnknownOptionIds shows.
  pg.sd_checkpoint = "realisticVisionV51_v51VAE.safetensors";
  pg.sd_vae = "vae-ft-mse-840000-ema-pruned.safetensors";
  pg.sd_clip_stop_at_last_layers = "2";
  // Each entry is appended to the prompt as <lora:id:weight>. The weights 0.8 and 1.0 show both
  // forms of the number, since 1.0 is written as 1.
  pg.sd_lora = {{.id = "add_detail", .weight = 0.8}, {.id = "product_light", .weight = 1.0}};
  pg.sd_sampling_method = "DPM++2MKarras";
  pg.sd_sampling_steps = "30";
  pg.sd_width_and_height = {.width = 768, .height = 1152};
  pg.sd_restore_faces = 1;
  pg.sd_cfg_scale = 6.5;
  pg.sd_seed = 42;
  pg.sd_subseed_strength = 0.2;
  pg.sd_hr_enable = true;
  pg.sd_hr_scale = 1.5;
  pg.sd_hr_upscaler = "Latent";
  pg.sd_hr_step = 10;
  return pg;
}

TEST_F(BuildersTest, PlaygroundText2Image) {
  AgentRequestParams p;
  p.param_type = "Text2Image";
  p.pos_prompt = "a red dress";
  p.neg_prompt = "lowres";
  p.playground_params = FullPlayground();
  // Turns JSON into the typed map in which the store keeps these free-form units.
  auto unit = [](const json& j) { return mongodb::codec::ValueMapFromJson(j).value(); };
  // The first unit has a picture address and ordinary mode names; the second has no address, mode
  // names that mean nothing and a weight, so the golden file covers both paths.
  p.playground_params->sd_controller_params = {
      unit({{"enabled", true}, {"module", "canny"}, {"model", "control_canny"}, {"imageUrl", cn_path_},
            {"control_mode", "ControlNet is more important"}, {"resize_mode", "Just Resize"},
            {"pixel_perfect", true}, {"processor_res", 512}, {"kavrelkey", "k1"}}),
      unit({{"enabled", true}, {"module", "depth"}, {"control_mode", "weird"}, {"resize_mode", "odd"},
            {"pixel_perfect", false}, {"processor_res", 256}, {"weight", 0.75}}),
  };
  p.playground_params->sd_adetailer_params = {
      unit({{"ad_model", "face_yolov8n.pt"}, {"ad_prompt", "pretty face"},
            {"ad_lora", {{{"id", "add_detail"}, {"weight", 0.5}}}}, {"kavrelkey", "x"}}),
  };
  ::testing::internal::CaptureStdout();
  // What the playground build prints is captured and dropped. googletest allows one stdout capture
  // at a time, so each one has to be ended before the next begins.
  auto got = Build("text2image", p);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ((*got)["payload"]["prompt"], "a red dress, <lora:add_detail:0.8>, <lora:product_light:1>");
  t::ExpectGolden("playground_txt2img", *got);
}

// A ControlNet unit's picture comes only from its "imageUrl", through the checked download: a
// picture, mask or picture folder stored with the unit itself would reach the GPU worker unchecked
// (an address inside the worker's network, a file path on it, a picture too large to decode).
TEST_F(BuildersTest, PlaygroundControlNetPicturesComeOnlyFromTheirAddress) {
  // Keys through which a ControlNet unit could bring a picture, a mask or a folder by itself, with
  // values as encoded data, paths or an address. The loop at the end uses the same list to check
  // that they are gone.
  const json planted = {
      {"image", "http://169.254.169.254/latest/meta-data/"},
      {"input_image", "/etc/passwd"},
      {"mask", Base64Encode(t::Picture(8, 8, 7))},
      {"mask_image", Base64Encode(t::Picture(8, 8, 8))},
      {"effective_region_mask", "aGVsbG8="},
      {"ipadapter_input", json::array({"aGVsbG8="})},
      {"batch_images", "/models"},
      {"batch_image_files", json::array({"/models/a.png"})},
      {"batch_mask_dir", "/models"},
  };
  json with_address = planted;
  // The unit now has both a planted "image" and an "imageUrl", and the result has to hold the
  // downloaded picture.
  with_address.update({{"enabled", true}, {"module", "canny"}, {"imageUrl", cn_path_}});
  json without_address = planted;
  without_address.update({{"enabled", true}, {"module", "depth"}, {"weight", 0.5}});
  // Here "image" is an object instead of a string, and the key has to go whatever the type of its
  // value.
  json dict_picture = {{"enabled", true},
                       {"module", "ip-adapter_clip_sd15"},
                       {"image", {{"image", "/etc/hostname"}, {"mask", "/etc/hostname"}}}};

  AgentRequestParams p;
  p.param_type = "Text2Image";
  p.pos_prompt = "a red dress";
  p.playground_params = FullPlayground();
  auto unit = [](const json& j) { return mongodb::codec::ValueMapFromJson(j).value(); };
  p.playground_params->sd_controller_params = {unit(with_address), unit(without_address),
                                               unit(dict_picture)};
  ::testing::internal::CaptureStdout();
  auto got = Build("text2image", p);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got.ok()) << got.status();
  const json& args = (*got)["payload"]["alwayson_scripts"]["controlnet"]["args"];
  // Units that lose their picture are kept and not dropped, so the indexes below still match the
  // order of the request.
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0]["image"], "<cn.png>") << "the downloaded picture of the unit's address";
  EXPECT_EQ(args[0]["imageUrl"], cn_path_);
  EXPECT_EQ(args[1]["weight"], 0.5) << "the unit's other settings stay";
  EXPECT_EQ(args[2]["module"], "ip-adapter_clip_sd15");
  for (size_t i = 0; i < args.size(); ++i) {
    for (const auto& [key, value] : planted.items()) {
      // The first unit's "image" is the downloaded picture, already checked above; every other
      // planted key has to be absent from each unit.
      if (i == 0 && key == "image") continue;
      EXPECT_FALSE(args[i].contains(key)) << "unit " << i << " keeps " << key << ": " << args[i][key];
    }
  }
}

TEST_F(BuildersTest, PlaygroundImage2ImageInpainting) {
  AgentRequestParams p = ImageParams("Image2Image");
  p.pos_prompt = "a white sneaker";
  p.playground_params = FullPlayground();
  // Size, VAE and LoRAs are cleared, so the golden file shows what the build does without them.
  p.playground_params->sd_width_and_height = {};
  p.playground_params->sd_vae.reset();
  p.playground_params->sd_lora.clear();
  // Turns on inpainting, which needs the mask settings that follow; clearing the blur below makes
  // the build fail.
  p.playground_params->sd_inpaint = 1;
  p.playground_params->sd_mask_blur = 4;
  p.playground_params->sd_inpainting_mask_invert = "inpaintNotMasked";
  p.playground_params->sd_inpainting_fill = "baseOnOrign";
  p.playground_params->sd_inpaint_full_res = "onlyMasked";
  p.playground_params->sd_inpaint_full_res_padding = 32;
  p.playground_params->sd_denoising_strength = 0.55;
  ::testing::internal::CaptureStdout();
  auto got = Build("image2image", p);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got.ok()) << got.status();
  t::ExpectGolden("playground_img2img", *got);

  // An inpainting field missing fails after the mask was made.
  p.playground_params->sd_mask_blur.reset();
  ::testing::internal::CaptureStdout();
  auto missing = Build("image2image", p);
  ::testing::internal::GetCapturedStdout();
  // Matched as a part of the message, because the task id that follows differs on every run.
  EXPECT_THAT(std::string(missing.status().message()),
              HasSubstr("playground Image2Image Params Builder, SdMaskBlur is nil, taskId:"));
}

TEST_F(BuildersTest, PlaygroundImage2ImageWithTheBodySegmentation) {
  AgentRequestParams p = ImageParams("Image2Image");
  // Makes the build take the mask from the stored body segmentation and not from the request.
  p.mask_type = "rgba";
  p.playground_params = FullPlayground();
  p.playground_params->sd_inpaint = 1;
  p.playground_params->sd_mask_blur = 4;
  p.playground_params->sd_inpainting_mask_invert = "inpaintMasked";
  p.playground_params->sd_inpainting_fill = "fillMode";
  p.playground_params->sd_inpaint_full_res = "wholePicture";
  // Zero is a value that was given, so the build accepts it; a field that is not set is what
  // fails.
  p.playground_params->sd_inpaint_full_res_padding = 0;
  // Seeded by hand instead of through Build, because the segmentation record needs the task's id,
  // which exists only after seeding, and has to be stored before Process runs.
  absl::StatusOr<et::SeededRun> run = t::SeedPreprocessRun("image2image", p);
  ASSERT_TRUE(run.ok());
  const std::string masked = t::DataUrl(t::Picture(96, 64, 9, /*alpha=*/true));
  ASSERT_TRUE(mongodb::MainDB().image_segment_body.InsertOne(
      mongo::Background(), mongo::Doc{{"_id", run->execution.task_id}, {"base64Mask", "m"},
                                      {"base64MaskedImage", masked}}).ok());
  ::testing::internal::CaptureStdout();
  absl::Status s = NewProcessor(run->execution).Process(Context::Background());
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.ok()) << s;
  // Read without the placeholders, as this mask is not in Names() and is compared in full.
  auto stored = t::StoredResult(run->execution.id);
  ASSERT_TRUE(stored.ok());
  // The picture in the record differs from the mask in the request, so equality proves which of
  // the two was used.
  EXPECT_EQ((*stored)["payload"]["mask"], tools::MaskConvertFromRGBAtoGreyscale(masked).value());
  // "inpaintMasked" becomes 0.
  EXPECT_EQ((*stored)["payload"]["inpainting_mask_invert"], 0);
}

TEST_F(BuildersTest, PlaygroundUnknownOptionIds) {
  AgentRequestParams p;
  p.param_type = "Text2Image";
  p.playground_params = FullPlayground();
  // An unknown checkpoint ends the build, while an unknown VAE, tried next, is only stored as an
  // empty name.
  p.playground_params->sd_checkpoint = "no-such-model";
  ::testing::internal::CaptureStdout();
  auto got = Build("text2image", p);
  EXPECT_THAT(std::string(got.status().message()), HasSubstr("not supported checkPointId:no-such-model,taskId:"));
  // Starts again from the full set, so that the VAE is the only unknown id in the second build.
  p.playground_params = FullPlayground();
  p.playground_params->sd_vae = "no-such-vae";
  got = Build("text2image", p);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ((*got)["webuiInferenceOptions"]["sdWebuiOptions"]["vae"], "");
}

TEST_F(BuildersTest, PopulateMaskFromTheBodySegmentation) {
  const std::string task = mongo::ObjectId::Generate().ToHex();
  json payload = PopulateBasicI2IParams();
  // With "rgba" the mask that is passed in does not help: without a segmentation record the call
  // fails.
  EXPECT_EQ(PopulateMask(mask_, "rgba", payload, task, Context::Background()).message(),
            "segmentBodyResult is nil");
  ASSERT_TRUE(mongodb::MainDB().image_segment_body.InsertOne(
      mongo::Background(), mongo::Doc{{"_id", task}, {"error", "no body found"},
                                      {"base64Mask", nullptr}, {"base64MaskedImage", nullptr}}).ok());
  // The record's own "no body found" is not passed on; the error names the missing picture.
  EXPECT_EQ(PopulateMask(mask_, "rgba", payload, task, Context::Background()).message(),
            "SegmentBody base64MaskedImage is nil");

  // A second task id, since the first one already has a record and `_id` is unique in a
  // collection.
  const std::string other = mongo::ObjectId::Generate().ToHex();
  const std::string masked = t::DataUrl(t::Picture(16, 16, 5, /*alpha=*/true));
  // "base64Mask" is not a usable picture here, and the call still succeeds, so the result is made
  // from "base64MaskedImage".
  ASSERT_TRUE(mongodb::MainDB().image_segment_body.InsertOne(
      mongo::Background(), mongo::Doc{{"_id", other}, {"base64Mask", "m"},
                                      {"base64MaskedImage", masked}}).ok());
  ASSERT_TRUE(PopulateMask(mask_, "rgba", payload, other, Context::Background()).ok());
  EXPECT_EQ(payload["mask"], tools::MaskConvertFromRGBAtoGreyscale(masked).value());
}

TEST_F(BuildersTest, GetSdOptionsWithFashionModels) {
  // Gives "checkpoint|vae" for a template request with this fashion model. The execution is not
  // stored; only the fashion model is looked up.
  auto pair = [](std::optional<int64_t> fashion) {
    model::AgentTaskExecution e;
    e.request_params = AgentRequestParams{.param_type = "template"};
    e.request_params->fashion_model_id = fashion;
    auto o = GetSdOptions(e, Context::Background());
    return o.sd_webui_options.at("checkpoint") + "|" + o.sd_webui_options.at("vae");
  };
  const std::string realistic = std::string(kRealisticCheckpoint) + "|" + std::string(kRealisticVae);
  EXPECT_EQ(pair(7), realistic);
  EXPECT_EQ(pair(8), std::string(kBraCheckpoint) + "|" + std::string(kBraVae)) << "useBra, half a pair";
  // A fashion model with both names of its own replaces the whole pair.
  EXPECT_EQ(pair(9), "own.safetensors|own.vae");
  // GetSdOptions returns options and no status, so a failed lookup ends in the default pair and
  // not in an error.
  EXPECT_EQ(pair(99), realistic) << "a fashion model that cannot be loaded";
}

TEST_F(BuildersTest, DebugInfoOfAUnit) {
  const std::string unit = SeedSource("model", ImageParams("prompt"), std::nullopt);
  auto info = GetDebugInfoAndExecutionIdByUnitId(Context::Background(), unit);
  ASSERT_TRUE(info.ok()) << info.status();
  // The stored seed is 1234.9: the fraction is cut off, as rounding would give 1235.
  EXPECT_EQ(info->seed_value, 1234);
  // The hex form of a 12-byte ObjectId.
  EXPECT_EQ(info->execution_id.size(), 24u);
  EXPECT_FALSE(GetDebugInfoAndExecutionIdByUnitId(Context::Background(), "nope").ok());
  // A well-formed id that matches nothing gives the "no documents" error, which callers can tell
  // from other failures.
  EXPECT_TRUE(mongodb::IsNoDocuments(
      GetDebugInfoAndExecutionIdByUnitId(Context::Background(), mongo::ObjectId::Generate().ToHex()).status()));
}

TEST_F(BuildersTest, OfferPlanBenefit) {
  // A new user without a plan, so the first calls show the outcome without any benefit.
  const std::string uid = mongo::ObjectId::Generate().ToHex();
  model::AgentTaskExecution e;
  e.uid = uid;
  model::WebuiInferenceOptions options;
  options.priority = 3;
  options.preference = {{"builder", "x"}};

  // A non-zero key id marks an execution made through an API key, and zero, set below, counts as
  // none.
  e.api_key_id = 5;
  OfferPlanBenefit(e, options, Context::Background());
  EXPECT_EQ(options.queue, "default");
  e.api_key_id = 0;
  OfferPlanBenefit(e, options, Context::Background());
  EXPECT_EQ(options.queue, "free") << "no plan";
  EXPECT_EQ(options.priority, 3);

  // Traced through the three "InferOpt" entries: the priority goes from 3 to 8 to 9, and 10.0 is
  // ignored as a double. The queue becomes "pro", the second entry names none, and 7 is ignored
  // because it is not a string. The preference "n" is dropped for the same reason.
  ASSERT_TRUE(mongodb::MainDB().plan.InsertOne(mongo::Background(), mongo::Doc::FromJson(R"({
      "_id": "Pro", "isDeleted": false, "isDefault": false, "isExtraPurchasable": false,
      "benefits": [
        {"type": "Concurrency", "data": {"limit": 5}},
        {"type": "InferOpt", "data": {"queue": "pro", "priority": {"$numberLong": "8"},
                                      "preference": {"gpu": "a100", "n": 3}}},
        {"type": "InferOpt", "data": {"priority": 9, "preference": {"zone": "b"}}},
        {"type": "InferOpt", "data": {"priority": 10.0, "queue": 7}}]})").value()).ok());
  const auto now = std::chrono::system_clock::now();
  // The plan counts as current because its period runs from an hour ago to an hour ahead.
  ASSERT_TRUE(mongodb::MainDB().user_plan.InsertOne(mongo::Background(), mongo::Doc{
      {"_id", mongo::ObjectId::Generate()}, {"userId", uid}, {"plan", "Pro"},
      {"effectiveTime", now - std::chrono::hours(1)}, {"expiredTime", now + std::chrono::hours(1)},
      {"isDeleted", false}, {"createTime", now}}).ok());
  OfferPlanBenefit(e, options, Context::Background());
  EXPECT_EQ(options.queue, "pro");
  EXPECT_EQ(options.priority, 9) << "int64 then int32 accepted, a double ignored";
  // Preferences are merged key by key, so the builder's own entry stays beside those of the plan.
  EXPECT_EQ(options.preference, (std::map<std::string, std::string>{
                                    {"builder", "x"}, {"gpu", "a100"}, {"zone", "b"}}));
}

TEST_F(BuildersTest, ProcessChoosesByAgentThenType) {
  AgentRequestParams p = ImageParams("text2image");  // lower case: not a playground type
  auto run = t::SeedPreprocessRun("model", p);
  ASSERT_TRUE(run.ok());
  absl::Status s = NewProcessor(run->execution).Process(Context::Background());
  // The type is compared exactly, so the lower-case name finds no builder, and the error carries
  // both ids for tracing the run.
  EXPECT_EQ(s.message(), "not supported paramType:text2image,taskId:" + run->task.id.ToHex() +
                             ",executionId:" + run->execution.id.ToHex());
  // An unknown agent is refused even with a type that another agent serves, and the message still
  // names only the type.
  run = t::SeedPreprocessRun("unknown-agent", ImageParams("prompt"));
  ASSERT_TRUE(run.ok());
  EXPECT_THAT(std::string(NewProcessor(run->execution).Process(Context::Background()).message()),
              HasSubstr("not supported paramType:prompt"));
}

TEST_F(BuildersTest, ALateSaveWritesOnlyTheFile) {
  AgentRequestParams p = ImageParams("prompt");
  p.pos_prompt = "x";
  auto run = t::SeedPreprocessRun("model", p);
  ASSERT_TRUE(run.ok());
  // Local copies, because the builder keeps references to the task and the execution and both have
  // to outlive it.
  model::AgentTask task = run->task;
  model::AgentTaskExecution execution = run->execution;
  // Used without the processor so that the test can change the status between Build and Save.
  std::unique_ptr<ParamsBuilders> builder = NewParamsBuilder("prompt", task, execution);
  auto holder = builder->Build(Context::Background());
  ASSERT_TRUE(holder.ok()) << holder.status();
  // Suspended meanwhile.
  ASSERT_TRUE(mongodb::MainDB().agent_task_execution.UpdateOne(
      mongo::Background(), mongo::Doc{{"_id", execution.id}},
      mongo::Doc{{"$set", mongo::Doc{{"status", "Success"}}}}).ok());
  // Still succeeds, although the execution has left "PreProcess" and the update matches nothing.
  ASSERT_TRUE(builder->Save(**holder, Context::Background()).ok());
  auto e = et::ReadExecution(execution.id);
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(e->inference_params_cos_key.has_value());
  EXPECT_FALSE(e->webui_inference_options.has_value());
  // The payload file is written before the execution is updated, so it exists even though no
  // execution points to it.
  EXPECT_TRUE(env_->world->files->GetFile("nativestorage/output/inference_params/" + execution.id.ToHex() +
                                          ".inferenceParams").has_value());
}

TEST_F(BuildersTest, TemplateParametersOfAnotherShape) {
  // The parameters have unexpected types: a number as the prompt and a string where an object of
  // scripts belongs, together with five ControlNet units.
  ASSERT_TRUE(mongodb::MainDB().locations.InsertOne(mongo::Background(), mongo::Doc::FromJson(R"({
      "_id": 150, "name": "odd", "agentName": "model", "agentVersion": "v1.0", "type": "default",
      "isDeleted": 0, "parameters": {"prompt": 12, "alwayson_scripts": "not an object"},
      "ctlNetArgs": {"args": [{"module": "canny"}, {"module": "depth"}, {"module": "a"}, {"module": "b"},
                              {"module": "c"}]}})").value()).ok());
  AgentRequestParams p = ImageParams("template");
  p.location_id = 150;
  // Gives the build something to fill in, so an untouched prompt shows that the replacement was
  // skipped and not merely empty.
  p.fashion_model_id = 7;
  auto got = Build("model", p);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ((*got)["payload"]["prompt"], 12) << "a prompt that is not text is left alone";
  // The string under "alwayson_scripts" has been replaced by an object that holds the ControlNet
  // units.
  const json& args = (*got)["payload"]["alwayson_scripts"]["controlnet"]["args"];
  // Of the five units the first three are kept in order: canny, depth and a.
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[2]["module"], "a");
}

}  // namespace
}  // namespace kavrel::preprocess
