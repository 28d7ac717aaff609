#include "standins/webui/webui_standin.h"

#include <png.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace standins::webui {
namespace {

using json = nlohmann::json;

// Reads only the PNG header through libpng's simplified API, so pixel data is not checked. Bytes
// that libpng rejects give {-1, -1}, which can't equal a real size and so fails the caller's
// comparison.
std::pair<int, int> PngSize(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {-1, -1};
  std::pair<int, int> size{image.width, image.height};
  // Reading stops after the header, so the reader state that libpng allocated has to be released
  // here.
  png_image_free(&image);
  return size;
}

// The stand-in's progress answer, polled until `done` holds (a loaded machine may start a job
// late); the last answer.
json ProgressWhen(int port, const std::function<bool(const json&)>& done) {
  // Uses its own connection, since the fixture's client may be blocked in a generation request on
  // another thread.
  httplib::Client client("127.0.0.1", port);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  json progress;
  do {
    auto res = client.Get("/sdapi/v1/progress?skip_current_image=true");
    // Parsing with exceptions off turns a malformed body into a discarded value, and a failed
    // request becomes null. Neither is an object, so both lead to another poll.
    progress = res ? json::parse(res->body, nullptr, false) : json();
    if (progress.is_object() && done(progress)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < end);
  // After ten seconds this may be an answer that never met `done`, so callers check the result
  // again.
  return progress;
}

bool JobRunning(const json& progress) { return progress["state"]["job_count"] == 1; }

class WebuiStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WebuiStandin::Options options;
    options.generation_time = std::chrono::milliseconds(300);
    standin_ = WebuiStandin::Start(options).value();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", standin_->Port());
  }
  // Declared before the client, so the client is destroyed first, while the server still exists.
  std::unique_ptr<WebuiStandin> standin_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(WebuiStandinTest, Txt2ImgMakesDecodablePngsOfThePayloadsSizeAndReportsProgress) {
  standin_->SetGenerationTime(std::chrono::milliseconds(1000));  // long enough to be seen running
  std::thread generation([&] {
    auto res = client_->Post("/sdapi/v1/txt2img",
                             R"({"width":40,"height":24,"batch_size":2,"seed":5})",
                             "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    json body = json::parse(res->body);
    ASSERT_EQ(body["images"].size(), 2u);
    EXPECT_EQ(PngSize(kavrel::Base64Decode(body["images"][0].get<std::string>()).value()), std::make_pair(40, 24));
    // Images of one batch must differ even though the request carries a single seed.
    EXPECT_NE(body["images"][0], body["images"][1]);
    EXPECT_TRUE(body["info"].is_string());
  });
  // Waits for progress above 0 as well as a running job, because a job that has just started may
  // still report 0.
  const double p = ProgressWhen(standin_->Port(), [](const json& progress) {
                     return JobRunning(progress) && progress["progress"].get<double>() > 0;
                   })["progress"].get<double>();
  EXPECT_GT(p, 0);
  EXPECT_LT(p, 1.0);
  generation.join();
  httplib::Client other("127.0.0.1", standin_->Port());
  auto progress = other.Get("/sdapi/v1/progress?skip_current_image=true");
  // Once the request has returned, progress must be back at 0 rather than stay at its last value.
  EXPECT_EQ(json::parse(progress->body)["progress"].get<double>(), 0.0);
}

TEST_F(WebuiStandinTest, InterruptEndsAHangingGeneration) {
  Faults faults;
  // The request now ends through the interrupt below, and must still answer 200.
  faults.generate_hang = true;
  standin_->SetFaults(faults);
  std::thread generation([&] {
    auto res = client_->Post("/sdapi/v1/txt2img", "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  });
  // Interrupting before the job runs would leave it hanging.
  EXPECT_TRUE(JobRunning(ProgressWhen(standin_->Port(), JobRunning)));
  httplib::Client other("127.0.0.1", standin_->Port());
  EXPECT_EQ(other.Post("/sdapi/v1/interrupt", "", "application/json")->status, 200);
  generation.join();
  EXPECT_EQ(standin_->GetCounters().interrupts, 1);
}

TEST_F(WebuiStandinTest, AnswersCanBeScriptedAndTrickled) {
  Faults faults;
  faults.generate_answer = R"({"images":["eA=="],"info":"scripted"})";
  faults.generate_trickle_ms = 100;
  standin_->SetFaults(faults);
  // With no generation time, the trickled sending is the only delay set here.
  standin_->SetGenerationTime(std::chrono::milliseconds(0));
  auto res = client_->Post("/sdapi/v1/img2img", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The pieces sent slowly must add up to exactly the scripted text.
  EXPECT_EQ(res->body, faults.generate_answer);
  EXPECT_EQ(standin_->GetCounters().trickled_answers_done, 1);
}

TEST_F(WebuiStandinTest, ControlApiScriptsFaultsAndOptionsReadBack) {
  auto res = client_->Post("/_standin/faults",
                           R"({"checkpoint_suffix":" [abc]","generate_status":500})",
                           "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(standin_->GetFaults().generate_status, 500);
  client_->Post("/sdapi/v1/options", R"({"sd_model_checkpoint":"m.safetensors"})",
                "application/json");
  auto options = json::parse(client_->Get("/sdapi/v1/options")->body);
  // The suffix is added to the stored name on reading: "m.safetensors" plus " [abc]".
  EXPECT_EQ(options["sd_model_checkpoint"], "m.safetensors [abc]");
  EXPECT_EQ(client_->Post("/sdapi/v1/txt2img", "{}", "application/json")->status, 500);
  // Valid JSON that is not an object is refused.
  EXPECT_EQ(client_->Post("/_standin/faults", "[]", "application/json")->status, 400);
}

TEST_F(WebuiStandinTest, ListEndpointsAnswerTheShapesTheCatalogueReads) {
  auto models = json::parse(client_->Get("/sdapi/v1/sd-models")->body);
  ASSERT_TRUE(models.is_array());
  // Indexing an empty array here would add a null, which is not a string, so an empty list fails
  // the check too.
  EXPECT_TRUE(models[0]["filename"].is_string());
  EXPECT_TRUE(json::parse(client_->Get("/controlnet/model_list")->body)["model_list"].is_array());
  EXPECT_TRUE(json::parse(client_->Get("/sdapi/v1/upscalers")->body)[0]["name"].is_string());
  EXPECT_TRUE(
      json::parse(client_->Get("/sdapi/v1/latent-upscale-modes")->body)[0]["name"].is_string());
  EXPECT_TRUE(json::parse(client_->Get("/sdapi/v1/sd-vae")->body)[0]["model_name"].is_string());
  EXPECT_TRUE(json::parse(client_->Get("/sdapi/v1/loras")->body)[0]["path"].is_string());
}

}  // namespace
}  // namespace standins::webui
