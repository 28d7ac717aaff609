// The playground, replicate, studio, segmentation, upscale and PSD routes of the built `web` over
// HTTP. `web` keeps the local edition's service addresses built in (file store 60020, GPU service
// 60030, web UI 60040, broker 60041, upscale and PSD services 30001), so those ports must be free;
// the API itself listens on a free port. The scheduler's "UpScale" handler runs in this process
// against the same database; the broker and its sidecars run as the built programs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "absl/strings/ascii.h"
#include "appserver/cmd/web/testing/web_process.h"
#include "appserver/pkg/agent/executor/testing/programs.h"
#include "appserver/pkg/agent/executor/testing/world.h"
#include "appserver/pkg/agent/upscale/upscale.h"
#include "appserver/pkg/async_task/dispatcher.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/model/accounts.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/power/power.h"
#include "appserver/pkg/tools/tools.h"
#include "imagegen/pkg/client/sd_client.h"
#include "nlohmann/json.hpp"
#include "standins/fileserver/fileserver_standin.h"
#include "standins/gpu/gpu_standin.h"
#include "standins/psd/psd_standin.h"
#include "standins/testing/child_process.h"
#include "standins/testing/mongo_env.h"
#include "standins/upscale/upscale_standin.h"
#include "standins/webui/webui_standin.h"

namespace kavrel {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using mongo::Doc;
using mongo::ObjectId;
using mongodb::codec::Time;
using mongodb::codec::Value;
using mongodb::codec::ValueMap;
using nlohmann::json;

// The requests carry no identity, so `web` must act as this user for the owner checks below to
// hold. FaceCheckStates() parses the value as an ObjectId, so it has to stay 24 hex digits.
constexpr char kUid[] = "64674672e2557c553803d519";
constexpr int kUploadPort = 60020;
constexpr int kGpuPort = 60030;
constexpr int kWebuiPort = 60040;
constexpr int kBrokerPort = 60041;
constexpr int kServicesPort = 30001;  // upscale and PSD
// Written into the configuration as web.longWorkers. UpscaleIsCompletedByTheSchedulersHandler()
// also derives its number of waiting requests from it, so both change together.
constexpr int kLongWorkers = 4;

// Everything a case needs: the stand-ins, the store and the running `web`.
struct Environment {
  // Members are destroyed in reverse order, so the database process, declared first, goes last.
  testing::ChildProcess mongo;
  std::unique_ptr<standins::fileserver::FileStoreStandin> files;
  std::unique_ptr<standins::gpu::GpuStandin> gpu;
  std::unique_ptr<standins::webui::WebuiStandin> webui;
  httplib::Server services;  // upscale and PSD share the port, as in the local edition
  std::thread services_thread;
  std::unique_ptr<standins::upscale::UpscaleStandin> upscale;
  std::unique_ptr<standins::psd::PsdStandin> psd;
  testing::ChildProcess web;
  int port = 0;
  // Set only when a needed port is taken. SetUp() checks it, so every test of the suite then fails
  // with the reason.
  std::string start_error;

  // `web` stops first, while the services it calls are still there. The listening thread returns
  // only after services.stop(), and it must be joined, because destroying a joinable std::thread
  // ends the process.
  ~Environment() {
    web.Stop();
    if (upscale) upscale->Stop();
    if (psd) psd->Stop();
    services.stop();
    if (services_thread.joinable()) services_thread.join();
  }

  void Start() {
    for (int p : {kUploadPort, kGpuPort, kWebuiPort, kBrokerPort, kServicesPort}) {
      if (!testing::PortFree(p)) {
        start_error = "port " + std::to_string(p) + " is taken (is the local system running?)";
        return;
      }
    }
    auto files_or = standins::fileserver::FileStoreStandin::Start({.upload_port = kUploadPort});
    ASSERT_TRUE(files_or.ok()) << files_or.status();
    files = *std::move(files_or);
    auto gpu_options = standins::gpu::GpuStandin::DefaultOptions();
    gpu_options.port = kGpuPort;
    // One Windows path and one Unix path: CatalogueRoutes() expects just the file names,
    // "a.safetensors" and "b.safetensors".
    gpu_options.models = {"C:\\sd\\models\\a.safetensors", "/sd/models/b.safetensors"};
    gpu_options.vaes = {"v1.pt", "v2.pt"};
    gpu = standins::gpu::GpuStandin::Start(gpu_options).value();
    webui = standins::webui::WebuiStandin::Start({.port = kWebuiPort}).value();
    services.set_tcp_nodelay(true);
    upscale = standins::upscale::UpscaleStandin::Mount(&services, {.port = kServicesPort});
    psd = standins::psd::PsdStandin::Mount(&services, {.port = kServicesPort});
    // Binding is apart from listening so that a failure shows here, in the test, and not inside
    // the thread.
    ASSERT_TRUE(services.bind_to_port("127.0.0.1", kServicesPort));
    services_thread = std::thread([this] { services.listen_after_bind(); });

    // This process shares `web`'s origin, settings and database (for the scheduler's handler).
    setenv("APP_PORT_NUM", std::to_string(files->origin_port()).c_str(), 1);
    // The preview suffix is the same as in the overlay written for `web` below, so that both
    // processes work with the same value.
    executor::testing::InstallSettings(files->UploadBase(), files->origin_port(),
                                       "cdn:\n  suffixPreview: '?preview'\n");

    auto dir = testing::MakeTempDir("kavrel-web-studio");
    ASSERT_TRUE(dir.ok());
    auto standin = testing::StartMongoStandin();
    ASSERT_TRUE(standin.ok()) << standin.status();
    // Moved into the member because the process has to live as long as the environment, not just
    // as long as this function.
    mongo = std::move(standin->process);
    const std::string uri = standin->uri;
    // The name is not free to choose: `web` has mongodb.dbName fixed at ai_native, so another name
    // here would give this process a database that `web` never looks at.
    auto database = mongodb::NewMongoDB(uri, "ai_native", 5, 10);
    ASSERT_TRUE(database.ok()) << database.status();
    mongodb::SetMainDBForTest(std::make_unique<mongodb::KavrelMongoDB>(*std::move(database)));

    // The repository's configuration with this run's overlay.
    port = testing::FreeLoopbackPort();
    // `web` reads this copy together with studio.yaml, which the `config_file` option below names;
    // the repository's own file stays untouched.
    std::filesystem::copy_file(testing::SourceDir() + "/resources/configs/application.yaml",
                               *dir + "/application.yaml");
    // Several tests read these values back: the `{{author}}` template gives "by Unknown" for the
    // first lora in CatalogueRoutes(), the one controller is `cannyControl` with module canny, and
    // the suffix ends the show image of a star. The temporary stream closes the file at the end of
    // the statement, before `web` starts.
    std::ofstream(*dir + "/studio.yaml")
        << "mongodb:\n  url: " << uri << "\n"
        << "web:\n  host: 127.0.0.1\n  port: " << port << "\n  metricsPort: 0\n"
        << "  longWorkers: " << kLongWorkers << "\n"
        << "site:\n  env: test\n"
        << "cdn:\n  suffixPreview: '?preview'\n"
        << "fileserver:\n  getHost: http://127.0.0.1:1\n"
        << "playground:\n  isCommercialDescription: 'by {{author}}'\n"
        << "  controllors:\n    - id: cannyControl\n      name: Canny\n      params:\n"
        << "        - module: canny\n          processor_res: 512\n";
    auto web_or = web_testing::StartBuiltWeb({.config_dir = *dir,
                                              .config_file = "studio",
                                              .origin_port = files->origin_port(),
                                              .port = port});
    ASSERT_TRUE(web_or.ok()) << web_or.status();
    web = *std::move(web_or);
  }
};

// One environment for the whole suite, made in SetUpTestSuite(). It is deleted in
// TearDownTestSuite(), because a plain pointer would leave the destructor, and with it the stop of
// the child processes, undone.
Environment* env = nullptr;

// A PNG `w` x `h` stored in the file store under `key`; answers the key.
std::string StoreImage(const std::string& key, int w = 16, int h = 16) {
  // PutFile() under a key that exists replaces the content; the detection test uses that to put
  // HTML behind a .png name.
  env->files->PutFile(key, standins::webui::MakePng(w, h, 3));
  return key;
}

class StudioApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new Environment();
    env->Start();
  }
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }

  void SetUp() override {
    // A taken port is a failure, not a skip: a skipped suite would pass CI without running.
    ASSERT_TRUE(env->start_error.empty()) << env->start_error;
    // The port is chosen late in Start(), so 0 means that the set-up broke off before the
    // configuration was written.
    ASSERT_GT(env->port, 0);
  }

  // The database that Start() installed, the same one `web` uses: documents written here are
  // visible to its routes at once, and the other way round.
  static mongodb::KavrelMongoDB& db() { return mongodb::MainDB(); }

  // Each call gets a client of its own, so no connection is shared between requests. The read
  // timeout of 60 s leaves room for routes that wait for another service.
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", env->port);
    c.set_read_timeout(60, 0);
    return c;
  }
  json Post(const std::string& path, const json& body) { return PostText(path, body.dump()); }
  // Takes the body as text, for callers that build it themselves. The HTTP status must be 200 even
  // when the request is refused; the outcome is in the envelope's `code`. A body that is not JSON
  // gives a discarded value instead of an exception.
  json PostText(const std::string& path, const std::string& body) {
    auto r = Client().Post(path, body, "application/json");
    EXPECT_TRUE(r) << path;
    if (!r) return json();
    EXPECT_EQ(r->status, 200) << path;
    return json::parse(r->body, nullptr, false);
  }
  json Get(const std::string& path) {
    auto r = Client().Get(path);
    EXPECT_TRUE(r) << path;
    if (!r) return json();
    EXPECT_EQ(r->status, 200) << path;
    return json::parse(r->body, nullptr, false);
  }
  // The whole answer to a GET as it came over the wire, headers included.
  static std::string RawGet(const std::string& target) {
    // A bare socket, so that the header bytes are seen exactly as sent. If the connection fails,
    // the answer is an empty string and the caller's match fails.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(env->port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      // "Connection: close" makes the server end the connection after its answer; the read loop
      // below relies on that, since it reads until the end of the stream.
      const std::string req =
          "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      (void)!write(fd, req.data(), req.size());
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
  }
  // Codes as these tests meet them: 1001 is success, 2002 a bad parameter, 2006 something that is
  // not the user's or not a result of the unit, 2007 a short balance, 2011 a task that does not
  // exist, and 2001 other failures, malformed ids among them. `what` names the case in the failure
  // text.
  static void ExpectCode(const json& envelope, const std::string& code, const std::string& what) {
    EXPECT_EQ(envelope.value("code", ""), code) << what << ": " << envelope.dump();
  }
  // Whether `object` carries `key` with the value null; a missing key is not a null value (and
  // indexing a json object with [] would add it).
  static bool HoldsNull(const json& object, const std::string& key) {
    return object.is_object() && object.contains(key) && object.at(key).is_null();
  }

  // Adds a package that is valid from an hour ago until a day from now. Packages add up, so a test
  // that needs an exact balance deletes the existing ones first or relies on there being none.
  static void AddPower(int64_t balance) {
    model::UserPowerPackage p;
    p.id = ObjectId::Generate();
    p.user_id = kUid;
    p.amount = p.balance = balance;
    p.effective_time = Time::Now().Add(-absl::Hours(1));
    p.expired_time = Time::Now().Add(absl::Hours(24));
    ASSERT_TRUE(db().user_power_package.InsertOne(mongo::Background(), mongodb::codec::ToBson(p)).ok());
  }
  static int64_t Balance() {
    // A failed query gives -1, a value that no test expects, so it cannot pass for an empty
    // balance.
    return power::UserPowerService().GetGetActiveUserPowerAmount(mongo::Background(), kUid).value_or(-1);
  }
  static int64_t Count(const mongo::Collection& c, const Doc& filter) {
    // As with the balance, a failed count shows as -1 and not as 0.
    return c.CountDocuments(mongo::Background(), filter).value_or(-1);
  }
  // Lets earlier tasks leave the creation-rate window.
  static void AgeTasks() {
    // Moves the createTime of all tasks, whoever owns them, to an hour ago and leaves updateTime
    // alone; DocumentsAboveTheStoreLimitAreParameterErrors() depends on the latter.
    ASSERT_TRUE(db().agent_task.UpdateMany(mongo::Background(), Doc{},
        Doc{{"$set", Doc{{"createTime", Time::Now().Add(-absl::Hours(1))}}}}).ok());
  }

  // Fills in only what the caller left empty, apart from the id and the three times, which are
  // always overwritten. At two hours old, an inserted task stays out of the creation-rate window.
  // A test that needs another time writes it to the store afterwards, as SegmentationStatus()
  // does.
  static model::AgentTask InsertTask(model::AgentTask t) {
    t.id = ObjectId::Generate();
    if (t.uid.empty()) t.uid = kUid;
    if (t.agent_name.empty()) t.agent_name = "model";
    if (t.name.empty()) t.name = "Coat";
    t.create_time = t.update_time = t.last_run_time = Time::Now().Add(-absl::Hours(2));
    EXPECT_TRUE(db().agent_task.InsertOne(mongo::Background(), mongodb::codec::ToBson(t)).ok());
    return t;
  }
  // A finished run of `task` with one finished unit holding `images`.
  struct Run {
    model::AgentTaskExecution execution;
    model::AgentTaskExecutionUnit unit;
  };
  // Stores an execution and its unit, linked through the hex form of their ids. `status` applies
  // to the execution only; the unit is always "Success". Without `params` the run gets a show
  // image, a mask and a prompt, which the face check, the PSD download and the case detail read
  // back.
  static Run InsertRun(const model::AgentTask& task, std::vector<std::string> images,
                       int64_t seq = 1, std::string status = "Success",
                       std::optional<model::AgentRequestParams> params = std::nullopt) {
    Run r;
    r.execution.id = ObjectId::Generate();
    r.execution.uid = task.uid;
    r.execution.task_id = task.id.ToHex();
    r.execution.agent_name = task.agent_name;
    r.execution.execute_seq = seq;
    r.execution.status = status;
    r.execution.request_params =
        params ? *params
               : model::AgentRequestParams{.param_type = "prompt",
                                           .show_image = "nativefile/upload/in.png",
                                           .mask_base64 = "data:image/png;base64,TUFTSw==",
                                           .pos_prompt = "a red coat"};
    EXPECT_TRUE(db().agent_task_execution.InsertOne(mongo::Background(),
                                                    mongodb::codec::ToBson(r.execution)).ok());
    r.unit.id = ObjectId::Generate();
    r.unit.uid = task.uid;
    r.unit.idx = 1;
    r.unit.task_id = task.id.ToHex();
    r.unit.execution_id = r.execution.id.ToHex();
    r.unit.status = "Success";
    // Each address becomes one result with just its final image, in the order given; PsdDownload()
    // relies on the order.
    for (const std::string& i : images) r.unit.results.push_back({.final_image = i});
    EXPECT_TRUE(db().agent_task_execution_unit.InsertOne(mongo::Background(),
                                                         mongodb::codec::ToBson(r.unit)).ok());
    return r;
  }
};

// ---------------------------------------------------------------------------------------------
// Playground saves and runs.

json Text2ImageParams() {
  // The parameters behind a price of 15 an image: 40 steps, one ControlNet unit and one ADetailer
  // unit. A `batchCount` of 2 makes that 30 for a run. Callers add the task id and the checkpoint,
  // or the lists of a batch task.
  return {{"agentName", "text2image"},
          {"paramType", "Text2Image"},
          {"posPrompt", "a red car"},
          {"batchCount", "2"},
          {"sdSamplingSteps", "40"},
          {"sdRestoreFaces", 0},
          {"sdCfgScale", 7},
          {"sdWidthAndHeight", {{"width", 512}, {"height", 512}}},
          {"sdControllerParams", json::array({{{"module", "canny"}, {"weight", 1}}})},
          {"sdADetailerParams", json::array({{{"ad_model", "face_yolov8n.pt"}}})}};
}

// Follows one balance through two runs: 1000, less 30 for the single run is 970, less 64 for the
// batch run is 906. Saving only quotes a price; nothing is taken until a run starts.
TEST_F(StudioApiTest, PlaygroundSavesArePricedAndRun) {
  AgeTasks();
  AddPower(1000);
  // Single task: created with the basic parameters, priced per run (5 x 4 images).
  json made = Post("/api/v1/agent/task/save", {{"agentName", "text2image"},
                                               {"paramType", "Text2Image"},
                                               {"image", "nativefile/upload/p.png"}});
  ExpectCode(made, "1001", "create");
  EXPECT_EQ(made["data"]["power"], 20);
  // The split of the price appears only for a batch save that has a strategy, its own or the
  // default given on creation.
  EXPECT_FALSE(made["data"].contains("powerDetail"));
  EXPECT_FALSE(made["data"].contains("showImage"));
  const std::string task = made["data"]["taskId"];

  // 2 extras from the steps, 1 ControlNet and 1 ADetailer unit: 5 x 4 - 5 = 15 an image.
  json update = Text2ImageParams();
  update["taskId"] = task;
  update["sdCheckpoint"] = "a.safetensors";
  update["sdSamplingMethod"] = "Eulera";
  update["image"] = "nativefile/upload/other.png";
  json saved = Post("/api/v1/agent/task/save", update);
  ExpectCode(saved, "1001", "update");
  // 15 for each image times the two images of `batchCount`.
  EXPECT_EQ(saved["data"]["power"], 30);
  EXPECT_FALSE(saved["data"].contains("showImage"));
  auto stored = mongodb::FindOneAs<model::AgentTask>(mongo::Background(), db().agent_task,
                                                     {{"_id", ObjectId::FromHex(task).value()}}).value();
  EXPECT_EQ(stored.request_params->image, "nativefile/upload/p.png") << "the created picture stays";
  EXPECT_EQ(stored.segment_status, "Closed");

  // A task keeps to the type of its agent: text2image refuses the parameter type of image2image.
  json wrong = update;
  wrong["paramType"] = "Image2Image";
  ExpectCode(Post("/api/v1/agent/task/save", wrong), "2002", "type of the other member");

  json ran = Post("/api/v1/agent/task/execute", {{"taskId", task}, {"agentName", "text2image"}});
  ExpectCode(ran, "1001", "single run");
  // A single run answers with one `executionId`; a batch run answers with the list `executionIds`.
  // Each has just its own key.
  EXPECT_TRUE(ran["data"].contains("executionId"));
  EXPECT_FALSE(ran["data"].contains("executionIds"));
  // The price of one image, although the balance drops by the price of the whole run: 2 x 15 = 30.
  EXPECT_EQ(ran["data"]["powerConsumption"], 15);
  EXPECT_EQ(ran["data"]["powerBalanceAmount"], 1000 - 30);

  // Batch task: two checkpoints, one sampler, two prompt variants; created without a strategy,
  // so priced and stored under "balance".
  AgeTasks();
  json batch = Post("/api/v1/agent/task/save",
                    {{"agentName", "text2image"}, {"paramType", "Text2Image"}, {"batchTask", true},
                     {"posPrompt", "a {red|blue} car"},
                     {"sdCheckpoints", {"a.safetensors", "b.safetensors"}},
                     {"sdSamplingMethods", {"Eulera"}}});
  ExpectCode(batch, "1001", "batch create");
  // 2 checkpoints x 1 sampler x 2 prompt variants are 4 runs at 20 each.
  EXPECT_EQ(batch["data"]["power"], 80);
  EXPECT_EQ(batch["data"]["powerDetail"],
            json({{"checkPointCnt", 2}, {"sdSamplingMethodCnt", 1}, {"posPromptCnt", 2},
                  {"totalExecuteCnt", 4}, {"perExecutePowerConsume", 20},
                  {"totalExecutePowerConsume", 80}, {"scheduleStrategy", "balance"}}));
  const std::string batch_task = batch["data"]["taskId"];

  // Off-peak halves the price of an image, rounded up: 15 x 0.5 -> 8.
  json batch_update = Text2ImageParams();
  batch_update["taskId"] = batch_task;
  batch_update["batchTask"] = true;
  batch_update["scheduleStrategy"] = "offPeak";
  batch_update["posPrompt"] = "a {red|blue} car";
  batch_update["sdCheckpoints"] = {"a.safetensors", "b.safetensors"};
  batch_update["sdSamplingMethods"] = {"Eulera"};
  json batch_saved = Post("/api/v1/agent/task/save", batch_update);
  ExpectCode(batch_saved, "1001", "batch update");
  // 8 an image x 2 images are 16 for a run, and 4 runs make 64. Rounding comes before the
  // multiplication: without it a run would cost 15 and all four 60.
  EXPECT_EQ(batch_saved["data"]["power"], 64);
  EXPECT_EQ(batch_saved["data"]["powerDetail"]["perExecutePowerConsume"], 16);
  EXPECT_EQ(batch_saved["data"]["powerDetail"]["scheduleStrategy"], "offPeak");

  // A batch save without a strategy is priced per run, without a split.
  json no_strategy_update = batch_update;
  no_strategy_update.erase("scheduleStrategy");
  json no_strategy = Post("/api/v1/agent/task/save", no_strategy_update);
  ExpectCode(no_strategy, "1001", "batch update without strategy");
  // The full price of one run, 2 x 15: neither the off-peak discount nor the number of runs enters
  // it.
  EXPECT_EQ(no_strategy["data"]["power"], 30);
  EXPECT_FALSE(no_strategy["data"].contains("powerDetail"));
  ExpectCode(Post("/api/v1/agent/task/save", batch_update), "1001", "strategy again");

  json batch_ran = Post("/api/v1/agent/task/execute", {{"taskId", batch_task}, {"agentName", "text2image"}});
  ExpectCode(batch_ran, "1001", "batch run");
  // One execution for each pair of checkpoint and prompt variant, 2 x 2.
  EXPECT_EQ(batch_ran["data"]["executionIds"].size(), 4u);
  EXPECT_FALSE(batch_ran["data"].contains("executionId"));
  EXPECT_EQ(batch_ran["data"]["powerConsumption"], 8);
  EXPECT_EQ(Balance(), 1000 - 30 - 64);

  // Image to image: the show image comes from the request's picture.
  AgeTasks();
  json i2i = Post("/api/v1/agent/task/save", {{"agentName", "image2image"}, {"paramType", "Image2Image"},
                                              {"image", "nativefile/upload/p.png"}});
  ExpectCode(i2i, "1001", "image2image create");
  EXPECT_EQ(i2i["data"]["power"], 40);
  EXPECT_EQ(i2i["data"]["showImage"], "nativefile/upload/p.png");
}

// ---------------------------------------------------------------------------------------------
// Catalogue routes.

TEST_F(StudioApiTest, CatalogueRoutes) {
  // The catalogue route asks the GPU service for its models; the counter shows whether a request
  // got that far.
  const int before = env->gpu->GetCounters().models;
  ExpectCode(Get("/api/v1/agent/playground/commonParams?agentName=Text2Image"), "2002", "letter case");
  EXPECT_EQ(env->gpu->GetCounters().models, before) << "refused without a refresh";

  json common = Get("/api/v1/agent/playground/commonParams?agentName=text2image");
  ExpectCode(common, "1001", "common");
  const json& d = common["data"];
  EXPECT_EQ(d["sdCheckpoint"],
            json::parse(R"([{"id":"a.safetensors","name":"a.safetensors","commercialDescription":"by "},
                            {"id":"b.safetensors","name":"b.safetensors","commercialDescription":"by "}])"));
  EXPECT_EQ(d["sdVae"].size(), 4u) << "two, then None and Automatic";
  EXPECT_EQ(d["sdVae"][3]["id"], "Automatic");
  EXPECT_EQ(d["sdWidthAndHeight"]["maxWidth"], 2048);
  EXPECT_EQ(d["sdController"], json::parse(R"([{"id":"cannyControl","name":"Canny"}])"));
  // The inpaint settings belong to image2image alone; the request for that agent below finds them.
  EXPECT_FALSE(d.contains("sdInpaintFullRes"));
  EXPECT_EQ(d["sdLora"][0]["commercialDescription"], "by Unknown");

  // An empty model list gives the one "None" checkpoint.
  env->gpu->SetModels({});
  common = Get("/api/v1/agent/playground/commonParams?agentName=image2image");
  EXPECT_EQ(common["data"]["sdCheckpoint"], json::parse(R"([{"id":"None","name":"None","commercialDescription":"by "}])"));
  EXPECT_TRUE(common["data"].contains("sdInpaintFullResPadding"));
  // An answer that does not parse leaves the lists as they were.
  env->gpu->SetMode(standins::gpu::Route::kModels, standins::gpu::Mode::kHtml);
  common = Get("/api/v1/agent/playground/commonParams?agentName=text2image");
  // A failing GPU service does not fail the route: it answers with the lists it already holds.
  ExpectCode(common, "1001", "GPU service failing");
  EXPECT_EQ(common["data"]["sdCheckpoint"][0]["id"], "None");
  env->gpu->SetMode(standins::gpu::Route::kModels, standins::gpu::Mode::kNormal);

  json params = Get("/api/v1/agent/playground/controllerParams?id=cannyControl");
  ExpectCode(params, "1001", "controller params");
  // The parameters come from the controller that Start() wrote into studio.yaml.
  EXPECT_EQ(params["data"][0]["module"], "canny");
  ExpectCode(Get("/api/v1/agent/playground/controllerParams?id=nope"), "2002", "unknown controller");
  ExpectCode(Get("/api/v1/agent/playground/controllerParams"), "2002", "no controller");
  json models = Get("/api/v1/agent/playground/controllerModels?id=cannyControl&refresh=true");
  ExpectCode(models, "1001", "controller models");
  EXPECT_TRUE(models["data"].is_array());
  EXPECT_TRUE(Get("/api/v1/agent/playground/adetailerParams")["data"].contains("ad_model"));
  EXPECT_TRUE(Get("/api/v1/agent/playground/hiresFixParams")["data"].contains("sdHrUpscaler"));
}

// ---------------------------------------------------------------------------------------------
// ControlNet detection and interrogation through the broker.

TEST_F(StudioApiTest, DetectionAndInterrogationThroughTheBroker) {
  // The broker with the repository's pools ("free" and "default"), one sidecar for each queue.
  testing::SpawnOptions in_source_dir;
  // The broker finds the repository's pool configuration from its working directory, so it has to
  // start in the source folder.
  in_source_dir.working_dir = testing::SourceDir();
  auto broker = testing::ChildProcess::Spawn(
      {testing::BuiltProgram("broker"), "-port", std::to_string(kBrokerPort), "-verifyToken=false"},
      in_source_dir);
  ASSERT_TRUE(broker.ok()) << broker.status();
  // The sidecars connect to the broker, so it has to be listening before they start.
  ASSERT_TRUE(testing::Eventually([] { return executor::testing::Listening(kBrokerPort); },
                                  std::chrono::seconds(30)));
  auto s1 = executor::testing::SidecarProcess::Start("studio-1", "127.0.0.1:60041", env->webui->BaseUrl());
  auto s2 = executor::testing::SidecarProcess::Start("studio-2", "127.0.0.1:60041", env->webui->BaseUrl());
  ASSERT_TRUE(s1.ok() && s2.ok());
  auto client = imagegen::client::NewSdClient("127.0.0.1:60041", false, "").value();
  // Without an idle sidecar in the "free" queue, the first detection could reach the broker before
  // anything is able to serve it.
  ASSERT_TRUE(executor::testing::WaitForIdleSidecars(*client, "free", 1, std::chrono::seconds(60)));

  // A host outside the file store: refused before any request leaves.
  std::atomic<int> outside{0};
  // Counts each GET that arrives. The count has to be 0 at the end, which shows that addresses
  // outside the file store are refused before they are fetched. It is atomic because the handler
  // runs on the server's own threads.
  httplib::Server elsewhere;
  elsewhere.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++outside;
    res.set_content(standins::webui::MakePng(8, 8, 1), "image/png");
  });
  // Bound before the thread starts, so the port is known when the addresses below are made.
  const int elsewhere_port = elsewhere.bind_to_any_port("127.0.0.1");
  std::thread elsewhere_thread([&] { elsewhere.listen_after_bind(); });

  // Numbers stored as doubles. The values are picked so that a change on the way shows:
  // pixel_perfect turns 1024 into 512, and 63.9 loses its fraction.
  model::AgentTask task = InsertTask({.request_params = model::AgentRequestParams{
      .param_type = "Image2Image",
      .playground_params = model::PlaygroundParams{.sd_controller_params = {
          {{"module", Value("canny")}, {"pixel_perfect", Value(true)},
           {"processor_res", Value(1024.0)}, {"threshold_a", Value(63.9)}}}}}});
  // The same kind of setting stored as an int32. The detection refuses it with 2002, so the stored
  // type matters and not just the value.
  model::AgentTask integer = InsertTask({.request_params = model::AgentRequestParams{
      .param_type = "Image2Image",
      .playground_params = model::PlaygroundParams{.sd_controller_params = {
          {{"module", Value("canny")}, {"processor_res", Value(int32_t{512})}}}}}});
  model::AgentTask theirs = InsertTask({.uid = "someone else"});
  const std::string image = StoreImage("nativefile/upload/detect.png");
  StoreImage("nativefile/upload/not-an-image.png");
  // Replaces the PNG just stored under this key; the name still ends in .png, so only the content
  // can give it away.
  env->files->PutFile("nativefile/upload/not-an-image.png", "<html>no</html>");

  const std::string id = task.id.ToHex();
  json detected = Get("/api/v1/agent/playground/controlnetDetect?taskId=" + id + "&module=canny&image=" + image);
  ExpectCode(detected, "1001", "detect");
  EXPECT_FALSE(detected["data"]["results"].empty());
  // The body that arrived at the web UI after passing through the broker and a sidecar, so it
  // shows the values really used.
  json sent = json::parse(env->webui->GetCounters().last_detect_body);
  EXPECT_EQ(sent["controlnet_processor_res"], 512) << "pixel perfect keeps 512";
  EXPECT_EQ(sent["controlnet_threshold_a"], 63);
  // The task has no threshold_b, so this is the value filled in for a missing one.
  EXPECT_EQ(sent["controlnet_threshold_b"], 100);

  // Taken after the successful detection. The refused requests below must leave it as it is, which
  // shows that none of them reached the web UI.
  const int detects = env->webui->GetCounters().detects;
  struct Case {
    std::string name, query, code;
  };
  const std::string other = "http://127.0.0.1:" + std::to_string(elsewhere_port) + "/a.png";
  // In the "user info trick" the text before the @ looks like the file store's address, but in a
  // URL that part is user info and the real host follows the @. A check that only compares the
  // beginning of the address would let it through. The last two cases keep apart a task of someone
  // else (2006) and a task that does not exist (2011).
  for (const Case& c : std::vector<Case>{
           {"integer-typed resolution", "taskId=" + integer.id.ToHex() + "&module=canny&image=" + image, "2002"},
           {"another host", "taskId=" + id + "&module=canny&image=" + other, "2002"},
           {"user info trick", "taskId=" + id + "&module=canny&image=http://127.0.0.1:" +
                                   std::to_string(env->files->origin_port()) + "@127.0.0.1:" +
                                   std::to_string(elsewhere_port) + "/a.png", "2002"},
           {"not an image", "taskId=" + id + "&module=canny&image=nativefile/upload/not-an-image.png", "2002"},
           {"no module", "taskId=" + id + "&image=" + image, "2002"},
           {"another user's task", "taskId=" + theirs.id.ToHex() + "&module=canny&image=" + image, "2006"},
           {"no such task", "taskId=" + ObjectId::Generate().ToHex() + "&module=canny&image=" + image, "2011"},
       }) {
    ExpectCode(Get("/api/v1/agent/playground/controlnetDetect?" + c.query), c.code, c.name);
  }
  ExpectCode(Get("/api/v1/agent/playground/interrogate?taskId=x&image=" + other), "2002", "interrogate elsewhere");
  EXPECT_EQ(outside.load(), 0) << "no request to another host";
  EXPECT_EQ(env->webui->GetCounters().detects, detects);

  // Unlike detection, interrogation does not look the task up: an id that names no task is
  // answered with success.
  json caption = Get("/api/v1/agent/playground/interrogate?taskId=anything&image=" + image);
  ExpectCode(caption, "1001", "interrogate");
  EXPECT_FALSE(caption["data"].value("caption", "").empty());

  env->webui->UpdateFaults([](standins::webui::Faults& f) { f.detect_status = 500; });
  ExpectCode(Get("/api/v1/agent/playground/controlnetDetect?taskId=" + id + "&module=canny&image=" + image),
             "2001", "web UI failure");
  env->webui->UpdateFaults([](standins::webui::Faults& f) { f.detect_status = 200; });
  // listen_after_bind() returns only after stop(), so the join has to come second.
  elsewhere.stop();
  elsewhere_thread.join();
}

// ---------------------------------------------------------------------------------------------
// Replicate.

TEST_F(StudioApiTest, ReplicateSourcesAndReplicableExecutions) {
  AgeTasks();
  AddPower(1000);
  model::AgentTask product = InsertTask({.number = 9000701, .agent_name = "product"});
  InsertRun(product, {"http://x/p.png"});
  // This task gets three runs: the first finished, the second still running, the third with a
  // single NSFW picture. Only the first may be offered for replication.
  model::AgentTask mannequin = InsertTask({.number = 9000702, .agent_name = "mannequin",
                                          .request_params = model::AgentRequestParams{.param_type = "prompt"}});
  InsertRun(mannequin, {"http://x/m1.png"}, 1);
  Run running = InsertRun(mannequin, {"http://x/m2.png"}, 2, "Running");
  Run nsfw = InsertRun(mannequin, {}, 3);
  // InsertRun() cannot mark a picture as NSFW, so the results of its unit are replaced in the
  // store.
  ASSERT_TRUE(db().agent_task_execution_unit.UpdateOne(mongo::Background(), Doc{{"_id", nsfw.unit.id}},
      Doc{{"$set", Doc{{"results", mongo::Array{Doc{{"isNsfw", true}, {"finalImage", "http://x/n.png"}}}}}}}).ok());
  InsertTask({.number = 9000703, .uid = "someone else", .agent_name = "model"});
  // An agent that can be replicated, but with the parameter type of the playground, which makes it
  // a playground task.
  InsertTask({.number = 9000704, .agent_name = "model",
              .request_params = model::AgentRequestParams{.param_type = "Text2Image"}});

  json list = Get("/api/v1/agent/task/replicableExecutions?taskNo=9000702");
  ExpectCode(list, "1001", "replicable");
  ASSERT_EQ(list["data"]["list"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"]["list"][0]["executeSeq"], 1);
  EXPECT_EQ(list["data"]["list"][0]["results"][0]["image"], "http://x/m1.png");
  EXPECT_FALSE(list["data"]["list"][0]["results"][0].contains("unitIdx"));
  // 2002 is for a number that cannot be read, 2008 for a task that is unknown or cannot serve as a
  // source, and 2009 for a task of another user.
  for (const auto& [query, code] : std::vector<std::pair<std::string, std::string>>{
           {"taskNo=7a", "2002"}, {"taskNo=", "2002"}, {"taskNo=9000701", "2008"},
           {"taskNo=99999", "2008"}, {"taskNo=9000703", "2009"}, {"taskNo=9000704", "2008"}}) {
    ExpectCode(Get("/api/v1/agent/task/replicableExecutions?" + query), code, query);
  }
  // A playground task: code 2008 with its own message.
  EXPECT_NE(Get("/api/v1/agent/task/replicableExecutions?taskNo=9000704").value("msg", ""),
            Get("/api/v1/agent/task/replicableExecutions?taskNo=9000701").value("msg", ""));

  // Creates a replicate task and updates it once, then answers its id. Without `agent` the key is
  // left out of the body: the save accepts that, while the run refuses it with 2002.
  auto replicate = [&](int64_t no, std::optional<std::string> agent) {
    json body = {{"agentName", "replicate"}, {"paramType", "prompt"},
                 {"image", "nativefile/upload/r.png"}, {"mask", "data:image/png;base64,TUFTSw=="},
                 {"posPrompt", "on a beach"}, {"replicateFromTaskNo", no},
                 {"replicateFromExecuteSeq", 1}};
    if (agent) body["replicateFromTaskAgentName"] = *agent;
    // Each call creates a task, so the earlier ones are aged first to stay clear of the creation
    // limit.
    AgeTasks();
    json made = Post("/api/v1/agent/task/save", body);
    EXPECT_EQ(made["data"]["power"], 40);
    EXPECT_FALSE(made["data"].contains("showImage"));
    // The first update gives the task its show image.
    body["taskId"] = made["data"].value("taskId", "");
    // The same body with a task id is an update and not a second creation.
    json updated = Post("/api/v1/agent/task/save", body);
    EXPECT_EQ(updated["data"]["showImage"], "nativefile/upload/r.png");
    return made["data"].value("taskId", "");
  };
  const std::string from_product = replicate(9000701, "product");
  const std::string from_mannequin = replicate(9000702, "");
  const std::string without_agent = replicate(9000702, std::nullopt);
  // All three saves were accepted; whether the source can be replicated is decided when the task
  // is run.
  ExpectCode(Post("/api/v1/agent/task/execute", {{"taskId", from_product}, {"agentName", "replicate"}}),
             "2008", "product source");
  ExpectCode(Post("/api/v1/agent/task/execute", {{"taskId", without_agent}, {"agentName", "replicate"}}),
             "2002", "source agent missing");
  ExpectCode(Post("/api/v1/agent/task/execute", {{"taskId", from_mannequin}, {"agentName", "replicate"}}),
             "1001", "mannequin source");
}

// ---------------------------------------------------------------------------------------------
// Face check.

TEST_F(StudioApiTest, FaceCheckStates) {
  model::MerchantDoc me;
  // The merchant record carries the user's id, which is how the route finds out whether this user
  // is an employee. Older records are deleted first, since a second insert with the same _id would
  // fail.
  me.id = ObjectId::FromHex(kUid).value();
  ASSERT_TRUE(db().merchant_record.DeleteMany(mongo::Background(), Doc{}).ok());
  ASSERT_TRUE(db().merchant_record.InsertOne(mongo::Background(), mongodb::codec::ToBson(me)).ok());
  model::AgentTask task = InsertTask({});
  Run run = InsertRun(task, {"http://x/a.png"});
  // The request names a unit, but the record of the check is stored under the id of its execution,
  // `exec`.
  const std::string path = "/api/v1/agent/task/executionFaceDetect?unitId=" + run.unit.id.ToHex();
  const std::string exec = run.execution.id.ToHex();

  // The first question creates the record and the second one finds it, so two requests leave a
  // single document.
  EXPECT_EQ(Get(path)["data"]["status"], "Pending");
  auto record = mongodb::FindOneAs<model::FaceDetectTask>(mongo::Background(), db().face_detect_task,
                                                          {{"_id", exec}}).value();
  EXPECT_EQ(record.status, "Pending");
  // Show image and mask are copied from the run's parameters, the defaults of InsertRun().
  EXPECT_EQ(record.image, "nativefile/upload/in.png");
  EXPECT_EQ(record.mask_base64, "data:image/png;base64,TUFTSw==");
  EXPECT_EQ(Get(path)["data"]["status"], "Pending");
  EXPECT_EQ(Count(db().face_detect_task, {}), 1);

  // Plays the part of the worker that does the check, by writing the outcome straight into the
  // record.
  auto set = [&](const Doc& fields) {
    ASSERT_TRUE(db().face_detect_task.UpdateOne(mongo::Background(), Doc{{"_id", exec}},
                                                Doc{{"$set", fields}}).ok());
  };
  set(Doc{{"status", "Failed"}, {"error", "worker"}});
  // A failure is reported just once: the same request puts the record back in the queue, so the
  // next answer is "Pending". The two requests must therefore stay in this order.
  EXPECT_EQ(Get(path)["data"]["status"], "Error");
  EXPECT_EQ(Get(path)["data"]["status"], "Pending") << "queued again";
  set(Doc{{"status", "Completed"}, {"result", 1}});
  // A completed check passes with the result 0 and fails with 1.
  EXPECT_EQ(Get(path)["data"]["status"], "Fail");
  set(Doc{{"status", "Completed"}, {"result", 0}});
  EXPECT_EQ(Get(path)["data"]["status"], "Pass");

  // Without a show image nothing is written.
  Run bare = InsertRun(task, {"http://x/b.png"}, 2, "Success", model::AgentRequestParams{.param_type = "prompt"});
  ExpectCode(Get("/api/v1/agent/task/executionFaceDetect?unitId=" + bare.unit.id.ToHex()), "2001", "no picture");
  // Still the one record of the first run; the refused request added none.
  EXPECT_EQ(Count(db().face_detect_task, {}), 1);
  ExpectCode(Get("/api/v1/agent/task/executionFaceDetect?unitId=zz"), "2001", "malformed unit");
  model::AgentTask theirs = InsertTask({.uid = "someone else"});
  Run other = InsertRun(theirs, {"http://x/c.png"});
  ExpectCode(Get("/api/v1/agent/task/executionFaceDetect?unitId=" + other.unit.id.ToHex()), "2006", "theirs");

  // Employees pass without a look, even for a unit that does not exist.
  ASSERT_TRUE(db().merchant_record.UpdateOne(mongo::Background(), Doc{{"_id", me.id}},
                                             Doc{{"$set", Doc{{"isEmployee", true}}}}).ok());
  // The employee check comes before the unit is looked up, so even a random id gives "Pass".
  EXPECT_EQ(Get("/api/v1/agent/task/executionFaceDetect?unitId=" + ObjectId::Generate().ToHex())["data"]["status"],
            "Pass");
}

// ---------------------------------------------------------------------------------------------
// Segmentation status.

TEST_F(StudioApiTest, SegmentationStatus) {
  // Inserts a task together with its segmentation and answers the task's id. `s` is a copy, so the
  // task id and the times can be filled in here.
  auto with_segment = [&](const std::string& agent, model::ImageSegment s) {
    model::AgentTask t = InsertTask({.agent_name = agent, .segment_status = "Success"});
    s.task_id = t.id.ToHex();
    s.create_time = s.update_time = Time::Now();
    EXPECT_TRUE(db().image_segment.InsertOne(mongo::Background(), mongodb::codec::ToBson(s)).ok());
    return t.id.ToHex();
  };
  struct Case {
    std::string name, task, status;
    json data;
  };
  // Three outcomes: an error wins and gives no data, version 0 is older than the current version 1
  // and still hands out its data, and version 1 is up to date. The data is passed on as the stored
  // string, not as a JSON object.
  for (const Case& c : std::vector<Case>{
           {"failed", with_segment("model", {.error = "timeout", .version = 1}), "Error", nullptr},
           {"older version", with_segment("model", {.data = R"({"m":1})", .version = 0}), "OutOfDate", R"({"m":1})"},
           {"current", with_segment("accessory", {.data = R"({"m":2})", .version = 1}), "Success", R"({"m":2})"},
       }) {
    json r = Get("/api/v1/agent/segment?taskId=" + c.task + "&image=x");
    ExpectCode(r, "1001", c.name);
    EXPECT_EQ(r["data"]["status"], c.status) << c.name;
    EXPECT_EQ(r["data"]["data"], c.data) << c.name;
    EXPECT_EQ(r["data"]["taskId"], c.task) << c.name;
  }

  // Switched off two days ago: switched on, with a fresh updateTime so the executor takes it.
  model::AgentTask closed = InsertTask({.segment_status = "Closed"});
  // InsertTask() always sets the times to two hours ago, so the older updateTime needs a write of
  // its own.
  ASSERT_TRUE(db().agent_task.UpdateOne(mongo::Background(), Doc{{"_id", closed.id}},
      Doc{{"$set", Doc{{"updateTime", Time::Now().Add(-absl::Hours(48))}}}}).ok());
  json r = Get("/api/v1/agent/segment?taskId=" + closed.id.ToHex());
  // The answer and the store use different words: a task that is stored as "Pending" is shown as
  // "Segmenting".
  EXPECT_EQ(r["data"]["status"], "Segmenting");
  EXPECT_TRUE(HoldsNull(r["data"], "data")) << r.dump();
  auto stored = mongodb::FindOneAs<model::AgentTask>(mongo::Background(), db().agent_task,
                                                     {{"_id", closed.id}}).value();
  EXPECT_EQ(stored.segment_status, "Pending");
  // A value from the last minute shows that switching on wrote a new time over the one from two
  // days ago.
  EXPECT_GT(stored.update_time, Time::Now().Add(-absl::Minutes(1)));

  model::AgentTask theirs = InsertTask({.uid = "someone else"});
  ExpectCode(Get("/api/v1/agent/segment?taskId=" + theirs.id.ToHex()), "2006", "theirs");
  ExpectCode(Get("/api/v1/agent/segment?taskId=zz"), "2001", "malformed");

  const std::string failed = with_segment("model", {.error = "x", .version = 1});
  // The reset drops the failed outcome: the same task, which would have answered "Error", is being
  // segmented again.
  ExpectCode(Post("/api/v1/agent/updateSegment", {{"taskId", failed}, {"image", "i"}}), "1001", "reset");
  EXPECT_EQ(Get("/api/v1/agent/segment?taskId=" + failed)["data"]["status"], "Segmenting");
  ExpectCode(Post("/api/v1/agent/updateSegment", {{"taskId", ObjectId::Generate().ToHex()}}), "2011", "none");
  ExpectCode(Post("/api/v1/agent/updateSegment", {{"taskId", "zz"}}), "2001", "malformed reset");
  // A number cannot be bound to the text field, so this counts as a bad parameter (2002), unlike a
  // text that is no valid id (2001).
  ExpectCode(Post("/api/v1/agent/updateSegment", {{"taskId", 7}}), "2002", "unbound body");
}

// The task lookup reads an id in any letter case; the segmentation status and the stars of the
// task then go by the stored id, so an id in capitals shows the same as the usual one.
TEST_F(StudioApiTest, ATaskIdInCapitalsShowsTheStoredTasksSegmentationAndStars) {
  model::AgentTask task = InsertTask({.agent_name = "model", .segment_status = "Success"});
  const std::string id = task.id.ToHex();
  const std::string capitals = absl::AsciiStrToUpper(id);
  // An id made of digits alone looks the same in capitals, and the test would then show nothing;
  // it fails here instead.
  ASSERT_NE(capitals, id);
  model::ImageSegment segment{.task_id = id, .data = R"({"m":3})", .version = 1};
  segment.create_time = segment.update_time = Time::Now();
  ASSERT_TRUE(db().image_segment.InsertOne(mongo::Background(), mongodb::codec::ToBson(segment)).ok());
  json seg = Get("/api/v1/agent/segment?taskId=" + capitals + "&image=x");
  ExpectCode(seg, "1001", "segment");
  EXPECT_EQ(seg["data"]["status"], "Success") << seg.dump();
  EXPECT_EQ(seg["data"]["data"], R"({"m":3})");
  // The answer gives the stored id and not the text of the request.
  EXPECT_EQ(seg["data"]["taskId"], id);

  const std::string key = StoreImage("nativefile/output/txt2img/capitals.png", 64, 64);
  // The unit holds the full address while the star request below names just the key; both have to
  // be recognised as the same picture.
  Run run = InsertRun(task, {env->files->OriginBase() + "/" + key});
  ExpectCode(Post("/api/v1/agent/starImage",
                  {{"id", run.unit.id.ToHex()}, {"finalImage", key}, {"isStar", true}}),
             "1001", "star");
  json usual = Post("/api/v1/agent/task/executionStars", {{"taskId", id}});
  // A star must really be there: two empty answers would also be equal in the comparison below.
  ASSERT_EQ(usual["data"].size(), 1u) << usual.dump();
  json in_capitals = Post("/api/v1/agent/task/executionStars", {{"taskId", capitals}});
  ExpectCode(in_capitals, "1001", "stars in capitals");
  EXPECT_EQ(in_capitals["data"], usual["data"]);
}

// ---------------------------------------------------------------------------------------------
// Upscale.

TEST_F(StudioApiTest, UpscaleIsCompletedByTheSchedulersHandler) {
  // Clears the packages so that the balance is exactly the 100 added next.
  ASSERT_TRUE(db().user_power_package.DeleteMany(mongo::Background(), Doc{}).ok());
  AddPower(100);
  model::AgentTask task = InsertTask({});
  const std::string origin = env->files->OriginBase();
  // Three pictures for three outcomes: u1 is completed, u2 meets a short balance and faces.png is
  // refused by the service.
  Run run = InsertRun(task, {origin + "/nativefile/output/txt2img/u1.png",
                             origin + "/nativefile/output/txt2img/u2.png",
                             origin + "/nativefile/output/txt2img/faces.png"});
  const std::string unit = run.unit.id.ToHex();

  // Requests beyond the long-worker lane wait, while the ordinary routes keep answering.
  auto upscale2k = [&](const std::string& image) {
    // `image` is captured by value because the parameter is gone when this lambda returns, while
    // the request still runs on its own thread. `unit` may be captured by reference: it is
    // declared before the futures, whose destructors wait for their threads.
    return std::async(std::launch::async, [&, image] {
      httplib::Client c("127.0.0.1", env->port);
      c.set_read_timeout(120, 0);
      return c.Post("/api/v1/agent/task/upscale2k", json{{"image", image}, {"id", unit}}.dump(),
                    "application/json");
    });
  };
  std::vector<std::future<httplib::Result>> waiting;
  waiting.push_back(upscale2k("nativefile/output/txt2img/u1.png"));
  // The job has to be in the store before the other requests go out, so that they find it instead
  // of racing to create it. The count covers the whole collection, so no older job may be present.
  ASSERT_TRUE(testing::Eventually([&] { return Count(db().upscale_task, {}) == 1; }, std::chrono::seconds(20)));
  // The same picture named with the origin: the same job, no second charge.
  for (int i = 0; i < kLongWorkers + 1; ++i) {
    waiting.push_back(upscale2k(origin + "/nativefile/output/txt2img/u1.png"));
  }
  // Gives the requests time to reach `web` and settle into their wait. No handler runs yet, so
  // none of them can be finished by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto health = Client().Get("/healthStatus");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "SUCCESS");
    ExpectCode(Post("/api/v1/agent/task/executions", {{"taskId", task.id.ToHex()}, {"page", 1}}), "1001",
               "executions poll while upscales wait");
    // An ordinary route stuck behind the waiting upscales would not answer, as nothing completes
    // the job at this point.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // One upscale costs 10; with six requests for the same picture the balance is still 90 and not
  // 40.
  EXPECT_EQ(Balance(), 90) << "charged once";
  json status = Get("/api/v1/agent/task/upscale2kStatus?image=nativefile/output/txt2img/u1.png");
  EXPECT_EQ(status["data"]["upscaleStatus"], "Pending");

  // The scheduler's handler completes the job.
  ContextPtr ctx = Context::WithCancel(Context::Background());
  // The short pauses keep the dispatcher looking for work every 50 ms, so the waiting requests are
  // not held up by idle time.
  async_task::Dispatcher dispatcher(async_task::DispatcherOptions{
      .query_error_pause = std::chrono::milliseconds(50), .idle_pause = std::chrono::milliseconds(50)});
  dispatcher.AddHandler(upscale::NewUpScaleTaskHandler());
  ASSERT_TRUE(dispatcher.Start(ctx).ok());
  int completed = 0;
  for (auto& w : waiting) {
    httplib::Result r = w.get();
    ASSERT_TRUE(r);
    json body = json::parse(r->body);
    // An unsuccessful answer is skipped here and shows up in the count after the loop, which must
    // reach all six.
    if (body.value("code", "") != "1001") continue;
    ++completed;
    // The service's address, shortened by the answer rewrite.
    EXPECT_EQ(body["data"]["image"], "/nativefile/output/txt2img/u1.png?upscale=4k");
    EXPECT_EQ(body["data"]["powerBalanceAmount"], 90);
    // 31536000 seconds are 365 days. A finished upscale is answered as something that may be
    // cached for a year.
    EXPECT_EQ(r->get_header_value("Cache-Control"), "max-age=31536000");
    // The date format of HTTP headers, for example "Thu, 01 Jan 1970 00:00:00 GMT".
    EXPECT_THAT(r->get_header_value("Expires"), MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT"));
    EXPECT_FALSE(r->get_header_value("Last-Modified").empty());
  }
  EXPECT_EQ(completed, kLongWorkers + 2) << "every waiter gets the outcome";
  // Six requests, one job and so one call to the upscale service.
  EXPECT_EQ(env->upscale->GetCounters().requests, 1);
  // Asked with the full address this time, while the status before was asked with the key; both
  // name the same job.
  EXPECT_EQ(Get("/api/v1/agent/task/upscale2kStatus?image=" + origin + "/nativefile/output/txt2img/u1.png")
                ["data"]["upscaleStatus"], "Completed");
  const json never = Get("/api/v1/agent/task/upscale2kStatus?image=never.png");
  ExpectCode(never, "1001", "never requested");
  // Here the `data` key is missing altogether, unlike the routes that answer with a null.
  EXPECT_FALSE(never.contains("data")) << "success without data: " << never.dump();
  ExpectCode(Get("/api/v1/agent/task/upscale2kStatus"), "2002", "no image");

  // Refused for too many faces: the face message, nothing charged.
  env->upscale->SetMode(standins::upscale::Mode::k2001);
  json faces = Post("/api/v1/agent/task/upscale2k", {{"image", "nativefile/output/txt2img/faces.png"}, {"id", unit}});
  ExpectCode(faces, "2001", "too many faces");
  // The user must get a message of its own about the faces, not the name of the general failure
  // text.
  EXPECT_NE(faces.value("msg", ""), "ResFail");
  EXPECT_EQ(Balance(), 90);
  json again = Post("/api/v1/agent/task/upscale2k", {{"image", "nativefile/output/txt2img/faces.png"}, {"id", unit}});
  // Asking again for the refused picture gives the same message and not a general failure.
  EXPECT_EQ(again.value("msg", ""), faces.value("msg", ""));
  env->upscale->SetMode(standins::upscale::Mode::kSuccess);

  ExpectCode(Post("/api/v1/agent/task/upscale2k", json::object()), "2006", "empty body");
  ExpectCode(Post("/api/v1/agent/task/upscale2k", {{"image", "nativefile/x.png"}, {"id", unit}}), "2006",
             "not a result of the unit");
  ASSERT_TRUE(db().user_power_package.DeleteMany(mongo::Background(), Doc{}).ok());
  // 5 is less than the 10 an upscale costs, so the request is refused before a job is stored; the
  // count below confirms that. Jobs are stored under the full address of the picture.
  AddPower(5);
  ExpectCode(Post("/api/v1/agent/task/upscale2k", {{"image", "nativefile/output/txt2img/u2.png"}, {"id", unit}}),
             "2007", "short balance");
  EXPECT_EQ(Count(db().upscale_task, {{"_id", origin + "/nativefile/output/txt2img/u2.png"}}), 0);
  // Cancel before Join: the dispatcher runs until its context is cancelled, so joining first would
  // wait without end.
  ctx->Cancel();
  dispatcher.Join();
}

// Shows that a request waiting for an upscale does not occupy a worker of the long lane: with
// twenty waiters and four workers, other routes of that lane still have to answer.
TEST_F(StudioApiTest, UpscaleWaitsLeaveTheLongLaneFree) {
  AddPower(100);
  model::AgentTask task = InsertTask({});
  const std::string origin = env->files->OriginBase();
  Run run = InsertRun(task, {origin + "/nativefile/output/txt2img/w1.png"});
  const std::string unit = run.unit.id.ToHex();
  env->upscale->SetMode(standins::upscale::Mode::kSuccess);

  // Twenty requests wait for one job that no scheduler runs yet: far more than the long lane's
  // workers. The first creates the job; the others find it and wait for it.
  std::vector<std::future<httplib::Result>> waiting;
  auto upscale2k = [&] {
    // The capture by reference is sound because `unit` is declared before `waiting`, and the
    // futures wait for their threads when they are destroyed.
    waiting.push_back(std::async(std::launch::async, [&] {
      httplib::Client c("127.0.0.1", env->port);
      c.set_read_timeout(120, 0);
      return c.Post("/api/v1/agent/task/upscale2k",
                    json{{"image", "nativefile/output/txt2img/w1.png"}, {"id", unit}}.dump(),
                    "application/json");
    }));
  };
  upscale2k();
  // Counts this picture's job by its id, so that other jobs in the collection do not matter. Only
  // when it exists are the other nineteen requests sent, which then find it and create nothing.
  ASSERT_TRUE(testing::Eventually(
      [&] { return Count(db().upscale_task, {{"_id", origin + "/nativefile/output/txt2img/w1.png"}}) == 1; },
      std::chrono::seconds(20)));
  for (int i = 1; i < 20; ++i) upscale2k();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Routes of the long lane answer meanwhile: an upload and a catalogue list.
  httplib::Client c("127.0.0.1", env->port);
  // Much shorter than the 120 s of the waiters: if they held the lane, these requests would time
  // out and give an empty result, which the assertions below report.
  c.set_read_timeout(15, 0);
  auto upload = c.Post("/api/v1/asset/upload/image",
                       httplib::MultipartFormDataItems{
                           {"image", standins::webui::MakePng(4, 4, 3), "w.png", "image/png"}});
  ASSERT_TRUE(upload) << "the long lane is held by upscale waits";
  ExpectCode(json::parse(upload->body), "1001", "upload while upscales wait");
  auto params = c.Get("/api/v1/agent/playground/commonParams?agentName=text2image");
  ASSERT_TRUE(params) << "the long lane is held by upscale waits";
  ExpectCode(json::parse(params->body), "1001", "catalogue while upscales wait");

  // The scheduler's handler completes the job and every waiter gets it.
  ContextPtr ctx = Context::WithCancel(Context::Background());
  async_task::Dispatcher dispatcher(async_task::DispatcherOptions{
      .query_error_pause = std::chrono::milliseconds(50), .idle_pause = std::chrono::milliseconds(50)});
  dispatcher.AddHandler(upscale::NewUpScaleTaskHandler());
  ASSERT_TRUE(dispatcher.Start(ctx).ok());
  // The wait ends for all twenty, the one that created the job and those that joined it.
  for (auto& w : waiting) {
    httplib::Result r = w.get();
    ASSERT_TRUE(r);
    ExpectCode(json::parse(r->body), "1001", "a waiter");
  }
  ctx->Cancel();
  dispatcher.Join();
}

TEST_F(StudioApiTest, DocumentsAboveTheStoreLimitAreParameterErrors) {
  AgeTasks();
  // 20 x 1,048,576 = 20,971,520 bytes, above MongoDB's limit of 16 MB for a document.
  const std::string big(size_t{20} << 20, 'a');
  // The body as text with `big` for each "<big>": spliced in, since the serializer writes a string
  // byte by byte, which takes seconds for 20 MB in the sanitizer build.
  auto with_big = [&big](const json& body) {
    const std::string marker = R"("<big>")";
    std::string text = body.dump();
    // The marker includes its quotes, so only a whole value "<big>" is replaced. The search starts
    // from the beginning each time and still ends, since the inserted text is nothing but the
    // letter a.
    for (size_t at; (at = text.find(marker)) != std::string::npos;) {
      text.replace(at, marker.size(), '"' + big + '"');
    }
    return text;
  };
  json made = Post("/api/v1/agent/task/save", {{"agentName", "product"},
                                               {"paramType", "prompt"},
                                               {"image", "nativefile/upload/big.png"}});
  ExpectCode(made, "1001", "create");
  const std::string task = made["data"]["taskId"];
  json playground = Post("/api/v1/agent/task/save", {{"agentName", "text2image"},
                                                     {"paramType", "Text2Image"},
                                                     {"image", "nativefile/upload/p.png"}});
  ExpectCode(playground, "1001", "create a playground task");
  // The playground update is prepared here because it starts from the common parameters; only the
  // prompt is too large.
  json playground_update = Text2ImageParams();
  playground_update["taskId"] = playground["data"]["taskId"];
  playground_update["sdCheckpoint"] = "a.safetensors";
  playground_update["posPrompt"] = "<big>";

  const std::string params_too_large =
      "The task's parameters are too large to be saved: prompts, images and mask together must "
      "stay under 16 MB";
  struct Case {
    const char* what;
    std::string path;
    json body;
    std::string msg;
  };
  // Covers an update, a creation, a playground update and the mask route. Each has to turn the
  // store's refusal into a parameter error with a message; the mask route has its own wording.
  const Case cases[] = {
      {"a prompt", "/api/v1/agent/task/save",
       {{"taskId", task}, {"agentName", "product"}, {"paramType", "prompt"},
        {"image", "nativefile/upload/big.png"}, {"posPrompt", "<big>"}},
       params_too_large},
      {"a mask on creation", "/api/v1/agent/task/save",
       {{"agentName", "product"}, {"paramType", "prompt"}, {"image", "nativefile/upload/big.png"},
        {"mask", "<big>"}},
       params_too_large},
      {"a playground prompt", "/api/v1/agent/task/save", playground_update, params_too_large},
      {"a mask", "/api/v1/agent/task/saveMask", {{"taskId", task}, {"mask", "<big>"}},
       "The mask is too large to be saved with its task"},
  };
  // Count and task are read after the two creations above, so any difference at the end comes from
  // the refused requests.
  const int64_t tasks = Count(db().agent_task, {});
  const auto before = mongodb::FindOneAs<model::AgentTask>(
      mongo::Background(), db().agent_task, {{"_id", ObjectId::FromHex(task).value()}}).value();
  for (const Case& c : cases) {
    // Done in each round so that the creation limit cannot be the reason for a refusal. It leaves
    // updateTime alone, so the comparison at the end stays valid.
    AgeTasks();
    json r = PostText(c.path, with_big(c.body));
    ExpectCode(r, "2002", c.what);
    EXPECT_EQ(r.value("msg", ""), c.msg) << c.what;
  }
  EXPECT_EQ(Count(db().agent_task, {}), tasks) << "no task was created";
  const auto after = mongodb::FindOneAs<model::AgentTask>(
      mongo::Background(), db().agent_task, {{"_id", ObjectId::FromHex(task).value()}}).value();
  // updateTime would move with a write of the task, so an equal value shows that the refused
  // updates left nothing behind.
  EXPECT_EQ(after.update_time, before.update_time) << "the task was not written";
  EXPECT_EQ(after.request_params->mask_base64, before.request_params->mask_base64);
}

// ---------------------------------------------------------------------------------------------
// Stars, showcase and badges.

TEST_F(StudioApiTest, StarsShowcaseAndBadges) {
  model::AgentTask task = InsertTask({});
  // The size is not square, so that width and height cannot be swapped unnoticed: the name of the
  // show image has to contain 768x1024.
  const std::string key = StoreImage("nativefile/output/txt2img/star.png", 768, 1024);
  const std::string absolute = env->files->OriginBase() + "/" + key;
  Run run = InsertRun(task, {absolute});
  const std::string unit = run.unit.id.ToHex();
  auto star = [&](bool on) {
    return Post("/api/v1/agent/starImage", {{"id", unit}, {"finalImage", key}, {"isStar", on}});
  };
  // Starring stores a copy of the picture in the file store; the number of uploads shows when that
  // happens.
  const size_t uploads = env->files->Uploads().size();
  ExpectCode(star(true), "1001", "star");
  // Setting the state that a star already has is refused, in both directions.
  ExpectCode(star(true), "2001", "second star of the same state");
  auto stars = mongodb::FindAllAs<model::MyStar>(mongo::Background(), db().my_star, Doc{}).value();
  ASSERT_EQ(stars.size(), 1u);
  // Kept for the comparison after the star is removed and set again.
  const model::MyStar first = stars[0];
  EXPECT_THAT(first.show_image, HasSubstr("_768x1024.png?preview"));
  EXPECT_EQ(env->files->Uploads().size(), uploads + 1);
  ExpectCode(star(false), "1001", "unstar");
  ExpectCode(star(false), "2001", "second unstar");
  ExpectCode(star(true), "1001", "star again");
  stars = mongodb::FindAllAs<model::MyStar>(mongo::Background(), db().my_star, Doc{}).value();
  ASSERT_EQ(stars.size(), 1u);
  // Removing a star only marks it as deleted. Starring again brings back the same document, with
  // its id and show image, so no second copy of the picture is needed.
  EXPECT_EQ(stars[0].id, first.id);
  EXPECT_FALSE(stars[0].is_deleted);
  EXPECT_EQ(stars[0].show_image, first.show_image);
  EXPECT_EQ(env->files->Uploads().size(), uploads + 1) << "revived without a new copy";
  ExpectCode(Post("/api/v1/agent/starImage", {{"id", unit}, {"finalImage", "nativefile/x.png"}, {"isStar", true}}),
             "2006", "not a result");
  ExpectCode(Post("/api/v1/agent/starImage", {{"id", 5}}), "2002", "unbound body");

  json of_task = Post("/api/v1/agent/task/executionStars", {{"taskId", task.id.ToHex()}});
  ExpectCode(of_task, "1001", "stars of the task");
  ASSERT_EQ(of_task["data"].size(), 1u);
  EXPECT_EQ(of_task["data"][0]["result"][0]["pageNumber"], 1);
  EXPECT_EQ(of_task["data"][0]["result"][0]["finalImage"], "/" + key) << "shortened by the rewrite";
  EXPECT_EQ(of_task["data"][0]["isSubmitted"], false);
  const json no_stars = Post("/api/v1/agent/task/executionStars", {{"taskId", InsertTask({}).id.ToHex()}});
  ExpectCode(no_stars, "1001", "a task without stars");
  // A task without stars answers with `data` present and null, not with an empty list.
  EXPECT_TRUE(HoldsNull(no_stars, "data")) << no_stars.dump();
  ExpectCode(Post("/api/v1/agent/task/executionStars", {{"taskId", ObjectId::Generate().ToHex()}}), "2011", "gone");
  ExpectCode(Post("/api/v1/agent/task/executionStars", {{"taskId", "zz"}}), "2001", "malformed");

  json info = Get("/api/v1/agent/starImageToTaskInfo?id=" + first.id.ToHex());
  // The way back from a star to its place: the task, the run number that InsertRun() gave by
  // default, and the page.
  EXPECT_EQ(info["data"], json({{"taskId", task.id.ToHex()}, {"executeSeq", 1}, {"pageNumber", 1}}));
  ExpectCode(Get("/api/v1/agent/starImageToTaskInfo?id=zz"), "2001", "malformed star");

  json detail = Get("/api/v1/agent/studioCaseDetail?tag=star&id=" + first.id.ToHex());
  // The prompt comes from the default parameters of InsertRun().
  EXPECT_EQ(detail["data"]["posPrompt"], "a red coat");
  ExpectCode(Get("/api/v1/agent/studioCaseDetail?tag=Star&id=" + first.id.ToHex()), "2001", "tag case");
  ExpectCode(Get("/api/v1/agent/studioCaseDetail?tag=star"), "2002", "no id");

  // The showcase: 41 entries of one category.
  std::vector<Doc> examples;
  // One more than a page of 40 holds, so the second page has a single entry. The numbered show
  // images make the order visible: the entry inserted last, s40, is listed first.
  for (int i = 0; i < 41; ++i) {
    model::ExcellentExample e{.id = ObjectId::Generate(), .show_image = "s" + std::to_string(i),
                              .agent_name = "model", .param_type = "prompt"};
    examples.push_back(mongodb::codec::ToBson(e));
  }
  ASSERT_TRUE(db().excellent_example.InsertMany(mongo::Background(), examples).ok());
  auto page = [&](const std::string& query) { return Get("/api/v1/agent/listStudioCase?tag=showcase&agentName=model" + query); };
  json p1 = page("");
  EXPECT_EQ(p1["data"]["list"].size(), 40u);
  EXPECT_EQ(p1["data"]["isEnd"], false);
  EXPECT_EQ(p1["data"]["list"][0]["showImage"], "s40");
  json p2 = page("&page=2&offset=7");
  EXPECT_EQ(p2["data"]["list"].size(), 1u) << "the showcase ignores the offset";
  EXPECT_EQ(p2["data"]["isEnd"], true);
  json beyond = page("&page=3");
  // Past the end the list is null and not empty, and `isEnd` stays true.
  EXPECT_TRUE(HoldsNull(beyond["data"], "list")) << beyond.dump();
  EXPECT_EQ(beyond["data"]["isEnd"], true);
  // -9223372036854775808 is the smallest 64-bit integer, and 99999999999999999999 does not fit
  // into 64 bits; both have to be refused and not wrap around. "1e3" is a number in other
  // notations but not a plain integer. With an offset, page 0 is answered with 2001 instead of
  // 2002.
  for (const auto& [query, code] : std::vector<std::pair<std::string, std::string>>{
           {"&page=0", "2002"}, {"&page=1&offset=-1", "2002"}, {"&page=", "2002"},
           {"&page=0&offset=40", "2001"}, {"&page=-9223372036854775808", "2002"},
           {"&page=99999999999999999999", "2002"}, {"&page=1e3", "2002"}}) {
    ExpectCode(page(query), code, query);
  }
  ExpectCode(Get("/api/v1/agent/listStudioCase?tag=&agentName=model"), "2001", "no tag");
  json mine = Get("/api/v1/agent/listStudioCase?tag=star&agentName=model");
  ASSERT_EQ(mine["data"]["list"].size(), 1u);
  EXPECT_EQ(mine["data"]["list"][0]["unitId"], unit);

  // Badges.
  ExpectCode(Post("/api/v1/agent/viewRecord", {{"agentName", "model.x"}}), "2002", "dotted name");
  ExpectCode(Post("/api/v1/agent/viewRecord", {{"agentName", "$set"}}), "2002", "operator name");
  ExpectCode(Get("/api/v1/agent/badge?agentName=a.b"), "2002", "dotted badge");
  // In MongoDB a dot in a field name leads into a nested field and a leading $ marks an operator.
  // Such agent names must be refused before anything is written.
  EXPECT_EQ(Count(db().user_badge, {}), 0);
  // The badge compares the time of the last showcase change with the user's last view: no change
  // gives false, a change never viewed true, a later view false, and a still later change true.
  // The steps build on each other, so their order matters.
  EXPECT_EQ(Get("/api/v1/agent/badge?agentName=model")["data"], false) << "no showcase time";
  ASSERT_TRUE(db().showcase_badge.InsertOne(mongo::Background(),
      Doc{{"_id", "m"}, {"agentName", "model"}, {"updateTime", Time::Now().Add(-absl::Hours(1))}}).ok());
  EXPECT_EQ(Get("/api/v1/agent/badge?agentName=model")["data"], true) << "never viewed";
  ExpectCode(Post("/api/v1/agent/viewRecord", {{"agentName", "model"}}), "1001", "view");
  EXPECT_EQ(Get("/api/v1/agent/badge?agentName=model")["data"], false) << "viewed after the change";
  // An hour ahead, so the change is certainly later than the view recorded a moment ago.
  ASSERT_TRUE(db().showcase_badge.UpdateOne(mongo::Background(), Doc{{"_id", "m"}},
      Doc{{"$set", Doc{{"updateTime", Time::Now().Add(absl::Hours(1))}}}}).ok());
  EXPECT_EQ(Get("/api/v1/agent/badge?agentName=model")["data"], true) << "changed again";
}

// ---------------------------------------------------------------------------------------------
// PSD download.

TEST_F(StudioApiTest, PsdDownload) {
  // The name goes into the download's file name and holds what a header cannot carry as it is:
  // quotes, a line break and non-ASCII text. The expected plain name turns each quote into _,
  // drops the line break and writes one _ for each of the six UTF-8 bytes of the two last
  // characters. The filename* form keeps quotes and characters as percent escapes, such as %22,
  // and drops the line break too.
  model::AgentTask task = InsertTask({.name = "red \"coat\"\r\nX-Injected: 1 外套"});
  Run run = InsertRun(task, {"http://x/first.png", "http://x/second.png"});
  model::AgentTask theirs = InsertTask({.uid = "someone else"});
  Run other = InsertRun(theirs, {"http://x/a.png"});
  Run running = InsertRun(task, {"http://x/r.png"}, 2, "Running");
  const std::string path = "/api/v1/agent/task/downloadPsd?executionId=";

  auto r = Client().Get(path + run.execution.id.ToHex());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, standins::psd::DefaultBytes()) << "passed through unchanged";
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r->get_header_value("Content-Transfer-Encoding"), "binary");
  // Had the line break been sent, the rest of the name would have become a header of its own.
  EXPECT_TRUE(r->get_header_value("X-Injected").empty());
  // The header as sent (the test client decodes escapes in header values).
  EXPECT_THAT(RawGet(path + run.execution.id.ToHex()),
              HasSubstr("\r\nContent-Disposition: attachment; filename=\"kavrel-red _coat_X-Injected: 1 "
                        "______.psd\"; filename*=UTF-8''kavrel-red%20%22coat%22X-Injected%3A%201%20"
                        "%E5%A4%96%E5%A5%97.psd\r\n"));
  json sent = json::parse(env->psd->GetCounters().last_body);
  // The run has two pictures, but only the first is sent to the PSD service.
  EXPECT_EQ(sent["generatedImageUrls"], json({"http://x/first.png"}));
  EXPECT_EQ(sent["mask"], "data:image/png;base64,TUFTSw==");
  EXPECT_EQ(sent["originalImageUrl"],
            "http://127.0.0.1:" + std::to_string(env->files->origin_port()) + "nativefile/upload/in.png");
  // The refused requests below must not add to this number: id, owner and state of the run are
  // checked before the service is called.
  const int calls = env->psd->GetCounters().requests;

  ExpectCode(Get(path), "2002", "no id");
  ExpectCode(Get(path + "zz"), "2002", "malformed id");
  ExpectCode(Get(path + other.execution.id.ToHex()), "2006", "theirs");
  ExpectCode(Get(path + running.execution.id.ToHex()), "2001", "not finished");
  EXPECT_EQ(env->psd->GetCounters().requests, calls);

  env->psd->SetMode(standins::psd::Mode::kStatus500);
  auto failed = Client().Get(path + run.execution.id.ToHex());
  ASSERT_TRUE(failed);
  ExpectCode(json::parse(failed->body), "2001", "service failure");
  // A failure is answered with the usual JSON envelope, so it must not carry the header that makes
  // a browser save it as a file.
  EXPECT_TRUE(failed->get_header_value("Content-Disposition").empty());

  // A service that hangs is given up after 10 s.
  env->psd->SetMode(standins::psd::Mode::kHang);
  const auto start = std::chrono::steady_clock::now();
  ExpectCode(Get(path + run.execution.id.ToHex()), "2001", "hanging service");
  // Leaves 10 s of room above the limit for a slow machine, and still fails if the route goes on
  // waiting for the service.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  env->psd->SetMode(standins::psd::Mode::kBytes);
}

}  // namespace
}  // namespace kavrel
