/*
 * Drives a locally started system through a list of user actions and injected faults drawn from a
 * seed, and collects the rules it breaks as findings. DrawSchedule turns a seed into steps, Keep
 * cuts a schedule down to chosen steps, and RunSchedule hands one to a Runner. The Runner starts
 * the system, seeds two users, then alternates between doing a step and checking the database and
 * the API. After the last step it heals the faults, waits for the work to come to rest and applies
 * the full accounting check. Steps and checks share the two users with their task lists, and
 * findings go through Add into one result.
 */
#include "e2e/explore.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "appserver/pkg/httpclient/httpclient.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/model/accounts.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "base/base64.h"
#include "base/context.h"
#include "e2e/accounting.h"
#include "nlohmann/json.hpp"
#include "standins/system/local_system.h"
#include "standins/testing/child_process.h"

namespace kavrel::e2e::explore {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using mongo::Doc;
using mongo::ObjectId;
using standins::system::LocalSystem;
using standins::system::LocalSystemOptions;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// The second user, served by a `web` of its own, and the packages the run adds: each user holds
// packages that expire at different times, and one that has already expired.
constexpr char kSecondUserId[] = "64674672e2557c553803d5b1";
constexpr char kSecondUserPhone[] = "13800138001";
// Used in three places that must agree: the overlay config the second `web` reads, the health
// check, and the base URL of the second user.
constexpr int kSecondWebPort = 8090;
// A power package inserted before the run starts. The balance is written as the granted amount
// too, so a package begins full.
struct ExtraPackage {
  const char* id;
  const char* user;
  int64_t balance;
  Clock::duration expires_in;  // from now; negative: already expired
};
// The expired entry ended 24 hours ago, but SeedSecondUserAndPackages makes packages effective
// from 48 hours ago, so it was valid for a day and then lapsed. Its 500 must still be 500 at the
// end of the run, which CheckPackages verifies.
const ExtraPackage kExtraPackages[] = {
    {"64674672e2557c553803d5c1", standins::system::kFixedUserId, 200, std::chrono::hours(2)},
    {"64674672e2557c553803d5c2", standins::system::kFixedUserId, 500, -std::chrono::hours(24)},
    {"64674672e2557c553803d5c3", kSecondUserId, 5000, std::chrono::hours(24 * 30)},
    {"64674672e2557c553803d5c4", kSecondUserId, 150, std::chrono::hours(1)},
};

// Names for the verbose log and for Describe. The switch has no default; a value outside the
// listed operations falls through to "?".
const char* OpName(Op op) {
  switch (op) {
    case Op::kCreateCategoryTask: return "create-category-task";
    case Op::kCreatePlaygroundTask: return "create-playground-task";
    case Op::kCreateBatch: return "create-batch";
    case Op::kExecute: return "execute";
    case Op::kSuspend: return "suspend";
    case Op::kDeleteTask: return "delete-task";
    case Op::kRenameTask: return "rename-task";
    case Op::kStar: return "star";
    case Op::kUpscale: return "upscale";
    case Op::kReplicate: return "replicate";
    case Op::kIntrude: return "intrude";
    case Op::kWait: return "wait";
    case Op::kKillRestart: return "kill-restart";
    case Op::kWebuiFail: return "webui-fail";
    case Op::kWebuiHang: return "webui-hang";
    case Op::kWebuiHeal: return "webui-heal";
    case Op::kMongoConflicts: return "mongo-conflicts";
    case Op::kMongoTransient: return "mongo-transient";
    case Op::kMongoHeal: return "mongo-heal";
    case Op::kSlowStore: return "slow-store";
    case Op::kStoreHeal: return "store-heal";
    case Op::kSaveOtherCategory: return "save-other-category";
  }
  return "?";
}

// Draw weights: mostly user actions, with enough runs and waits for work to be in flight when a
// fault strikes.
const std::pair<Op, int> kWeights[] = {
    {Op::kCreateCategoryTask, 9}, {Op::kCreatePlaygroundTask, 4}, {Op::kCreateBatch, 8},
    {Op::kExecute, 16},           {Op::kSuspend, 6},              {Op::kDeleteTask, 6},
    {Op::kRenameTask, 2},         {Op::kStar, 3},                 {Op::kUpscale, 3},
    {Op::kReplicate, 2},          {Op::kIntrude, 2},              {Op::kWait, 10},
    {Op::kKillRestart, 5},        {Op::kWebuiFail, 2},            {Op::kWebuiHang, 2},
    {Op::kWebuiHeal, 3},          {Op::kMongoConflicts, 2},       {Op::kMongoTransient, 2},
    {Op::kMongoHeal, 2},          {Op::kSlowStore, 2},            {Op::kStoreHeal, 1},
};

// Kinds added after seeds were kept: after each step of the first draw, one of them follows with
// a chance of 1 in kLaterKindsOdds, drawn from a generator of its own (DrawSchedule).
const Op kLaterKinds[] = {Op::kSaveOtherCategory};
// The odds are applied per step of the first draw, so a schedule of 120 such steps gets about 10
// extra ones.
constexpr uint64_t kLaterKindsOdds = 12;
// Mixed into the seed by XOR so that the second generator does not repeat the numbers of the first
// one.
constexpr uint64_t kLaterKindsSalt = 0x9e3779b97f4a7c15;

// The categories a save may name instead of its task's own, with a parameter type of theirs.
const std::pair<const char*, const char*> kCategories[] = {
    {"product", "prompt"},     {"model", "prompt"},          {"text2image", "Text2Image"},
    {"replicate", "prompt"},   {"image2image", "Image2Image"}, {"accessory", "template"}};

// Do picks from this list with a % 4, so the modulus has to change with the number of entries. The
// sidecar names match the two sidecars that Start asks for.
const char* const kKillTargets[] = {"scheduler", "broker", "sidecar-1", "sidecar-2"};
// Picked with a % 3 in CreatePlayground; keep the modulus and the list in step.
const char* const kStrategies[] = {"balance", "immediate", "offPeak"};

// Violations that must never show, whatever is in flight: the reads of one check are not one
// snapshot, so only what no interleaving of correct writes can produce counts mid-run.
bool HoldsAtAnyMoment(std::string_view kind) {
  // CheckStep filters with this after a step. Settle does not: once the work is at rest the
  // remaining kinds, such as unfinished units or open records, count as well.
  return kind == violation::kUnitDuplicate || kind == violation::kRecordDuplicate ||
         kind == violation::kRecordStatus || kind == violation::kRecordItems ||
         kind == violation::kRecordMismatch || kind == violation::kPackageUnknown;
}

// A file that cannot be opened gives an empty string rather than an error; Start relies on that to
// notice missing test images.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A task the runner created through the API. A deleted task stays in its user's list with the flag
// set, because the visibility checks still have to recognise its id.
struct TaskRef {
  std::string id;
  std::string agent;
  bool deleted = false;
};

// One of the two users, with what the runner knows about them. The task list grows only when a
// save returned an id.
struct User {
  std::string uid;
  std::string web;  // base URL of the `web` that serves this user
  std::vector<TaskRef> tasks;
  // Balances from before the first step. The accounting and package checks measure against this,
  // so it must be taken after the extra packages are seeded.
  PowerSnapshot before;
};

// Carries out one schedule against one system. It is meant for a single Run: Finish tears the
// system down and moves the result out.
class Runner {
 public:
  // Both arguments are kept as references, so they must outlive the runner.
  Runner(const Schedule& schedule, const RunOptions& options)
      : schedule_(schedule), options_(options) {}

  // Goes through start, steps, settling and teardown. A failed start is flagged as an
  // infrastructure error, which keeps it apart from findings about the system, and it still passes
  // through Finish so that whatever did start is stopped.
  RunResult Run() {
    if (!Start()) {
      result_.infrastructure_error = true;
      return Finish();
    }
    for (size_t i = 0; i < schedule_.steps.size(); ++i) {
      // Add stamps findings with this index, so it has to be set before the step and its check
      // run.
      step_ = static_cast<int>(i);
      const Step& s = schedule_.steps[i];
      if (options_.verbose) std::cerr << "[explore] step " << i << ": " << Describe(s) << "\n";
      Do(s);
      CheckStep();
    }
    // Findings made while settling belong to no step and are recorded with -1.
    step_ = -1;
    Settle();
    return Finish();
  }

 private:
  // ---- the system ----

  bool Start() {
    // Brings everything up in dependency order: the system, the database connection, the seeded
    // data, the second `web`, then the balance snapshots and test inputs. The first failure leaves
    // its reason in the result and returns false.
    LocalSystemOptions o;
    o.bin_dir = options_.bin_dir;
    o.source_dir = options_.source_dir;
    o.mongo_port = 0;
    // Two sidecars go with the names sidecar-1 and sidecar-2 in kKillTargets and with the web UI
    // numbers 1 and 2 used by the fault steps.
    o.sidecars = 2;
    o.webui_generation_time = options_.generation_time;
    absl::StatusOr<std::unique_ptr<LocalSystem>> system = LocalSystem::Start(o);
    if (!system.ok()) {
      result_.error = absl::StrCat("the local system did not start: ", system.status().ToString());
      return false;
    }
    system_ = *std::move(system);
    // Recorded as soon as it is known, so that a later failure in Start can still point to the
    // logs in it.
    result_.state_dir = system_->StateDir();
    absl::StatusOr<mongodb::MongoDatabase> conn =
        mongodb::NewMongoDB(system_->MongoUri(), system_->DbName(), 5, 10);
    if (!conn.ok()) {
      result_.error = absl::StrCat("no MongoDB connection: ", conn.status().ToString());
      return false;
    }
    db_ = std::make_unique<mongodb::KavrelMongoDB>(*std::move(conn));
    if (absl::Status s = SeedSecondUserAndPackages(); !s.ok()) {
      result_.error = absl::StrCat("seeding the users failed: ", s.ToString());
      return false;
    }
    if (!StartSecondWeb()) return false;
    // Exactly two users: Do selects with % 2 and CheckVisibility finds the other one with 1 - i.
    users_.resize(2);
    users_[0].uid = system_->FixedUserId();
    users_[0].web = system_->WebBaseUrl();
    users_[1].uid = kSecondUserId;
    users_[1].web = absl::StrCat("http://127.0.0.1:", kSecondWebPort);
    for (User& u : users_) {
      // Taken after seeding, since CheckPackages skips any package missing from the snapshot, and
      // before the first step, so the balances are still untouched.
      absl::StatusOr<PowerSnapshot> before = SnapshotPower(*db_, u.uid);
      if (!before.ok()) {
        result_.error = absl::StrCat("power snapshot: ", before.status().ToString());
        return false;
      }
      u.before = *std::move(before);
    }
    // The checkpoints come from the playground's own parameter list, as the page would offer them.
    // The first two are kept: batches use one or both, and single tasks choose between them.
    json params = Data(Call(users_[0], "GET", "/api/v1/agent/playground/commonParams?agentName=text2image"));
    for (const json& c : params.value("sdCheckpoint", json::array())) {
      if (checkpoints_.size() < 2) checkpoints_.push_back(c.value("id", ""));
    }
    // Checked here because CreatePlayground and SaveOtherCategory index the list without looking
    // at its size.
    if (checkpoints_.size() < 2) {
      result_.error = "the playground lists fewer than two checkpoints";
      return false;
    }
    photo_ = ReadFile(options_.source_dir + "/e2e/testdata/product.png");
    mask_ = ReadFile(options_.source_dir + "/e2e/testdata/product-mask.png");
    if (photo_.empty() || mask_.empty()) {
      result_.error = "e2e/testdata holds no product photo and mask";
      return false;
    }
    return true;
  }

  absl::Status SeedSecondUserAndPackages() {
    // Inserts straight into the database. The ids are fixed constants, so this can succeed just
    // once per database; a second insert of the same _id is a duplicate key error.
    mongo::Database db = db_->database();
    // One instant serves all the documents, so the effective and expiry times of the packages are
    // relative to the same moment.
    const auto now = Clock::now();
    absl::StatusOr<ObjectId> user = ObjectId::FromHex(kSecondUserId);
    if (!user.ok()) return user.status();
    absl::StatusOr<mongo::InsertOneResult> merchant = db.GetCollection("merchant").InsertOne(
        mongo::Background(), Doc{{"_id", *user},
                                 {"phoneNumber", kSecondUserPhone},
                                 {"allowNsfw", false},
                                 {"createTime", now},
                                 {"updateTime", now}});
    if (!merchant.ok()) return merchant.status();
    for (const ExtraPackage& p : kExtraPackages) {
      absl::StatusOr<ObjectId> id = ObjectId::FromHex(p.id);
      if (!id.ok()) return id.status();
      absl::StatusOr<mongo::InsertOneResult> added = db_->user_power_package.InsertOne(
          mongo::Background(), Doc{{"_id", *id},
                                   {"userId", p.user},
                                   {"description", "explorer"},
                                   {"amount", p.balance},
                                   {"balance", p.balance},
                                   {"effectiveTime", now - std::chrono::hours(48)},
                                   {"expiredTime", now + p.expires_in},
                                   {"createTime", now},
                                   {"updateTime", now}});
      if (!added.ok()) return added.status();
    }
    return absl::OkStatus();
  }

  // `web` serves one fixed user; the second user gets a `web` of its own on the same database.
  bool StartSecondWeb() {
    // Gives the second server a config directory of its own: a copy of the shared application.yaml
    // plus an overlay with the database address, the port and the second user's identity. Returns
    // true once the server answers its health check.
    const std::string dir = system_->StateDir() + "/configs-second-user";
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::copy_file(options_.source_dir + "/resources/configs/application.yaml",
                  dir + "/application.yaml", fs::copy_options::overwrite_existing, ec);
    {
      // The inner block closes the stream, and so writes the file out, before the process that
      // reads it is spawned.
      std::ofstream overlay(dir + "/explore.yaml");
      overlay << "mongodb:\n  url: \"" << system_->MongoUri() << "\"\n"
              << "web:\n  port: " << kSecondWebPort << "\n  metricsPort: 0\n"
              << "  auth:\n    uid: \"" << kSecondUserId << "\"\n"
              << "    phoneNumber: \"" << kSecondUserPhone << "\"\n";
    }
    kavrel::testing::SpawnOptions spawn;
    // CONFIG_FILE names the overlay without its extension: "explore" stands for the explore.yaml
    // written above.
    spawn.extra_env = {"APP_CONFIG_DIR=" + dir, "CONFIG_FILE=explore",
                       "I18N_DIR=" + options_.source_dir + "/resources/i18n",
                       absl::StrCat("APP_PORT_NUM=", standins::system::kFileOriginPort)};
    spawn.working_dir = options_.source_dir;
    spawn.output_file = system_->StateDir() + "/logs/web-second-user.log";
    spawn.die_with_parent = true;
    spawn.own_process_group = true;
    absl::StatusOr<kavrel::testing::ChildProcess> child =
        kavrel::testing::ChildProcess::Spawn({options_.bin_dir + "/web"}, spawn);
    if (!child.ok()) {
      result_.error = absl::StrCat("the second web did not start: ", child.status().ToString());
      return false;
    }
    second_web_ = *std::move(child);
    const std::string health = absl::StrCat("http://127.0.0.1:", kSecondWebPort, "/healthStatus");
    // Polls every 100 ms for up to 60 seconds. The steady clock keeps a change of the system time
    // from stretching or cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // A server that has already exited will not become ready, so the wait ends early and the
      // error points to its log.
      if (!second_web_.Running()) break;
      absl::StatusOr<httpclient::Response> r = httpclient::Get(health);
      if (r.ok() && r->status == 200) return true;
      std::this_thread::sleep_for(milliseconds(100));
    }
    result_.error = "the second web did not become ready; see logs/web-second-user.log";
    return false;
  }

  // Stops things in the reverse order of their use: the database client, then the second `web`,
  // then the system that holds the database. Also reached after a partial start, where some of
  // these were never set.
  RunResult Finish() {
    db_.reset();  // before the stand-in stops
    second_web_.Stop();
    const std::string state = result_.state_dir;
    system_.reset();
    // The state directory is removed only for a good result; otherwise it stays for its logs and
    // database files. Clearing the path keeps the caller from being handed a directory that is
    // gone.
    if (result_.ok() && !state.empty()) {
      std::error_code ec;
      fs::remove_all(state, ec);
      result_.state_dir.clear();
    }
    return std::move(result_);
  }

  // ---- talking to web and the stand-ins ----

  // The envelope of an exchange with `web`; null when no JSON answer came.
  json Call(const User& u, const std::string& method, const std::string& path,
            const std::string& body = "", const std::string& content_type = "application/json",
            milliseconds timeout = seconds(30)) {
    // The HTTP status is not looked at: an error answer with a JSON object in its body comes back
    // like any other, which lets callers read its "code". A failed exchange, text that does not
    // parse and JSON that is not an object all become null.
    httpclient::Request request{
        .method = method, .url = u.web + path, .body = body, .timeout = timeout};
    if (method == "POST") request.headers = {{"Content-Type", content_type}};
    absl::StatusOr<httpclient::Response> r = httpclient::Do(Context::Background(), request);
    if (!r.ok()) return json();
    // With exceptions switched off, a parse error yields a discarded value, which is not an object
    // and so becomes null on the next line.
    json envelope = json::parse(r->body, nullptr, false);
    return envelope.is_object() ? envelope : json();
  }
  json Post(const User& u, const std::string& path, const json& body,
            milliseconds timeout = seconds(30)) {
    return Call(u, "POST", path, body.dump(), "application/json", timeout);
  }
  // Accepts the null that Call gives for a missing answer, and counts it as not succeeded.
  static bool Succeeded(const json& envelope) {
    return envelope.is_object() && envelope.value("success", false);
  }
  // Falls back to an empty object so that callers can chain value() with a default; on a null that
  // call would throw. When "data" is present it is returned as it is, whatever its type, which is
  // why the star check tests for an array.
  static json Data(const json& envelope) {
    return Succeeded(envelope) && envelope.contains("data") ? envelope["data"] : json::object();
  }
  json Upload(const User& u, const std::string& path, const std::string& filename,
              const std::string& bytes) {
    // The same boundary must appear in the header, before the part and, with two more dashes, at
    // the end. It must not occur inside the image bytes, or the part would be cut short there.
    const std::string boundary = "kavrel-explore-boundary-51c2";
    std::string body = absl::StrCat(
        "--", boundary, "\r\n", "Content-Disposition: form-data; name=\"image\"; filename=\"",
        filename, "\"\r\nContent-Type: image/png\r\n\r\n", bytes, "\r\n--", boundary, "--\r\n");
    return Call(u, "POST", path, body, "multipart/form-data; boundary=" + boundary);
  }
  void Control(int port, const std::string& path, const json& body) {
    httpclient::Request request{.method = "POST",
                                .url = absl::StrCat("http://127.0.0.1:", port, path),
                                .headers = {{"Content-Type", "application/json"}},
                                .body = body.dump(),
                                .timeout = seconds(10)};
    (void)httpclient::Do(Context::Background(), request);
  }
  void FailPoint(const Doc& command) {
    // MongoDB accepts configureFailPoint only on the admin database.
    mongo::Database admin = db_->pool().GetDatabase("admin");
    (void)admin.RunCommand(mongo::Background(), command);
  }

  // ---- the steps ----

  std::vector<TaskRef*> LiveTasks(User& u) {
    // The pointers lead into u.tasks and become invalid when a task is added, so they must not be
    // held across a step that creates one.
    std::vector<TaskRef*> live;
    for (TaskRef& t : u.tasks) {
      if (!t.deleted) live.push_back(&t);
    }
    return live;
  }
  // Maps any drawn number onto the live tasks: with three of them, a = 7 gives index 1. Returns
  // null when there are none. The pointer has the same limits as those of LiveTasks.
  TaskRef* PickTask(User& u, uint32_t a) {
    std::vector<TaskRef*> live = LiveTasks(u);
    return live.empty() ? nullptr : live[a % live.size()];
  }
  // A result the user sees in the task's run list: a live unit that succeeded.
  // A result of the user's, or with replicable_only one of a task of the categories whose runs may
  // be replicated (model, replicate).
  std::optional<model::AgentTaskExecutionUnit> PickResult(const User& u, uint32_t a,
                                                          bool replicable_only = false) {
    // Reads the database rather than the API and sorts by _id, so the same number picks the same
    // result as long as the set of results is the same.
    absl::StatusOr<std::vector<model::AgentTaskExecutionUnit>> units =
        mongodb::FindAllAs<model::AgentTaskExecutionUnit>(
            mongo::Background(), db_->agent_task_execution_unit,
            Doc{{"uid", u.uid}, {"status", "Success"}, {"isDeleted", false}},
            {.sort = Doc{{"_id", 1}}});
    // A failed read is treated like having no results, so the step is skipped instead of reported.
    if (!units.ok()) return std::nullopt;
    std::vector<model::AgentTaskExecutionUnit> shown;
    for (auto& unit : *units) {
      // Callers use results[0].final_image without checking, so units that lack it are dropped
      // here.
      if (unit.results.empty() || unit.results[0].final_image.empty()) continue;
      if (replicable_only && !IsReplicableTask(u, unit.task_id)) continue;
      shown.push_back(unit);
    }
    if (shown.empty()) return std::nullopt;
    return shown[a % shown.size()];
  }

  // Goes by the runner's own list, deleted tasks included. A task id it does not know counts as
  // not replicable.
  static bool IsReplicableTask(const User& u, const std::string& task_id) {
    for (const TaskRef& t : u.tasks) {
      if (t.id == task_id) return t.agent == "model" || t.agent == "replicate";
    }
    return false;
  }

  void Do(const Step& s) {
    // The user who acts, and the other one, whose task an intrusion aims at.
    User& u = users_[s.user % 2];
    User& other = users_[(s.user + 1) % 2];
    switch (s.op) {
      case Op::kCreateCategoryTask: return CreateCategoryTask(u, s.b);
      case Op::kCreatePlaygroundTask: return CreatePlayground(u, s, false);
      case Op::kCreateBatch: return CreatePlayground(u, s, true);
      case Op::kExecute: {
        // A user with no task makes one first, as the page leads a newcomer to.
        if (LiveTasks(u).empty()) {
          // The lowest bit of b chooses the kind of task, so the number is halved before
          // CreateCategoryTask tests its parity in turn. For example b = 7 passes 3 and makes a
          // model task, b = 5 passes 2 and makes a product task, and b = 4 makes a playground
          // batch.
          if (s.b % 2) {
            CreateCategoryTask(u, s.b / 2);
          } else {
            CreatePlayground(u, s, true);
          }
        }
        // Picks anew after the creation above; if that failed there is still no live task and the
        // step does nothing.
        if (TaskRef* t = PickTask(u, s.a)) Execute(u, *t);
        return;
      }
      case Op::kSuspend:
        if (TaskRef* t = PickTask(u, s.a)) Post(u, "/api/v1/agent/task/suspend", {{"taskId", t->id}});
        return;
      case Op::kDeleteTask:
        if (TaskRef* t = PickTask(u, s.a)) {
          // Marked as deleted only when the API confirmed it. After a refused or unanswered
          // request the task stays among those later steps may pick.
          if (Succeeded(Call(u, "POST", "/api/v1/agent/task/delete?taskId=" + t->id))) {
            t->deleted = true;
          }
        }
        return;
      case Op::kRenameTask:
        if (TaskRef* t = PickTask(u, s.a)) {
          Post(u, "/api/v1/agent/task/rename", {{"taskId", t->id}, {"name", absl::StrCat("t", s.b % 1000)}});
        }
        return;
      case Op::kStar:
        if (auto unit = PickResult(u, s.a)) {
          // Two draws in three set the star and the third takes it away, so stars also get
          // removed, or cleared where there was none.
          Post(u, "/api/v1/agent/starImage",
               {{"id", unit->id.ToHex()},
                {"finalImage", unit->results[0].final_image},
                {"isStar", s.b % 3 != 0}});
        }
        return;
      case Op::kUpscale:
        if (auto unit = PickResult(u, s.a)) {
          Post(u, "/api/v1/agent/task/upscale2k",
               {{"image", unit->results[0].final_image}, {"id", unit->id.ToHex()}}, seconds(40));
        }
        return;
      case Op::kReplicate:
        if (!PickResult(u, s.a, /*replicable_only=*/true)) {
          // Nothing to replicate yet: the user makes and runs a model task and waits a while for
          // its first result, as one would before replicating it.
          CreateCategoryTask(u, /*b=*/1);
          // CreateCategoryTask adds nothing when it fails, so the last task's category is checked
          // before it is run as the new one.
          if (u.tasks.empty() || u.tasks.back().agent != "model") return;
          Execute(u, u.tasks.back());
          const auto give_up = std::chrono::steady_clock::now() + seconds(40);
          // Polls twice a second for at most 40 seconds, since an injected fault may keep the
          // result from coming at all.
          while (!PickResult(u, s.a, true) && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(milliseconds(500));
          }
        }
        // Picks again, as the result may have appeared during the wait; without one the step ends
        // without replicating.
        if (auto unit = PickResult(u, s.a, /*replicable_only=*/true)) Replicate(u, *unit);
        return;
      case Op::kIntrude:
        if (TaskRef* t = PickTask(other, s.a)) Intrude(u, other, *t, s.b);
        return;
      case Op::kWait:
        // Waits between 200 and 2699 ms; a = 4000, for instance, gives 200 + 1500 = 1700 ms.
        std::this_thread::sleep_for(milliseconds(200 + s.a % 2500));
        return;
      case Op::kKillRestart: {
        // Kill and restart make up one step: the process is down for up to 1999 ms and is started
        // again before CheckStep looks, so a planned kill is not mistaken for a crash.
        const std::string target = kKillTargets[s.a % 4];
        (void)system_->Kill(target);
        std::this_thread::sleep_for(milliseconds(s.b % 2000));
        if (absl::Status up = system_->Restart(target); !up.ok()) {
          Add("restart-failed", target, up.ToString());
        }
        return;
      }
      case Op::kWebuiFail:
        // Web UIs are numbered from 1, so an even a hits the first and an odd one the second.
        Control(standins::system::WebuiPort(1 + s.a % 2), "/_standin/faults", {{"generate_status", 500}});
        return;
      case Op::kWebuiHang:
        Control(standins::system::WebuiPort(1 + s.a % 2), "/_standin/faults", {{"generate_hang", true}});
        return;
      case Op::kWebuiHeal: return HealWebuis();
      case Op::kMongoConflicts:
        // Makes about one transaction commit in five fail with an error labelled as transient. The
        // fail point's own seed is derived from the schedule's seed and the step's number, so
        // replaying the step configures it identically. Both database fault steps set the same
        // fail point, so the later one replaces the earlier.
        FailPoint(Doc{{"configureFailPoint", "failCommand"},
                      {"mode", Doc{{"activationProbability", 0.2}}},
                      {"data", Doc{{"failCommands", mongo::Array{"commitTransaction"}},
                                   {"errorCode", 112},
                                   {"errorLabels", mongo::Array{"TransientTransactionError"}},
                                   {"seed", static_cast<int64_t>(schedule_.seed % 1000003 + s.a)}}}});
        return;
      case Op::kMongoTransient:
        // Plain writes and writes in transactions alike; the checks only read, so they never
        // meet these failures.
        FailPoint(Doc{{"configureFailPoint", "failCommand"},
                      {"mode", Doc{{"activationProbability", 0.1}}},
                      {"data", Doc{{"failCommands", mongo::Array{"update", "findAndModify", "insert", "delete"}},
                                   {"errorCode", 6},
                                   {"errorLabels", mongo::Array{"TransientTransactionError"}},
                                   {"seed", static_cast<int64_t>(schedule_.seed % 1000003 + s.a)}}}});
        return;
      case Op::kMongoHeal: return HealMongo();
      case Op::kSlowStore:
        // Uploads are delayed by 300 to 1499 ms and reads by 200 to 999 ms, until a store heal or
        // a further slow-store step changes that.
        Control(standins::system::kFileUploadPort, "/_standin/faults",
                {{"upload_delay_ms", 300 + s.a % 1200}, {"get_delay_ms", 200 + s.b % 800}});
        return;
      case Op::kStoreHeal: return HealStore();
      case Op::kSaveOtherCategory:
        if (TaskRef* t = PickTask(u, s.a)) SaveOtherCategory(u, *t, s.b);
        return;
    }
  }

  // A product task, or every other time a model task: its results are the ones a replicate task
  // may start from.
  void CreateCategoryTask(User& u, uint32_t b) {
    // Creates the task the way the page does: upload the photo, save to obtain an id, upload the
    // mask for that id, then save again with the prompts. If the photo or the first save fails, no
    // task is recorded.
    const std::string agent = b % 2 ? "model" : "product";
    const std::string image =
        Data(Upload(u, "/api/v1/asset/upload/image", "product.png", photo_)).value("image", "");
    if (image.empty()) return;
    const std::string id = Data(Post(u, "/api/v1/agent/task/save",
                                     {{"agentName", agent}, {"paramType", "prompt"}, {"image", image}}))
                               .value("taskId", "");
    // An ObjectId written in hex has 24 characters; anything else, such as the empty default,
    // means that no task was made.
    if (id.size() != 24) return;
    // Recorded before the mask and the second save, because the task exists from here on even if
    // those two calls fail, and the visibility checks must know its id.
    u.tasks.push_back({id, agent});
    Upload(u, "/api/v1/asset/upload/mask?taskId=" + id, "mask.png", mask_);
    Post(u, "/api/v1/agent/task/save", {{"taskId", id},
                                        {"agentName", agent},
                                        {"paramType", "prompt"},
                                        {"image", image},
                                        {"posPrompt", "a red leather handbag on a marble table"},
                                        {"negPrompt", "blurry"}});
  }

  // Saves a text2image task twice: once to get an id, then with the full generation settings. A
  // batch names lists of checkpoints and a schedule strategy, a single task one checkpoint and one
  // sampling method.
  void CreatePlayground(User& u, const Step& s, bool batch) {
    json params = {{"agentName", "text2image"},
                   {"paramType", "Text2Image"},
                   {"sdSamplingMethods", {"Eulera"}},
                   {"posPrompt", s.b % 2 ? "a {red|blue} leather handbag" : "a leather handbag"}};
    if (batch) {
      params["batchTask"] = true;
      params["scheduleStrategy"] = kStrategies[s.a % 3];
      // The braces build an array with one element. A b divisible by 3 uses just the first
      // checkpoint; otherwise the batch covers both.
      params["sdCheckpoints"] = s.b % 3 == 0 ? json{checkpoints_[0]} : json(checkpoints_);
    } else {
      params["sdCheckpoint"] = checkpoints_[s.a % 2];
      params["sdSamplingMethod"] = "Eulera";
    }
    const std::string id = Data(Post(u, "/api/v1/agent/task/save", params)).value("taskId", "");
    if (id.size() != 24) return;
    u.tasks.push_back({id, "text2image"});
    // Adds the id and the remaining settings to what the first save sent, so the second save
    // repeats the earlier choices as well.
    params.update({{"taskId", id},
                   {"negPrompt", "blurry"},
                   {"batchCount", "2"},
                   {"sdSamplingSteps", "4"},
                   {"sdWidthAndHeight", {{"width", 512}, {"height", 512}}},
                   {"sdRestoreFaces", 0},
                   {"sdCfgScale", 7},
                   {"sdSeed", -1},
                   {"sdVae", "Automatic"},
                   {"sdClipStopAtLastLayers", "1"}});
    Post(u, "/api/v1/agent/task/save", params);
  }

  // The answer is logged but not judged. A run may be refused for good reason while faults are
  // active; what it left behind is judged by the checks.
  void Execute(User& u, const TaskRef& t) {
    json answer = Post(u, "/api/v1/agent/task/execute", {{"taskId", t.id}, {"agentName", t.agent}});
    if (options_.verbose) std::cerr << "[explore]   run " << t.agent << " " << t.id << ": " << answer.dump().substr(0, 300) << "\n";
  }

  // Starts a replicate task from an existing result, naming its source by task number, execution
  // sequence, unit id and image. It then marks the area to repaint and runs the task. Without the
  // source's task and execution, or its entry in the run list, it stops before saving anything.
  void Replicate(User& u, const model::AgentTaskExecutionUnit& unit) {
    absl::StatusOr<std::vector<model::AgentTaskExecution>> execution =
        mongodb::FindAllAs<model::AgentTaskExecution>(
            mongo::Background(), db_->agent_task_execution,
            Doc{{"_id", ObjectId::FromHex(unit.execution_id).value_or(ObjectId())}});
    absl::StatusOr<std::vector<model::AgentTask>> task = mongodb::FindAllAs<model::AgentTask>(
        mongo::Background(), db_->agent_task,
        Doc{{"_id", ObjectId::FromHex(unit.task_id).value_or(ObjectId())}});
    if (!execution.ok() || execution->empty() || !task.ok() || task->empty()) return;
    // The page names the picked result as the run list shows it: a path under the origin.
    const std::string image = ShownImage(u, unit);
    // Empty when the API does not list the result, for instance because its run is not on the
    // first page.
    if (image.empty()) return;
    json params = {{"agentName", "replicate"},
                   {"paramType", "prompt"},
                   {"image", image},
                   {"replicateFromTaskNo", (*task)[0].number},
                   {"replicateFromExecuteSeq", (*execution)[0].execute_seq},
                   {"replicateFromUnitId", unit.id.ToHex()},
                   {"replicateFromImage", image},
                   {"replicateFromTaskAgentName", (*task)[0].agent_name}};
    const json made = Post(u, "/api/v1/agent/task/save", params);
    // The source is the user's own finished, clean result, named as shown: only a parameter
    // refusal says the API refused its own address.
    if (made.is_object() && made.value("code", "") == "2002") {
      Add("replicate-refused", unit.id.ToHex(), absl::StrCat(image, ": ", made.dump()));
    }
    const std::string id = Data(made).value("taskId", "");
    if (id.size() != 24) return;
    // Counted once the API has returned an id, so the summary tells whether this path was
    // exercised at all.
    ++replicates_saved_;
    u.tasks.push_back({id, "replicate"});
    params.update({{"taskId", id}, {"posPrompt", "the same bag on a beach"}});
    Post(u, "/api/v1/agent/task/save", params);
    // A replicate run repaints the area the user marks on the result.
    Post(u, "/api/v1/agent/task/saveMask",
         {{"taskId", id}, {"mask", "data:image/png;base64," + Base64Encode(mask_)}});
    Execute(u, u.tasks.back());
  }

  // The first image of the unit as the task's run list shows it; empty when it is not listed.
  std::string ShownImage(const User& u, const model::AgentTaskExecutionUnit& unit) {
    // Asks for the first page of the task's runs and looks for the execution, then for the unit
    // inside it.
    json runs = Data(Post(u, "/api/v1/agent/task/executions", {{"taskId", unit.task_id}, {"page", 1}}));
    for (const json& e : runs.value("list", json::array())) {
      if (e.value("executionId", "") != unit.execution_id) continue;
      for (const json& r : e.value("result", json::array())) {
        if (r.value("id", "") == unit.id.ToHex()) return r.value("finalImage", "");
      }
    }
    return "";
  }

  // The user saves an own task under another category's name: the save is refused and the task
  // keeps its category and parameters (it would otherwise run as neither).
  void SaveOtherCategory(User& u, const TaskRef& t, uint32_t which) {
    // Sends a save that names a category the task does not have, and compares the stored task
    // before and after. An accepted save and a changed task are separate findings, so a request
    // that is refused but still writes something is caught too.
    std::vector<std::pair<const char*, const char*>> others;
    for (const auto& c : kCategories) {
      // Leaves five of the six categories. For a product task they are model, text2image,
      // replicate, image2image and accessory, so which = 7 takes index 2, replicate.
      if (t.agent != c.first) others.push_back(c);
    }
    const auto [agent, type] = others[which % others.size()];
    // Reads just the category and the parameters; other fields may change legitimately while the
    // task is running and would cause false findings.
    auto read = [&]() -> std::optional<Doc> {
      absl::StatusOr<std::optional<Doc>> task = db_->agent_task.FindOne(
          mongo::Background(), Doc{{"_id", ObjectId::FromHex(t.id).value_or(ObjectId())}},
          {.projection = Doc{{"agentName", 1}, {"requestParams", 1}}});
      if (!task.ok() || !task->has_value()) return std::nullopt;
      return **task;
    };
    const std::optional<Doc> before = read();
    const json answer = Post(u, "/api/v1/agent/task/save",
                             {{"taskId", t.id},
                              {"agentName", agent},
                              {"paramType", type},
                              {"image", "/nativefile/upload/another-category.png"},
                              {"posPrompt", "a saved prompt of another category"},
                              {"sdCheckpoint", checkpoints_[0]},
                              {"sdSamplingMethod", "Eulera"}});
    if (options_.verbose) std::cerr << "[explore]   save as " << agent << " " << t.id << ": " << answer.dump().substr(0, 300) << "\n";
    const std::optional<Doc> after = read();
    if (Succeeded(answer)) {
      Add("other-category-save", t.id, absl::StrCat("a save as ", agent, " of a ", t.agent, " task was accepted"));
    } else if (answer.is_object() && answer.value("code", "") == "2002") {
      // Counted for the summary, to show that refusals really happened and the check was not
      // merely quiet.
      ++other_category_refused_;
    }
    // Compared only when both reads worked; a failed read says nothing about the task.
    if (before && after && !(*before == *after)) {
      Add("other-category-save-changed", t.id,
          absl::StrCat("a save as ", agent, " changed the ", t.agent, " task: ", after->ToJson()));
    }
  }

  // The user reaches for the other user's task through the API: nothing of it may change.
  void Intrude(User& u, const User& owner, const TaskRef& t, uint32_t how) {
    // Captures the owner's task and how many runs it has. Taken before and after the request, the
    // two views show what the request changed, whatever the API answered.
    auto read = [&]() -> std::optional<std::pair<model::AgentTask, size_t>> {
      absl::StatusOr<std::vector<model::AgentTask>> task = mongodb::FindAllAs<model::AgentTask>(
          mongo::Background(), db_->agent_task, Doc{{"_id", ObjectId::FromHex(t.id).value_or(ObjectId())}});
      absl::StatusOr<std::vector<model::AgentTaskExecution>> runs =
          mongodb::FindAllAs<model::AgentTaskExecution>(mongo::Background(), db_->agent_task_execution,
                                                        Doc{{"taskId", t.id}});
      if (!task.ok() || task->empty() || !runs.ok()) return std::nullopt;
      return std::make_pair((*task)[0], runs->size());
    };
    const auto before = read();
    // 0 renames, 1 deletes and 2 runs; how = 4 therefore sends a delete.
    switch (how % 3) {
      case 0: Post(u, "/api/v1/agent/task/rename", {{"taskId", t.id}, {"name", "intruder"}}); break;
      case 1: Call(u, "POST", "/api/v1/agent/task/delete?taskId=" + t.id); break;
      case 2: Execute(u, t); break;
    }
    const auto after = read();
    if (!before || !after) return;
    if (after->first.uid != owner.uid) Add("cross-user-owner", t.id, "the task changed owner");
    // The earlier state is compared as well, so that a task that was deleted before the request is
    // not blamed on it.
    if (after->first.is_deleted && !before->first.is_deleted) {
      Add("cross-user-delete", t.id, "another user's delete request deleted the task");
    }
    // The name must be the intruder's and must be new: a task already called that from an earlier
    // intrusion does not count again.
    if (after->first.name != before->first.name && after->first.name == "intruder") {
      Add("cross-user-rename", t.id, "another user's rename request renamed the task");
    }
    if (after->second > before->second) {
      Add("cross-user-run", t.id, "another user's run request ran the task");
    }
  }

  void HealWebuis() {
    for (int n = 1; n <= 2; ++n) {
      // The faults are lifted before the interrupt, so that a generation starting right after it
      // does not hang in its turn.
      Control(standins::system::WebuiPort(n), "/_standin/faults",
              {{"generate_status", 200}, {"generate_hang", false}});
      // A generation that hangs is ended, as someone at the web UI would.
      Control(standins::system::WebuiPort(n), "/sdapi/v1/interrupt", json::object());
    }
  }
  // Turns off the one fail point that both kinds of database fault use, so it ends whichever of
  // them is active.
  void HealMongo() { FailPoint(Doc{{"configureFailPoint", "failCommand"}, {"mode", "off"}}); }
  void HealStore() {
    Control(standins::system::kFileUploadPort, "/_standin/faults",
            {{"upload_delay_ms", 0}, {"get_delay_ms", 0}});
  }

  // ---- the checks ----

  void Add(const std::string& kind, const std::string& id, const std::string& detail) {
    // Reports a kind of problem once per id. The checks run after every step and would otherwise
    // repeat a lasting violation; what is kept is the first sighting, with the step that is
    // closest to its cause.
    if (!reported_.insert(kind + " " + id).second) return;
    result_.findings.push_back({kind, absl::StrCat(id, ": ", detail), step_});
    if (options_.verbose) std::cerr << "[explore] finding " << kind << " " << id << ": " << detail << "\n";
  }

  // Runs after each step while work may still be in flight. It looks at the processes, at the
  // accounting violations that hold at any moment, at final states, packages and what the pages
  // show.
  void CheckStep() {
    for (const std::string& name : system_->ProcessNames()) {
      if (!system_->Running(name)) Add("process-down", name, "stopped without being killed");
    }
    if (!second_web_.Running()) Add("process-down", "web-second-user", "stopped without being killed");
    for (const User& u : users_) {
      absl::StatusOr<AccountingReport> report = CheckAccounting(*db_, u.before, {});
      // A check that fails to run is passed over here, as another follows after the next step; in
      // Settle the same failure becomes a finding.
      if (report.ok()) {
        for (const Violation& v : report->violations) {
          if (HoldsAtAnyMoment(v.kind)) Add(v.kind, v.id, v.detail);
        }
      }
      CheckFinalStatesStay(u);
      CheckPackages(u);
    }
    CheckVisibility();
  }

  // A unit or record that reached a final state never leaves it for another.
  void CheckFinalStatesStay(const User& u) {
    absl::StatusOr<std::vector<model::AgentTaskExecutionUnit>> units =
        mongodb::FindAllAs<model::AgentTaskExecutionUnit>(mongo::Background(), db_->agent_task_execution_unit,
                                                          Doc{{"uid", u.uid}});
    if (units.ok()) {
      for (const auto& unit : *units) {
        if (unit.status != "Success" && unit.status != "Failed") continue;
        // emplace leaves an existing entry alone, so the map keeps the first final status seen. A
        // unit stored as Success that is Failed after a later step is reported as "Success" became
        // "Failed".
        auto [it, first] = unit_final_.emplace(unit.id.ToHex(), unit.status);
        if (!first && it->second != unit.status) {
          Add("unit-final-changed", unit.id.ToHex(), absl::StrCat("\"", it->second, "\" became \"", unit.status, "\""));
        }
      }
    }
    absl::StatusOr<std::vector<model::UserPowerUsageRecord>> records =
        mongodb::FindAllAs<model::UserPowerUsageRecord>(mongo::Background(), db_->user_power_usage_record,
                                                        Doc{{"userId", u.uid}});
    if (records.ok()) {
      for (const auto& r : *records) {
        if (r.status != model::power_usage_status::kConsumed &&
            r.status != model::power_usage_status::kCancelled) {
          continue;
        }
        // The same scheme for power usage records, where consumed and cancelled are the final
        // states.
        auto [it, first] = record_final_.emplace(r.id.ToHex(), r.status);
        if (!first && it->second != r.status) {
          Add("record-final-changed", r.id.ToHex(), absl::StrCat("\"", it->second, "\" became \"", r.status, "\""));
        }
      }
    }
  }

  // No package ever holds more than it was granted, nor less than nothing; an expired one is
  // never touched.
  void CheckPackages(const User& u) {
    // Compares each package with its balance in the opening snapshot. A failed read skips the
    // check for this time.
    absl::StatusOr<std::vector<model::UserPowerPackage>> packages =
        mongodb::FindAllAs<model::UserPowerPackage>(mongo::Background(), db_->user_power_package,
                                                    Doc{{"userId", u.uid}});
    if (!packages.ok()) return;
    const auto now = Clock::now();
    for (const auto& p : *packages) {
      auto start = u.before.package_balances.find(p.id);
      if (start == u.before.package_balances.end()) continue;  // reported by the accounting check
      // Spending and refunds may move the balance between zero and its start: a package that began
      // with 200 may hold 150, but 210 means that more came back than was taken.
      if (p.balance > start->second) {
        Add("package-over-grant", p.id.ToHex(), absl::StrCat("balance ", p.balance, " above its start ", start->second));
      }
      if (p.balance < 0) Add("package-negative", p.id.ToHex(), absl::StrCat("balance ", p.balance));
      // Catches both spending from a lapsed package and paying back into it, since any difference
      // from the start counts.
      if (p.expired_time.ToChrono() < now && p.balance != start->second) {
        Add("package-expired-used", p.id.ToHex(), absl::StrCat("expired, balance ", p.balance, " of ", start->second));
      }
    }
  }

  // Each user's pages show only that user's tasks, runs and stars.
  void CheckVisibility() {
    for (size_t i = 0; i < users_.size(); ++i) {
      const User& u = users_[i];
      // Works because there are exactly two users: 1 - 0 is 1 and 1 - 1 is 0.
      const User& other = users_[1 - i];
      std::set<std::string> theirs, own;
      // Deleted tasks are included, for they must not show up on the other user's pages either.
      for (const TaskRef& t : other.tasks) theirs.insert(t.id);
      for (const TaskRef& t : u.tasks) own.insert(t.id);
      // These are the categories in which the runner creates tasks.
      for (const char* agent : {"product", "model", "text2image", "replicate"}) {
        json list = Data(Post(u, "/api/v1/agent/task/list", {{"agentName", agent}, {"page", 1}}));
        for (const json& t : list.value("list", json::array())) {
          // Takes "taskId" where the entry has one and "id" otherwise.
          const std::string id = t.value("taskId", t.value("id", ""));
          if (theirs.count(id)) Add("cross-user-task", id, "listed for the other user");
          // Own tasks do show, so an empty list is not what keeps the check quiet.
          if (own.count(id)) ++own_tasks_listed_;
        }
      }
      if (other.tasks.empty()) continue;
      // Probes one of the other user's tasks per call and moves on through the list with the
      // counter, which keeps the number of requests per step constant as the lists grow.
      const std::string& id = other.tasks[step_count_++ % other.tasks.size()].id;
      json runs = Data(Post(u, "/api/v1/agent/task/executions", {{"taskId", id}, {"page", 1}}));
      // A refusal passes: Data turns it into an empty object, whose list is empty. Only entries
      // that are really shown make a finding.
      if (runs.is_object() && !runs.value("list", json::array()).empty()) {
        Add("cross-user-run-shown", id, "the other user sees its runs");
      }
      json stars = Data(Post(u, "/api/v1/agent/task/executionStars", {{"taskId", id}}));
      if (stars.is_array() && !stars.empty()) Add("cross-user-star", id, "the other user sees its stars");
    }
  }

  // Heals every fault, waits until the work is at rest and runs the whole check for each user.
  void Settle() {
    // The faults go first, and processes that are down are started next, because work cannot come
    // to rest while either is in the way.
    HealMongo();
    HealWebuis();
    HealStore();
    for (const std::string& name : system_->ProcessNames()) {
      if (!system_->Running(name)) (void)system_->Restart(name);
    }
    // Collected once, as no step starts a run from here on. These batches would otherwise hold up
    // the wait until its limit and then be reported as unfinished.
    const std::set<std::string> saved_only = BatchesNeverRun();
    // At rest means that no unit, execution, record or batch is still open. Other violations do
    // not prolong the wait, since waiting would not mend them.
    auto at_rest = [&](const AccountingReport& r) {
      for (const Violation& v : r.violations) {
        if (v.kind == violation::kBatchNotFinished && saved_only.count(v.id)) continue;
        if (v.kind == violation::kUnitNotFinal || v.kind == violation::kExecutionNotFinished ||
            v.kind == violation::kRecordOpen || v.kind == violation::kBatchNotFinished) {
          return false;
        }
      }
      return true;
    };
    // One deadline serves both users. Running into it is not an error in itself: the check below
    // still runs, and work that is still open then appears as findings.
    const auto deadline = std::chrono::steady_clock::now() + options_.settle_limit;
    for (const User& u : users_) {
      while (std::chrono::steady_clock::now() < deadline) {
        absl::StatusOr<AccountingReport> r = CheckAccounting(*db_, u.before, {});
        if (r.ok() && at_rest(*r)) break;
        std::this_thread::sleep_for(milliseconds(250));
      }
    }
    // A late second settlement by a worker that outlived its fault shows a little later.
    std::this_thread::sleep_for(seconds(2));
    for (const User& u : users_) {
      absl::StatusOr<AccountingReport> report = CheckAccounting(*db_, u.before, {});
      if (!report.ok()) {
        Add("check-failed", u.uid, report.status().ToString());
        continue;
      }
      // Drops the batches that were saved but never run, by the same rule that at_rest applies.
      std::erase_if(report->violations, [&](const Violation& v) {
        return v.kind == violation::kBatchNotFinished && saved_only.count(v.id);
      });
      if (options_.verbose) std::cerr << "[explore] user " << u.uid << ": " << report->Summary() << "\n";
      // The user's number comes from its position in the vector, which works because u is a
      // reference to the element and not a copy.
      absl::StrAppend(&result_.summary, result_.summary.empty() ? "" : "; ", "user ", &u - users_.data(),
                      ": ", report->executions, " executions, ", report->units, " units (",
                      report->succeeded, " Success, ", report->failed, " Failed, ", report->suspended,
                      " suspended), ", report->batches, " batches");
      // No filter by kind here, unlike in CheckStep: with the work at rest, each remaining
      // violation is a finding.
      for (const Violation& v : report->violations) Add(v.kind, v.id, Annotate(v));
      CheckPackages(u);
    }
    CheckVisibility();
    absl::StrAppend(&result_.summary, "; own tasks listed ", own_tasks_listed_, " times; ",
                    replicates_saved_, " replicates saved, ", ReplicateRuns(), " replicate runs; ",
                    other_category_refused_, " saves under another category refused");
  }

  // Counts the executions stored for the replicate tasks, deleted ones included. It feeds the
  // summary only, so a count that fails is taken as 0.
  int64_t ReplicateRuns() const {
    int64_t runs = 0;
    for (const User& u : users_) {
      for (const TaskRef& t : u.tasks) {
        if (t.agent != "replicate") continue;
        runs += db_->agent_task_execution.CountDocuments(mongo::Background(), Doc{{"taskId", t.id}})
                    .value_or(0);
      }
    }
    return runs;
  }

  // Batch tasks saved but never run: they wait in "init" for a run that never comes, and rightly.
  std::set<std::string> BatchesNeverRun() {
    std::set<std::string> ids;
    absl::StatusOr<std::vector<model::AgentBatchTask>> batches = mongodb::FindAllAs<model::AgentBatchTask>(
        mongo::Background(), db_->agent_batch_task, Doc{{"status", "init"}});
    // After a failed read no batch is exempt, so never-run batches are then waited for and
    // reported.
    if (!batches.ok()) return ids;
    for (const auto& b : *batches) {
      bool ran = false;
      // A single split with an execution id is enough to show that the batch was run.
      for (const auto& split : b.split_params) ran = ran || !split.execution_id.empty();
      if (!ran) ids.insert(b.id.ToHex());
    }
    return ids;
  }

  // Marks a batch that never ends because a split's run was ended with an error before it
  // generated (a known open fault), so that a report tells it apart from new ones.
  std::string Annotate(const Violation& v) {
    // Other kinds keep their detail unchanged. For these two the violation's id is that of the
    // batch, which is looked up to inspect its splits.
    if (v.kind != violation::kBatchNotFinished && v.kind != violation::kBatchCount) return v.detail;
    absl::StatusOr<std::vector<model::AgentBatchTask>> batch = mongodb::FindAllAs<model::AgentBatchTask>(
        mongo::Background(), db_->agent_batch_task, Doc{{"_id", ObjectId::FromHex(v.id).value_or(ObjectId())}});
    if (!batch.ok() || batch->empty()) return v.detail;
    for (const auto& split : (*batch)[0].split_params) {
      absl::StatusOr<ObjectId> id = ObjectId::FromHex(split.execution_id);
      // A split that was never run has no valid execution id and is passed over.
      if (!id.ok()) continue;
      absl::StatusOr<std::optional<Doc>> e =
          db_->agent_task_execution.FindOne(mongo::Background(), Doc{{"_id", *id}});
      // The presence of the field decides, not its content. The first split found this way
      // supplies the message.
      if (e.ok() && e->has_value() && (*e)->Has("errorMsg")) {
        return absl::StrCat(v.detail, " [a split's execution ended with an error before generating: ",
                            (*e)->GetUtf8("errorMsg").value_or(""), "]");
      }
    }
    return v.detail;
  }

  const Schedule& schedule_;
  const RunOptions& options_;
  RunResult result_;
  // Declared before the client and the second `web`, so that it is destroyed after them should
  // Finish not have run; members are destroyed in reverse order.
  std::unique_ptr<LocalSystem> system_;
  std::unique_ptr<mongodb::KavrelMongoDB> db_;
  kavrel::testing::ChildProcess second_web_;
  std::vector<User> users_;
  std::vector<std::string> checkpoints_;
  std::string photo_, mask_;
  // First final status seen, by hex id; see CheckFinalStatesStay.
  std::map<std::string, std::string> unit_final_, record_final_;
  // Pairs of kind and id already reported, which Add uses to drop repeats.
  std::set<std::string> reported_;
  int step_ = -1;
  // Advances with each probe in CheckVisibility rather than with each step; it chooses which of
  // the other user's tasks to probe.
  size_t step_count_ = 0;
  int64_t own_tasks_listed_ = 0;
  int64_t replicates_saved_ = 0;
  int64_t other_category_refused_ = 0;
};

}  // namespace

// Gives, for example, "execute u1 a=42 b=7": enough to tell what a step did, since its choices
// derive from these numbers.
std::string Describe(const Step& step) {
  return absl::StrCat(OpName(step.op), " u", step.user, " a=", step.a, " b=", step.b);
}

// The same seed and length give the same schedule. Each round takes four numbers from the first
// generator and five from the second, whatever comes of them, so one decision never shifts the
// draws that follow. The result may hold more than length steps because of the extra ones.
Schedule DrawSchedule(uint64_t seed, int length) {
  Schedule s;
  s.seed = seed;
  std::mt19937_64 rng(seed);
  std::mt19937_64 later(seed ^ kLaterKindsSalt);
  int total = 0;
  for (const auto& [op, w] : kWeights) total += w;
  for (int i = 0; i < length; ++i) {
    // Walks the weights, subtracting until the number falls inside one. A pick of 22 passes
    // category task (9), playground task (4) and batch (8), leaving 1, which is below 16: execute.
    // The weights add up to 92, so execute comes up in about 17 of 100 steps.
    int pick = static_cast<int>(rng() % static_cast<uint64_t>(total));
    Op op = Op::kWait;
    for (const auto& [o, w] : kWeights) {
      if (pick < w) {
        op = o;
        break;
      }
      pick -= w;
    }
    // Initialisers in braces are evaluated from left to right, so user, a and b take their numbers
    // in this order. Reordering them would change what existing seeds produce.
    Step step{.op = op,
              .user = static_cast<int>(rng() % 2),
              .a = static_cast<uint32_t>(rng() % 100000),
              .b = static_cast<uint32_t>(rng() % 100000)};
    s.steps.push_back(step);
    // In a fresh schedule a step's kept entry equals its own position; Keep later stores positions
    // in the full schedule here.
    s.kept.push_back(static_cast<int>(s.kept.size()));
    // Drawn the same way after every step, whatever it decides, so that the later kinds' steps
    // of a seed stay where they are.
    const uint64_t chance = later() % kLaterKindsOdds;
    // Drawn even while the list has a single entry, so that the generator advances by the same
    // amount each round.
    const Op kind = kLaterKinds[later() % std::size(kLaterKinds)];
    Step extra{.op = kind,
               .user = static_cast<int>(later() % 2),
               .a = static_cast<uint32_t>(later() % 100000),
               .b = static_cast<uint32_t>(later() % 100000)};
    if (chance == 0) {
      s.steps.push_back(extra);
      s.kept.push_back(static_cast<int>(s.kept.size()));
    }
  }
  return s;
}

// Builds a shorter schedule from positions in full.steps, in the order given. Positions outside
// the range are skipped: with ten steps, {0, 5, 99} keeps steps 0 and 5. The seed is carried over
// because the database faults derive their own seeds from it.
Schedule Keep(const Schedule& full, const std::vector<int>& keep) {
  Schedule s;
  s.seed = full.seed;
  for (int i : keep) {
    if (i < 0 || i >= static_cast<int>(full.steps.size())) continue;
    s.steps.push_back(full.steps[i]);
    s.kept.push_back(i);
  }
  return s;
}

// The runner lives for this one call, so the references it holds to the caller's schedule and
// options stay valid throughout.
RunResult RunSchedule(const Schedule& schedule, const RunOptions& options) {
  return Runner(schedule, options).Run();
}

}  // namespace kavrel::e2e::explore
