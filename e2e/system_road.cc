/*
 * Drives a locally started copy of the whole system through its HTTP API and checks the answers,
 * the stored files and the power balance along complete user journeys. SetUp starts the processes
 * and keeps them in system_, which the request helpers ask for addresses and TearDown releases.
 * API requests go through Call, which checks the HTTP exchange, and Data then checks the envelope
 * and hands back its payload; stored files are fetched separately. The roads combine these steps:
 * save a task, execute it, poll until its executions succeed, download the images. Balance checks
 * count down from the seeded amount, so they hold only where no power has been spent yet.
 */
#include "e2e/system_road.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "appserver/pkg/httpclient/httpclient.h"
#include "base/context.h"
#include "standins/testing/child_process.h"

namespace e2e {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using kavrel::testing::SourceDir;
using standins::system::LocalSystem;
using standins::system::LocalSystemOptions;

// Binary mode keeps the bytes as they are on disk, which matters because photos read here are
// uploaded and later compared byte for byte with what the file store returns. A missing file gives
// the same empty string as an empty one, so callers that need content assert on it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Configure runs after the defaults are set and before Start, so a derived test can override each
// of them, and a change made any later would not reach the processes.
void SystemTest::SetUp() {
  LocalSystemOptions options;
  options.bin_dir = kavrel::testing::BuiltProgramsDir();
  options.source_dir = SourceDir();
  options.mongo_port = 0;  // a stand-in of its own, away from any MongoDB on 27017
  options.webui_generation_time = std::chrono::milliseconds(100);
  Configure(options);
  auto system = LocalSystem::Start(options);
  // Taken ports fail the test: a skipped end-to-end test would pass unnoticed.
  ASSERT_TRUE(system.ok()) << system.status();
  // Reached only when the start succeeded; otherwise system_ stays null and TearDown relies on
  // that.
  system_ = *std::move(system);
}

void SystemTest::TearDown() {
  // GoogleTest calls TearDown even after a fatal failure in SetUp, so there may be no system to
  // stop.
  if (system_ == nullptr) return;
  if (HasFailure()) {
    for (const std::string& name : system_->ProcessNames()) {
      std::string log = ReadFile(system_->LogPath(name));
      // Only the tail is printed: of a 5000-byte log the first 2000 bytes are dropped and the last
      // 3000 shown.
      if (log.size() > 3000) log = log.substr(log.size() - 3000);
      std::cerr << "--- end of " << name << " log:\n" << log << "\n";
    }
    std::cerr << "logs kept in " << system_->StateDir() << "/logs\n";
    // Leaves before the removal below, so the folder survives for inspection; system_ is then
    // released when the fixture itself is destroyed.
    return;
  }
  // The path is copied first because system_ is gone after reset(), and the folder is removed only
  // after the system that uses it has been released.
  const std::string state = system_->StateDir();
  system_.reset();
  std::filesystem::remove_all(state);
}

// Failures are recorded without stopping the test, since fatal assertions work only in functions
// returning void. A failed exchange gives a null json; a status other than 200 is reported, but
// its body is still parsed and returned.
json SystemTest::Call(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& content_type) {
  kavrel::httpclient::Request request{.method = method,
                                      .url = system_->WebBaseUrl() + path,
                                      .body = body,
                                      .timeout = std::chrono::seconds(60)};
  // For other methods content_type is ignored and no such header is set.
  if (method == "POST") request.headers = {{"Content-Type", content_type}};
  auto r = kavrel::httpclient::Do(kavrel::Context::Background(), request);
  EXPECT_TRUE(r.ok()) << path << ": " << r.status();
  if (!r.ok()) return json();
  EXPECT_EQ(r->status, 200) << path << ": " << r->body;
  // The last argument turns exceptions off: a body that is not JSON becomes a discarded value,
  // which fails the is_object check below with the body in the message.
  json envelope = json::parse(r->body, nullptr, false);
  EXPECT_TRUE(envelope.is_object()) << path << ": " << r->body;
  return envelope;
}

json SystemTest::Upload(const std::string& path, const std::string& filename,
                      const std::string& bytes) {
  // The boundary is fixed, so the uploaded bytes must not contain it, or the part would end early.
  // The closing delimiter differs from the opening one by its trailing two dashes.
  const std::string boundary = "kavrel-e2e-boundary-7d1f";
  std::string body = absl::StrCat(
      "--", boundary, "\r\n", "Content-Disposition: form-data; name=\"image\"; filename=\"",
      filename, "\"\r\nContent-Type: image/png\r\n\r\n", bytes, "\r\n--", boundary, "--\r\n");
  return Call("POST", path, body, "multipart/form-data; boundary=" + boundary);
}

// Checks both marks of success, the flag and the string code "1001", and reports a mismatch
// without stopping. The envelope has to be a JSON object, because value() throws on other kinds.
// Several callers drop the result and call this only for its checks.
json SystemTest::Data(const json& envelope, const std::string& what) {
  EXPECT_EQ(envelope.value("success", false), true) << what << ": " << envelope.dump();
  EXPECT_EQ(envelope.value("code", ""), "1001") << what << ": " << envelope.dump();
  // The contains check comes first because reading a missing key from a const json is undefined;
  // an answer without data gives null.
  return envelope.contains("data") ? envelope["data"] : json();
}

// An address starting with "http" is used as it stands, and anything else is appended to the file
// store's origin, so "/nativefile/upload/a.png" becomes that origin followed by the path. The body
// is returned even when the status check has failed.
std::string SystemTest::Fetch(const std::string& address) {
  const std::string url =
      absl::StartsWith(address, "http") ? address : system_->FileStoreOrigin() + address;
  auto r = kavrel::httpclient::Get(url);
  EXPECT_TRUE(r.ok()) << url << ": " << r.status();
  if (!r.ok()) return "";
  EXPECT_EQ(r->status, 200) << url;
  return r->body;
}

// When decoding fails the test is marked failed and a default Image is returned, so the caller can
// go on.
kavrel::tools::Image SystemTest::FetchImage(const std::string& address) {
  const std::string bytes = Fetch(address);
  auto image = kavrel::tools::DecodeImage(bytes);
  EXPECT_TRUE(image.ok()) << address << " is no image: " << image.status();
  return image.ok() ? *std::move(image) : kavrel::tools::Image{};
}

// Each poll rebuilds the result from scratch, and because only requested ids are admitted, equal
// sizes mean all have succeeded. With two ids and one success, 1 differs from 2, so it sleeps 300
// ms and asks again. An execution that ends in another status is not told apart from a running one
// and uses up the full 60 seconds. After that the entries of the last poll are returned, so
// callers check the size.
std::map<std::string, json> SystemTest::WaitForExecutions(
  const std::string& task_id, const std::set<std::string>& execution_ids) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::map<std::string, json> done;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    // Only page 1 is requested, so the executions waited for have to be on it.
    json data = Data(Post("/api/v1/agent/task/executions", {{"taskId", task_id}, {"page", 1}}),
                     "executions");
    done.clear();
    if (data.contains("list") && data["list"].is_array()) {
      for (const json& e : data["list"]) {
        const std::string id = e.value("executionId", "");
        if (execution_ids.count(id) && e.value("status", "") == "Success") done[id] = e;
      }
    }
    last = data.dump();
    if (done.size() == execution_ids.size()) return done;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ADD_FAILURE() << "the executions did not finish in time; last answer: " << last;
  return done;
}

// Saves twice: the first call creates the task and yields its id, the second sends the settings
// under that id. If the id does not have 24 characters the second save is skipped and an empty id
// is returned, which the caller must check.
std::pair<std::string, json> SystemTest::SavePlaygroundBatch(
    const std::string& strategy, const std::vector<std::string>& checkpoints,
    const std::string& prompt) {
  const json batch = {{"agentName", "text2image"},
                      {"paramType", "Text2Image"},
                      {"batchTask", true},
                      {"scheduleStrategy", strategy},
                      {"sdCheckpoints", checkpoints},
                      {"sdSamplingMethods", {"Eulera"}},
                      {"posPrompt", prompt}};
  json created = Data(Post("/api/v1/agent/task/save", batch), "create");
  const std::string task_id = created.value("taskId", "");
  EXPECT_EQ(task_id.size(), 24u) << created.dump();
  if (task_id.size() != 24u) return {"", json()};

  // Starts as a copy of the first save, so the second request repeats those fields and adds the
  // rest instead of sending only the difference.
  json update = batch;
  update.update({{"taskId", task_id},
                 {"negPrompt", "blurry"},
                 {"batchCount", "2"},
                 {"sdSamplingSteps", "4"},
                 {"sdWidthAndHeight", {{"width", 512}, {"height", 512}}},
                 {"sdRestoreFaces", 0},
                 {"sdCfgScale", 7},
                 {"sdSeed", -1},
                 {"sdVae", "Automatic"},
                 {"sdClipStopAtLastLayers", "1"}});
  return {task_id, Data(Post("/api/v1/agent/task/save", update), "update")};
}

// Follows one balance through the road. From a seeded balance B, the run takes 4 x 10 and leaves B
// - 40, the upscale takes 10 and leaves B - 50, and the repeated upscale must still answer B - 50.
// The steps depend on their order, since each uses ids or addresses answered by an earlier one.
void SystemTest::RunStudioRoad() {
  const int64_t start_balance = system_->seed().power_balance;
  ASSERT_EQ(start_balance, standins::system::kSeedPowerBalance);
  const std::string photo = ReadFile(SourceDir() + "/e2e/testdata/product.png");
  const std::string mask = ReadFile(SourceDir() + "/e2e/testdata/product-mask.png");
  ASSERT_FALSE(photo.empty());
  ASSERT_FALSE(mask.empty());

  // Upload: the answer names the stored file, which the file store serves back unchanged.
  json uploaded = Data(Upload("/api/v1/asset/upload/image", "product.png", photo), "upload");
  const std::string image = uploaded.value("image", "");
  ASSERT_THAT(image, StartsWith("/nativefile/upload/"));
  EXPECT_EQ(Fetch(image), photo);

  // Create, mask, update, execute.
  json created = Data(Post("/api/v1/agent/task/save",
                           {{"agentName", "product"}, {"paramType", "prompt"}, {"image", image}}),
                      "create");
  const std::string task_id = created.value("taskId", "");
  ASSERT_EQ(task_id.size(), 24u) << created.dump();
  // The save already quotes the whole run, 4 images at 10 each, which is the amount the execute
  // call later takes from the balance.
  EXPECT_EQ(created.value("power", 0), 40);

  // The mask is attached through the task id in the query, so the task has to exist before this
  // upload.
  json masked =
      Data(Upload("/api/v1/asset/upload/mask?taskId=" + task_id, "mask.png", mask), "mask");
  EXPECT_THAT(masked.value("mask", ""), StartsWith("data:image/png;base64,"));

  Data(Post("/api/v1/agent/task/save", {{"taskId", task_id},
                                        {"agentName", "product"},
                                        {"paramType", "prompt"},
                                        {"image", image},
                                        {"posPrompt", "a red leather handbag on a marble table"},
                                        {"negPrompt", "blurry"}}),
       "update");

  json run =
      Data(Post("/api/v1/agent/task/execute", {{"taskId", task_id}, {"agentName", "product"}}),
           "execute");
  const std::string execution_id = run.value("executionId", "");
  ASSERT_EQ(execution_id.size(), 24u) << run.dump();
  EXPECT_EQ(run.value("powerConsumption", 0), 10);
  // Four images at 10 each are reserved by the run.
  EXPECT_EQ(run.value("powerBalanceAmount", int64_t{-1}), start_balance - 40);

  // Poll until done; every unit has one image, each a real image from the web UI stand-in.
  std::map<std::string, json> finished = WaitForExecutions(task_id, {execution_id});
  ASSERT_EQ(finished.size(), 1u);
  // This reference and results below point into finished, which must stay unchanged until the star
  // and upscale steps have read from them.
  const json& execution = finished[execution_id];
  EXPECT_EQ(execution.value("posPrompt", ""), "a red leather handbag on a marble table");
  ASSERT_TRUE(execution.contains("result")) << execution.dump();
  const json& results = execution["result"];
  ASSERT_EQ(results.size(), 4u) << execution.dump();
  // Sets collapse duplicates, so a size of 4 proves that all four differ: two units sharing one
  // picture would leave only 3 entries in pictures.
  std::set<std::string> units, images, pictures;
  kavrel::tools::Image product = kavrel::tools::DecodeImage(photo).value();
  for (const json& r : results) {
    EXPECT_EQ(r.value("status", ""), "Success") << r.dump();
    EXPECT_TRUE(r.value("success", false)) << r.dump();
    units.insert(r.value("id", ""));
    images.insert(r.value("finalImage", ""));
    const std::string bytes = Fetch(r.value("finalImage", ""));
    pictures.insert(bytes);
    absl::StatusOr<kavrel::tools::Image> generated = kavrel::tools::DecodeImage(bytes);
    ASSERT_TRUE(generated.ok()) << generated.status();
    // The web UI was asked for the product photo's size (its sides are multiples of 8).
    EXPECT_EQ(generated->width, product.width);
    EXPECT_EQ(generated->height, product.height);
  }
  EXPECT_EQ(units.size(), 4u) << "one unit per image";
  EXPECT_EQ(images.size(), 4u) << "each image stored under its own name";
  EXPECT_EQ(pictures.size(), 4u) << "four different pictures";

  // The product photo's body segmentation ends finished, not "Segmenting".
  std::string body_status;
  // Asks at most 100 times with 100 ms between tries, about 10 seconds plus the requests. The
  // first try does not wait, and running out of tries is reported by the check after the loop.
  for (int i = 0; i < 100 && body_status != "Success"; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    body_status = Data(Get("/api/v1/agent/task/detail?taskId=" + task_id), "detail")
                      .value("segmentBodyStatus", "");
  }
  EXPECT_EQ(body_status, "Success");

  // Star the first image: the execution list and the task's stars show it.
  const std::string unit_id = results[0].value("id", "");
  const std::string final_image = results[0].value("finalImage", "");
  Data(Post("/api/v1/agent/starImage",
            {{"id", unit_id}, {"finalImage", final_image}, {"isStar", true}}),
       "star");
  json stars = Data(Post("/api/v1/agent/task/executionStars", {{"taskId", task_id}}), "stars");
  ASSERT_TRUE(stars.is_array()) << stars.dump();
  ASSERT_EQ(stars.size(), 1u) << stars.dump();
  EXPECT_EQ(stars[0].value("executionId", ""), execution_id);
  ASSERT_EQ(stars[0]["result"].size(), 1u);
  EXPECT_EQ(stars[0]["result"][0].value("id", ""), unit_id);
  EXPECT_THAT(stars[0]["result"][0].value("finalImage", ""), HasSubstr(final_image));
  // The star keeps a copy of the image in the file store.
  FetchImage(stars[0]["result"][0].value("previewImage", ""));
  // The execution has already succeeded, so this normally returns on the first poll and serves to
  // read the entry again after the star. The entry is copied out of the temporary map.
  json after_star = WaitForExecutions(task_id, {execution_id})[execution_id];
  int starred = 0;
  for (const json& r : after_star["result"]) starred += r.value("isStar", false) ? 1 : 0;
  EXPECT_EQ(starred, 1) << after_star.dump();

  // Upscale the same image: 10 more power; the answer is the upscaled image's address, and the
  // job is recorded as done.
  json upscaled = Data(
      Post("/api/v1/agent/task/upscale2k", {{"image", final_image}, {"id", unit_id}}), "upscale");
  EXPECT_EQ(upscaled.value("powerBalanceAmount", int64_t{-1}), start_balance - 40 - 10);
  const std::string big_address = upscaled.value("image", "");
  ASSERT_FALSE(big_address.empty()) << upscaled.dump();
  EXPECT_NE(big_address, final_image);
  kavrel::tools::Image big = FetchImage(big_address);
  EXPECT_GT(big.width, 0);
  // The job is looked up by the source image, not by the upscaled one, and the address is escaped
  // because it travels as a query value.
  json status = Data(Get("/api/v1/agent/task/upscale2kStatus?image=" +
                         kavrel::httpclient::QueryEscape(final_image)),
                     "upscale status");
  EXPECT_EQ(status.value("upscaleStatus", ""), "Completed");
  // A second request for the same image answers the finished job without charging again.
  json again = Data(Post("/api/v1/agent/task/upscale2k", {{"image", final_image}, {"id", unit_id}}),
                    "upscale again");
  EXPECT_EQ(again.value("image", ""), big_address);
  EXPECT_EQ(again.value("powerBalanceAmount", int64_t{-1}), start_balance - 40 - 10);
}

namespace {

// Every null in `v`, as JSON paths.
void CollectNulls(const json& v, const std::string& path, std::vector<std::string>& out) {
  // The path grows on the way down, so a null in the second element of the array under key "a" of
  // "hiresFixParams" is reported as "hiresFixParams.a[1]". A null at the root is reported under
  // the starting path alone.
  if (v.is_null()) out.push_back(path);
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) CollectNulls(value, path + "." + key, out);
  }
  if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) CollectNulls(v[i], absl::StrCat(path, "[", i, "]"), out);
  }
}

}  // namespace

// Runs the same two-checkpoint batch under both strategies on one running balance. From a seeded
// balance B, the first case costs 2 x 10 and leaves B - 20, the second costs 2 x 40 and leaves B -
// 100.
void SystemTest::RunPlaygroundBatchRoad() {
  // The catalogue the playground renders its controls from is complete: no null anywhere.
  for (const std::string route : {"adetailerParams", "hiresFixParams"}) {
    json catalogue = Data(Get("/api/v1/agent/playground/" + route), route);
    std::vector<std::string> nulls;
    CollectNulls(catalogue, route, nulls);
    EXPECT_THAT(nulls, ::testing::IsEmpty()) << catalogue.dump();
    if (route == "adetailerParams") {
      // The web UI stand-in's models folder is read: no "Read adetail Models Error".
      EXPECT_THAT(ReadFile(system_->LogPath("web")),
                  ::testing::Not(HasSubstr("Read adetail Models Error")));
    }
  }

  json params = Data(Get("/api/v1/agent/playground/commonParams?agentName=text2image"),
                     "playground parameters");
  std::vector<std::string> checkpoints;
  for (const json& c : params.value("sdCheckpoint", json::array())) {
    // Keeps the first two ids in the order answered, which the checks below compare with the order
    // of the seed.
    if (checkpoints.size() < 2) checkpoints.push_back(c.value("id", ""));
  }
  ASSERT_EQ(checkpoints.size(), 2u) << params.dump();
  EXPECT_EQ(checkpoints[0], system_->seed().checkpoints[0]);
  EXPECT_EQ(checkpoints[1], system_->seed().checkpoints[1]);

  // Declared outside the loop because the second case starts from what the first one left.
  int64_t balance = system_->seed().power_balance;
  struct Case {
    std::string strategy;
    // Two images at 5 make 10, so "balance" has a factor of 1 and "immediate" a factor of 4.
    int64_t price_per_execution;  // two images at 5 (4 steps) times the strategy's factor
  };
  for (const Case& c : {Case{"balance", 10}, Case{"immediate", 40}}) {
    SCOPED_TRACE(c.strategy);
    auto [task_id, saved] = SavePlaygroundBatch(c.strategy, checkpoints,
                                                "a red leather handbag on a marble table");
    ASSERT_EQ(task_id.size(), 24u);
    // The save quotes the whole batch: one execution for each of the two checkpoints, so 20 or 80.
    EXPECT_EQ(saved.value("power", 0), 2 * c.price_per_execution) << saved.dump();
    EXPECT_EQ(saved["powerDetail"].value("totalExecuteCnt", 0), 2) << saved.dump();

    json run =
        Data(Post("/api/v1/agent/task/execute", {{"taskId", task_id}, {"agentName", "text2image"}}),
             "execute");
    std::set<std::string> ids;
    for (const json& id : run.value("executionIds", json::array()))
      ids.insert(id.get<std::string>());
    ASSERT_EQ(ids.size(), 2u) << run.dump();
    balance -= 2 * c.price_per_execution;
    EXPECT_EQ(run.value("powerBalanceAmount", int64_t{-1}), balance);

    std::map<std::string, json> finished = WaitForExecutions(task_id, ids);
    ASSERT_EQ(finished.size(), 2u);
    std::set<std::string> used;
    for (const auto& [id, execution] : finished) {
      used.insert(execution.value("sdCheckpoint", ""));
      ASSERT_EQ(execution["result"].size(), 2u) << execution.dump();
      // Created anew for each execution, so pictures must differ within an execution but are not
      // compared across the two.
      std::set<std::string> pictures;
      for (const json& r : execution["result"]) {
        EXPECT_EQ(r.value("status", ""), "Success") << r.dump();
        const std::string bytes = Fetch(r.value("finalImage", ""));
        pictures.insert(bytes);
        absl::StatusOr<kavrel::tools::Image> image = kavrel::tools::DecodeImage(bytes);
        ASSERT_TRUE(image.ok()) << image.status();
        EXPECT_EQ(image->width, 512) << "the requested size";
        EXPECT_EQ(image->height, 512);
      }
      EXPECT_EQ(pictures.size(), 2u) << "different pictures";
    }
    // With two executions, equality with the two requested checkpoints means each was used exactly
    // once.
    EXPECT_EQ(used, std::set<std::string>(checkpoints.begin(), checkpoints.end()));
  }
}

namespace {

// A studio task of one category and parameter type: what its second save adds to the first.
struct CategoryRun {
  std::string agent;
  std::string type;
  // Normally sent with the second save only; when it holds "replicateFromUnitId", it goes into the
  // first save as well.
  json fields;
};

}  // namespace

// Starts 14 tasks, six categories with two parameter types each plus the two playground ones, and
// waits only once they are all started, so their runs can overlap. One result of the first task
// then feeds three replicates, which is why the first batch must finish before those begin.
void SystemTest::RunEveryCategoryRoad() {
  const std::string photo = ReadFile(SourceDir() + "/e2e/testdata/product.png");
  const std::string mask = ReadFile(SourceDir() + "/e2e/testdata/product-mask.png");
  ASSERT_FALSE(photo.empty());
  ASSERT_FALSE(mask.empty());
  const std::string image =
      Data(Upload("/api/v1/asset/upload/image", "product.png", photo), "upload").value("image", "");
  ASSERT_THAT(image, StartsWith("/nativefile/"));
  const standins::system::SeedSummary& seed = system_->seed();
  const json prompt = {{"posPrompt", "a red leather handbag on a marble table"},
                       {"negPrompt", "blurry"}};
  const json scene = {{"locationId", seed.template_id},
                      {"tagIds", {seed.tag_id}},
                      {"fashionModelId", seed.fashion_model_id}};
  const json playground = {{"posPrompt", "a red leather handbag"},
                           {"sdCheckpoint", seed.checkpoints[0]},
                           {"sdSamplingMethod", "Eulera"},
                           {"sdVae", "Automatic"},
                           {"batchCount", "2"},
                           {"sdSamplingSteps", "4"},
                           {"sdWidthAndHeight", {{"width", 512}, {"height", 512}}},
                           {"sdCfgScale", 7},
                           {"sdSeed", -1},
                           {"sdRestoreFaces", 0},
                           {"sdClipStopAtLastLayers", "1"}};
  json image_to_image = playground;
  image_to_image.update({{"image", image}, {"sdDenoisingStrength", 0.6}, {"sdInpaint", 0}});

  // A text of the data of a success envelope; empty for a failure (which Data reports).
  auto text = [](const json& data, const std::string& key) {
    // The type check is needed because value() throws on the null that Data returns for an
    // envelope without data.
    return data.is_object() ? data.value(key, "") : std::string();
  };
  // Makes the task in two saves, gives it its mask and runs it.
  struct Started {
    std::string name, task_id, execution_id;
  };
  // Saves, masks and executes one task without waiting for its images. The name, such as
  // "model/prompt", is the key under which finish files the entry. If no valid task id comes back,
  // the ids stay empty.
  auto start = [&](const std::string& agent, const std::string& type, const json& fields) {
    const std::string name = agent + "/" + type;
    json first = {{"agentName", agent}, {"paramType", type}, {"image", image}};
    // A replicate needs its origin from the first save on; its own "image" then replaces the
    // uploaded photo set just above.
    if (fields.contains("replicateFromUnitId")) first.update(fields);
    // A user may create only a few tasks every 3 seconds; the page asks again a little later.
    json created = Post("/api/v1/agent/task/save", first);
    // Only code "2010" is retried, at most 100 times with 250 ms between, about 25 seconds; any
    // other answer leaves the loop and is judged by Data.
    for (int i = 0; i < 100 && created.value("code", "") == "2010"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      created = Post("/api/v1/agent/task/save", first);
    }
    const std::string task_id = text(Data(created, name + " create"), "taskId");
    EXPECT_EQ(task_id.size(), 24u) << name;
    if (task_id.size() != 24u) return Started{name, "", ""};
    json second = first;
    second.update(fields);
    // Set last, so that nothing in fields can replace the id of the task just created.
    second["taskId"] = task_id;
    Data(Post("/api/v1/agent/task/save", second), name + " update");
    // The mask is drawn on the task's picture, which a replicate task has from its first update
    // on. A text-to-image task paints the whole picture: it takes no mask.
    if (agent != "text2image") {
      Data(Upload("/api/v1/asset/upload/mask?taskId=" + task_id, "mask.png", mask), name + " mask");
    }
    const std::string execution_id = text(
        Data(Post("/api/v1/agent/task/execute", {{"taskId", task_id}, {"agentName", agent}}),
             name + " execute"),
        "executionId");
    EXPECT_EQ(execution_id.size(), 24u) << name;
    return Started{name, task_id, execution_id};
  };
  // Waits for every run and answers its entry in the executions list; each image succeeded.
  auto finish = [&](const std::vector<Started>& runs) {
    std::map<std::string, json> entries;
    for (const Started& r : runs) {
      // The failure was already recorded in start, and there is nothing to wait for.
      if (r.execution_id.empty()) continue;
      // After a timeout the map lacks this id, and indexing it yields a null entry, which the next
      // check reports as a run without images.
      json entry = WaitForExecutions(r.task_id, {r.execution_id})[r.execution_id];
      if (!entry.contains("result") || entry["result"].empty()) {
        ADD_FAILURE() << r.name << " made no image: " << entry.dump();
        continue;
      }
      for (const json& unit : entry["result"]) {
        EXPECT_EQ(unit.value("status", ""), "Success") << r.name << ": " << unit.dump();
        if (unit.value("status", "") == "Success") FetchImage(unit.value("finalImage", ""));
      }
      entries[r.name] = std::move(entry);
    }
    return entries;
  };

  std::vector<CategoryRun> categories;
  for (const std::string agent : {"model", "mannequin", "children", "product", "toy", "accessory"}) {
    categories.push_back({agent, "prompt", prompt});
    categories.push_back({agent, "template", scene});
  }
  categories.push_back({"text2image", "Text2Image", playground});
  categories.push_back({"image2image", "Image2Image", image_to_image});
  std::vector<Started> runs;
  for (const CategoryRun& c : categories) runs.push_back(start(c.agent, c.type, c.fields));
  std::map<std::string, json> done = finish(runs);

  // The source: a result of the model task as the executions route shows it.
  const Started& source = runs.front();
  ASSERT_EQ(source.name, "model/prompt");
  ASSERT_TRUE(done.count(source.name)) << "the model task made no image to replicate";
  const json shown = done[source.name]["result"][0];
  const std::string shown_image = shown.value("finalImage", "");
  ASSERT_THAT(shown_image, StartsWith("/nativefile/"));
  // A missing number falls back to 0, which the next assertion rejects before it could be sent as
  // a replicate's origin.
  const int64_t task_number =
      Data(Get("/api/v1/agent/task/detail?taskId=" + source.task_id), "detail").value("number", 0);
  ASSERT_GT(task_number, 0);
  // The page starts a replicate from the picked result: it is the new task's picture too.
  const json from = {{"image", shown_image},
                     {"replicateFromTaskNo", task_number},
                     {"replicateFromExecuteSeq", done[source.name].value("executeSeq", 0)},
                     {"replicateFromUnitId", shown.value("id", "")},
                     {"replicateFromImage", shown_image},
                     {"replicateFromTaskAgentName", "model"}};
  std::vector<Started> replicates;
  for (const auto& [type, fields] :
       std::vector<std::pair<std::string, json>>{{"prompt", prompt}, {"template", scene}}) {
    json all = from;
    // Lays the prompt or scene fields over the origin fields, so one object carries both into the
    // two saves.
    all.update(fields);
    replicates.push_back(start("replicate", type, all));
  }
  // The model category's own replicate type gets the origin fields alone, without prompt or scene.
  replicates.push_back(start("model", "replicate", from));
  // The returned entries are not needed; the call is made for its waiting and its checks on each
  // image.
  finish(replicates);
}

}  // namespace e2e
