/*
 * Connects to MongoDB at start-up and keeps the resulting store reachable for the rest of the
 * process. InitKavrelDDB passes the settings to NewMongoDB, wraps the connected pool in a store
 * whose constructor opens the handles, and publishes it through Install. Readers reach it through
 * MainDB, which loads one atomic pointer and takes no lock; the mutex only orders installers.
 * Installed stores are never freed, so a reference from MainDB stays valid after a replacement.
 */
#include "appserver/pkg/mongodb/mongodb.h"

#include <atomic>
#include <cstdlib>
#include <vector>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/mongodb/command_monitor.h"
#include "base/mutex.h"

namespace kavrel::mongodb {

absl::StatusOr<MongoDatabase> NewMongoDB(const std::string& url, const std::string& db_name,
                                         int connect_timeout, int timeout) {
  log::Infof("begin init mongo.");
  mongo::PoolOptions options;
  options.uri = url;
  // Zero or a negative value leaves the pool's own default in place; the same holds for the
  // operation time-out.
  if (connect_timeout > 0) options.connect_timeout = std::chrono::seconds(connect_timeout);
  if (timeout > 0) {
    // The operation time-out bounds every command and, as with the driver's client-wide
    // time-out, server selection too: an unreachable server fails within it.
    options.socket_timeout = std::chrono::seconds(timeout);
    options.server_selection_timeout = std::chrono::seconds(timeout);
  }
  // The hooks travel inside the options, so they must be set before the options are moved into the
  // pool.
  options.hooks = MongoCommandMonitor::Default().Hooks();
  absl::StatusOr<std::unique_ptr<mongo::Pool>> pool = mongo::Pool::Create(std::move(options));
  if (!pool.ok()) {
    log::Errorf("connect to mongodb error , %v", pool.status());
    return pool.status();
  }
  // Creating the pool only proves that the connection string is accepted. The ping is the first
  // step that needs a server to answer, so an unreachable one is reported here.
  if (absl::Status ping = (*pool)->Ping(); !ping.ok()) {
    log::Errorf("ping mongodb error , %v", ping);
    return ping;
  }
  log::Infof("MongoDB[%v] init successfully.", db_name);
  return MongoDatabase{std::move(*pool), db_name};
}

namespace {

mongo::Collection Open(const MongoDatabase& db, std::string_view name) {
  return db.database().GetCollection(
      std::string(name), {.write_concern = mongo::WriteConcern::Majority(kWriteTimeout)});
}

struct MainDBSlot {
  Mutex mu;
  std::atomic<KavrelMongoDB*> current{nullptr};
  // Replaced stores stay alive: other threads may still hold their handles.
  std::vector<std::unique_ptr<KavrelMongoDB>> owned ABSL_GUARDED_BY(mu);
};

// Allocated on first use and never deleted, so no destructor runs at exit while other threads may
// still read the store.
MainDBSlot& Slot() {
  static MainDBSlot* slot = new MainDBSlot;
  return *slot;
}

void Install(std::unique_ptr<KavrelMongoDB> db) {
  MainDBSlot& slot = Slot();
  MutexLock lock(slot.mu);
  // The release store pairs with the acquire load in MainDB: a thread that sees the pointer also
  // sees the fully built store. It must come before the push_back, which empties `db`.
  slot.current.store(db.get(), std::memory_order_release);
  slot.owned.push_back(std::move(db));
}

}  // namespace

// The handles are opened from the member `db_`, since the parameter has already been moved from.
KavrelMongoDB::KavrelMongoDB(MongoDatabase db)
    : db_(std::move(db)),
      agent_task(Open(db_, kAgentTaskCollection)),
      agent_batch_task(Open(db_, kAgentBatchTaskCollection)),
      agent_task_execution(Open(db_, kAgentTaskExecutionCollection)),
      agent_task_execution_unit(Open(db_, kAgentTaskExecutionUnitCollection)),
      async_task(Open(db_, kAsyncTaskCollection)),
      upscale_task(Open(db_, kUpscaleTaskCollection)),
      image_segment(Open(db_, kImageSegmentCollection)),
      image_segment_body(Open(db_, kImageSegmentBodyCollection)),
      face_detect_task(Open(db_, kFaceDetectTaskCollection)),
      my_star(Open(db_, kMyStarCollection)),
      excellent_example(Open(db_, kExcellentExampleCollection)),
      user_badge(Open(db_, kUserBadgeCollection)),
      showcase_badge(Open(db_, kShowcaseBadgeCollection)),
      upload_record(Open(db_, kUploadRecordCollection)),
      id_seq(Open(db_, kIdSeqCollection)),
      merchant_record(Open(db_, kMerchantCollection)),
      plan(Open(db_, kPlanCollection)),
      user_plan(Open(db_, kUserPlanCollection)),
      user_api_plan(Open(db_, kUserApiPlanCollection)),
      user_power_package(Open(db_, kUserPowerPackageCollection)),
      user_power_usage_record(Open(db_, kUserPowerUsageRecordCollection)),
      fashion_models(Open(db_, kFashionModelsCollection)),
      tags(Open(db_, kTagsCollection)),
      nsfw_word_record(Open(db_, kNsfwWordCollection)),
      locations(Open(db_, kLocationsCollection)) {}

KavrelMongoDB& MainDB() {
  KavrelMongoDB* db = Slot().current.load(std::memory_order_acquire);
  if (db == nullptr) {
    log::Fatalf("MainDB used before InitKavrelDDB");
  }
  return *db;
}

bool HasMainDB() { return Slot().current.load(std::memory_order_acquire) != nullptr; }

void InitKavrelDDB(const configs::MongoSettings& settings) {
  // Recording starts before the client exists, so no command can be sent ahead of it.
  if (const std::string& shapes = settings.query_shape_log; !shapes.empty()) {
    if (absl::Status recording = MongoCommandMonitor::Default().RecordQueryShapes(shapes);
        !recording.ok()) {
      log::Errorf("record query shapes error , %v", recording);
    }
  }
  absl::StatusOr<MongoDatabase> db =
      NewMongoDB(settings.url, settings.db_name, static_cast<int>(settings.connect_timeout.count()),
                 static_cast<int>(settings.timeout.count()));
  // The dereference below relies on Fatalf not returning.
  if (!db.ok()) {
    log::Fatalf("%v", db.status());
  }
  Install(std::make_unique<KavrelMongoDB>(*std::move(db)));
}

void SetMainDBForTest(std::unique_ptr<KavrelMongoDB> db) { Install(std::move(db)); }

}  // namespace kavrel::mongodb
