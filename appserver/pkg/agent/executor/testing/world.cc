/*
 * Builds the surroundings that scheduler tests run in and gives them access to the stored results.
 * SetUpWorld starts the shared file store, installs settings that point at it and then a test
 * database; SeedRun needs both, since it uploads a payload and writes through MainDB. The Read
 * functions and the power queries fetch the current documents, whereas a SeededRun keeps the
 * values from its creation. Settings and database are global to the process, so a later SetUpWorld
 * replaces them for everyone.
 */
#include "appserver/pkg/agent/executor/testing/world.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "absl/time/time.h"
#include "appserver/pkg/configs/consts.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/fileserver/fileserver.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/codec/time.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/model/accounts.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/mongodb/testing/test_store.h"
#include "appserver/pkg/power/power.h"
#include "appserver/pkg/tools/tools.h"

namespace kavrel::executor::testing {
namespace {

using mongo::Doc;
using mongo::ObjectId;
using mongodb::codec::Time;

// Starts the file store on the first call and hands out the same instance afterwards. There is no
// status to return, so a failed start ends the process with a message.
standins::fileserver::FileStoreStandin& Files() {
  static standins::fileserver::FileStoreStandin* files = [] {
    auto started = standins::fileserver::FileStoreStandin::Start({});
    if (!started.ok()) {
      std::fprintf(stderr, "file-store stand-in: %s\n", started.status().ToString().c_str());
      std::abort();
    }
    // Read once per process by the env package: set before anything asks for it.
    ::setenv("APP_PORT_NUM", std::to_string((*started)->origin_port()).c_str(), 1);
    // Ownership is given up on purpose: the instance lives until the process ends and is not
    // destroyed while other static objects may still use it.
    return started->release();
  }();
  return *files;
}

}  // namespace

void InstallSettings(const std::string& upload, int origin_port, const std::string& yaml,
                     const std::function<void(configs::ConfigStore&)>& builtins) {
  // An empty text is replaced by an empty YAML mapping, so the store has a file layer without
  // entries.
  auto store = configs::ConfigStore::FromYamlText(yaml.empty() ? "{}" : yaml);
  if (!store.ok()) {
    std::fprintf(stderr, "test configuration: %s\n", store.status().ToString().c_str());
    std::abort();
  }
  configs::ApplyBuiltins(store->get());
  configs::ApplyNativeBuiltins(store->get(), std::to_string(origin_port));
  (*store)->SetBuiltin("fileserver.inferenceParams.putHost", upload + "/output/inference_params/");
  (*store)->SetBuiltin("fileserver.segmentData.putHost", upload);
  (*store)->SetBuiltin("fileserver.upload.putHost", upload + "/upload/");
  (*store)->SetBuiltin("fileserver.text2img.putHost", upload + "/output/txt2img/");
  (*store)->SetBuiltin("fileserver.img2img.putHost", upload + "/output/img2img/");
  // Runs after the upload hosts are set and before LoadSettings, so the caller's values become
  // part of the loaded settings.
  if (builtins) builtins(**store);
  absl::StatusOr<configs::Settings> settings = configs::LoadSettings(**store);
  if (!settings.ok()) {
    std::fprintf(stderr, "test configuration: %s\n", settings.status().ToString().c_str());
    std::abort();
  }
  // The three Init calls read from `settings`, so they must come before SetLoadedForTest, which
  // moves the settings away.
  fileserver::Init(settings->fileserver);
  tools::Init(settings->cdn, settings->image);
  consts::Init(*settings);
  configs::SetLoadedForTest(*std::move(settings));
}

World& SetUpWorld(std::string_view prefix, const std::string& yaml,
                  const std::function<void(configs::ConfigStore&)>& builtins) {
  // One object serves all calls. A reference kept from an earlier call sees the new database
  // pointer after the next one.
  static World world;
  // Must come before InstallSettings: the first call sets APP_PORT_NUM and supplies the upload
  // address and origin port.
  standins::fileserver::FileStoreStandin& files = Files();
  InstallSettings(files.UploadBase(), files.origin_port(), yaml, builtins);
  world.files = &files;
  world.db = &mongodb::testing::InstallTestMainDB(prefix);
  return world;
}

// Writes the user, the power package, the task, the execution and then the units with their
// reservations. The writes are not one transaction: the first error is returned and what was
// stored before it stays. Each call creates a new user, so when `setup.task_id` names an existing
// task, run.uid differs from the uid stored in that task.
absl::StatusOr<SeededRun> SeedRun(const RunSetup& setup) {
  mongodb::KavrelMongoDB& db = mongodb::MainDB();
  const Time now = Time::Now();
  SeededRun run;
  run.uid = ObjectId::Generate().ToHex();

  model::MerchantDoc user;
  absl::StatusOr<ObjectId> uid = ObjectId::FromHex(run.uid);
  if (!uid.ok()) return uid.status();
  user.id = *uid;
  user.allow_nsfw = setup.allow_nsfw;
  user.create_time = now;
  if (auto s = db.merchant_record.InsertOne(mongo::Background(), mongodb::codec::ToBson(user)); !s.ok()) {
    return s.status();
  }
  // The balance is ten times the price of the run: with price 10 and 4 units it is 400, of which
  // 40 get reserved below. max(1, units) keeps it above zero for a run without units. The package
  // began an hour ago and lasts another day, so it is valid throughout a test.
  model::UserPowerPackage package;
  package.id = ObjectId::Generate();
  package.user_id = run.uid;
  package.amount = package.balance = setup.price * std::max(1, setup.units) * 10;
  package.effective_time = now.Add(-absl::Hours(1));
  package.expired_time = now.Add(absl::Hours(24));
  package.create_time = now;
  if (auto s = db.user_power_package.InsertOne(mongo::Background(), mongodb::codec::ToBson(package));
      !s.ok()) {
    return s.status();
  }

  if (setup.task_id.empty()) {
    run.task.id = ObjectId::Generate();
    run.task.uid = run.uid;
    run.task.name = "task";
    run.task.agent_name = setup.agent_name;
    run.task.agent_version = "v1.0";
    run.task.request_params = model::AgentRequestParams{.param_type = setup.param_type,
                                                        .batch_count = setup.units};
    run.task.batch_id = setup.batch_id;
    run.task.create_time = run.task.update_time = now;
    if (auto s = db.agent_task.InsertOne(mongo::Background(), mongodb::codec::ToBson(run.task)); !s.ok()) {
      return s.status();
    }
  } else {
    absl::StatusOr<ObjectId> id = ObjectId::FromHex(setup.task_id);
    if (!id.ok()) return id.status();
    // Takes the task as it is stored now, including changes made since it was first seeded, and
    // writes nothing to it.
    absl::StatusOr<model::AgentTask> task = ReadTask(*id);
    if (!task.ok()) return task.status();
    run.task = *task;
  }

  // A reference into the result, so filling `e` also fills what the caller gets back.
  model::AgentTaskExecution& e = run.execution;
  e.id = ObjectId::Generate();
  e.uid = run.uid;
  e.task_id = run.task.id.ToHex();
  e.agent_name = setup.agent_name;
  e.agent_version = "v1.0";
  e.execute_seq = 1;
  e.source = std::string(model::source::kWorkspace);
  e.request_params = model::AgentRequestParams{.param_type = setup.param_type, .batch_count = setup.units};
  e.status = setup.execution_status;
  e.batch_id = setup.batch_id;
  e.webui_inference_options = setup.options;
  e.create_time = e.update_time = now;
  // The upload comes before the insert so that the stored execution already carries the key of its
  // payload. With an empty payload the key stays unset.
  if (!setup.payload.empty()) {
    absl::StatusOr<std::string> key = fileserver::InferenceParamsFileServer().Put(
        e.id.ToHex() + ".inferenceParams", setup.payload, {});
    if (!key.ok()) return key.status();
    e.inference_params_cos_key = *key;
  }
  if (auto s = db.agent_task_execution.InsertOne(mongo::Background(), mongodb::codec::ToBson(e)); !s.ok()) {
    return s.status();
  }
  // idx starts at 1 while the vector starts at 0: run.units[0] is the unit with idx 1.
  for (int i = 1; i <= setup.units; ++i) {
    model::AgentTaskExecutionUnit u;
    u.id = ObjectId::Generate();
    u.uid = run.uid;
    u.idx = i;
    u.agent_name = setup.agent_name;
    u.agent_version = "v1.0";
    u.task_id = e.task_id;
    u.execution_id = e.id.ToHex();
    u.status = setup.unit_status;
    u.create_time = u.update_time = now;
    if (auto s = db.agent_task_execution_unit.InsertOne(mongo::Background(), mongodb::codec::ToBson(u));
        !s.ok()) {
      return s.status();
    }
    // Power is reserved per unit, with the unit's id as biz_id. Tests pass that same id to
    // PowerStatus and CountPowerRecords to follow one unit's reservation.
    if (absl::Status s = power::UserPowerService().PreConsumeUserPower(
            mongo::Background(), {.user_id = run.uid,
                                  .amount = setup.price,
                                  .biz_type = std::string(model::power_biz_type::kGenerateImage),
                                  .biz_id = u.id.ToHex(),
                                  .description = "test"});
        !s.ok()) {
      return s;
    }
    // Moved last, because the reservation above still needs u.id.
    run.units.push_back(std::move(u));
  }
  return run;
}

absl::StatusOr<model::AgentTaskExecutionUnit> ReadUnit(const ObjectId& id) {
  return mongodb::FindOneAs<model::AgentTaskExecutionUnit>(
      mongo::Background(), mongodb::MainDB().agent_task_execution_unit, Doc{{"_id", id}});
}
absl::StatusOr<model::AgentTaskExecution> ReadExecution(const ObjectId& id) {
  return mongodb::FindOneAs<model::AgentTaskExecution>(
      mongo::Background(), mongodb::MainDB().agent_task_execution, Doc{{"_id", id}});
}
absl::StatusOr<model::AgentTask> ReadTask(const ObjectId& id) {
  return mongodb::FindOneAs<model::AgentTask>(mongo::Background(), mongodb::MainDB().agent_task,
                                              Doc{{"_id", id}});
}
absl::StatusOr<model::AgentBatchTask> ReadBatch(const ObjectId& id) {
  return mongodb::FindOneAs<model::AgentBatchTask>(
      mongo::Background(), mongodb::MainDB().agent_batch_task, Doc{{"_id", id}});
}
absl::StatusOr<Doc> ReadDoc(const mongo::Collection& collection, const Doc& filter) {
  absl::StatusOr<std::optional<Doc>> doc = collection.FindOne(mongo::Background(), filter);
  if (!doc.ok()) return doc.status();
  // The status tells whether the query ran, the optional whether a document matched. Both cases
  // end up as an error status here, so a caller checks one thing.
  if (!doc->has_value()) return mongodb::ErrNoDocuments();
  return **doc;
}

absl::StatusOr<std::string> PowerStatus(std::string_view biz_type, std::string_view biz_id) {
  // Looks at a single matching record; use CountPowerRecords where a test must notice duplicates.
  absl::StatusOr<Doc> doc = ReadDoc(mongodb::MainDB().user_power_usage_record,
                                    Doc{{"bizType", biz_type}, {"bizId", biz_id}});
  if (!doc.ok()) return doc.status();
  return doc->GetUtf8("status");
}

int64_t CountPowerRecords(std::string_view biz_type, std::string_view biz_id, std::string_view status) {
  absl::StatusOr<int64_t> n = mongodb::MainDB().user_power_usage_record.CountDocuments(
      mongo::Background(), Doc{{"bizType", biz_type}, {"bizId", biz_id}, {"status", status}});
  // -1 marks a failed query, so it cannot pass for a true count of 0.
  return n.ok() ? *n : -1;
}

}  // namespace kavrel::executor::testing
