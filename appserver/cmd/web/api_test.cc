// The built `web` over HTTP, against a MongoDB stand-in of its own, the file store and GPU
// service stand-ins and a scripted web UI. `web` keeps the service addresses of the local edition
// built in (upload service 60020, GPU service 60030, web UI 60040), so those ports must be free;
// the API itself listens on a free port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "appserver/cmd/web/testing/web_process.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/model/accounts.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/tools/test_images_for_test.h"
#include "base/base64.h"
#include "nlohmann/json.hpp"
#include "standins/fileserver/fileserver_standin.h"
#include "standins/gpu/gpu_standin.h"
#include "standins/testing/child_process.h"
#include "standins/testing/mongo_env.h"

namespace kavrel {
namespace {

using mongo::Doc;
using mongo::ObjectId;
using nlohmann::json;
using ::testing::HasSubstr;

// The user the requests count as. No test sends credentials, /api/user answers with this id, and
// the power packages stored under it pay for the runs.
constexpr char kUid[] = "64674672e2557c553803d519";
// What /api/user reports as the phone number, even though the merchant record stored by the
// profile test holds another one.
constexpr char kPhone[] = "13800138000";
constexpr int kUploadPort = 60020;
constexpr int kGpuPort = 60030;
constexpr int kWebuiPort = 60040;
// 1,048,576 bytes, written to the configuration as `maxBodyBytes`; the routing test sends one byte
// more.
constexpr size_t kMaxBody = 1 << 20;

// A 1x1 PNG.
const std::string kPng(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\n"
    "IDAT\x78\x9c\x63\0\x01\0\0\x05\0\x01\x0d\x0a\x2d\xb4\0\0\0\0IEND\xae\x42\x60\x82",
    67);

// Everything the tests share: the stand-ins, the store and the running `web`.
struct Environment {
  // Declared before `db`, and members are destroyed in reverse order, so the database client goes
  // away before the process it talks to.
  testing::ChildProcess mongo;
  std::unique_ptr<mongodb::KavrelMongoDB> db;
  std::unique_ptr<standins::fileserver::FileStoreStandin> files;
  std::unique_ptr<standins::gpu::GpuStandin> gpu;
  httplib::Server webui;
  std::thread webui_thread;
  // Guards `progress_answer`, which the tests set while the scripted web UI reads it on a server
  // thread.
  std::mutex progress_mu;
  std::string progress_answer;
  testing::ChildProcess web;
  // Stays 0 until the store is ready, so a positive port also tells SetUp that `db` exists.
  int port = 0;
  // Empty means no port trouble. The reason is kept here so that SetUp can fail each test with it.
  std::string start_error;

  // `web` is stopped first because it calls the services that are torn down after it. Stopping the
  // web UI ends its listen loop, without which the join would not return; after an early return
  // from Start there is no thread to join.
  ~Environment() {
    web.Stop();
    webui.stop();
    if (webui_thread.joinable()) webui_thread.join();
  }

  // Brings the parts up in the order they depend on each other: the port check, the services, the
  // database, the configuration and finally `web`. The ASSERT macros return from the function they
  // stand in, which is why it returns void.
  void Start() {
    // Asked up front so that a running local system is named as the likely cause, before anything
    // has been started.
    for (int p : {kUploadPort, kGpuPort, kWebuiPort}) {
      if (!testing::PortFree(p)) {
        start_error = "port " + std::to_string(p) + " is taken (is the local system running?)";
        return;
      }
    }
    // Origin port 0 leaves the choice of a port to the file store; it is read back through
    // origin_port() when `web` is started.
    auto files_or = standins::fileserver::FileStoreStandin::Start(
        {.upload_port = kUploadPort, .origin_port = 0});
    if (!files_or.ok()) {
      start_error = "port 60020 is taken: " + std::string(files_or.status().message());
      return;
    }
    files = *std::move(files_or);
    auto options = standins::gpu::GpuStandin::DefaultOptions();
    options.port = kGpuPort;
    auto gpu_or = standins::gpu::GpuStandin::Start(options);
    if (!gpu_or.ok()) {
      start_error = "port 60030 is taken";
      return;
    }
    gpu = *std::move(gpu_or);
    // The answer is whatever the test has last put into `progress_answer`, returned word for word,
    // so a test can also serve broken JSON.
    webui.Get("/sdapi/v1/progress", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(progress_mu);
      res.set_content(progress_answer, "application/json");
    });
    // Binding happens on this thread, where a failure can still be reported; only the accept loop
    // moves to the background.
    if (!webui.bind_to_port("127.0.0.1", kWebuiPort)) {
      start_error = "port 60040 is taken";
      return;
    }
    webui_thread = std::thread([this] { webui.listen_after_bind(); });

    // A MongoDB of its own: `web` always uses the database "ai_native".
    auto dir = testing::MakeTempDir("kavrel-web-api");
    ASSERT_TRUE(dir.ok());
    auto standin = testing::StartMongoStandin();
    ASSERT_TRUE(standin.ok()) << standin.status();
    // Moved into the member because the process has to outlive this function; the local handle
    // ends with it.
    mongo = std::move(standin->process);
    const std::string uri = standin->uri;
    // The tests' own connection to the same database. They use it to prepare documents and to
    // check what `web` has stored.
    auto database = mongodb::NewMongoDB(uri, "ai_native", 5, 10);
    ASSERT_TRUE(database.ok()) << database.status();
    db = std::make_unique<mongodb::KavrelMongoDB>(*std::move(database));

    // Chosen before the configuration is written, since the file tells `web` where to listen and
    // the clients use the same number.
    port = testing::FreeLoopbackPort();
    // Later expectations rest on these values: the placeholder images wait.png and run.png, the
    // "?preview" suffix, the cookie's name and domain, and the body limit. The temporary stream
    // closes at the end of the statement, so the file is complete when `web` reads it.
    std::ofstream(*dir + "/application.yaml")
        << "mongodb:\n  url: " << uri << "\n  timeout: 5\n  connectTimeout: 5\n"
        << "web:\n  port: " << port << "\n  metricsPort: 0\n  maxBodyBytes: " << kMaxBody << "\n"
        << "site:\n  domain: www.kavrel.example.com\n  cookieTokenKey: kavrel_token\n"
        << "cdn:\n  suffixPreview: '?preview'\n"
        << "taskStatusImage:\n  pending: wait.png\n  running: run.png\n  failed: fail.png\n"
        << "gpuservice:\n  gpuInfoUrl: http://127.0.0.1:" << kGpuPort << "/api/gpuInfo\n";
    // Comes last: `web` needs the finished configuration and the port the file store has picked.
    auto web_or = web_testing::StartBuiltWeb(
        {.config_dir = *dir, .config_file = "", .origin_port = files->origin_port(), .port = port});
    ASSERT_TRUE(web_or.ok()) << web_or.status();
    web = *std::move(web_or);
  }
};

// Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite and shared by the
// tests in between, so documents that one test stores are still there for the next.
Environment* env = nullptr;

// Runs the tests against one shared `web`. Requests go over HTTP through Post, Get and Upload,
// while db() reaches around the API to set up states and to see what was really stored.
class WebApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new Environment();
    env->Start();
  }
  static void TearDownTestSuite() {
    // Runs the destructor that stops `web` and joins the web UI thread; without it the child
    // process would be left to itself.
    delete env;
    env = nullptr;
  }

  void SetUp() override {
    // A taken port is a failure, not a skip: a skipped suite would pass CI without running.
    ASSERT_TRUE(env->start_error.empty()) << env->start_error;
    // Start can also end early through a failed ASSERT, which leaves no text in `start_error`; the
    // port is then still 0 if the store did not come up.
    ASSERT_GT(env->port, 0);
    // Tasks of earlier tests leave the 3-second creation window.
    ASSERT_TRUE(db()
                    .agent_task
                    .UpdateMany(mongo::Background(), Doc{},
                                Doc{{"$set", Doc{{"createTime", std::chrono::system_clock::now() -
                                                                    std::chrono::hours(1)}}}})
                    .ok());
  }

  // Valid only once SetUp has passed its checks, because `env->db` is null until Start has
  // connected.
  static mongodb::KavrelMongoDB& db() { return *env->db; }

  // A fresh client for each call, so no connection state carries over from one request to another.
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", env->port);
    c.set_read_timeout(30, 0);
    return c;
  }

  // The envelope of a JSON POST (or its raw body when it is no JSON).
  json Post(const std::string& path, const std::string& body, const httplib::Headers& h = {}) {
    auto r = Client().Post(path, h, body, "application/json");
    EXPECT_TRUE(r) << path;
    if (!r) return json();
    // Refusals by the API also come with status 200 and carry their code in the envelope. Tests
    // that expect 404, 301, 307 or 413 therefore use Client() directly.
    EXPECT_EQ(r->status, 200) << path << " " << r->body;
    // With exceptions turned off, text that is no JSON yields a discarded value instead of ending
    // the test.
    return json::parse(r->body, nullptr, false);
  }
  json PostJson(const std::string& path, const json& body) { return Post(path, body.dump()); }
  json Get(const std::string& path, const httplib::Headers& h = {}) {
    auto r = Client().Get(path, h);
    EXPECT_TRUE(r) << path;
    if (!r) return json();
    EXPECT_EQ(r->status, 200) << path;
    return json::parse(r->body, nullptr, false);
  }
  // The part is labelled image/png whatever the content is, so an upload that is refused or stored
  // as another type was judged by something other than this label. Unlike Post, it does not check
  // the HTTP status.
  json Upload(const std::string& path, const std::string& content, const std::string& filename,
              const std::string& field = "image") {
    httplib::MultipartFormDataItems items = {{field, content, filename, "image/png"}};
    auto r = Client().Post(path, items);
    EXPECT_TRUE(r) << path;
    if (!r) return json();
    return json::parse(r->body, nullptr, false);
  }

  static void ExpectCode(const json& envelope, const std::string& code, const std::string& what) {
    EXPECT_EQ(envelope.value("code", ""), code) << what << ": " << envelope.dump();
    // Only code 1001 goes with success true. The default of true makes an error envelope without
    // the field fail the check.
    EXPECT_EQ(envelope.value("success", true), code == "1001") << what;
  }

  // Creates through the API, so each call counts towards the limit of four tasks in three seconds;
  // tasks that should not go through the route come from InsertTask.
  std::string CreateTask(const std::string& agent, const std::string& image) {
    json r = PostJson("/api/v1/agent/task/save",
                      {{"agentName", agent}, {"paramType", "prompt"}, {"image", image}});
    ExpectCode(r, "1001", "create");
    return r["data"].value("taskId", "");
  }

  // Adds one more package, valid from an hour ago until 24 hours from now. Balances add up over
  // calls, so a test that checks amounts calls ClearPower first.
  static void AddPower(int64_t balance) {
    model::UserPowerPackage p;
    p.id = ObjectId::Generate();
    p.user_id = kUid;
    p.amount = p.balance = balance;
    p.effective_time = mongodb::codec::Time::Now().Add(-absl::Hours(1));
    p.expired_time = mongodb::codec::Time::Now().Add(absl::Hours(24));
    ASSERT_TRUE(db().user_power_package.InsertOne(mongo::Background(), mongodb::codec::ToBson(p)).ok());
  }
  static void ClearPower() {
    // The empty filter matches the packages of all users, including those left by earlier tests.
    ASSERT_TRUE(db().user_power_package.DeleteMany(mongo::Background(), Doc{}).ok());
  }
  static int64_t Count(const mongo::Collection& c, const Doc& filter) {
    // A failed count becomes -1, which equals no expected number, so a database error fails the
    // test instead of passing as 0.
    return c.CountDocuments(mongo::Background(), filter).value_or(-1);
  }
  // Reads the stored document, not the API's view of it. The id has to be well formed and the
  // record has to exist, since both results are unwrapped without a check.
  static model::AgentTask StoredTask(const std::string& id) {
    return mongodb::FindOneAs<model::AgentTask>(mongo::Background(), db().agent_task,
                                                {{"_id", ObjectId::FromHex(id).value()}})
        .value();
  }
  // Writes the document directly, past the API's checks and defaults. The id is replaced by a new
  // one, an empty owner becomes the test user, and a given owner is kept, which is how tests make
  // another user's task.
  static std::string InsertTask(model::AgentTask t) {
    t.id = ObjectId::Generate();
    if (t.uid.empty()) t.uid = kUid;
    t.create_time = t.update_time = t.last_run_time = mongodb::codec::Time::Now();
    EXPECT_TRUE(db().agent_task.InsertOne(mongo::Background(), mongodb::codec::ToBson(t)).ok());
    return t.id.ToHex();
  }
};

// Follows one task from upload through creation, mask, update and two paid runs to its results. No
// scheduler runs here, so the test writes the unit states itself.
TEST_F(WebApiTest, MainRoadFromUploadToResults) {
  ClearPower();
  // Exactly two runs: each one takes 4 units at 10, so the balance goes from 80 to 40 to 0 and the
  // third run is refused.
  AddPower(80);
  // The folder and the capital extension are deliberate input: the record below keeps only
  // "Photo.PNG", and the stored key ends in lower-case ".png" after a generated 36-character name.
  json up = Upload("/api/v1/asset/upload/image", kPng, "shop/Photo.PNG");
  ExpectCode(up, "1001", "upload");
  const std::string image = up["data"].value("image", "");
  EXPECT_THAT(image, ::testing::MatchesRegex("/nativefile/upload/[0-9a-f-]{36}\\.png"));
  // The API's path starts with a slash and the store's key does not, so the first character is cut
  // off before the lookup.
  EXPECT_EQ(env->files->GetFile(image.substr(1)), kPng);
  EXPECT_EQ(Count(db().upload_record, {{"cosFile", image.substr(1)}, {"originalFilename", "Photo.PNG"}}), 1);

  json created = PostJson("/api/v1/agent/task/save",
                          {{"agentName", "model"}, {"paramType", "prompt"}, {"image", image},
                           {"posPrompt", "not stored yet"}});
  ExpectCode(created, "1001", "create");
  EXPECT_EQ(created["data"]["power"], 40);
  EXPECT_EQ(created["data"]["showImage"], image);
  const std::string task = created["data"]["taskId"];

  json mask = Upload("/api/v1/asset/upload/mask?taskId=" + task, kPng, "mask.png");
  ExpectCode(mask, "1001", "mask");
  // The mask is kept inside the task as a data URL, not as a file in the store, so the expected
  // value can be built from the bytes that were sent.
  const std::string mask_url = "data:image/png;base64," + Base64Encode(kPng);
  EXPECT_EQ(mask["data"]["mask"], mask_url);

  // The same route updates when it gets a `taskId`. It is sent a different mask on purpose, to
  // show that the uploaded one survives.
  json updated = PostJson("/api/v1/agent/task/save",
                          {{"taskId", task}, {"agentName", "model"}, {"paramType", "prompt"},
                           {"image", image}, {"posPrompt", "a red coat, see http://example.com"},
                           {"mask", "data:image/png;base64,SOMETHINGELSE"}});
  ExpectCode(updated, "1001", "update");
  EXPECT_EQ(updated["data"]["power"], 40);
  model::AgentTask stored = StoredTask(task);
  EXPECT_EQ(stored.request_params->mask_base64, mask_url) << "an update keeps the stored mask";
  EXPECT_EQ(stored.request_params->mask_type, "rgb");

  json ran = PostJson("/api/v1/agent/task/execute", {{"taskId", task}, {"agentName", "model"}});
  ExpectCode(ran, "1001", "execute");
  // The price of a single unit, while the balance drops by the whole run: 80 - 4 * 10 = 40.
  EXPECT_EQ(ran["data"]["powerConsumption"], 10);
  EXPECT_EQ(ran["data"]["powerBalanceAmount"], 40);
  const std::string execution = ran["data"]["executionId"];
  EXPECT_EQ(Count(db().agent_task_execution, {{"taskId", task}}), 1);
  // A run leaves four units in PreProcess and one asynchronous task that carries the execution's
  // id; these records are what the scheduler would pick up.
  EXPECT_EQ(Count(db().agent_task_execution_unit,
                  {{"executionId", execution}, {"status", "PreProcess"}}),
            4);
  EXPECT_EQ(Count(db().async_task, {{"bizId", execution}, {"taskType", "AgentTaskExecution_PreProcess"}}), 1);

  // The last forty: the answer still carries the balance, now 0.
  json second = PostJson("/api/v1/agent/task/execute", {{"taskId", task}, {"agentName", "model"}});
  ExpectCode(second, "1001", "second run");
  // Checked separately because a balance of 0 could easily be dropped as an empty value, and
  // reading an absent key of a non-const json would quietly insert null.
  ASSERT_TRUE(second["data"].contains("powerBalanceAmount"));
  EXPECT_EQ(second["data"]["powerBalanceAmount"], 0);
  // The balance is 0 and a run costs 40. The refusal has to come before anything is written, so
  // the number of executions stays at 2.
  json poor = PostJson("/api/v1/agent/task/execute", {{"taskId", task}, {"agentName", "model"}});
  ExpectCode(poor, "2007", "insufficient power");
  EXPECT_FALSE(poor.contains("data"));
  EXPECT_EQ(Count(db().agent_task_execution, {{"taskId", task}}), 2) << "the refused run wrote nothing";

  json polled = PostJson("/api/v1/agent/task/executions", {{"taskId", task}, {"page", 1}});
  ExpectCode(polled, "1001", "executions");
  ASSERT_EQ(polled["data"]["list"].size(), 2u);
  // The newest run is listed first, so index 1 is the first of the two.
  const json& waiting = polled["data"]["list"][1];
  EXPECT_EQ(waiting["executionId"], execution);
  EXPECT_EQ(waiting["status"], "Pending");
  EXPECT_GE(waiting["waitingCnt"].get<int>(), 1);
  EXPECT_EQ(waiting["result"].size(), 4u);
  // A unit without a result shows the placeholder that the configuration names for the pending
  // state.
  EXPECT_EQ(waiting["result"][0]["finalImage"], "wait.png");
  EXPECT_EQ(waiting["posPrompt"], "a red coat, see http://example.com");

  // The scheduler's work, as it leaves the documents.
  auto units = mongodb::FindAllAs<model::AgentTaskExecutionUnit>(
                   mongo::Background(), db().agent_task_execution_unit, {{"executionId", execution}},
                   {.sort = Doc{{"idx", 1}}})
                   .value();
  ASSERT_EQ(units.size(), 4u);
  // Each unit has its own usage record of 10 in the state PreConsume, keyed by the unit's id; the
  // charge is thus kept per unit, not per run.
  for (const model::AgentTaskExecutionUnit& u : units) {
    EXPECT_EQ(Count(db().user_power_usage_record,
                    {{"bizId", u.id.ToHex()}, {"status", "PreConsume"}, {"amount", int64_t{10}}}),
              1);
  }
  // Results are stored with the full address of the file store's origin, and the view is expected
  // to cut it off again.
  const std::string origin = "http://127.0.0.1:" + std::to_string(env->files->origin_port());
  ASSERT_TRUE(db().agent_task_execution
                  .UpdateOne(mongo::Background(), {{"_id", ObjectId::FromHex(execution).value()}},
                             {{"$set", Doc{{"status", "Running"}}}})
                  .ok());
  // From here the four units are put into four different states: running, succeeded, failed, and
  // the last one left waiting, so one answer shows them all.
  ASSERT_TRUE(db().agent_task_execution_unit
                  .UpdateOne(mongo::Background(), {{"_id", units[0].id}},
                             {{"$set", Doc{{"status", "Running"}, {"progress", 0.5}}}})
                  .ok());
  model::AgentTaskExecutionUnitResult result{.final_image = origin + "/nativefile/output/txt2img/r.png"};
  ASSERT_TRUE(db().agent_task_execution_unit
                  .UpdateOne(mongo::Background(), {{"_id", units[1].id}},
                             {{"$set", Doc{{"status", "Success"},
                                           {"debugInfo", R"({"prompt":"x","seed": 987654})"},
                                           {"results", mongo::Array{mongodb::codec::ToBson(result)}}}}})
                  .ok());
  ASSERT_TRUE(db().agent_task_execution_unit
                  .UpdateOne(mongo::Background(), {{"_id", units[2].id}},
                             {{"$set", Doc{{"status", "Failed"}, {"showErrorMsg", "系统错误"}}}})
                  .ok());
  polled = PostJson("/api/v1/agent/task/executions", {{"taskId", task}, {"page", 1}});
  const json& running = polled["data"]["list"][1];
  EXPECT_EQ(running["status"], "Running");
  // The waiting count belongs to a pending run only and disappears once the run's status is
  // Running.
  EXPECT_FALSE(running.contains("waitingCnt"));
  const json& views = running["result"];
  ASSERT_EQ(views.size(), 4u) << views.dump();
  // Stored as the number 0.5 and shown as text with two decimals.
  EXPECT_EQ(views[0]["progress"], "0.50");
  EXPECT_EQ(views[0]["finalImage"], "run.png");
  EXPECT_EQ(views[1]["status"], "Success");
  // Taken out of the JSON text in `debugInfo`, where it is a number, and returned as a string.
  EXPECT_EQ(views[1]["seed"], "987654");
  // The stored address without its origin; the preview below is the same path with the configured
  // suffix added.
  EXPECT_EQ(views[1]["finalImage"], "/nativefile/output/txt2img/r.png");
  EXPECT_EQ(views[1]["previewImage"], "/nativefile/output/txt2img/r.png?preview");
  EXPECT_EQ(views[2]["status"], "Failed");
  EXPECT_EQ(views[2]["error"], "系统错误");
  EXPECT_EQ(views[3]["status"], "Pending");

  json name = Get("/api/downloadImgName?taskId=" + task + "&executionId=" + execution +
                  "&id=" + units[1].id.ToHex());
  ExpectCode(name, "1001", "download name");
  EXPECT_EQ(name["data"]["taskName"], stored.name);
  EXPECT_EQ(name["data"]["executeSeq"], 1);
  // Counted from one: the second unit has index 2.
  EXPECT_EQ(name["data"]["index"], 2);
  ExpectCode(Get("/api/downloadImgName?taskId=" + task + "&executionId=" + execution), "2001",
             "download name without unit");

  json list = PostJson("/api/v1/agent/task/list", {{"agentName", "model"}, {"page", 1}});
  ExpectCode(list, "1001", "list");
  // Other tests leave tasks of the same agent in the list, so the entry is searched for by id
  // instead of being expected at a fixed place.
  bool found = false;
  for (const json& t : list["data"]["list"]) {
    if (t["taskId"] == task) {
      found = true;
      // The first run is Running by now and the second still waits; the list shows the state of
      // the newer one.
      EXPECT_EQ(t["status"], "Pending") << "the newest run still waits";
      EXPECT_EQ(t["canSuspend"], true);
      EXPECT_EQ(t["image"], image);
    }
  }
  EXPECT_TRUE(found);
}

// Covers what holds across routes: unknown paths, trailing slashes, bad bodies, the language of
// messages and the size limit.
TEST_F(WebApiTest, RoutingAndEnvelopeRules) {
  auto c = Client();
  auto health = c.Get("/healthStatus");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "SUCCESS");
  // One unknown path and two known ones with the wrong method. A wrong method also gives 404 with
  // an empty body, not 405 and not an envelope.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/nothing"}, {"GET", "/api/v1/agent/task/save"}, {"POST", "/api/user"}}) {
    auto r = method == "GET" ? c.Get(path) : c.Post(path, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "") << path;
  }
  // The client does not follow redirects by default, so the status itself can be checked. GET gets
  // 301, while POST gets 307, which obliges a client to repeat the method and the body.
  auto redirect_get = c.Get("/api/user/");
  ASSERT_TRUE(redirect_get);
  EXPECT_EQ(redirect_get->status, 301);
  EXPECT_EQ(redirect_get->get_header_value("Location"), "/api/user");
  auto redirect_post = c.Post("/api/v1/agent/task/save/", "{}", "application/json");
  ASSERT_TRUE(redirect_post);
  EXPECT_EQ(redirect_post->status, 307);

  struct BadBody {
    const char* what;
    std::string path;
    std::string body;
  };
  // Each body must give 2002, whether it fails as JSON, in its types or in its values. "Model" is
  // refused because agent names are case-sensitive, and a null or empty task id is not taken as
  // absent.
  const BadBody bad[] = {
      {"malformed", "/api/v1/agent/task/save", "{\"agentName\":"},
      {"empty", "/api/v1/agent/task/save", ""},
      {"not an object", "/api/v1/agent/task/save", "[1]"},
      {"wrong type", "/api/v1/agent/task/save", R"({"agentName":"model","locationId":"5"})"},
      {"unknown agent", "/api/v1/agent/task/save", R"({"agentName":"Model"})"},
      {"empty task id", "/api/v1/agent/task/save", R"({"agentName":"toy","taskId":"","paramType":"prompt"})"},
      {"execute without agent", "/api/v1/agent/task/execute", R"({"taskId":"x"})"},
      {"execute with null", "/api/v1/agent/task/execute", R"({"taskId":null,"agentName":"toy"})"},
      {"suspend without task", "/api/v1/agent/task/suspend", "{}"},
      {"list page as text", "/api/v1/agent/task/list", R"({"page":"1"})"},
      {"executions task id as number", "/api/v1/agent/task/executions", R"({"taskId":5})"},
      {"save mask without task", "/api/v1/agent/task/saveMask", R"({"mask":"x"})"},
  };
  for (const BadBody& b : bad) ExpectCode(Post(b.path, b.body), "2002", b.what);

  // Well formed and with a known agent, so it passes the parameter checks and fails on the lookup:
  // 2011 instead of 2002.
  ExpectCode(PostJson("/api/v1/agent/task/execute",
                      {{"taskId", ObjectId::Generate().ToHex()}, {"agentName", "toy"}}),
             "2011", "unknown task");
  // The same error in three languages: the header selects Chinese, `lang` in the query overrides
  // that header with Korean, and without either the message is English.
  json zh = Post("/api/v1/agent/task/save", "{}", {{"Accept-Language", "zh-CN"}});
  EXPECT_EQ(zh["msg"], "参数错误");
  json ko = Post("/api/v1/agent/task/save?lang=ko", "{}", {{"Accept-Language", "zh-CN"}});
  EXPECT_EQ(ko["msg"], "잘못된 매개변수입니다");
  json en = Post("/api/v1/agent/task/save", "{}");
  EXPECT_EQ(en["msg"], "Invalid parameters");

  // One byte over the limit. The status is 413, but the body is still an envelope with a code, so
  // a client can handle it like other refusals.
  auto big = c.Post("/api/v1/agent/task/save", std::string(kMaxBody + 1, ' '), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  ExpectCode(json::parse(big->body), "2002", "oversized body");
}

TEST_F(WebApiTest, CreationRateAllowsFourInThreeSeconds) {
  // CreateTask checks for 1001 itself, so all four have to succeed. SetUp has moved older tasks an
  // hour back, which makes these the only ones in the window.
  for (int i = 0; i < 4; ++i) CreateTask("toy", "/nativefile/upload/t.png");
  ExpectCode(PostJson("/api/v1/agent/task/save", {{"agentName", "toy"}, {"paramType", "prompt"}}),
             "2010", "fifth create");
}

TEST_F(WebApiTest, RenameLimitsNamesToTwentyCharacters) {
  const std::string task = CreateTask("product", "/nativefile/upload/r.png");
  std::string twenty;
  // This character takes three bytes in UTF-8, so the name is 60 bytes long and passes only if the
  // limit counts characters.
  for (int i = 0; i < 20; ++i) twenty += "图";
  json ok = PostJson("/api/v1/agent/task/rename", {{"taskId", task}, {"name", twenty}});
  ExpectCode(ok, "1001", "20 characters");
  EXPECT_EQ(ok["data"]["name"], twenty);
  EXPECT_EQ(StoredTask(task).name, twenty);
  json too_long = PostJson("/api/v1/agent/task/rename", {{"taskId", task}, {"name", twenty + "图"}});
  ExpectCode(too_long, "2001", "21 characters");
  EXPECT_EQ(too_long["msg"], "Invalid task name");
  ExpectCode(PostJson("/api/v1/agent/task/rename", {{"taskId", task}, {"name", ""}}), "2001", "empty");
  ExpectCode(PostJson("/api/v1/agent/task/rename", {{"name", "fine"}}), "2002", "no task");
  // The name is checked before the task: a bad name without a task gives 2001, a good name without
  // one gives 2002.
  ExpectCode(PostJson("/api/v1/agent/task/rename", {{"name", ""}}), "2001", "no task, bad name");
  // A name left out is a parameter error, 2002, unlike the empty name above, which gives 2001.
  ExpectCode(PostJson("/api/v1/agent/task/rename", {{"taskId", task}}), "2002", "no name");
  ExpectCode(PostJson("/api/v1/agent/task/rename",
                      {{"taskId", ObjectId::Generate().ToHex()}, {"name", "fine"}}),
             "2002", "unknown task");
  model::AgentTask other;
  other.uid = "someone else";
  ExpectCode(PostJson("/api/v1/agent/task/rename", {{"taskId", InsertTask(other)}, {"name", "x"}}),
             "2006", "another user's task");
}

// Suspends a run with one unit at work and three waiting: the waiting ones are withdrawn and
// refunded, the running one stays paid.
TEST_F(WebApiTest, SuspendRefundsOnlyWaitingUnits) {
  ClearPower();
  // Enough for exactly one run of 4 units at 10, so the balance is 0 before the refund.
  AddPower(40);
  const std::string task = CreateTask("mannequin", "/nativefile/upload/s.png");
  ExpectCode(PostJson("/api/v1/agent/task/saveMask", {{"taskId", task}, {"mask", "data:image/png;base64,AA"}}),
             "1001", "save mask");
  ExpectCode(PostJson("/api/v1/agent/task/save",
                      {{"taskId", task}, {"agentName", "mannequin"}, {"paramType", "prompt"},
                       {"image", "/nativefile/upload/s.png"}, {"posPrompt", "p"}}),
             "1001", "update");
  json ran = PostJson("/api/v1/agent/task/execute", {{"taskId", task}, {"agentName", "mannequin"}});
  ExpectCode(ran, "1001", "execute");
  auto units = mongodb::FindAllAs<model::AgentTaskExecutionUnit>(
                   mongo::Background(), db().agent_task_execution_unit, {{"taskId", task}},
                   {.sort = Doc{{"idx", 1}}})
                   .value();
  ASSERT_EQ(units.size(), 4u);
  // Plays the scheduler's part for the first unit; the other three remain as the run created them.
  ASSERT_TRUE(db().agent_task_execution_unit
                  .UpdateOne(mongo::Background(), {{"_id", units[0].id}}, {{"$set", Doc{{"status", "Running"}}}})
                  .ok());

  json suspended = PostJson("/api/v1/agent/task/suspend", {{"taskId", task}});
  ExpectCode(suspended, "1001", "suspend");
  EXPECT_EQ(suspended["data"], true);
  // Withdrawn units are marked, not removed, so they can still be counted.
  EXPECT_EQ(Count(db().agent_task_execution_unit, {{"taskId", task}, {"isDeleted", true}}), 3);
  // 40 - 4 * 10 + 3 * 10 = 30, and the refund goes back into the package the run was paid from.
  EXPECT_EQ(Count(db().user_power_package, {{"userId", kUid}, {"balance", 30}}), 1);
  json list = PostJson("/api/v1/agent/task/list", {{"agentName", "mannequin"}});
  ASSERT_FALSE(list["data"]["list"].empty());
  EXPECT_EQ(list["data"]["list"][0]["taskId"], task);
  EXPECT_EQ(list["data"]["list"][0]["canSuspend"], false) << "suspended units are no longer offered";
  // The test changed a unit but not the execution document, and the list goes on showing the run
  // as Pending.
  EXPECT_EQ(list["data"]["list"][0]["status"], "Pending");
  // Suspending again succeeds without finding anything to withdraw; the balance must stay at 30,
  // so no unit is refunded twice.
  ExpectCode(PostJson("/api/v1/agent/task/suspend", {{"taskId", task}}), "1001", "again");
  EXPECT_EQ(Count(db().user_power_package, {{"userId", kUid}, {"balance", 30}}), 1);
}

TEST_F(WebApiTest, DeleteChecksTheOwner) {
  const std::string mine = CreateTask("toy", "/nativefile/upload/d.png");
  model::AgentTask other;
  other.uid = "someone else";
  const std::string theirs = InsertTask(other);
  // The route reads the id from the query string, so an id in the body counts as none.
  ExpectCode(Post("/api/v1/agent/task/delete", json{{"taskId", mine}}.dump()), "2002", "id in the body");
  ExpectCode(Post("/api/v1/agent/task/delete?taskId=" + theirs, ""), "2006", "another user's task");
  // A refusal has to leave the record as it was, which the envelope alone would not show.
  EXPECT_FALSE(StoredTask(theirs).is_deleted);
  ExpectCode(Post("/api/v1/agent/task/delete?taskId=bad", ""), "2001", "malformed id");
  json deleted = Post("/api/v1/agent/task/delete?taskId=" + mine, "");
  ExpectCode(deleted, "1001", "delete");
  EXPECT_FALSE(deleted.contains("data"));
  // Deletion only sets a flag. The document stays in the store, yet the API answers 2011 for it
  // from then on.
  EXPECT_TRUE(StoredTask(mine).is_deleted);
  json again = Post("/api/v1/agent/task/delete?taskId=" + mine, "");
  ExpectCode(again, "2011", "already deleted");
  EXPECT_EQ(again["msg"], "The task does not exist");
}

TEST_F(WebApiTest, ExecutionsComeInPagesOfThirty) {
  // The task and its 31 runs are written directly, which needs neither power nor units.
  const std::string task = InsertTask({.agent_name = "model"});
  std::vector<Doc> docs;
  for (int i = 1; i <= 31; ++i) {
    model::AgentTaskExecution e;
    e.id = ObjectId::Generate();
    e.uid = kUid;
    e.task_id = task;
    // Numbered 1 to 31, so the last one inserted is the newest and the entry left over for page 2
    // can be recognised.
    e.execute_seq = i;
    e.status = "Success";
    docs.push_back(mongodb::codec::ToBson(e));
  }
  ASSERT_TRUE(db().agent_task_execution.InsertMany(mongo::Background(), docs).ok());
  // Page 0 is answered like page 1: the first 30 runs, with more to come.
  json first = PostJson("/api/v1/agent/task/executions", {{"taskId", task}, {"page", 0}});
  EXPECT_EQ(first["data"]["list"].size(), 30u);
  EXPECT_EQ(first["data"]["isLastPage"], false);
  json second = PostJson("/api/v1/agent/task/executions", {{"taskId", task}, {"page", 2}});
  ASSERT_EQ(second["data"]["list"].size(), 1u);
  // Newest first, page 1 holds runs 31 to 2, which leaves run 1 alone on page 2.
  EXPECT_EQ(second["data"]["list"][0]["executeSeq"], 1);
  EXPECT_EQ(second["data"]["isLastPage"], true);
  // Takes away the newest run to leave exactly 30. The first page is then full and also the last,
  // so a page's length alone does not decide `isLastPage`.
  ASSERT_TRUE(db().agent_task_execution.DeleteOne(mongo::Background(), {{"executeSeq", 31}, {"taskId", task}}).ok());
  json exactly = PostJson("/api/v1/agent/task/executions", {{"taskId", task}, {"page", 1}});
  EXPECT_EQ(exactly["data"]["list"].size(), 30u);
  EXPECT_EQ(exactly["data"]["isLastPage"], true);
  model::AgentTask other;
  other.uid = "someone else";
  ExpectCode(PostJson("/api/v1/agent/task/executions", {{"taskId", InsertTask(other)}}), "2006", "owner");
}

// The detail view fills in settings the task does not have. The test checks those defaults and
// that reading them changes nothing in the store.
TEST_F(WebApiTest, DetailShowsPlaygroundDefaultsWithoutStoringThem) {
  struct Case {
    std::string type;
    int power;
  };
  for (const Case& c : {Case{"Text2Image", 20}, Case{"Image2Image", 40}}) {
    model::AgentTask t;
    t.agent_name = c.type == "Text2Image" ? "text2image" : "image2image";
    t.segment_status = t.segment_body_status = "Closed";
    // The count of 8 is shown as "4" while the stored value stays 8; no playground settings are
    // given, so all of them have to come from the defaults.
    t.request_params = model::AgentRequestParams{.param_type = c.type, .batch_count = 8};
    const std::string task = InsertTask(t);
    // Reads twice, so that a first read that stored its defaults would show in the second answer
    // or in the document checked afterwards.
    for (int read = 0; read < 2; ++read) {
      json d = Get("/api/v1/agent/task/detail?taskId=" + task);
      ExpectCode(d, "1001", c.type);
      const json& v = d["data"];
      EXPECT_EQ(v["power"], c.power) << c.type;
      EXPECT_EQ(v["batchCount"], "4");
      EXPECT_EQ(v["sdCheckpoint"], "") << "an unset default checkpoint is present and empty";
      EXPECT_EQ(v["sdVae"], "Automatic");
      EXPECT_EQ(v["sdSamplingMethod"], "Eulera");
      EXPECT_EQ(v["sdWidthAndHeight"], json::parse(R"({"width":512,"height":512})"));
      // The padding setting exists only where there is an input picture, so the text-to-image
      // answer leaves the key out altogether.
      EXPECT_EQ(v.contains("sdInpaintFullResPadding"), c.type == "Image2Image");
      EXPECT_FALSE(v.contains("batchTask"));
    }
    model::AgentTask stored = StoredTask(task);
    EXPECT_FALSE(stored.request_params->playground_params.has_value()) << "defaults are never stored";
    EXPECT_EQ(stored.request_params->batch_count, 8);
  }
  // A task created through the API, in contrast to the inserted ones above: its picture is still
  // being segmented, and its price is 40.
  const std::string category = CreateTask("model", "/nativefile/upload/x.png");
  json d = Get("/api/v1/agent/task/detail?taskId=" + category);
  EXPECT_EQ(d["data"]["segmentStatus"], "Segmenting");
  EXPECT_EQ(d["data"]["power"], 40);
  ExpectCode(Get("/api/v1/agent/task/detail"), "2002", "no task id");
  // Here a malformed id gives 2002, while the delete and mask upload routes answer 2001 for one.
  ExpectCode(Get("/api/v1/agent/task/detail?taskId=zz"), "2002", "malformed task id");
  ExpectCode(Get("/api/v1/agent/task/detail?taskId=" + ObjectId::Generate().ToHex()), "2011", "missing");
  ExpectCode(Get("/api/v1/agent/task/detail?taskId=" + category + "&executionId=" + ObjectId::Generate().ToHex()),
             "2002", "missing execution");
}

// Compares the whole answer as text, which fixes the names, the order and the number formats of
// the fields at once.
TEST_F(WebApiTest, DetailShowsEveryStoredSettingInThePagesOrder) {
  // Some values test the edges: the LoRA id is unknown and does not appear in the answer, the size
  // has a width but no height and is shown as just that, and the one empty detailer entry comes
  // back as an empty object.
  model::PlaygroundParams settings{
      .sd_clip_stop_at_last_layers = "2", .sd_checkpoint = "chosen", .sd_vae = "vae",
      .sd_lora = {{.id = "no such lora", .weight = 0.5}}, .sd_sampling_method = "Eulera",
      .sd_sampling_steps = "30", .sd_width_and_height = {.width = 768},
      .sd_restore_faces = 1, .sd_cfg_scale = 7.5, .sd_controller = "cannyControl",
      .sd_denoising_strength = 0.75, .sd_inpaint = 1, .sd_mask_blur = 4,
      .sd_inpainting_mask_invert = "inpaintMasked", .sd_inpainting_fill = "baseOnOrign",
      .sd_inpaint_full_res = "wholePicture", .sd_inpaint_full_res_padding = 32,
      .sd_controller_params = {{{"weight", mongodb::codec::Value(1.0)},
                                {"module", mongodb::codec::Value("canny")}}},
      .sd_adetailer_params = {{}}, .sd_seed = 42, .sd_subseed_strength = 0.25,
      .sd_hr_enable = false, .sd_hr_scale = 2.0, .sd_hr_upscaler = "Latent", .sd_hr_step = 10};
  model::AgentTask t;
  t.agent_name = "image2image";
  t.name = "every setting";
  t.segment_status = t.segment_body_status = "Closed";
  // `show_image` and `neg_prompt` are set but empty and have to appear as empty strings; the text
  // description and the location id are stored but not part of the view.
  t.request_params = model::AgentRequestParams{
      .param_type = "Image2Image", .batch_count = 2, .image = "in.png", .show_image = "",
      .mask_base64 = "m.png", .text_description = "not shown", .pos_prompt = "a car",
      .neg_prompt = "", .location_id = 3, .replicate_from_task_no = 7,
      .replicate_from_image = "r.png", .playground_params = settings};
  const std::string task = InsertTask(t);
  auto r = Client().Get("/api/v1/agent/task/detail?taskId=" + task);
  ASSERT_TRUE(r);
  // The plain json type sorts its keys; ordered_json keeps the order of the answer, which is what
  // is compared here.
  nlohmann::ordered_json data = nlohmann::ordered_json::parse(r->body)["data"];
  EXPECT_EQ(data["taskId"], task);
  // Ids and times differ on each run, so they are removed before the comparison; the id was
  // checked just above.
  for (const char* varying : {"taskId", "createTime", "updateTime", "power"}) data.erase(varying);
  EXPECT_EQ(data.dump(),
            R"({"paramType":"Image2Image","name":"every setting","agentName":"image2image",)"
            R"("segmentStatus":"Closed","segmentBodyStatus":"Closed","image":"in.png",)"
            R"("showImage":"","mask":"m.png","posPrompt":"a car","negPrompt":"",)"
            R"("replicateFromImage":"r.png","replicateFromTaskNo":7,)"
            R"("sdClipStopAtLastLayers":"2","sdCheckpoint":"chosen","batchCount":"2",)"
            R"("sdVae":"vae","sdSamplingMethod":"Eulera","sdSamplingSteps":"30",)"
            R"("sdWidthAndHeight":{"width":768},"sdRestoreFaces":1,"sdCfgScale":7.5,)"
            R"("sdController":"cannyControl","sdDenoisingStrength":0.75,"sdInpaint":1,)"
            R"("sdMaskBlur":4,"sdInpaintingMaskInvert":"inpaintMasked",)"
            R"("sdInpaintingFill":"baseOnOrign","sdInpaintFullRes":"wholePicture",)"
            R"("sdInpaintFullResPadding":32,)"
            R"("sdControllerParams":[{"module":"canny","weight":1.0}],"sdADetailerParams":[{}],)"
            R"("sdSeed":42,"sdSubseedStrength":0.25,"sdHrEnable":false,"sdHrScale":2.0,)"
            R"("sdHrUpscaler":"Latent","sdHrStep":10})");
}

// A batch without any execution: the price has to be worked out from its choices, since there are
// no runs to add up.
TEST_F(WebApiTest, DetailOfABatchThatNeverRanShowsItsChoicesAndWholePrice) {
  model::AgentBatchTask b;
  b.id = ObjectId::Generate();
  b.uid = kUid;
  b.schedule_strategy = "offPeak";
  // Two checkpoints and no sampling methods; the answer then lists the single default method,
  // which counts as one choice.
  b.request_params = model::AgentBatchTaskRequestParams{.sd_checkpoints = {"a", "b"}};
  ASSERT_TRUE(db().agent_batch_task.InsertOne(mongo::Background(), mongodb::codec::ToBson(b)).ok());
  model::AgentTask t;
  t.agent_name = "text2image";
  // The link from the task to its batch, stored as the hexadecimal form of the batch's id.
  t.batch_id = b.id.ToHex();
  t.segment_status = t.segment_body_status = "Closed";
  // The braces in the prompt offer two alternatives and so count as two prompts. The sampling
  // method set here does not appear in the answer, where the batch's own list takes its place.
  t.request_params = model::AgentRequestParams{
      .param_type = "Text2Image", .batch_count = 4, .pos_prompt = "a {red|blue} car",
      .playground_params = model::PlaygroundParams{
          .sd_sampling_method = "shown by the batch", .sd_sampling_steps = "20",
          .sd_width_and_height = {.width = 512, .height = 512}}};
  const std::string task = InsertTask(t);
  auto r = Client().Get("/api/v1/agent/task/detail?taskId=" + task);
  ASSERT_TRUE(r);
  nlohmann::ordered_json data = nlohmann::ordered_json::parse(r->body)["data"];
  for (const char* varying : {"taskId", "createTime", "updateTime"}) data.erase(varying);
  // 2 checkpoints * 1 method * 2 prompts = 4 executions, and 4 * 12 = 48, which is both the total
  // in the detail and `power`. The price is left in the comparison for that reason.
  EXPECT_EQ(data.dump(),
            R"({"paramType":"Text2Image","agentName":"text2image","segmentStatus":"Closed",)"
            R"("segmentBodyStatus":"Closed","posPrompt":"a {red|blue} car","batchCount":"4",)"
            R"("sdSamplingSteps":"20","sdWidthAndHeight":{"width":512,"height":512},)"
            R"("batchTask":true,"sdCheckpoints":["a","b"],"sdSamplingMethods":["Eulera"],)"
            R"("scheduleStrategy":"offPeak","power":48,"powerDetail":{"checkPointCnt":2,)"
            R"("sdSamplingMethodCnt":1,"posPromptCnt":2,"totalExecuteCnt":4,)"
            R"("perExecutePowerConsume":12,"totalExecutePowerConsume":48,)"
            R"("scheduleStrategy":"offPeak"}})");
}

TEST_F(WebApiTest, UploadsRefuseWhatTheyCannotUse) {
  const std::string task = CreateTask("toy", "/nativefile/upload/u.png");
  // Remembered so that the refused upload can be shown to leave the stored mask as it was.
  const std::string mask_before = StoredTask(task).request_params->mask_base64.value_or("");
  ExpectCode(Upload("/api/v1/asset/upload/mask?taskId=" + task, "not an image", "m.png"), "2002",
             "a mask that is no image");
  EXPECT_EQ(StoredTask(task).request_params->mask_base64.value_or(""), mask_before);
  // The file has to come in the part named "image"; under another name the request counts as one
  // without a file.
  ExpectCode(Upload("/api/v1/asset/upload/mask?taskId=" + task, kPng, "m.png", "other"), "2002",
             "no file part");
  ExpectCode(Upload("/api/v1/asset/upload/mask?taskId=bad", kPng, "m.png"), "2001", "malformed id");
  ExpectCode(Upload("/api/v1/asset/upload/mask?taskId=" + ObjectId::Generate().ToHex(), kPng, "m.png"),
             "2011", "missing task");
  model::AgentTask bare;
  // A task with neither a picture nor a show image: a mask would have nothing to lie on, so the
  // upload is refused with a message of its own.
  bare.request_params = model::AgentRequestParams{.param_type = "prompt"};
  json no_picture = Upload("/api/v1/asset/upload/mask?taskId=" + InsertTask(bare), kPng, "m.png");
  ExpectCode(no_picture, "2001", "no show image");
  EXPECT_EQ(no_picture["msg"], "Please upload an image before uploading a mask");

}

// An upload is stored only when it is a picture the decoders read, under the extension of what it
// is in lower case, whatever its name: the file store's origin serves files by their extension.
TEST_F(WebApiTest, UploadsAreStoredUnderTheTypeTheyAre) {
  const std::string jpeg = tools::test_images::GreyJpeg(40, 24);
  const std::string webp = tools::test_images::Webp(20, 30);
  const std::string page = "<html><script>alert(1)</script></html>";
  struct Case {
    std::string filename;
    std::string content;
    const char* stored;        // the stored key's ending; null: refused
    const char* content_type;  // what the origin serves it as
  };
  // Pairs names and contents that disagree in both directions. The name with a zero byte is given
  // its length, 11, because a plain literal would end at that byte. A page behind the first 8
  // bytes of a PNG and a PNG cut to 33 of its 67 bytes are refused too, so a right beginning is
  // not enough.
  const Case cases[] = {
      {"photo.png", kPng, ".png", "image/png"},
      {"x.PnG", kPng, ".png", "image/png"},
      {"PHOTO.JPEG", jpeg, ".jpg", "image/jpeg"},
      {"a.Jpg", jpeg, ".jpg", "image/jpeg"},
      {"dir/b.webp", webp, ".webp", "image/webp"},
      // A name the origin would serve as something else: stored as the picture it is.
      {"x.html", kPng, ".png", "image/png"},
      {"x.svg", jpeg, ".jpg", "image/jpeg"},
      {"a.png", webp, ".webp", "image/webp"},
      {"../../evil.p;ng", webp, ".webp", "image/webp"},
      {"noext", kPng, ".png", "image/png"},
      // No picture, whatever the name says.
      {"x.png", page, nullptr, nullptr},
      {std::string("x.html\0.png", 11), page, nullptr, nullptr},
      {"a.Jpg", page, nullptr, nullptr},
      {"x.png", kPng.substr(0, 8) + page, nullptr, nullptr},
      {"x.png", kPng.substr(0, kPng.size() / 2), nullptr, nullptr},
      {"x.html", page, nullptr, nullptr},
      {"noext", "bytes", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // The store is shared with the other tests, so a refusal is shown by unchanged numbers, taken
    // anew for each case.
    const int64_t records = Count(db().upload_record, {});
    const size_t uploads = env->files->Uploads().size();
    json r = Upload("/api/v1/asset/upload/image", c.content, c.filename);
    // Several cases share a file name; the content's size tells them apart in a failure message.
    const std::string what = c.filename + " " + std::to_string(c.content.size());
    if (c.stored == nullptr) {
      ExpectCode(r, "2002", what);
      EXPECT_EQ(r.value("msg", ""), "Only PNG, JPEG and WebP images can be uploaded") << what;
      EXPECT_EQ(Count(db().upload_record, {}), records) << what;
      EXPECT_EQ(env->files->Uploads().size(), uploads) << what << ": stored";
      continue;
    }
    ExpectCode(r, "1001", what);
    const std::string image = r["data"].value("image", "");
    // The pattern ends in a backslash, which escapes the dot at the start of `c.stored`, so the
    // extension is matched literally.
    EXPECT_THAT(image,
                ::testing::MatchesRegex(std::string("/nativefile/upload/[0-9a-f-]{36}\\") + c.stored))
        << what;
    // Fetches the file from the origin itself, to check the type a browser would be told and that
    // the bytes were stored unchanged.
    auto served = httplib::Client(env->files->OriginBase()).Get(image);
    ASSERT_TRUE(served) << what;
    EXPECT_EQ(served->get_header_value("Content-Type"), c.content_type) << what;
    EXPECT_EQ(served->body, c.content) << what;
  }
  // The mask route keeps to the same rule.
  const std::string task = CreateTask("toy", "/nativefile/upload/v.png");
  for (const std::string& name : {std::string("m.html"), std::string("m.png")}) {
    json refused = Upload("/api/v1/asset/upload/mask?taskId=" + task, page, name);
    ExpectCode(refused, "2002", "a page as a mask named " + name);
  }
  // The task was created without a mask, so any value here would come from one of the refused
  // uploads.
  EXPECT_FALSE(StoredTask(task).request_params->mask_base64.has_value());
}

TEST_F(WebApiTest, UserProfileLogoutAndRelays) {
  model::MerchantDoc me;
  me.id = ObjectId::FromHex(kUid).value();
  // Only its last four digits matter here: `uname` becomes "****5678", while `phoneNumber` is
  // still kPhone, so the two fields do not share a source.
  me.phone_number = "13912345678";
  me.is_employee = true;
  // Clears what an earlier run of a test may have left; the insert that follows is the step that
  // has to succeed.
  db().merchant_record.DeleteMany(mongo::Background(), Doc{}).IgnoreError();
  ASSERT_TRUE(db().merchant_record.InsertOne(mongo::Background(), mongodb::codec::ToBson(me)).ok());
  db().plan.DeleteMany(mongo::Background(), Doc{}).IgnoreError();
  ASSERT_TRUE(db().plan.InsertOne(mongo::Background(), Doc{{"_id", "Free"}, {"name", "Free plan"},
                                                          {"level", "Free"}, {"isDeleted", false}})
                  .ok());
  json user = Get("/api/user");
  ExpectCode(user, "1001", "user");
  const json& u = user["data"];
  // Pins the number of fields, so adding or dropping one in the profile has to be matched here,
  // even if no line below names it.
  EXPECT_EQ(u.size(), 16u) << u.dump();
  EXPECT_EQ(u["uid"], kUid);
  EXPECT_EQ(u["phoneNumber"], kPhone);
  EXPECT_EQ(u["uname"], "****5678");
  EXPECT_EQ(u["planName"], "Free plan");
  EXPECT_EQ(u["isEmployee"], true);
  EXPECT_EQ(u["apiAccess"], false);
  EXPECT_EQ(u["apiPlanDuration"], "");
  EXPECT_EQ(u["isBindShopify"], false);

  auto logout = Client().Post("/api/logout", "", "application/json");
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->get_header_value("Set-Cookie"),
            "kavrel_token=; Path=/; Domain=example.com; Max-Age=0; Secure; SameSite=None");
  EXPECT_EQ(json::parse(logout->body)["data"], true);

  {
    // The block releases the lock before the request is sent; the web UI's handler takes the same
    // lock and would otherwise wait for this thread, which waits for the answer.
    std::lock_guard<std::mutex> lock(env->progress_mu);
    env->progress_answer =
        R"({"progress":0.42,"eta_relative":3.5,"state":{"skipped":false,"interrupted":false,"job":"","job_count":1,"job_timestamp":"20240101","job_no":0,"sampling_step":8,"sampling_steps":20},"current_image":"AAAA","textinfo":null,"extra":1})";
  }
  json progress = Get("/api/progress");
  ExpectCode(progress, "1001", "progress");
  // An empty job name is replaced by a readable one; "idle" further down is passed on as it is.
  EXPECT_EQ(progress["data"]["state"]["job"], "Inference task");
  EXPECT_EQ(progress["data"]["progress"], 0.42);
  // The picture is left out of the relayed answer, while a null `textinfo` is kept as null instead
  // of being dropped.
  EXPECT_FALSE(progress["data"].contains("current_image"));
  EXPECT_TRUE(progress["data"]["textinfo"].is_null());
  {
    std::lock_guard<std::mutex> lock(env->progress_mu);
    env->progress_answer = R"({"progress":0,"eta_relative":0,"state":{"job":"idle"}})";
  }
  EXPECT_EQ(Get("/api/progress")["data"]["state"]["job"], "idle");
  {
    std::lock_guard<std::mutex> lock(env->progress_mu);
    env->progress_answer = "<html>down</html>";
  }
  // The web UI answers with status 200 but no JSON; the relay has to turn that into an error code
  // instead of passing the page on.
  ExpectCode(Get("/api/progress"), "2001", "progress garbage");

  json gpu = Get("/api/gpuInfo");
  ExpectCode(gpu, "1001", "gpu info");
  EXPECT_EQ(gpu["data"]["GpuUtilization"], "12%");
  json prompts = Get("/api/v1/agent/promptRecommand?prefix=a%20bag");
  ExpectCode(prompts, "1001", "prompts");
  // The GPU service builds its prompts from the prefix, so the plain space in them shows that
  // `web` decoded the %20 and passed the prefix on.
  EXPECT_EQ(prompts["data"], json::parse(R"(["a bag on a white background","a bag in a studio"])"));
  env->gpu->SetMode(standins::gpu::Route::kPrompt, standins::gpu::Mode::kHtml);
  ExpectCode(Get("/api/v1/agent/promptRecommand?prefix=x"), "2001", "prompt service broken");
  // The service is shared by the whole suite, so the broken mode has to be taken back for the
  // tests that follow.
  env->gpu->SetMode(standins::gpu::Route::kPrompt, standins::gpu::Mode::kNormal);

  // The body is no JSON and is accepted all the same, unlike on the task routes.
  ExpectCode(Post("/api/log", "anything at all", {}), "1001", "log");
  ExpectCode(Get("/api/logInfo"), "2001", "no log consent file");
}

}  // namespace
}  // namespace kavrel
