// Building blocks and playground steps that need no store: sizes, default payloads, ControlNet
// padding, the show image, the user-mask path, the checkpoint choice without a fashion model,
// and the playground's prompt, parameter, ControlNet and ADetailer steps.
#include "appserver/pkg/agent/executor/preprocess/payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <png.h>

#include <map>
#include <mutex>
#include <thread>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/executor/preprocess/builders.h"
#include "appserver/pkg/agent/executor/preprocess/outside.h"
#include "appserver/pkg/agent/playground/catalogue.h"
#include "appserver/pkg/common/public_error.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/tools/image_tools.h"
#include "appserver/pkg/tools/json_tools.h"
#include "appserver/pkg/tools/tools.h"
#include "base/base64.h"

namespace kavrel::preprocess {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// Encodes a solid RGBA picture in memory: the three colour bytes are 0x80 and the fourth takes
// `alpha`, so a mask test can choose how opaque the picture is without a fixture file.
std::string Png(int w, int h, uint8_t alpha) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 0x80);
  // Alpha is byte 3 of each four-byte pixel, hence the start at 3 and the step of 4.
  for (size_t i = 3; i < px.size(); i += 4) px[i] = alpha;
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng writes nothing and stores the number of bytes it needs in `size`;
  // the second call then fills a string of that length.
  png_image_write_to_memory(&image, nullptr, &size, 0, px.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, px.data(), 0, nullptr);
  // The second call sets `size` to the bytes really written, so the string is cut to that and no
  // padding follows the PNG.
  out.resize(size);
  return out;
}

// Serves pictures by name; any other path is a 404.
class Pictures {
 public:
  // The port is bound before the thread starts, so `port_` is fixed before the handler or `Url`
  // can be used. The constructor returns once the server is running, which lets a test fetch at
  // once.
  Pictures() {
    // The capture is the path without its leading slash, which is the name given to `Put`. The
    // handler runs on the server's side while tests call `Put`, so both take `mu_` around
    // `files_`.
    server_.Get(R"(/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stopping makes `listen_after_bind` return so that the join can finish. A `std::thread`
  // destroyed while still joinable would end the process.
  ~Pictures() {
    server_.stop();
    thread_.join();
  }
  // Stores the bytes under `name`, replacing earlier ones, and returns the address to put in a
  // request. For a name that was not stored, `Url` gives an address that answers 404.
  std::string Put(const std::string& name, std::string bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[name] = std::move(bytes);
    return Url(name);
  }
  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  // Settings that make this server the file store: pictures are fetched from nowhere else.
  std::string FileStoreYaml() const {
    return "fileserver:\n  upload:\n    getHost: http://127.0.0.1:" + std::to_string(port_) + "\n";
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards `files_`; `port_` needs no lock because it is written in the constructor alone, before
  // the thread starts.
  std::mutex mu_;
  std::map<std::string, std::string> files_;
};

// Loads the YAML as the process-wide settings. A failed ASSERT here leaves this helper, not the
// test that called it.
void Configure(const std::string& yaml) {
  auto store = configs::ConfigStore::FromYamlText(yaml);
  ASSERT_TRUE(store.ok());
  configs::Settings settings = configs::LoadSettings(**store).value();
  // The tools read their parts of `settings` before the next line moves the whole object away;
  // swapping the two would hand them a moved-from value.
  tools::Init(settings.cdn, settings.image);
  configs::SetLoadedForTest(std::move(settings));
}

TEST(ReCalculateWidhAndHeight, LongerSideCappedAndMultiplesOf8) {
  struct Case {
    int64_t w, h;
    double scale;
    int64_t want_w, want_h;
  };
  // Sides are rounded down, not to the nearest multiple: 1500 is 187 * 8 + 4 and becomes 1496, and
  // 7x7 becomes 0x0 because there is no minimum. 3000x2000 shrinks by 2048/3000, so 2000 gives
  // 1365 and then 1360. The 2215 case pins 2040 for the longer side, so setting that side to
  // exactly 2048 would fail. A side of exactly 2048 is left alone.
  const Case cases[] = {
      {1000, 1500, 1.0, 1000, 1496}, {3000, 2000, 1.0, 2048, 1360}, {2215, 1000, 1.0, 2040, 920},
      {7, 7, 1.0, 0, 0},             {2048, 1000, 1.0, 2048, 1000}, {1000, 2048, 1.0, 1000, 2048},
      {512, 768, 2.0, 1024, 1536},   {1001, 767, 1.0, 1000, 760},
  };
  for (const Case& c : cases) {
    auto [w, h] = ReCalculateWidhAndHeight(c.w, c.h, c.scale);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
  }
}

// Pins the key counts and the JSON kind of the defaults, since an integer and a float of the same
// value are encoded differently. Adding or removing a default means changing the counts here.
TEST(BasicPayloads, KeysAndNumberKinds) {
  json i2i = PopulateBasicI2IParams();
  EXPECT_EQ(i2i.size(), 31u);
  // The image-to-image defaults carry no prompt key at all, while the text-to-image ones hold an
  // empty prompt.
  EXPECT_FALSE(i2i.contains("prompt"));
  EXPECT_TRUE(i2i["mask"].is_null());
  EXPECT_TRUE(i2i["denoising_strength"].is_number_float());
  EXPECT_TRUE(i2i["cfg_scale"].is_number_integer());
  EXPECT_EQ(i2i["inpaint_full_res"], false);
  const std::string text = tools::EncodeJson(i2i).value();
  // The comma is part of the check: an encoding as 7.0 would not match. The two last checks
  // likewise tell an empty object from an empty list.
  EXPECT_THAT(text, HasSubstr(R"("cfg_scale":7,)"));
  EXPECT_THAT(text, HasSubstr(R"("image_cfg_scale":1.2,)"));
  EXPECT_THAT(text, HasSubstr(R"("override_settings":{},)"));
  EXPECT_THAT(text, HasSubstr(R"("styles":[],)"));

  json t2i = PopulateBasicT2IParams();
  EXPECT_EQ(t2i.size(), 12u);
  EXPECT_EQ(t2i["prompt"], "");
  EXPECT_EQ(t2i["sampler_index"], "DPM++ SDE Karras");
}

TEST(PaddingControlnetParams, ExactlyThreeUnits) {
  // The filler unit: a slot without a user's unit is sent as disabled rather than left out.
  const json off = {{"enabled", false}};
  auto unit = [](int i) { return json{{"enabled", true}, {"module", "m" + std::to_string(i)}}; };
  struct Case {
    const char* name;
    json payload;
    json want_scripts;
  };
  // Five units are cut to the first three, one unit is followed by two fillers, and a value of the
  // wrong kind counts as no units. Only "args" survives inside "controlnet", whereas the
  // neighbouring script is kept whole.
  const Case cases[] = {
      {"no scripts", json{{"steps", 1}}, json{{"controlnet", {{"args", {off, off, off}}}}}},
      {"five units", json{{"alwayson_scripts", {{"controlnet", {{"args", {unit(1), unit(2), unit(3), unit(4), unit(5)}}}}}}},
       json{{"controlnet", {{"args", {unit(1), unit(2), unit(3)}}}}}},
      {"other keys dropped, other scripts kept",
       json{{"alwayson_scripts", {{"controlnet", {{"args", {unit(1)}}, {"extra", 1}}},
                                  {"choosecontrolnetimage", {{"args", {"a"}}}}}}},
       json{{"controlnet", {{"args", {unit(1), off, off}}}}, {"choosecontrolnetimage", {{"args", {"a"}}}}}},
      {"args not a list", json{{"alwayson_scripts", {{"controlnet", {{"args", "x"}}}}}},
       json{{"controlnet", {{"args", {off, off, off}}}}}},
      {"scripts not an object", json{{"alwayson_scripts", "x"}}, json{{"controlnet", {{"args", {off, off, off}}}}}},
  };
  for (const Case& c : cases) {
    // Padding edits its argument in place, so it works on a copy of the table's const entry.
    json payload = c.payload;
    PaddingControlnetParams(payload);
    EXPECT_EQ(payload["alwayson_scripts"], c.want_scripts) << c.name;
  }
}

class ImageStepsTest : public testing::Test {
 protected:
  // With the crop off, a downloaded picture keeps its bytes, so tests can compare the payload with
  // the base64 of what they stored. `pictures_` is built before SetUp runs, so its port is already
  // known for the YAML.
  void SetUp() override { Configure("image:\n  cropTo8: false\n" + pictures_.FileStoreYaml()); }
  Pictures pictures_;
};

TEST_F(ImageStepsTest, PopulateImage) {
  json payload = PopulateBasicI2IParams();
  absl::Status missing = PopulateImage(std::nullopt, payload);
  EXPECT_EQ(missing.message(), "populate Image error: showImage is nil");

  // The download itself succeeds here; it is the content that is refused. The user sees the public
  // text, while the technical reason sits under "cause" in the details.
  absl::Status bad = PopulateImage(pictures_.Put("text", "not an image"), payload);
  ASSERT_TRUE(common::IsPublicError(bad));
  EXPECT_EQ(common::PublicText(bad), "图片不符合要求");
  EXPECT_THAT(common::PublicDetails(bad).value()["cause"].get<std::string>(),
              HasSubstr("illegal image,"));

  const std::string png = Png(1000, 1500, 255);
  ASSERT_TRUE(PopulateImage(pictures_.Put("tall.png", png), payload).ok());
  // The picture goes in as plain base64 with its full height of 1500; only the "height" key is
  // rounded down, to 1496.
  EXPECT_EQ(payload["init_images"], json::array({Base64Encode(png)}));
  EXPECT_EQ(payload["width"], 1000);
  EXPECT_EQ(payload["height"], 1496);
}

TEST_F(ImageStepsTest, PopulateMaskFromTheUserMask) {
  const std::string mask = "data:image/png;base64," + Base64Encode(Png(16, 8, 255));
  // An absent type, "rgb" and the upper-case "RGBA" all take the user's own mask. The match is
  // case-sensitive, so only the exact "rgba" would lead to the stored segmentation result.
  for (const std::optional<std::string>& type :
       std::vector<std::optional<std::string>>{std::nullopt, "rgb", "RGBA"}) {
    // A fresh payload for each type, so values from the previous round can't make the checks pass.
    json payload = PopulateBasicI2IParams();
    ASSERT_TRUE(PopulateMask(mask, type, payload, "task", Context::Background()).ok());
    EXPECT_EQ(payload["mask"], tools::MaskConvert(mask).value());
    EXPECT_EQ(payload["inpainting_fill"], 1);
    EXPECT_EQ(payload["inpainting_mask_invert"], 1);
    // The default for this key is the boolean false, which the JSON library does not treat as
    // equal to the number 0, so this shows that the step wrote a number.
    EXPECT_EQ(payload["inpaint_full_res"], 0);
    EXPECT_EQ(payload["inpaint_full_res_padding"], 32);
  }
  json payload = PopulateBasicI2IParams();
  // A missing mask gives this error even for "rgba", the type that otherwise needs the store.
  EXPECT_EQ(PopulateMask(std::nullopt, "rgba", payload, "task", Context::Background()).message(),
            "maskBase64 is nil");
  EXPECT_FALSE(PopulateMask("no comma", "rgb", payload, "task", Context::Background()).ok());
  // Neither failed call has touched the default null mask.
  EXPECT_TRUE(payload["mask"].is_null());
}

// Stands in for the classifier: it answers yes to a text that contains "lingerie" and keeps the
// texts in the order they were asked, so a test can check the questions as well as the answers.
class FakeDetector : public BraPromptDetector {
 public:
  bool Detect(std::string_view text, const ContextPtr&) override {
    asked.emplace_back(text);
    return text.find("lingerie") != std::string_view::npos;
  }
  std::vector<std::string> asked;
};

TEST(GetSdOptions, ClassifierDecidesWithoutAFashionModel) {
  model::AgentTaskExecution e;
  e.request_params = model::AgentRequestParams{.param_type = "prompt"};
  // `at` throws when a key is missing, so an options map without a checkpoint or a VAE fails the
  // test instead of comparing empty texts.
  auto pair = [](const model::WebuiInferenceOptions& o) {
    return std::make_pair(o.sd_webui_options.at("checkpoint"), o.sd_webui_options.at("vae"));
  };
  const auto realistic = std::make_pair(std::string(kRealisticCheckpoint), std::string(kRealisticVae));
  const auto bra = std::make_pair(std::string(kBraCheckpoint), std::string(kBraVae));

  // No classifier installed: never "bra".
  e.request_params->pos_prompt = "red lingerie";
  EXPECT_EQ(pair(GetSdOptions(e, Context::Background())), realistic);

  // The test keeps its own shared pointer because it reads `asked` after handing the detector
  // over.
  auto detector = std::make_shared<FakeDetector>();
  SetBraPromptDetector(detector);
  EXPECT_EQ(pair(GetSdOptions(e, Context::Background())), bra);
  e.request_params->pos_prompt = "a dress";
  e.request_params->text_description = "lingerie on a bed";
  EXPECT_EQ(pair(GetSdOptions(e, Context::Background())), bra);
  // The call made before the detector was installed left no entry. The first call after it asks
  // about the prompt alone, as there is no description; the second gets a no for "a dress" and
  // goes on to the description, which decides for the bra pair.
  EXPECT_EQ(detector->asked, (std::vector<std::string>{"red lingerie", "a dress", "lingerie on a bed"}));
  e.request_params->text_description.reset();
  model::WebuiInferenceOptions o = GetSdOptions(e, Context::Background());
  EXPECT_EQ(pair(o), realistic);
  EXPECT_EQ(o.sd_webui_options.size(), 2u);
  EXPECT_TRUE(o.preference.empty());
  EXPECT_TRUE(o.queue.empty());
  // The detector is process-wide, so it is removed again; otherwise later tests would still get
  // this fake.
  SetBraPromptDetector(nullptr);
}

// ---- Playground steps ----------------------------------------------------------------------

class PlaygroundStepsTest : public testing::Test {
 protected:
  // Sets up the whole state a playground step reads: settings, catalogue, switches and an
  // execution with valid sampler and steps. Each test then changes only the fields it is about.
  void SetUp() override {
    Configure("image:\n  cropTo8: false\n" + pictures_.FileStoreYaml());
    // A small catalogue source with two LoRAs, two control modes and one resize mode. Other keys
    // yield JSON null, yet the sampler and steps chosen below still resolve.
    playground::ConfigReader reader = [](std::string_view key) -> json {
      if (key == "playground.loras") {
        return json::array({{{"id", "silk"}, {"value", "silk"}, {"name", "Silk"}},
                            {{"id", "studio"}, {"value", "studio"}, {"name", "Studio"}}});
      }
      if (key == "playground.control_mode_map") return {{"balanced", "Balanced"}, {"my prompt", "My prompt is more important"}};
      if (key == "playground.resize_mode_map") return {{"just resize", "Just Resize"}};
      return nullptr;
    };
    ASSERT_TRUE(playground::InitFromConfig(reader).ok());
    SetSwitchesForTest({.seed = true, .hires = true});
    e_.id = mongo::ObjectId::Generate();
    e_.task_id = "task-1";
    e_.request_params = model::AgentRequestParams{.param_type = "Text2Image"};
    e_.request_params->pos_prompt = "a red dress";
    e_.request_params->playground_params = model::PlaygroundParams{};
    pg().sd_sampling_method = "DPM++2MKarras";
    pg().sd_sampling_steps = "20";
  }
  // The switches are process-wide; the default value is put back so that later tests do not
  // inherit both being on.
  void TearDown() override { SetSwitchesForTest({}); }
  // Dereferences two optionals without a check, which is fine after SetUp has filled both. A test
  // must not reset either one before using this.
  model::PlaygroundParams& pg() { return *e_.request_params->playground_params; }
  static mongodb::codec::ValueMap Unit(const json& j) {
    return mongodb::codec::ValueMapFromJson(j).value();
  }

  model::AgentTaskExecution e_;
  Pictures pictures_;
};

TEST_F(PlaygroundStepsTest, PromptWithLoras) {
  ::testing::internal::CaptureStdout();
  // Covers four outcomes: a plain weight, 1.0 printed as "1", an entry without a weight that is
  // skipped, and an id not in the catalogue, whose tag stays with an empty name.
  pg().sd_lora = {{.id = "silk", .weight = 0.8}, {.id = "studio", .weight = 1.0},
                  {.id = "no-weight"}, {.id = "unknown", .weight = 0.8}};
  EXPECT_EQ(PopulatePlaygroundPrompt(e_), "a red dress, <lora:silk:0.8>, <lora:studio:1>, <lora::0.8>");
  // Ends the capture started at the top of the test, so output from the later calls goes to the
  // real stdout again.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("start to build lora parmas\nsilk read from config\n"));
  // Without a prompt the result is empty even though the LoRAs are still set.
  e_.request_params->pos_prompt.reset();
  EXPECT_EQ(PopulatePlaygroundPrompt(e_), "");
  e_.request_params->pos_prompt = "plain";
  pg().sd_lora.clear();
  EXPECT_EQ(PopulatePlaygroundPrompt(e_), "plain");
}

TEST_F(PlaygroundStepsTest, ParametersByTheTable) {
  json payload = PopulateBasicT2IParams();
  // The flag is a number of which 1 alone means on, so 2 must give false.
  pg().sd_restore_faces = 2;
  pg().sd_width_and_height.width = 1000;  // without a height: ignored
  pg().sd_cfg_scale = 6.5;
  pg().sd_seed = 42;
  // Turned off while a scale is set: the payload must say false and leave the scale out.
  pg().sd_hr_enable = false;
  pg().sd_hr_scale = 2.0;
  ASSERT_TRUE(PopulatePlaygroundParams(payload, e_, Context::Background()).ok());
  EXPECT_EQ(payload["sampler_index"], "DPM++ 2M Karras");
  EXPECT_EQ(payload["steps"], 20);
  EXPECT_EQ(payload["restore_faces"], false);
  // 512 is the default from the basic payload, still there because the lone width was ignored.
  EXPECT_EQ(payload["width"], 512);
  EXPECT_EQ(payload["cfg_scale"], 6.5);
  EXPECT_EQ(payload["seed"], 42);
  EXPECT_EQ(payload["enable_hr"], false);
  EXPECT_FALSE(payload.contains("hr_scale"));
  EXPECT_EQ(payload["negative_prompt"], "");

  // Image-to-image never gets hires keys; with the seed switch off, no seed either.
  SetSwitchesForTest({.seed = false, .hires = true});
  e_.request_params->param_type = "Image2Image";
  pg().sd_hr_enable = true;
  // Starts again from the image-to-image defaults, so hires keys or a seed from the first call
  // can't linger. The seed of -1 checked below is that default.
  payload = PopulateBasicI2IParams();
  ASSERT_TRUE(PopulatePlaygroundParams(payload, e_, Context::Background()).ok());
  EXPECT_FALSE(payload.contains("enable_hr"));
  EXPECT_EQ(payload["seed"], -1);

  const std::string id = e_.id.ToHex();
  struct Case {
    std::optional<std::string> sampler, steps;
    std::string error;
  };
  // An absent sampler prints as "<nil>" and an unknown one by its name. Absent steps leave the
  // value out of the text, while "21" is a number the steps table does not hold.
  const Case cases[] = {
      {std::nullopt, "20", "sampling method not support:<nil> , taskId:task-1 , executionId:" + id},
      {"nope", "20", "sampling method not support:nope , taskId:task-1 , executionId:" + id},
      {"Eulera", std::nullopt,
       "playground Image2Image Params Builder error: SdSamplingSteps , taskId:task-1 , executionId:" + id},
      {"Eulera", "21",
       "playground Image2Image Params Builder error: SdSamplingSteps:21, taskId:task-1 , executionId:" + id},
  };
  for (const Case& c : cases) {
    pg().sd_sampling_method = c.sampler;
    pg().sd_sampling_steps = c.steps;
    EXPECT_EQ(PopulatePlaygroundParams(payload, e_, Context::Background()).message(), c.error);
  }
}

TEST_F(PlaygroundStepsTest, ControlNetUnits) {
  const std::string png = Png(16, 16, 255);
  // The first unit has a picture and real values, the second unknown modes and a text where a
  // boolean belongs, the third an empty and a non-text mode. The fourth exists to exceed the limit
  // of three.
  pg().sd_controller_params = {
      Unit({{"imageUrl", pictures_.Put("cn.png", png)}, {"control_mode", "Balanced"},
            {"resize_mode", "Just Resize"}, {"kavrelkey", "k1"}, {"pixel_perfect", true},
            {"processor_res", 512}}),
      Unit({{"imageUrl", ""}, {"control_mode", "unknown mode"}, {"resize_mode", "unknown"},
            {"pixel_perfect", "true"}, {"processor_res", 512}}),
      Unit({{"control_mode", ""}, {"resize_mode", 3}, {"pixel_perfect", false}, {"processor_res", 64}}),
      Unit({{"module", "fourth"}}),
  };
  json payload = PopulateBasicT2IParams();
  ASSERT_TRUE(PopulatePlaygroundCtlNet(payload, e_, Context::Background()).ok());
  json units = payload["alwayson_scripts"]["controlnet"]["args"];
  ASSERT_EQ(units.size(), 4u);
  // The picture was fetched and added beside its address, "kavrelkey" is gone, and "processor_res"
  // was dropped because "pixel_perfect" is the boolean true.
  EXPECT_EQ(units[0], json({{"imageUrl", pictures_.Url("cn.png")}, {"image", Base64Encode(png)},
                            {"control_mode", "Balanced"}, {"resize_mode", "Just Resize"},
                            {"pixel_perfect", true}}));
  // An empty address starts no download, and unknown modes fall back to fixed ones. The text
  // "true" is not the boolean, so "processor_res" stays.
  EXPECT_EQ(units[1], json({{"imageUrl", ""}, {"control_mode", "Balanced"},
                            {"resize_mode", "Crop and Resize"}, {"pixel_perfect", "true"},
                            {"processor_res", 512}}));
  EXPECT_EQ(units[2], json({{"control_mode", ""}, {"resize_mode", 3}, {"pixel_perfect", false},
                            {"processor_res", 64}}));
  // The step itself keeps all four units; the cut to three is left to the padding that follows it.
  PaddingControlnetParams(payload);
  EXPECT_EQ(payload["alwayson_scripts"]["controlnet"]["args"].size(), 3u);

  // A failing download of a later unit fails the step.
  pg().sd_controller_params.push_back(Unit({{"imageUrl", pictures_.Url("missing.png")}}));
  payload = PopulateBasicT2IParams();
  EXPECT_FALSE(PopulatePlaygroundCtlNet(payload, e_, Context::Background()).ok());
}

TEST_F(PlaygroundStepsTest, ADetailerUnits) {
  pg().sd_adetailer_params = {
      Unit({{"ad_model", "hand_yolov8n.pt"}, {"ad_lora", {{{"id", "silk"}, {"weight", 0.5}}}},
            {"kavrelkey", "x"}}),
      Unit({{"ad_model", ""}, {"ad_prompt", "face"}, {"ad_lora", "not a list"}}),
      Unit({{"ad_prompt", "eyes"}, {"ad_lora", {{{"id", "studio"}, {"weight", 1}}, {{"id", "x"}}}}}),
  };
  json payload = PopulateBasicT2IParams();
  ASSERT_TRUE(PopulatePlaygroundADetailer(payload, e_, Context::Background()).ok());
  // A unit without a prompt gets the LoRA text alone, leading comma included. The LoRA value that
  // is not a list is dropped and its prompt stays as it was; the entry without a weight adds
  // nothing.
  EXPECT_EQ(payload["alwayson_scripts"]["ADetailer"]["args"],
            json::array({{{"ad_model", "hand_yolov8n.pt"}, {"ad_prompt", ", <lora:silk:0.5>"}},
                         {{"ad_model", ""}, {"ad_prompt", "face"}},
                         {{"ad_prompt", "eyes, <lora:studio:1>"}}}));
}

}  // namespace
}  // namespace kavrel::preprocess
