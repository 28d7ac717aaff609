#include "appserver/pkg/agent/executor/preprocess/preprocess_testing.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "appserver/pkg/agent/executor/preprocess/payload.h"
#include "appserver/pkg/agent/playground/catalogue.h"
#include "appserver/pkg/agent/sd/params_rewrite.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/codec/json_codec.h"
#include "appserver/pkg/mongodb/codec/value.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/tools/image_download.h"
#include "base/base64.h"

namespace kavrel::preprocess::testing {
namespace {

using json = nlohmann::json;

standins::webui::WebuiStandin& Webui() {
  static auto* webui = standins::webui::WebuiStandin::Start({}).value().release();
  return *webui;
}
standins::rewrite::RewriteStandin& Rewrite() {
  static auto* rewrite = standins::rewrite::RewriteStandin::Start({}).value().release();
  return *rewrite;
}

// One Env per process. SetUp overwrites its pointers, so a reference kept from an earlier SetUp
// shows the newest world.
Env& TheEnv() {
  static Env env;
  return env;
}

absl::Status Insert(const mongo::Collection& c, std::string_view extended_json) {
  absl::StatusOr<mongo::Doc> doc = mongo::Doc::FromJson(extended_json);
  if (!doc.ok()) return doc.status();
  return c.InsertOne(mongo::Background(), *doc).status();
}

}  // namespace

// An unknown text is a NotFound error, not an OK result holding nullopt, so a caller sees a failed
// translation. Only exact matches count, as the lookup compares the whole text.
absl::StatusOr<std::optional<std::string>> TableTranslator::Translate(std::string_view text,
                                                                      const ContextPtr&) {
  auto it = table_.find(std::string(text));
  if (it == table_.end()) return absl::NotFoundError("no translation");
  return std::optional<std::string>(it->second);
}

Env& SetUp(std::string_view prefix, bool crop) {
  Env& env = TheEnv();
  standins::webui::WebuiStandin& webui = Webui();
  standins::rewrite::RewriteStandin& rewrite = Rewrite();
  webui.SetFaults({});
  rewrite.SetMode(standins::rewrite::Mode::kSuccess);
  rewrite.SetAnswer(std::nullopt);
  // Indentation is part of the YAML, so the nested names need their four spaces. Both maps send
  // each mode name to itself.
  const std::string yaml = std::string("image:\n  cropTo8: ") + (crop ? "true" : "false") +
                           "\nplayground:\n"
                           "  control_mode_map:\n"
                           "    Balanced: Balanced\n"
                           "    ControlNet is more important: ControlNet is more important\n"
                           "  resize_mode_map:\n"
                           "    Just Resize: Just Resize\n"
                           "    Crop and Resize: Crop and Resize\n";
  env.world = &executor::testing::SetUpWorld(prefix, yaml, [&](configs::ConfigStore& store) {
    store.SetBuiltin("sd.webui.endpoint", webui.BaseUrl());
    store.SetBuiltin("textDescription.apiServer", rewrite.BaseUrl());
  });
  env.webui = &webui;
  env.rewrite = &rewrite;
  // Reads the loaded configuration, so it has to follow SetUpWorld, which brings in the YAML
  // above.
  playground::Init(configs::Loaded());
  sd::SetParamsRewriteServiceForTest(std::make_unique<sd::ParamsRewriteServiceImpl>(
      sd::ParamsRewriteServiceImpl::Options{.base_url = rewrite.BaseUrl()}));
  InitSettings();
  // Switches, detector and translator come after InitSettings, so the values given here are the
  // last ones written.
  SetSwitchesForTest({.seed = true, .hires = true});
  SetBraPromptDetector(nullptr);
  SetDescriptionTranslator(std::make_shared<TableTranslator>(
      std::map<std::string, std::string>{{"沙滩上的红裙子", "a red dress on a beach"}}));
  return env;
}

// Needs SetUp first, since the Env's world is null until then. For example, "a.png" is stored and
// returned as "nativefile/upload/a.png".
std::string PutPicture(const std::string& name, const std::string& bytes) {
  const std::string key = "nativefile/upload/" + name;
  TheEnv().world->files->PutFile(key, bytes);
  return key;
}

// The pixels depend on the arguments alone, so equal calls draw equal pictures. With seed 1, the
// pixel at x=2, y=3 gets red 2*7+1=15, green 3*5+3=18 and blue (2+3)*3=15. The seed moves only red
// and green, and since values are cut to 8 bits, seeds 256 apart draw the same picture.
std::string Picture(int w, int h, unsigned seed, bool alpha) {
  // Four bytes per pixel, rows packed without padding. Widening to size_t before multiplying keeps
  // the product out of int range limits.
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>((x * 7 + seed) & 0xFF);
      p[1] = static_cast<uint8_t>((y * 5 + seed * 3) & 0xFF);
      p[2] = static_cast<uint8_t>(((x + y) * 3) & 0xFF);
      // Integer division decides the edge: with w=5, columns 0 and 1 are transparent and 2 to 4
      // opaque. Without alpha every pixel gets 255.
      p[3] = alpha && x < w / 2 ? 0 : 255;
    }
  }
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // libpng is called twice: with a null buffer it only reports the size needed, then it writes
  // into a string of that size. The row stride of 0 means tightly packed rows, which is how px is
  // laid out.
  png_image_write_to_memory(&image, nullptr, &size, 0, px.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, px.data(), 0, nullptr);
  out.resize(size);
  return out;
}

std::string DataUrl(const std::string& png) { return "data:image/png;base64," + Base64Encode(png); }

// The ids are fixed and MongoDB keeps _id unique, so this works once per database; a second call
// on the same one fails at the first insert. A failure stops the seeding and leaves the earlier
// documents in place.
absl::Status SeedCatalogue() {
  const mongodb::KavrelMongoDB& db = mongodb::MainDB();
  // Template 101 carries the placeholders the template builder fills in. 201, 202 and 203 have
  // type "prompt" and differ by agent name, which is how the prompt builder finds its template,
  // along with the version "v1.0". The $numberLong form makes the seed a 64-bit integer. 301 mixes
  // repeated modules, a unit with its own image and a unit with nothing but a module.
  const std::string_view docs[] = {
      R"({"_id": 101, "name": "beach", "agentName": "model", "agentVersion": "v1.0", "type": "default",
          "isDeleted": 0,
          "parameters": {"prompt": "a ${gender} model, ${tags}, ${ethnicity}", "negative_prompt": "bad hands",
                         "steps": 25, "cfg_scale": 6.5, "denoising_strength": 0.6, "seed": {"$numberLong": "77"}},
          "ctlNetArgs": {"args": [{"enabled": true, "module": "canny", "model": "control_canny", "weight": 1.0},
                                  {"enabled": true, "module": "depth", "model": "control_depth", "weight": 0.5}]},
          "ctlNetImage": ["a.png", "b.png", "c.png", "d.png", "e.png"]})",
      R"({"_id": 201, "name": "prompt", "agentName": "model", "agentVersion": "v1.0", "type": "prompt",
          "isDeleted": 0,
          "parameters": {"prompt": "template prompt", "negative_prompt": "bad hands", "sampler_index": "Euler a",
                         "denoising_strength": 0.5},
          "ctlNetArgs": {"args": [{"enabled": true, "module": "openpose", "model": "control_openpose"}]}})",
      R"({"_id": 202, "name": "prompt", "agentName": "mannequin", "agentVersion": "v1.0", "type": "prompt",
          "isDeleted": 0, "parameters": {"prompt": "mannequin prompt", "negative_prompt": "ugly"}})",
      R"({"_id": 203, "name": "prompt", "agentName": "replicate", "agentVersion": "v1.0", "type": "prompt",
          "isDeleted": 0, "parameters": {"prompt": "replicate prompt", "negative_prompt": "blurry"}})",
      R"({"_id": 301, "name": "replicate", "agentName": "mannequin", "agentVersion": "v1.0", "type": "replicate",
          "isDeleted": 0, "parameters": {},
          "ctlNetArgs": {"args": [{"enabled": true, "module": "reference_only", "weight": 0.8},
                                  {"enabled": true, "module": "canny", "image": "own-canny-image"},
                                  {"enabled": true, "module": "reference_only", "weight": 0.4},
                                  {"enabled": true, "module": "fourth"}]}})",
  };
  for (std::string_view d : docs) {
    if (absl::Status s = Insert(db.locations, d); !s.ok()) return s;
  }
  // The three models cover the combinations of overrides: 7 has neither checkpoint nor vae, 8 only
  // a checkpoint, 9 both.
  for (std::string_view d : {
           std::string_view(R"({"_id": 7, "ethnicity": "asian", "gender": "female", "useBra": false,
                                "checkpoint": "", "vae": "", "agentVersion": "v1.0"})"),
           std::string_view(R"({"_id": 8, "ethnicity": "european", "gender": "male", "useBra": true,
                                "checkpoint": "own.safetensors", "vae": "", "agentVersion": "v1.0"})"),
           std::string_view(R"({"_id": 9, "ethnicity": "african", "gender": "female", "useBra": false,
                                "checkpoint": "own.safetensors", "vae": "own.vae", "agentVersion": "v1.0"})"),
       }) {
    if (absl::Status s = Insert(db.fashion_models, d); !s.ok()) return s;
  }
  // Tag 11 pairs a replaceTag rule with one of type "other", which the template builder passes
  // over. 13 has params and no rules, the shape a denoise tag needs, and 14 carries the
  // replaceFace rule.
  for (std::string_view d : {
           std::string_view(R"({"_id": 11, "name": "red", "rules": [{"type": "replaceTag", "value": "red dress"},
                                {"type": "other", "value": "x"}], "agentVersion": "v1.0"})"),
           std::string_view(R"({"_id": 12, "name": "smile", "rules": [{"type": "replaceTag", "value": "smiling"}],
                                "agentVersion": "v1.0"})"),
           std::string_view(R"({"_id": 13, "name": "light denoise", "params": {"denoising_strength": 0.35},
                                "agentVersion": "v1.0"})"),
           std::string_view(R"({"_id": 14, "name": "back", "rules": [{"type": "replaceFace", "value": "back of head"}],
                                "agentVersion": "v1.0"})"),
       }) {
    if (absl::Status s = Insert(db.tags, d); !s.ok()) return s;
  }
  return absl::OkStatus();
}

absl::StatusOr<executor::testing::SeededRun> SeedPreprocessRun(const std::string& agent,
                                                               const model::AgentRequestParams& params,
                                                               int units) {
  executor::testing::RunSetup setup;
  setup.units = units;
  setup.agent_name = agent;
  setup.param_type = params.param_type;
  setup.payload = "";
  setup.options.reset();
  setup.execution_status = "PreProcess";
  setup.unit_status = "PreProcess";
  absl::StatusOr<executor::testing::SeededRun> run = executor::testing::SeedRun(setup);
  if (!run.ok()) return run;
  // SeedRun is given only the parameter type, so the full parameters are added twice: to the
  // returned execution, which the test hands to the processor, and to the stored document, which
  // later reads load. The two have to agree.
  run->execution.request_params = params;
  mongo::Doc update{{"$set", mongo::Doc{{"requestParams", mongodb::codec::ToBson(params)}}}};
  absl::StatusOr<mongo::UpdateResult> r = mongodb::MainDB().agent_task_execution.UpdateOne(
      mongo::Background(), mongo::Doc{{"_id", run->execution.id}}, update);
  if (!r.ok()) return r.status();
  return run;
}

// NotFound has two causes, told apart by the message: the execution has no payload key yet, or the
// key names a file the store doesn't hold. Text that isn't JSON makes json::parse throw instead of
// returning a status.
absl::StatusOr<json> StoredResult(const mongo::ObjectId& execution_id) {
  absl::StatusOr<model::AgentTaskExecution> e = executor::testing::ReadExecution(execution_id);
  if (!e.ok()) return e.status();
  if (!e->inference_params_cos_key.has_value()) return absl::NotFoundError("no stored payload");
  std::optional<std::string> text =
      TheEnv().world->files->GetFile(*e->inference_params_cos_key);
  if (!text.has_value()) return absl::NotFoundError("payload file missing");
  json out;
  out["payload"] = json::parse(*text);
  // Missing options become an explicit null, so the key is present in the result either way.
  out["webuiInferenceOptions"] =
      e->webui_inference_options ? mongodb::codec::ToJson(*e->webui_inference_options) : json(nullptr);
  return out;
}

json Placeholders(json value, const std::map<std::string, std::string>& names) {
  if (value.is_string()) {
    auto it = names.find(value.get<std::string>());
    if (it != names.end()) return "<" + it->second + ">";
    return value;
  }
  if (value.is_array() || value.is_object()) {
    // Each element is moved into the call and assigned back, which spares a copy of the subtree at
    // every level.
    for (auto& e : value) e = Placeholders(std::move(e), names);
  }
  return value;
}

void ExpectGolden(const std::string& name, const json& actual) {
  const char* root = std::getenv("KAVREL_SOURCE_DIR");
  const std::string path = std::string(root ? root : ".") +
                           "/appserver/pkg/agent/executor/preprocess/testdata/" + name + ".json";
  // Being set is enough, whatever the value, even "0". In this mode nothing is compared, so the
  // check can't fail.
  if (std::getenv("KAVREL_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path) << actual.dump(2) << "\n";
    return;
  }
  std::ifstream in(path);
  // ASSERT_TRUE leaves only this function; the calling test goes on after the recorded failure.
  ASSERT_TRUE(in.good()) << "missing golden " << path;
  std::stringstream text;
  text << in.rdbuf();
  const json want = json::parse(text.str());
  // Comparing parsed values ignores key order and layout. The diff is a JSON Patch that leads from
  // the golden to the actual value.
  EXPECT_EQ(actual, want) << name << ": diff " << json::diff(want, actual).dump(1);
}

}  // namespace kavrel::preprocess::testing
