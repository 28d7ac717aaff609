// The pure parts of the playground, studio, upscale and PSD routes, and the common parameters over
// a catalogue set up in process.
#include <gtest/gtest.h>

#include "absl/time/time.h"
#include "appserver/http/handlers/playground_routes.h"
#include "appserver/http/handlers/psd_routes.h"
#include "appserver/http/handlers/studio_routes.h"
#include "appserver/http/handlers/upscale_routes.h"
#include "appserver/pkg/agent/playground/catalogue.h"
#include "appserver/pkg/configs/settings.h"

namespace kavrel::http {
namespace {

using mongodb::codec::Value;
using mongodb::codec::ValueMap;

model::AgentTask TaskWithUnits(std::vector<ValueMap> units) {
  model::AgentTask t;
  t.id = mongo::ObjectId::Generate();
  t.request_params = model::AgentRequestParams{};
  t.request_params->playground_params = model::PlaygroundParams{};
  t.request_params->playground_params->sd_controller_params = std::move(units);
  return t;
}

TEST(PlaygroundRoutes, ProcessorResolutionTable) {
  struct Case {
    std::string name;
    std::vector<ValueMap> units;
    std::optional<ProcessorSettings> want;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"no unit", {}, ProcessorSettings{512, 100, 100}},
      {"another module", {{{"module", Value("depth")}, {"processor_res", Value(256.0)}}},
       ProcessorSettings{512, 100, 100}},
      {"module compared exactly", {{{"module", Value("Canny")}, {"processor_res", Value(256.0)}}},
       ProcessorSettings{512, 100, 100}},
      {"pixel perfect keeps 512, thresholds still taken",
       {{{"module", Value("canny")}, {"pixel_perfect", Value(true)},
         {"processor_res", Value(1024.0)}, {"threshold_a", Value(63.9)},
         {"threshold_b", Value(-7.8)}}},
       ProcessorSettings{512, 63, -7}},
      {"later entry overrides key by key",
       {{{"module", Value("canny")}, {"threshold_a", Value(50.0)}},
        {{"module", Value("canny")}, {"processor_res", Value(768.0)}}},
       ProcessorSettings{768, 50, 100}},
      {"integer-typed resolution", {{{"module", Value("canny")}, {"processor_res", Value(int32_t{512})}}},
       std::nullopt},
      {"text threshold", {{{"module", Value("canny")}, {"threshold_b", Value("7")}}}, std::nullopt},
      {"huge value saturates",
       {{{"module", Value("canny")}, {"processor_res", Value(1e12)}}},
       ProcessorSettings{2147483647, 100, 100}},
  };
  for (const Case& c : cases) {
    absl::StatusOr<ProcessorSettings> got = GetProcessorRes(TaskWithUnits(c.units), "canny");
    ASSERT_EQ(got.ok(), c.want.has_value()) << c.name;
    if (!got.ok()) continue;
    EXPECT_EQ(got->processor_res, c.want->processor_res) << c.name;
    EXPECT_EQ(got->threshold_a, c.want->threshold_a) << c.name;
    EXPECT_EQ(got->threshold_b, c.want->threshold_b) << c.name;
  }
  model::AgentTask bare;
  EXPECT_EQ(GetProcessorRes(bare, "canny")->processor_res, 512);
}

class PlaygroundConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = configs::ConfigStore::FromYamlText(R"yaml(
cdn:
  domain: http://127.0.0.1:30000
fileserver:
  getHost: https://files.example.com:8443
  upload:
    getHost: http://Upload.Example.com:8080/base
gpuservice:
  endpoint: http://127.0.0.1:1
site:
  env: native
playground:
  controllors:
    - id: cannyControl
      name: Canny
      params:
        - module: canny
          processor_res: 512
)yaml");
    ASSERT_TRUE(store.ok()) << store.status();
    configs::SetLoadedForTest(configs::LoadSettings(**store).value());
  }
  void TearDown() override { configs::SetLoadedForTest({}); }
};

TEST_F(PlaygroundConfigTest, OnlyFileStoreAddressesAreFetched) {
  const std::string port = std::getenv("APP_PORT_NUM") ? std::getenv("APP_PORT_NUM") : "30000";
  const std::string origin = "http://127.0.0.1:" + port;
  struct Case {
    std::string image;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"nativefile/upload/a.png", origin + "/nativefile/upload/a.png"},
      {"/nativefile/upload/a.png", origin + "/nativefile/upload/a.png"},
      {"@evil.example.com/a.png", origin + "/@evil.example.com/a.png"},
      {origin + "/nativefile/a.png", origin + "/nativefile/a.png"},
      // The read origin's port is the application's.
      {"https://files.example.com:" + port + "/x.png", "https://files.example.com:" + port + "/x.png"},
      {"https://files.example.com:8443/x.png", std::nullopt},
      {"http://upload.example.com:8080/y.png", "http://upload.example.com:8080/y.png"},
      {"http://evil.example.com/a.png", std::nullopt},
      {"http://127.0.0.1:1/a.png", std::nullopt},
      {"https://127.0.0.1:30000/a.png", std::nullopt},
      {"http://files.example.com:" + port + "/x.png", std::nullopt},
      {"http://127.0.0.1:30000@evil.example.com/a.png", std::nullopt},
      {"http://evil.example.com\\@127.0.0.1:30000/a.png", std::nullopt},
      {"http://127.0.0.1:30000/a b.png", std::nullopt},
      {"http://127.0.0.1:30000/a.png\r\nX: y", std::nullopt},
      // Another scheme is no address: a key on the origin.
      {"ftp://evil.example.com/a.png", origin + "/ftp://evil.example.com/a.png"},
      {"http://[::1]:30000/a.png", std::nullopt},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::string> got = FileStoreAddress(c.image);
    EXPECT_EQ(got.ok(), c.want.has_value()) << c.image;
    if (got.ok() && c.want) {
      EXPECT_EQ(*got, *c.want) << c.image;
    }
  }
}

TEST_F(PlaygroundConfigTest, CommonParamsKeepHiddenAndEmptyListsApart) {
  playground::Init(configs::Loaded());
  using playground::LoraConfig;
  using playground::Checkpoint;
  LoraConfig lora;
  lora.id = "h";
  lora.is_hiden = true;
  Checkpoint hidden;
  hidden.id = "c";
  hidden.name = "C";
  hidden.is_hiden = true;
  Checkpoint shown;
  shown.id = shown.value = "s";
  shown.name = "S";
  auto hidden_lora = std::make_shared<const LoraConfig>(lora);
  auto hidden_ckpt = std::make_shared<const Checkpoint>(hidden);
  auto shown_ckpt = std::make_shared<const Checkpoint>(shown);
  playground::Checkpoints.Publish(playground::CheckpointList{hidden_ckpt, shown_ckpt});
  auto get = [&](const std::string& target) {
    Context c(Request("GET", target, {}, ""));
    c.Set(kUidKey, "u1");
    PlaygroundHandler().PlaygroundParams(c);
    return nlohmann::json::parse(c.response().body());
  };
  // The GPU service does not answer: the lists stay as they were.
  playground::LoraConfigs.Publish(playground::LoraConfigList{});
  nlohmann::json r = get("/x?agentName=image2image");
  ASSERT_EQ(r["code"], "1001") << r.dump();
  const nlohmann::json& d = r["data"];
  EXPECT_EQ(d["sdLora"], nlohmann::json::array()) << "no LoRA at all";
  EXPECT_EQ(d["sdCheckpoint"], nlohmann::json::parse(R"([{"id":"s","name":"S"}])")) << "native: no text";
  EXPECT_EQ(d["sdWidthAndHeight"]["maxWidth"], 2048);
  EXPECT_EQ(d["sdController"], nlohmann::json::parse(R"([{"id":"cannyControl","name":"Canny"}])"));
  EXPECT_TRUE(d.contains("sdMaskBlur"));
  EXPECT_TRUE(d["sdInpaintingFill"].is_null());

  playground::LoraConfigs.Publish(playground::LoraConfigList{hidden_lora});
  playground::Checkpoints.Publish(playground::CheckpointList{hidden_ckpt});
  r = get("/x?agentName=text2image");
  EXPECT_TRUE(r["data"]["sdLora"].is_null()) << "only hidden LoRAs";
  EXPECT_TRUE(r["data"]["sdCheckpoint"].is_null());
  EXPECT_FALSE(r["data"].contains("sdMaskBlur"));
  for (const char* bad : {"/x?agentName=Text2Image", "/x"}) {
    EXPECT_EQ(get(bad)["code"], "2002") << bad;
  }
}

TEST(PsdRoutes, SafeAttachmentNames) {
  struct Case {
    std::string name, want;
  };
  for (const Case& c : std::vector<Case>{
           {"Coat", "attachment; filename=\"kavrel-Coat.psd\"; filename*=UTF-8''kavrel-Coat.psd"},
           {"red coat", "attachment; filename=\"kavrel-red coat.psd\"; filename*=UTF-8''kavrel-red%20coat.psd"},
           {"a\r\nSet-Cookie: x=1", "attachment; filename=\"kavrel-aSet-Cookie: x=1.psd\"; "
                                    "filename*=UTF-8''kavrel-aSet-Cookie%3A%20x%3D1.psd"},
           {"q\"u\\o;te", "attachment; filename=\"kavrel-q_u_o;te.psd\"; filename*=UTF-8''kavrel-q%22u%5Co%3Bte.psd"},
           {"外套", "attachment; filename=\"kavrel-______.psd\"; filename*=UTF-8''kavrel-%E5%A4%96%E5%A5%97.psd"},
       }) {
    EXPECT_EQ(AttachmentDisposition(c.name), c.want) << c.name;
  }
}

TEST(UpscaleRoutes, HttpDates) {
  EXPECT_EQ(HttpDate(absl::FromUnixSeconds(1709647629)), "Tue, 05 Mar 2024 14:07:09 GMT");
}

}  // namespace
}  // namespace kavrel::http
