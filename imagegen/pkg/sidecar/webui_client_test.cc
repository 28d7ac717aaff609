#include "imagegen/pkg/sidecar/webui_client.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/manual_clock_for_test.h"
#include "imagegen/pkg/monitor/monitor.h"
#include "imagegen/pkg/sidecar/handlers.h"
#include "standins/testing/child_process.h"
#include "standins/webui/webui_standin.h"

namespace imagegen::sidecar {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;
using standins::webui::Faults;
using standins::webui::WebuiStandin;

class WebuiClientTest : public ::testing::Test {
 protected:
  // Runs before each test body. The sidecar name is set here, before a test can start a background
  // task, because the client reads it without a lock.
  void SetUp() override {
    WebuiStandin::Options options;
    options.generation_time = std::chrono::milliseconds(50);
    webui_ = WebuiStandin::Start(options).value();
    client_ = std::make_unique<SdWebuiClient>(webui_->BaseUrl(), OptionsMap{});
    client_->SetSidecarName("test-sidecar");
  }

  // Parent of the contexts made in the tests. It is not cancelled itself, so a test can cancel a
  // child and go on making calls with this one.
  ContextPtr ctx_ = Context::Background();
  // Declared before the client, so it is destroyed after it.
  std::unique_ptr<WebuiStandin> webui_;
  std::unique_ptr<SdWebuiClient> client_;
};

// Walks the filter that turns an options map into a POST body. Values that are empty, or a clip
// skip that does not parse as a 64-bit integer, drop out, and a map left with nothing causes no
// traffic. For example "9223372036854775808" is one above the largest signed 64-bit value and is
// dropped, while "+2" is sent as the number 2 and the unknown key "other" is left out.
TEST_F(WebuiClientTest, SwitchOptionsSendsOnlyUsableKeysAndNothingWhenEmpty) {
  struct Case {
    const char* name;
    // nullopt stands for a null pointer argument, which is a different input from an empty map.
    std::optional<OptionsMap> options;
    std::optional<json> posted;  // nullopt: no request at all
  } cases[] = {
      {"absent map", std::nullopt, std::nullopt},
      {"empty map", OptionsMap{}, std::nullopt},
      {"empty values and a non-integer clip skip",
       OptionsMap{{"checkpoint", ""}, {"vae", ""}, {"clipStopAtLastLayers", "2.5"}}, std::nullopt},
      {"clip skip with spaces is not an integer", OptionsMap{{"clipStopAtLastLayers", " 2"}},
       std::nullopt},
      {"clip skip out of the 64-bit range", OptionsMap{{"clipStopAtLastLayers", "9223372036854775808"}},
       std::nullopt},
      {"vae alone", OptionsMap{{"vae", "Automatic"}}, json{{"sd_vae", "Automatic"}}},
      {"all three, clip skip as an integer",
       OptionsMap{{"checkpoint", "majicmixRealistic_v7.safetensors"},
                  {"vae", "kl-f8-anime2.ckpt"},
                  {"clipStopAtLastLayers", "+2"},
                  {"other", "ignored"}},
       json{{"sd_model_checkpoint", "majicmixRealistic_v7.safetensors"},
            {"sd_vae", "kl-f8-anime2.ckpt"},
            {"CLIP_stop_at_last_layers", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int posts_before = webui_->GetCounters().options_posts;
    const int gets_before = webui_->GetCounters().options_gets;
    absl::Status s = client_->SwitchOptions(c.options ? &*c.options : nullptr, ctx_);
    // Having nothing to send is a success too, so this holds for all the cases.
    EXPECT_TRUE(s.ok()) << s;
    auto counters = webui_->GetCounters();
    if (!c.posted) {
      EXPECT_EQ(counters.options_posts, posts_before);
      EXPECT_EQ(counters.options_gets, gets_before);
    } else {
      // An assertion rather than an expectation, because the next line takes the last recorded
      // body, which must exist and belong to this case.
      ASSERT_EQ(counters.options_posts, posts_before + 1);
      // Compared as parsed JSON, so key order and spacing in the body do not matter, but an extra
      // or missing key does.
      EXPECT_EQ(json::parse(counters.options_post_bodies.back()), *c.posted);
      // One read-back follows the successful POST, even when only one key was sent.
      EXPECT_EQ(counters.options_gets, gets_before + 1);
    }
  }
}

TEST_F(WebuiClientTest, SwitchOptionsVerifiesTheReadBack) {
  struct Case {
    const char* name;
    std::string readback;     // keys the web UI reads back differently from what it was sent
    std::string suffix;       // appended to the read-back checkpoint
    OptionsMap wanted;
    std::string error;        // empty: success
  } cases[] = {
      {"checkpoint with a hash suffix passes by prefix", "", " [6ce0161689]",
       {{"checkpoint", "dreamshaper_8.safetensors"}, {"vae", "Automatic"}}, ""},
      {"another checkpoint fails with both names", R"({"sd_model_checkpoint":"other.ckpt"})", "",
       {{"checkpoint", "dreamshaper_8.safetensors"}},
       "switch options failed,desired checkpoint:dreamshaper_8.safetensors, actual "
       "checkpoint:other.ckpt"},
      {"checkpoint missing on read-back", R"({"sd_model_checkpoint":null})", "",
       {{"checkpoint", "a.safetensors"}},
       "switch options failed,desired checkpoint:a.safetensors, actual checkpoint:<nil>"},
      {"checkpoint not a text", R"({"sd_model_checkpoint":5})", "", {{"checkpoint", "a"}},
       "switch options failed,desired checkpoint:a, actual checkpoint:5"},
      {"vae compared exactly", R"({"sd_vae":"automatic"})", "", {{"vae", "Automatic"}},
       "switch options failed,desired sd_vae:Automatic, actual sd_vae:automatic"},
      {"clip skip 2.7 truncates to 2", R"({"CLIP_stop_at_last_layers":2.7})", "",
       {{"clipStopAtLastLayers", "2"}}, ""},
      {"clip skip 3 is not 2", R"({"CLIP_stop_at_last_layers":3})", "",
       {{"clipStopAtLastLayers", "2"}},
       "switch options check failed,desired clip_layer:2, actual clip_layer:3"},
      {"clip skip missing", R"({"CLIP_stop_at_last_layers":null})", "",
       {{"clipStopAtLastLayers", "2"}},
       "switch options convert failed,desired clip_layer:2, actual clip_layer:0"},
      {"clip skip as a text", R"({"CLIP_stop_at_last_layers":"2"})", "",
       {{"clipStopAtLastLayers", "2"}},
       "switch options convert failed,desired clip_layer:2, actual clip_layer:0"},
      {"checkpoint checked before vae", R"({"sd_model_checkpoint":"x","sd_vae":"y"})", "",
       {{"checkpoint", "a"}, {"vae", "b"}},
       "switch options failed,desired checkpoint:a, actual checkpoint:x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fields are written in each round, also when empty, so an override from the previous
    // case does not linger.
    webui_->UpdateFaults([&](Faults& f) {
      f.options_readback_json = c.readback;
      f.checkpoint_suffix = c.suffix;
    });
    absl::Status s = client_->SwitchOptions(&c.wanted, ctx_);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s;
    } else {
      // Compares the whole message. A call that wrongly succeeds fails here too, since an OK
      // status has an empty message. In the last case both keys differ, and the checkpoint text
      // alone shows which check comes first.
      EXPECT_EQ(s.message(), c.error);
    }
  }
}

// A rejected switch must end at the POST: reading the options back would only replace the real
// cause with a mismatch message.
TEST_F(WebuiClientTest, FailedPostMeansNoGet) {
  webui_->UpdateFaults([](Faults& f) { f.options_post_status = 500; });
  OptionsMap options = {{"checkpoint", "dreamshaper_8.safetensors"}};
  absl::Status s = client_->SwitchOptions(&options, ctx_);
  EXPECT_EQ(s.message(),
            "unexpected http response code:500 while doing sd-webui-api switch config request");
  EXPECT_EQ(webui_->GetCounters().options_posts, 1);
  EXPECT_EQ(webui_->GetCounters().options_gets, 0);
}

// Uses calls with and without a body, since the header is expected on GET requests as well.
TEST_F(WebuiClientTest, EveryRequestCarriesTheJsonContentType) {
  ASSERT_TRUE(client_->Interrupt(ctx_).ok());
  ASSERT_TRUE(client_->Progress(true, ctx_).ok());
  ASSERT_TRUE(client_->HealthCheck(true, ctx_).ok());
  ASSERT_TRUE(client_->RefreshCheckpoints(ctx_).ok());
  // This loop would pass on an empty list; the count after it rules that out.
  for (const std::string& type : webui_->GetCounters().content_types) {
    EXPECT_EQ(type, "application/json");
  }
  // Four calls, four requests: none was skipped, repeated or split in two.
  EXPECT_EQ(webui_->GetCounters().content_types.size(), 4u);
}

// Pins the exact error text of each non-generation call. The wording differs between calls, down
// to "UnExpected" against "unexpected", so a shared formatter would have to keep those
// differences.
TEST_F(WebuiClientTest, StatusFailuresCarryTheCode) {
  // The faults can all be set together because each call meets only its own. health_status serves
  // two calls, as HealthCheck and Progress ask the same progress path.
  webui_->UpdateFaults([](Faults& f) {
    f.interrupt_status = 404;
    f.health_status = 503;
    f.stop_status = 500;
    f.refresh_status = 502;
    f.detect_status = 500;
    f.interrogate_status = 400;
  });
  EXPECT_EQ(client_->Interrupt(ctx_).message(),
            "unexpected http response code:404 while doing sd-webui-api interrupt request");
  EXPECT_EQ(client_->HealthCheck(true, ctx_).message(),
            "UnExpected http response code:503 while doing sd-webui-api progress request");
  EXPECT_EQ(client_->Progress(true, ctx_).status().message(),
            "unexpected http response code:503 while doing sd-webui-api progress request");
  EXPECT_EQ(client_->ShutdownWebuiServer(ctx_).message(),
            "UnExpected http response code:500 while doing sd-webui-api stop request");
  EXPECT_EQ(client_->RefreshCheckpoints(ctx_).message(),
            "unexpected http response code:502 while doing sd-webui-api refresh checkpoints "
            "request");
  EXPECT_EQ(client_->ControlnetDetect("canny", "aW1n", 512, 0, 0, ctx_).status().message(),
            "unexpected http response code:500 while doing controlnet detecting");
  EXPECT_EQ(client_->Interrogate("clip", "aW1n", ctx_).status().message(),
            "unexpected http response code:400 while doing interrogating");
}

// For generation an HTTP error is still an answer: the client hands it over as a successful
// result, and the error appears only when ParseGenerationAnswer looks at the status.
TEST_F(WebuiClientTest, GenerationReturnsAnyStatusAsAResponse) {
  webui_->UpdateFaults([](Faults& f) { f.generate_status = 500; });
  absl::StatusOr<HttpResponse> response = client_->Txt2Img(R"({"prompt":"x"})", ctx_);
  // Stops the test on failure, because the lines below dereference the result.
  ASSERT_TRUE(response.ok()) << response.status();
  EXPECT_EQ(response->status, 500);
  GenerationAnswer answer;
  EXPECT_EQ(ParseGenerationAnswer(*response, "txt2img", answer).message(),
            "unexpected http response code:500 while doing sd-webui-api txt2img request");
  // The payload travels byte for byte.
  EXPECT_EQ(webui_->GetCounters().last_generate_body, R"({"prompt":"x"})");
}

// Goes through three ways to end without an answer: a refused connection, a cancelled context and
// the client's own time limit. All share the "request error," prefix, and what follows is the
// system's text, so only the stable part is compared.
TEST_F(WebuiClientTest, GenerationWithoutAnAnswerFailsWithTheSendingMessage) {
  SdWebuiClient nowhere("http://127.0.0.1:1", {});
  absl::StatusOr<HttpResponse> response = nowhere.Txt2Img("{}", ctx_);
  EXPECT_THAT(std::string(response.status().message()),
              StartsWith("do sd-webui txt2img request error,Post \"http://127.0.0.1:1/sdapi/v1/txt2img\": "));
  // A cancelled context ends a hanging generation at once.
  webui_->UpdateFaults([](Faults& f) { f.generate_hang = true; });
  // A child context, so that cancelling it leaves ctx_ usable for the time-limit check further
  // down.
  ContextPtr ctx = Context::WithCancel(ctx_);
  // Img2Img blocks this thread, so another one has to cancel. The 200 ms pause gives the request
  // time to be under way.
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx->Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  response = client_->Img2Img("{}", ctx);
  // Must come before ctx goes out of scope, as the lambda holds it by reference, and a std::thread
  // destroyed unjoined ends the process.
  cancel.join();
  // Two seconds is far below the default limit of 180 seconds, so passing means the cancellation
  // ended the call and not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_THAT(std::string(response.status().message()),
              StartsWith("do sd-webui img2img request error,Post"));
  EXPECT_THAT(std::string(response.status().message()), HasSubstr("context canceled"));
  // And the client's own limit ends it too.
  SdWebuiClient impatient(webui_->BaseUrl(), {}, std::chrono::milliseconds(300));
  // ctx_ is neither cancelled nor limited here, so only the client's 300 ms can end this call.
  response = impatient.Txt2Img("{}", ctx_);
  EXPECT_THAT(std::string(response.status().message()), StartsWith("do sd-webui txt2img request error,"));
  webui_->UpdateFaults([](Faults& f) { f.generate_hang = false; });
}

// The web UI's address is a setting: only an http or https URL is ever asked, never a local file
// or another protocol that libcurl speaks.
TEST_F(WebuiClientTest, AddressesOfOtherProtocolsAreRefusedNotRead) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "webui-file-address";
  std::filesystem::create_directories(dir / "sdapi/v1");
  // The content is a well-formed generation answer, so a client that did read the file would
  // return something that looks like success.
  std::ofstream(dir / "sdapi/v1/txt2img") << R"({"images":["c2VjcmV0"],"info":"{}"})";
  for (const std::string& host : {"file://" + dir.string(), std::string("ftp://127.0.0.1:1"),
                                  std::string("dict://127.0.0.1:1")}) {
    SCOPED_TRACE(host);
    absl::StatusOr<HttpResponse> response = SdWebuiClient(host, {}).Txt2Img("{}", ctx_);
    ASSERT_FALSE(response.ok()) << response->body;
    // The message quotes the full URL, host and path simply joined, also for a refused protocol.
    EXPECT_THAT(std::string(response.status().message()),
                StartsWith("do sd-webui txt2img request error,Post \"" + host + "/sdapi/v1/txt2img\": "));
  }
}

// The answer counts from the arrival of its headers: `answered` runs once, before the body (sent
// slowly here) has come, and a call without an answer never runs it.
TEST_F(WebuiClientTest, GenerationTellsWhenTheAnswersHeadersArrive) {
  // Slows the sending of the body, which opens a clear gap between the arrival of the headers and
  // the end of the answer.
  webui_->UpdateFaults([](Faults& f) { f.generate_trickle_ms = 1000; });
  int calls = 0;
  long status = 0;
  // Starts at -1 so that "the callback did not run" differs from "it ran when no body was done",
  // which is 0.
  int bodies_done_then = -1;
  // Changes plain locals without a lock, which is sound because the callback runs in the thread
  // that made the call.
  auto answered = [&](long s) {
    ++calls;
    status = s;
    bodies_done_then = webui_->GetCounters().trickled_answers_done;
  };
  absl::StatusOr<HttpResponse> response = client_->Txt2Img(R"({"batch_size":1})", ctx_, answered);
  ASSERT_TRUE(response.ok()) << response.status();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(status, 200);
  // Zero finished bodies inside the callback and one after the return, checked next, place the
  // callback between headers and body end.
  EXPECT_EQ(bodies_done_then, 0);
  EXPECT_EQ(webui_->GetCounters().trickled_answers_done, 1);
  GenerationAnswer answer;
  ASSERT_TRUE(ParseGenerationAnswer(*response, "txt2img", answer).ok());
  EXPECT_EQ(answer.images.size(), 1u);

  // The same callback is passed to a call that gets no answer. The counter staying at 1 shows it
  // was not run again.
  SdWebuiClient nowhere("http://127.0.0.1:1", {});
  EXPECT_FALSE(nowhere.Img2Img("{}", ctx_, answered).ok());
  EXPECT_EQ(calls, 1);
}

// Every timed call observes its histogram once, on success and on failure alike, under the labels
// of its kind: the common labels, `sidecar` and, for detect and interrogate, `module` or `model`.
TEST_F(WebuiClientTest, CallHistogramsCarryTheirLabels) {
  using Labels = std::map<std::string, std::string>;
  // The sample count of the series whose labels are exactly the common ones plus `labels`.
  auto samples = [](const std::string& name, Labels labels) -> uint64_t {
    // insert keeps existing keys, so a label given by the case wins over a common one of the same
    // name.
    labels.insert(monitor::CommonLabels().begin(), monitor::CommonLabels().end());
    for (const auto& family : monitor::PushRegistry().Collect()) {
      if (family.name != name) continue;
      for (const auto& metric : family.metric) {
        Labels got;
        for (const auto& pair : metric.label) got[pair.name] = pair.value;
        // Compares whole label maps, so a series with an extra or missing label is not taken for
        // the wanted one.
        if (got == labels) return metric.histogram.sample_count;
      }
    }
    // A series that has not been observed yet may be absent from the registry, which counts as
    // zero samples.
    return 0;
  };
  SdWebuiClient nowhere("http://127.0.0.1:1", {});
  // Has to equal the fixture client's name; otherwise the failed calls would land in another
  // series and the second count would not rise.
  nowhere.SetSidecarName("test-sidecar");
  // Holds one usable key, since SwitchOptions makes no request for an empty set.
  const OptionsMap options = {{"vae", "Automatic"}};
  struct Case {
    const char* name;
    Labels labels;
    std::function<void(SdWebuiClient&)> call;
  } cases[] = {
      {"sd_webui_sidecar_sd_txt2img", {{"sidecar", "test-sidecar"}},
       [&](SdWebuiClient& c) { (void)c.Txt2Img("{}", ctx_); }},
      {"sd_webui_sidecar_sd_img2img", {{"sidecar", "test-sidecar"}},
       [&](SdWebuiClient& c) { (void)c.Img2Img("{}", ctx_); }},
      {"sd_webui_sidecar_sd_interrupt", {{"sidecar", "test-sidecar"}},
       [&](SdWebuiClient& c) { (void)c.Interrupt(ctx_); }},
      {"sd_webui_sidecar_sd_switch_queue", {{"sidecar", "test-sidecar"}},
       [&](SdWebuiClient& c) { (void)c.SwitchOptions(&options, ctx_); }},
      {"sd_webui_sidecar_sd_controlnet_detect", {{"module", "canny"}, {"sidecar", "test-sidecar"}},
       [&](SdWebuiClient& c) { (void)c.ControlnetDetect("canny", "aW1n", 512, 0, 0, ctx_); }},
      {"sd_webui_sidecar_sd_interrogate", {{"model", "clip"}, {"sidecar", "test-sidecar"}},
       [&](SdWebuiClient& c) { (void)c.Interrogate("clip", "aW1n", ctx_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Samples from earlier calls may already be in the series, so only the increase is judged.
    const uint64_t before = samples(c.name, c.labels);
    c.call(*client_);
    // One sample per call, not per request: SwitchOptions makes a POST and a GET here and still
    // adds just one.
    EXPECT_EQ(samples(c.name, c.labels), before + 1);
    c.call(nowhere);
    // The unreachable client adds the second sample, so failed calls are timed as well.
    EXPECT_EQ(samples(c.name, c.labels), before + 2);
  }
}

// Separates two kinds of failure. Valid JSON without images (an empty list, a null list or a bare
// null) gives "not contains images" with the body attached, while broken JSON or a field of the
// wrong type gives an unmarshal error. A missing info is neither: it is accepted and stays empty.
TEST_F(WebuiClientTest, GenerationAnswerParsing) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: ok
    size_t images = 0;
    std::string info;
  } cases[] = {
      {"images and info", R"({"images":["aGVsbG8=","d29ybGQ="],"info":"{\"seed\":1}","parameters":{}})",
       "", 2, R"({"seed":1})"},
      {"escaped slash is unescaped", R"({"images":["a\/b"]})", "", 1, ""},
      {"no images", R"({"images":[],"info":"x"})",
       R"(sd-webui-api txt2img response not contains images,body:{"images":[],"info":"x"})", 0, ""},
      {"null images", R"({"images":null})",
       R"(sd-webui-api txt2img response not contains images,body:{"images":null})", 0, ""},
      {"top-level null", "null", "sd-webui-api txt2img response not contains images,body:null", 0, ""},
      {"not JSON", "<html>", "unmarshal sd-webui-api txt2img response error,", 0, ""},
      {"images not a list", R"({"images":"x"})", "unmarshal sd-webui-api txt2img response error,", 0, ""},
      {"an image not a text", R"({"images":[1]})", "unmarshal sd-webui-api txt2img response error,", 0, ""},
      {"info not a text", R"({"images":["x"],"info":3})",
       "unmarshal sd-webui-api txt2img response error,", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response;
    response.status = 200;
    response.body = c.body;
    // Gives the hand-made body kBodyPadding bytes of capacity beyond its text, room that a plain
    // string copy does not guarantee.
    response.body.reserve(c.body.size() + kBodyPadding);
    GenerationAnswer answer;
    absl::Status s = ParseGenerationAnswer(response, "txt2img", answer);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s;
      EXPECT_EQ(answer.images.size(), c.images);
      EXPECT_EQ(answer.info, c.info);
    } else {
      // Matches only the start, because the unmarshal messages go on with the parser's own text.
      EXPECT_THAT(std::string(s.message()), StartsWith(c.error));
    }
  }
  HttpResponse broken;
  broken.status = 200;
  // The status is 200 but the body broke off. The read error is reported rather than a parse
  // failure of the empty body, and the "img2img" argument appears in the message.
  broken.read_error = absl::UnavailableError("connection reset");
  GenerationAnswer answer;
  EXPECT_EQ(ParseGenerationAnswer(broken, "img2img", answer).message(),
            "read sd-webui-api img2img response error,connection reset");
}

// Checks both directions: that answers are decoded into the response structs and that arguments
// end up under the right JSON keys.
TEST_F(WebuiClientTest, ProgressDetectAndInterrogateDecoding) {
  absl::StatusOr<SdProgressRawResponse> progress = client_->Progress(true, ctx_);
  ASSERT_TRUE(progress.ok()) << progress.status();
  EXPECT_EQ(progress->progress, 0);

  auto detect = client_->ControlnetDetect("canny", "aW1hZ2U=", 512, 0, 0, ctx_);
  ASSERT_TRUE(detect.ok()) << detect.status();
  EXPECT_EQ(detect->images.size(), 1u);
  EXPECT_EQ(detect->info, "Success");
  // The single image string is sent as a list of one element, and the numbers go as JSON numbers,
  // zero thresholds included.
  EXPECT_EQ(json::parse(webui_->GetCounters().last_detect_body),
            (json{{"controlnet_module", "canny"},
                  {"controlnet_input_images", {"aW1hZ2U="}},
                  {"controlnet_processor_res", 512},
                  {"controlnet_threshold_a", 0},
                  {"controlnet_threshold_b", 0}}));

  auto caption = client_->Interrogate("clip", "aW1hZ2U=", ctx_);
  ASSERT_TRUE(caption.ok()) << caption.status();
  EXPECT_FALSE(caption->caption.empty());
  EXPECT_EQ(json::parse(webui_->GetCounters().last_interrogate_body),
            (json{{"model", "clip"}, {"image", "aW1hZ2U="}}));
}

// Drives the checker with a manual clock, so ticks happen exactly when the test moves time, while
// HTTP limits still run in real time.
TEST_F(WebuiClientTest, HealthCheckerHandsOverVerdictsEveryPeriod) {
  // The periods pass on a clock the test moves; a check's limit is real time.
  kavrel::ManualClock clock;
  BackgroundTimings timings;
  timings.clock = &clock;
  timings.health_period = std::chrono::milliseconds(100);
  // Waits 50 ms of real time for a verdict; Receive gives nullopt when its context ends first. It
  // derives from ctx_ rather than the checker's context, so it still really waits after that one
  // is cancelled.
  auto no_verdict_yet = [&](HealthChannel& channel) {
    return channel.Receive(Context::WithTimeout(ctx_, std::chrono::milliseconds(50))) ==
           std::nullopt;
  };
  {
    // The channel and context are declared before the checker, so they are destroyed after it. The
    // checker's destructor joins the thread while both are still alive.
    HealthChannel channel;
    ContextPtr ctx = Context::WithCancel(ctx_);
    BackgroundTask checker = client_->StartHealthChecker(ctx, channel, timings);
    // The first check comes one period after the start, and then one every period.
    clock.Advance(timings.health_period - std::chrono::milliseconds(1));
    // The clock stands at 99 ms of a 100 ms period, so a check at start-up or a tick too early
    // would show here.
    EXPECT_TRUE(no_verdict_yet(channel));
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(channel.Receive(ctx), true);
    // A bad status is a failure.
    webui_->UpdateFaults([](Faults& f) { f.health_status = 503; });
    // With the clock at rest there must be no verdict. This also shows that none is left over from
    // before the fault, so the next one reflects the 503.
    EXPECT_TRUE(no_verdict_yet(channel));
    clock.Advance(timings.health_period);
    EXPECT_EQ(channel.Receive(ctx), false);
    webui_->UpdateFaults([](Faults& f) { f.health_status = 200; });
    clock.Advance(timings.health_period);
    EXPECT_EQ(channel.Receive(ctx), true);
    // The checker ends with its context.
    ctx->Cancel();
  }
  {
    // An answer that does not come within the check's limit is a failure: here it never comes.
    timings.health_timeout = std::chrono::milliseconds(200);
    // The delay is an hour against a limit of 200 ms, so the verdict can only come from the limit
    // expiring.
    webui_->UpdateFaults([](Faults& f) { f.health_delay_ms = 3600 * 1000; });
    HealthChannel channel;
    ContextPtr ctx = Context::WithCancel(ctx_);
    BackgroundTask checker = client_->StartHealthChecker(ctx, channel, timings);
    clock.Advance(timings.health_period);
    EXPECT_EQ(channel.Receive(ctx), false);
    ctx->Cancel();
    // A cancelled checker hands over nothing more.
    EXPECT_TRUE(no_verdict_yet(channel));
  }
}

// Runs on the real clock with ticks at multiples of 200 ms. The first check lasts from about 200
// to 900 ms, then waits to hand over its verdict until 1100 ms. Ticks at 400, 600, 800 and 1000 ms
// fall in that busy time; one is kept and causes an immediate check, and the next check waits for
// the tick at 1200 ms.
TEST_F(WebuiClientTest, HealthCheckerKeepsOneMissedTickAndDropsTheRest) {
  HealthChannel channel;
  ContextPtr ctx = Context::WithCancel(ctx_);
  BackgroundTimings timings;
  timings.health_period = std::chrono::milliseconds(200);
  // Well above the 700 ms delay, so the slow first check still counts as healthy.
  timings.health_timeout = std::chrono::milliseconds(5000);
  // The first check (at 200 ms) outlasts several periods.
  webui_->UpdateFaults([](Faults& f) { f.health_delay_ms = 700; });
  const auto start = std::chrono::steady_clock::now();
  {
    BackgroundTask checker = client_->StartHealthChecker(ctx, channel, timings);
    // Take the slow verdict late, mid-period, after the checker has been waiting to hand it over.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(1100));
    // Cleared before the verdict is taken, because the kept tick starts a new check right after
    // the hand-over, and that one must be quick.
    webui_->UpdateFaults([](Faults& f) { f.health_delay_ms = 0; });
    EXPECT_EQ(channel.Receive(ctx), true);
    // The one tick kept from the busy time: a check at once.
    EXPECT_EQ(channel.Receive(ctx), true);
    // The ticks missed beyond it are dropped: the next check waits for the next period.
    EXPECT_EQ(channel.Receive(ctx), true);
    // If more than one tick were kept, the third verdict would arrive soon after 1100 ms. Only a
    // lower bound is checked, so a slow machine cannot break the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
    ctx->Cancel();
  }
}

TEST_F(WebuiClientTest, RefresherAsksForARescanEveryPeriod) {
  ContextPtr ctx = Context::WithCancel(ctx_);
  BackgroundTimings timings;
  timings.refresh_period = std::chrono::milliseconds(50);
  const auto start = std::chrono::steady_clock::now();
  {
    // The inner scope makes the refresher join before the time and the count are read below.
    BackgroundTask refresher = client_->StartConfigRefresher(ctx, timings);
    // However slowly a loaded machine answers, the rescans keep coming...
    EXPECT_TRUE(kavrel::testing::Eventually([&] { return webui_->GetCounters().refreshes >= 3; }));
    ctx->Cancel();
  }
  // Taken after the join, so no rescan can be counted that was started later than this moment.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // ...and never more than one a period (the first comes after one).
  const int refreshes = webui_->GetCounters().refreshes;
  // The nth rescan cannot come before n periods have passed: 3 rescans need at least 150 ms. A
  // late run only makes the elapsed time longer, so the bound holds under load.
  EXPECT_GE(elapsed, refreshes * timings.refresh_period);
}

}  // namespace
}  // namespace imagegen::sidecar
