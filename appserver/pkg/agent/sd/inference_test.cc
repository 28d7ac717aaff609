/*
 * Tests the image inference service and its helper functions against in-memory file stores and a
 * scripted broker client. A test puts a parameters body under the execution's key and scripts the
 * broker's answer; the service then reads the body, sends it through the client, decodes and
 * stores the pictures, and returns either URLs or an error marked retryable or not. The settings
 * set by the fixture are process-wide and supply the start of those URLs, so a fixture must exist
 * before a service call. The helpers that count ControlNet layers, pick final images and build
 * broker options are called directly, with tables of cases.
 */
#include "appserver/pkg/agent/sd/inference.h"

#include <map>
#include <mutex>

#include "absl/strings/str_cat.h"
#include "appserver/pkg/configs/settings.h"
#include "base/base64.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kavrel::sd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using imagegen::client::ImageCallOutcome;
using imagegen::client::InferenceOptions;

// A file store in memory; Put and Get can be made to fail.
class MemoryStore : public fileserver::IFileServer {
 public:
  // The prefix goes in front of names given to Put; Get and Set take the full key.
  explicit MemoryStore(std::string prefix) : prefix_(std::move(prefix)) {}
  absl::StatusOr<std::string> Get(std::string_view key) const override {
    std::lock_guard lock(mu_);
    // A failing store and a missing key both give Unavailable, told apart by the 503 and 404 in
    // the text. The flag is tested first, so it also hides files that exist.
    if (fail_get) return absl::UnavailableError("request failed with status: 503");
    auto it = files_.find(std::string(key));
    if (it == files_.end()) return absl::UnavailableError("request failed with status: 404");
    return it->second;
  }
  absl::StatusOr<std::string> Put(std::string_view name, std::string_view body,
                                  const fileserver::PutFileOptions& options) const override {
    std::lock_guard lock(mu_);
    if (fail_put) return absl::UnavailableError("upload failed with status: 500");
    // With the prefix "nativefile/output/txt2img/" and the name "a.png" the key is
    // "nativefile/output/txt2img/a.png". The returned key is the one Get accepts and the one the
    // tests find in the URLs.
    std::string key = prefix_ + std::string(name);
    files_[key] = std::string(body);
    watermarks.push_back(options.need_img_watermark);
    return key;
  }
  // Places a file without the lock, the prefix or a watermark entry, so call it while no service
  // call is running.
  void Set(const std::string& key, std::string body) { files_[key] = std::move(body); }
  size_t size() const { return files_.size(); }

  bool fail_get = false;
  bool fail_put = false;
  // Gains one entry for a Put that succeeds, in call order; a failed Put returns before adding
  // one. Mutable because the interface's Put is const.
  mutable std::vector<bool> watermarks;

 private:
  std::string prefix_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string> files_;
};

// A broker client whose image calls follow a script.
class ScriptedClient : public imagegen::client::SdClient {
 public:
  // What the service passed in one image call. The options are copied because the pointer belongs
  // to the caller; nullopt stands for a null pointer.
  struct Seen {
    std::string biz_id;
    std::string payload;
    std::optional<InferenceOptions> options;
  };
  using Script = std::function<ImageCallOutcome<::broker::Txt2ImgResponsePaylod>(
      const imagegen::client::OnStart&, const imagegen::client::OnProgress&)>;

  ImageCallOutcome<::broker::Txt2ImgResponsePaylod> Txt2Img(
      const imagegen::client::CallContext&, std::string_view biz_id, std::string payload,
      const InferenceOptions* options, const imagegen::client::OnStart& on_start,
      const imagegen::client::OnProgress& on_progress) override {
    seen.push_back({std::string(biz_id), std::move(payload),
                    options ? std::optional(*options) : std::nullopt});
    // The call is recorded before the script runs, so a scripted failure still shows in `seen`. An
    // empty script would throw std::bad_function_call, so a test must set one first.
    return script(on_start, on_progress);
  }
  ImageCallOutcome<::broker::Img2ImgResponsePaylod> Img2Img(
      const imagegen::client::CallContext& cc, std::string_view biz_id, std::string payload,
      const InferenceOptions* options, const imagegen::client::OnStart& on_start,
      const imagegen::client::OnProgress& on_progress) override {
    // Goes through Txt2Img, so one script serves both kinds of call and `seen` does not tell them
    // apart.
    auto t = Txt2Img(cc, biz_id, std::move(payload), options, on_start, on_progress);
    ImageCallOutcome<::broker::Img2ImgResponsePaylod> out;
    // Copied before the result is looked at, because a call that was accepted and failed later
    // still has a sidecar.
    out.sidecar = t.sidecar;
    if (!t.result.ok()) {
      out.result = t.result.status();
    } else {
      ::broker::Img2ImgResponsePaylod r;
      r.ParseFromString(t.result->SerializeAsString());  // same fields, same numbers
      out.result = r;
    }
    return out;
  }
  // Load, ControlnetDetect and Interrogate answer Unimplemented, so a test that reached one would
  // see an error instead of a made-up reply.
  absl::StatusOr<::broker::LoadReply> Load(const imagegen::client::CallContext&) override {
    return absl::UnimplementedError("");
  }
  absl::StatusOr<::broker::ControlnetDetectReply> ControlnetDetect(
      const imagegen::client::CallContext&, std::string_view, std::string_view, std::string,
      int32_t, int32_t, int32_t, const InferenceOptions*) override {
    return absl::UnimplementedError("");
  }
  absl::StatusOr<::broker::InterrogateReply> Interrogate(const imagegen::client::CallContext&,
                                                         std::string_view, std::string_view,
                                                         std::string) override {
    return absl::UnimplementedError("");
  }
  const std::string& broker() const override { return name_; }
  bool broker_tls() const override { return false; }

  Script script;
  std::vector<Seen> seen;

 private:
  std::string name_ = "fake";
};

// A reply with `n` images ("img0", "img1", ... in base64).
::broker::Txt2ImgResponsePaylod Reply(int n) {
  ::broker::Txt2ImgResponsePaylod r;
  static const char* kB64[] = {"aW1nMA==", "aW1nMQ==", "aW1nMg==", "aW1nMw==",
                               "aW1nNA==", "aW1nNQ==", "aW1nNg=="};
  // The table has seven entries, so `n` must not exceed 7.
  for (int i = 0; i < n; ++i) r.add_images(kB64[i]);
  // The service returns this text as `debug` and the 7 below as `rt`, which the first test checks.
  r.set_info(R"({"seed":1234})");
  r.set_rt(7);
  return r;
}

// The fakes and one execution whose stored parameters have a prompt and a fixed seed. It does not
// depend on the test framework, so a table test can build a fresh one for a case.
struct Fixture {
  Fixture() {
    // The domain becomes the start of the returned URLs; nothing has to listen there, as the
    // stores are in memory.
    auto store = configs::ConfigStore::FromYamlText("cdn:\n  domain: http://127.0.0.1:30000\n");
    configs::SetLoadedForTest(configs::LoadSettings(**store).value());
    execution_.inference_params_cos_key = "nativestorage/output/inference_params/e.inferenceParams";
    params_.Set(*execution_.inference_params_cos_key, R"({"prompt":"a bottle","seed":1234})");
  }
  // The service gets pointers to this fixture's fakes, so use it only while the fixture lives. The
  // txt2img store comes before the img2img one; swapping them would compile, since both have the
  // same type.
  SdImg2ImgService Service(SdImageServiceOptions options = {}) {
    return SdImg2ImgService(&client_, &params_, &txt2img_, &img2img_, options);
  }
  // Accepts, reports progress 0.5, then answers `reply`.
  void AnswerWith(::broker::Txt2ImgResponsePaylod reply) {
    // The reply is captured by value because the script runs later, when the argument of
    // AnswerWith is gone.
    client_.script = [reply](const auto& on_start, const auto& on_progress) {
      on_start();
      ::broker::ProgressResponsePaylod p;
      p.set_progress(0.5f);
      on_progress(&p);
      // A null progress stands for a poll without news; the first test expects it to add neither a
      // stage nor a progress value.
      on_progress(nullptr);
      ImageCallOutcome<::broker::Txt2ImgResponsePaylod> out;
      out.sidecar = "sidecar-1";
      out.result = reply;
      return out;
    };
  }

  model::AgentTaskExecution execution_;
  MemoryStore params_{"nativestorage/output/inference_params/"};
  MemoryStore txt2img_{"nativefile/output/txt2img/"};
  MemoryStore img2img_{"nativefile/output/img2img/"};
  ScriptedClient client_;
  ContextPtr ctx_ = Context::Background();
};

class SdInferenceTest : public ::testing::Test, public Fixture {};

TEST_F(SdInferenceTest, StoresEveryImageReportsStagesAndChoosesFinalImages) {
  // One of three ControlNet units is enabled and hires is off, so a picture is followed by one
  // extra image: of four images, 0 and 2 are the final ones.
  params_.Set(*execution_.inference_params_cos_key, R"({"prompt":"p","enable_hr":false,
      "alwayson_scripts":{"controlnet":{"args":[{"enabled":true},{"enabled":false},{"enabled":false}]}}})");
  AnswerWith(Reply(4));
  std::vector<std::string> stages;
  std::vector<double> progress;
  InferenceResult r = Service({.seed_rule = true, .watermark = true})
                          .Txt2ImgInfer("unit-1", execution_, 1,
                                        [&](const ProgressCallbackParams& p) {
                                          stages.emplace_back(StageName(p.stage));
                                          if (p.progress) progress.push_back(p.progress->progress);
                                        },
                                        ctx_);
  ASSERT_TRUE(r.response) << r.error->String();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.sidecar, "sidecar-1");
  // "Inferring" appears once although the script reports progress twice, because the second report
  // is null.
  EXPECT_THAT(stages, ElementsAre("StartInferring", "Inferring", "Done"));
  EXPECT_THAT(progress, ElementsAre(0.5));
  ASSERT_EQ(r.response->original_images.size(), 4u);
  // The file name is a random (version 4) UUID: its third group starts with 4 and its fourth with
  // 8, 9, a or b.
  EXPECT_THAT(r.response->original_images[0],
              ::testing::MatchesRegex("http://127.0.0.1:30000/nativefile/output/txt2img/"
                                      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.png"));
  EXPECT_THAT(r.response->final_images,
              ElementsAre(r.response->original_images[0], r.response->original_images[2]));
  EXPECT_EQ(r.response->debug, R"({"seed":1234})");
  EXPECT_EQ(r.response->rt, 7);
  EXPECT_EQ(txt2img_.size(), 4u);
  EXPECT_EQ(img2img_.size(), 0u);
  // Just the first upload asks for a watermark, although image 2 is a final one too. The list
  // follows the order of the Put calls, so this check also relies on the first picture being
  // uploaded first.
  EXPECT_THAT(txt2img_.watermarks, ElementsAre(true, false, false, false));
  ASSERT_EQ(client_.seen.size(), 1u);
  EXPECT_EQ(client_.seen[0].biz_id, "unit-1");
}

TEST_F(SdInferenceTest, Img2ImgStoresInItsOwnKindWithoutWatermarkWhenOff) {
  AnswerWith(Reply(2));
  // The null callback shows that progress reporting is optional.
  InferenceResult r = Service().Img2ImgInfer("unit-2", execution_, 2, nullptr, ctx_);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(img2img_.size(), 2u);
  EXPECT_EQ(txt2img_.size(), 0u);
  EXPECT_THAT(img2img_.watermarks, ElementsAre(false, false));
  // Without ControlNet arguments there are no extra images to skip, so the final images are all
  // the originals.
  EXPECT_EQ(r.response->final_images, r.response->original_images);
}

TEST_F(SdInferenceTest, AResultWithoutImagesSucceedsAndStillReportsDone) {
  // A reply with no images and no error flag counts as success, unlike the "web UI rejects" case
  // below, which has no images either but sets `err`.
  AnswerWith(Reply(0));
  std::vector<std::string> stages;
  InferenceResult r = Service().Txt2ImgInfer(
      "u", execution_, 1, [&](const ProgressCallbackParams& p) { stages.emplace_back(StageName(p.stage)); },
      ctx_);
  ASSERT_TRUE(r.response);
  EXPECT_TRUE(r.response->original_images.empty());
  EXPECT_TRUE(r.response->final_images.empty());
  EXPECT_EQ(stages.back(), "Done");
}

TEST_F(SdInferenceTest, FailuresSayWhetherAnotherRunMaySucceed) {
  // One way to fail and the error expected from it. `arrange` changes a fresh fixture before the
  // call; `sidecar` is nullopt where no broker accepted the unit.
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    bool retryable;
    std::string message;
    std::optional<std::string> sidecar;
  };
  // Builds an `arrange` step that installs a failing script. The sidecar is captured by value at
  // both levels, since the script outlives the call that made it.
  auto broker_fails = [](std::optional<std::string> sidecar) {
    return [sidecar](Fixture& t) {
      t.client_.script = [sidecar](const auto& on_start, const auto&) {
        // A sidecar means the broker had accepted the unit, so the start is reported just in that
        // case.
        if (sidecar) on_start();
        ImageCallOutcome<::broker::Txt2ImgResponsePaylod> out;
        out.sidecar = sidecar;
        out.result = absl::UnavailableError("broker gone");
        return out;
      };
    };
  };
  // Broker and file store failures are retryable, since another run may meet a working one. A
  // rejection, a bad picture or malformed ControlNet arguments are not. If the stored payload
  // cannot be read the broker is not reached, hence no sidecar; ControlNet arguments are judged
  // after the answer, so that case has one.
  std::vector<Case> cases = {
      {"broker fails before accepting", broker_fails(std::nullopt), true, "broker gone", std::nullopt},
      {"broker fails during progress", broker_fails("sidecar-1"), true, "broker gone", "sidecar-1"},
      {"web UI rejects",
       [](Fixture& t) {
         auto reply = Reply(0);
         reply.set_err(true);
         reply.set_errmsg("CUDA out of memory");
         t.AnswerWith(reply);
       },
       false, "CUDA out of memory", "sidecar-1"},
      {"bad base64",
       [](Fixture& t) {
         auto reply = Reply(1);
         // The first picture is valid and the second has characters outside the base64 alphabet,
         // so one bad picture fails the whole unit.
         reply.add_images("not*base64!");
         t.AnswerWith(reply);
       },
       false, "illegal base64", "sidecar-1"},
      {"image upload fails",
       [](Fixture& t) {
         t.AnswerWith(Reply(2));
         t.txt2img_.fail_put = true;
       },
       true, "upload failed", "sidecar-1"},
      {"stored payload cannot be read",
       [](Fixture& t) {
         t.AnswerWith(Reply(2));
         t.params_.fail_get = true;
       },
       true, "503", std::nullopt},
      {"stored payload missing",
       [](Fixture& t) {
         t.AnswerWith(Reply(2));
         t.execution_.inference_params_cos_key = "nativestorage/output/inference_params/gone";
       },
       true, "404", std::nullopt},
      {"controlnet unit without enabled",
       [](Fixture& t) {
         t.params_.Set(*t.execution_.inference_params_cos_key,
                       R"({"alwayson_scripts":{"controlnet":{"args":[{"model":"x"}]}}})");
         t.AnswerWith(Reply(2));
       },
       false, "parse controlnet args error , enabled value is invalid", "sidecar-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for the case, because `arrange` leaves flags, files and scripts behind that
    // would leak into the next one.
    Fixture t;
    c.arrange(t);
    InferenceResult r = t.Service().Txt2ImgInfer("u", t.execution_, 1, nullptr, t.ctx_);
    // An assertion that fails here ends the whole test, so later cases are not run; the trace
    // names the case that stopped it.
    ASSERT_TRUE(r.error);
    EXPECT_FALSE(r.response);
    EXPECT_EQ(r.error->retryable, c.retryable);
    EXPECT_THAT(r.error->message, HasSubstr(c.message));
    EXPECT_EQ(r.sidecar, c.sidecar);
  }
}

// Web UIs may wrap the base64 of a picture in lines, as MIME does, or end it with a line break;
// the picture is the same and the unit must succeed with it.
TEST_F(SdInferenceTest, LineWrappedPicturesAreStoredAsTheirBytes) {
  std::string picture;
  // The bytes wrap at 256 (i = 37 gives 259, stored as 3), which makes 200 different values, zero
  // and non-text bytes among them.
  for (int i = 0; i < 200; ++i) picture.push_back(static_cast<char>(i * 7));
  // The picture's base64 in lines of 76 characters ending in CRLF, the last one too.
  const std::string b64 = Base64Encode(picture);
  std::string wrapped;
  // 200 bytes give 268 base64 characters, so the lines have 76, 76, 76 and 40; substr shortens the
  // last one by itself.
  for (size_t at = 0; at < b64.size(); at += 76) absl::StrAppend(&wrapped, b64.substr(at, 76), "\r\n");
  ::broker::Txt2ImgResponsePaylod reply = Reply(0);
  reply.add_images(wrapped);
  // A bare line feed in the middle and at the end; without them this is "aW1nMA==", the bytes
  // "img0".
  reply.add_images("aW1n\nMA==\n");
  AnswerWith(reply);
  InferenceResult r = Service().Txt2ImgInfer("u", execution_, 1, nullptr, ctx_);
  ASSERT_TRUE(r.response) << r.error->String();
  ASSERT_EQ(r.response->original_images.size(), 2u);
  const std::string origin = "http://127.0.0.1:30000/";
  std::vector<std::string> stored;
  // Cutting the origin off a URL leaves the store's key, so the stored bytes can be compared with
  // the picture.
  for (const std::string& url : r.response->original_images) {
    ASSERT_TRUE(url.starts_with(origin)) << url;
    stored.push_back(txt2img_.Get(url.substr(origin.size())).value());
  }
  EXPECT_THAT(stored, ElementsAre(picture, "img0"));
}

TEST_F(SdInferenceTest, ImagesStoredBeforeMalformedControlNetArgumentsStay) {
  // The arguments are examined after the uploads, so the unit fails while its three pictures are
  // already stored, and nothing removes them. The error calls the type of a JSON null "invalid".
  params_.Set(*execution_.inference_params_cos_key,
              R"({"alwayson_scripts":{"controlnet":{"args":[{"enabled":null}]}}})");
  AnswerWith(Reply(3));
  InferenceResult r = Service().Txt2ImgInfer("u", execution_, 1, nullptr, ctx_);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "parse controlnet args error , unexpected enabled field type:invalid");
  EXPECT_EQ(txt2img_.size(), 3u);
}

TEST(SdCtlNetLayersTest, CountsEnabledUnitsAndHires) {
  struct Case {
    std::string name;
    std::string params;
    size_t images;
    std::vector<size_t> finals;
  };
  // Both fragments hold just the "controlnet" member; the cases add the opening of
  // "alwayson_scripts" before it and the two closing braces after it.
  const std::string one = R"("controlnet":{"args":[{"enabled":true},{"enabled":false},{"enabled":false}]})";
  const std::string two = R"("controlnet":{"args":[{"enabled":true},{"enabled":true},{"enabled":false}]})";
  // The expected indexes are multiples of layers + 1, where layers is the number of enabled units,
  // doubled when "enable_hr" is the boolean true. Two units with hires give 4 layers and a step of
  // 5: ten images yield 0 and 5, and seven yield the same, the last group being incomplete. A null
  // "args" or a "controlnet" that is a list counts as no units instead of failing.
  std::vector<Case> cases = {
      {"no controlnet", R"({"prompt":"x"})", 3, {0, 1, 2}},
      {"none enabled", R"({"alwayson_scripts":{"controlnet":{"args":[{"enabled":false}]}}})", 2, {0, 1}},
      {"args null", R"({"alwayson_scripts":{"controlnet":{"args":null}}})", 2, {0, 1}},
      {"controlnet a list", R"({"alwayson_scripts":{"controlnet":[1]}})", 2, {0, 1}},
      {"one unit", R"({"alwayson_scripts":{)" + one + "}}", 4, {0, 2}},
      {"one unit with hires", R"({"enable_hr":true,"alwayson_scripts":{)" + one + "}}", 6, {0, 3}},
      {"hires as text does not double", R"({"enable_hr":"true","alwayson_scripts":{)" + one + "}}", 4, {0, 2}},
      {"two units with hires, 10 images", R"({"enable_hr":true,"alwayson_scripts":{)" + two + "}}", 10, {0, 5}},
      {"two units with hires, 7 images", R"({"enable_hr":true,"alwayson_scripts":{)" + two + "}}", 7, {0, 5}},
      {"not an object", "null", 2, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<int> layers = DeduceCtlNetLayers(Json::parse(c.params));
    ASSERT_TRUE(layers.ok()) << layers.status();
    EXPECT_EQ(FinalImageIndexes(*layers, c.images), c.finals);
  }
}

TEST(SdCtlNetLayersTest, MalformedArgumentsFail) {
  struct Case {
    std::string params;
    std::string error;
  };
  // Unlike a null "args", one of another wrong kind is an error. The messages have their own type
  // names: an object is "map" and the integer 1 is "float64". A unit that is not an object gets
  // the same message as one without "enabled".
  std::vector<Case> cases = {
      {R"({"alwayson_scripts":{"controlnet":{"args":{"a":1}}}})", "controlnet args parse error , args kind:map"},
      {R"({"alwayson_scripts":{"controlnet":{"args":"x"}}})", "controlnet args parse error , args kind:string"},
      {R"({"alwayson_scripts":{"controlnet":{"args":[{"x":1}]}}})", "parse controlnet args error , enabled value is invalid"},
      {R"({"alwayson_scripts":{"controlnet":{"args":["unit"]}}})", "parse controlnet args error , enabled value is invalid"},
      {R"({"alwayson_scripts":{"controlnet":{"args":[{"enabled":"true"}]}}})", "parse controlnet args error , unexpected enabled field type:string"},
      {R"({"alwayson_scripts":{"controlnet":{"args":[{"enabled":1}]}}})", "parse controlnet args error , unexpected enabled field type:float64"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<int> layers = DeduceCtlNetLayers(Json::parse(c.params));
    ASSERT_FALSE(layers.ok()) << c.params;
    EXPECT_EQ(layers.status().message(), c.error);
  }
}

TEST_F(SdInferenceTest, SeedRuleVariesUnitsAfterTheFirst) {
  // Expected result for one stored body and unit number. A nullopt `strength` means the field must
  // be absent; `unchanged` means the body is sent as stored and the other expectations are
  // skipped.
  struct Case {
    std::string name;
    std::string stored;
    int64_t idx;
    bool seed_rule;
    std::optional<Json> subseed;
    std::optional<Json> strength;
    bool unchanged;
  };
  // With a fixed or missing seed the rule sets subseed to -1. Unit 1 also gets strength 0.0, which
  // gives the subseed no weight, while unit 2 keeps the stored 0.3. A seed of -1, as integer or
  // float, is random already, so the body is left alone.
  std::vector<Case> cases = {
      {"unit 1 of a fixed seed", R"({"seed":1234,"subseed_strength":0.3})", 1, true, -1, 0.0, false},
      {"unit 2 of a fixed seed", R"({"seed":1234,"subseed_strength":0.3})", 2, true, -1, 0.3, false},
      {"no seed", R"({"prompt":"p"})", 2, true, -1, std::nullopt, false},
      {"random seed", R"({"seed":-1, "prompt":"p"})", 1, true, std::nullopt, std::nullopt, true},
      {"random seed as a float", R"({"seed":-1.0})", 1, true, std::nullopt, std::nullopt, true},
      {"seed rule off", R"({"seed":1234})", 1, false, std::nullopt, std::nullopt, true},
      {"not an object", R"([1,2])", 1, true, std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    params_.Set(*execution_.inference_params_cos_key, c.stored);
    auto payload = Service({.seed_rule = c.seed_rule}).GetSdPayloadAndParams(execution_, c.idx);
    ASSERT_TRUE(std::holds_alternative<SdPayload>(payload));
    const SdPayload& p = std::get<SdPayload>(payload);
    if (c.unchanged) {
      // Compared as text, not as JSON: parsing and writing the body again would drop the space in
      // the "random seed" case and sort its keys, and would fail here.
      EXPECT_EQ(p.body, c.stored);
      continue;
    }
    Json sent = Json::parse(p.body);
    // A missing "subseed" reads as null here, the same value that an absent expectation gives.
    EXPECT_EQ(sent.value("subseed", Json()), c.subseed.value_or(Json()));
    if (c.strength) {
      EXPECT_EQ(sent["subseed_strength"], *c.strength);
    } else {
      EXPECT_FALSE(sent.contains("subseed_strength"));
    }
    // The parsed copy must match what is sent, or later steps that read `params` would judge other
    // parameters than the broker received.
    EXPECT_EQ(sent, p.params);
  }
}

TEST_F(SdInferenceTest, WithoutAStoredBodyTheExecutionsOwnParametersAreSent) {
  execution_.inference_params_cos_key.reset();
  auto payload = Service({.seed_rule = false}).GetSdPayloadAndParams(execution_, 1);
  // Without a key and without parameters the body is the JSON text "null", not an empty object.
  EXPECT_EQ(std::get<SdPayload>(payload).body, "null");
  execution_.inference_params["prompt"] = std::string("p");
  execution_.inference_params["steps"] = int32_t{20};
  payload = Service({.seed_rule = false}).GetSdPayloadAndParams(execution_, 1);
  // Compared after parsing, so the order of keys and the spacing do not matter.
  EXPECT_EQ(Json::parse(std::get<SdPayload>(payload).body), Json::parse(R"({"prompt":"p","steps":20})"));
}

TEST(SdInferOptionsTest, QueueThenCheckpointThenNothing) {
  // With a queue set, the queue, the priority and both maps are passed on as they are.
  model::WebuiInferenceOptions with_queue{.checkpoint = "c", .vae = "v", .queue = "vip",
                                          .priority = 3, .sd_webui_options = {{"checkpoint", "c"}},
                                          .preference = {{"checkpoint", "c"}}};
  auto a = ParseExecWebuiInferOpt(with_queue);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->queue, "vip");
  EXPECT_EQ(a->priority, 3);
  EXPECT_EQ(a->sd_webui_options, with_queue.sd_webui_options);
  EXPECT_EQ(a->preference, with_queue.preference);

  // Without a queue the checkpoint decides: the queue is "default", the priority 9 is dropped for
  // 0, and the options are built from checkpoint and vae, with an empty vae kept as an entry.
  auto b = ParseExecWebuiInferOpt(model::WebuiInferenceOptions{.checkpoint = "c", .priority = 9});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->queue, "default");
  EXPECT_EQ(b->priority, 0);
  EXPECT_EQ(b->sd_webui_options, (std::map<std::string, std::string>{{"checkpoint", "c"}, {"vae", ""}}));
  EXPECT_TRUE(b->preference.empty());

  // A vae alone selects nothing, so the result is empty, as it is for absent options.
  EXPECT_FALSE(ParseExecWebuiInferOpt(model::WebuiInferenceOptions{.vae = "v"}));
  EXPECT_FALSE(ParseExecWebuiInferOpt(std::nullopt));
}

}  // namespace
}  // namespace kavrel::sd
