// The MongoDB store of `web` and `scheduler`: one client pool, one database, one handle per
// collection, the command monitor, and ExecuteWithTransaction.
//
// Start-up (after the settings are loaded, before the id sequences):
//
//   kavrel::mongodb::InitKavrelDDB(settings.mongodb);   // stops the program when unreachable
//   kavrel::mongodb::MainDB().agent_task.InsertOne(mongo::Background(), codec::ToBson(task));
//   MainDB().ExecuteWithTransaction(ctx, [&](mongo::Session& s) -> absl::Status { ... });
//
// Every collection handle writes with write concern "majority" and a 3-second write time-out;
// no read concern or read preference is set (the client's defaults apply). Inside a transaction
// the transaction's concern applies.
//
// Thread-safety: MainDB() is set once during start-up, before any task uses it, and only read
// afterwards; the store, its pool and all handles are safe for concurrent use. Every operation
// blocks (see driver/pool.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/driver/collection.h"
#include "appserver/pkg/mongodb/driver/pool.h"
#include "appserver/pkg/mongodb/driver/session.h"
#include "appserver/pkg/mongodb/transaction.h"

namespace kavrel::configs {
struct MongoSettings;
}  // namespace kavrel::configs

namespace kavrel::mongodb {

// Collection names.
inline constexpr std::string_view kAgentTaskCollection = "img2img_task";
inline constexpr std::string_view kAgentBatchTaskCollection = "agent_batch_task";
inline constexpr std::string_view kAgentTaskExecutionCollection = "img2img_task_execution";
inline constexpr std::string_view kAgentTaskExecutionUnitCollection = "img2img_task_execution_unit";
inline constexpr std::string_view kAsyncTaskCollection = "async_task";
inline constexpr std::string_view kUpscaleTaskCollection = "upscale_task";
inline constexpr std::string_view kImageSegmentCollection = "image_segment_new";
inline constexpr std::string_view kImageSegmentBodyCollection = "image_segment_body";
inline constexpr std::string_view kFaceDetectTaskCollection = "face_detect_task";
inline constexpr std::string_view kMyStarCollection = "my_star";
inline constexpr std::string_view kExcellentExampleCollection = "excellent_example";
inline constexpr std::string_view kUserBadgeCollection = "user_badge_record";
inline constexpr std::string_view kShowcaseBadgeCollection = "showcase_badge_record";
inline constexpr std::string_view kUploadRecordCollection = "upload_files";
inline constexpr std::string_view kIdSeqCollection = "id_seq";
inline constexpr std::string_view kMerchantCollection = "merchant";
inline constexpr std::string_view kPlanCollection = "plan";
inline constexpr std::string_view kUserPlanCollection = "user_plan";
inline constexpr std::string_view kUserApiPlanCollection = "user_api_plan";
inline constexpr std::string_view kUserPowerPackageCollection = "user_power_package";
inline constexpr std::string_view kUserPowerUsageRecordCollection = "user_power_usage_record";
inline constexpr std::string_view kFashionModelsCollection = "models";
inline constexpr std::string_view kTagsCollection = "tags";
inline constexpr std::string_view kNsfwWordCollection = "NSFW_word";
inline constexpr std::string_view kLocationsCollection = "templates";

// The write concern of every collection handle.
inline constexpr std::chrono::milliseconds kWriteTimeout{3000};

// A connected database: the client pool and the database name.
struct MongoDatabase {
  std::unique_ptr<mongo::Pool> pool;
  std::string name;

  mongo::Database database() const { return pool->GetDatabase(name); }
};

// Connects and pings: logs "begin init mongo.", applies the connection string `url`, the connect
// time-out and the operation time-out (whole seconds; the latter also bounds server selection,
// so an unreachable server fails within it) and the process command monitor, pings with primary
// read preference and logs "MongoDB[%v] init successfully.". Failures are logged as
// "connect to mongodb error , %v" (the connection string is rejected) or
// "ping mongodb error , %v" and returned.
absl::StatusOr<MongoDatabase> NewMongoDB(const std::string& url, const std::string& db_name,
                                         int connect_timeout, int timeout);

// `kavrelMongoDB`: the store object, one per program.
class KavrelMongoDB {
 public:
  // Opens every collection handle on `db`'s database (init).
  explicit KavrelMongoDB(MongoDatabase db);
  KavrelMongoDB(const KavrelMongoDB&) = delete;
  KavrelMongoDB& operator=(const KavrelMongoDB&) = delete;

  mongo::Database database() const { return db_.database(); }
  mongo::Pool& pool() const { return *db_.pool; }

  // Forwards to the package-level ExecuteWithTransaction with this store's database.
  absl::Status ExecuteWithTransaction(mongo::Ctx ctx, const TransactionFn& fn) const {
    return mongodb::ExecuteWithTransaction(ctx, database(), fn);
  }
  template <typename Fn>
    requires internal::IsStatusOr<std::invoke_result_t<Fn&, mongo::Session&>>::value
  std::invoke_result_t<Fn&, mongo::Session&> ExecuteWithTransaction(mongo::Ctx ctx,
                                                                    Fn&& fn) const {
    return mongodb::ExecuteWithTransaction(ctx, database(), std::forward<Fn>(fn));
  }

 private:
  // Declared first: the handles point at the pool, so it must be built before and destroyed
  // after them.
  MongoDatabase db_;

 public:
  // Collection handles (collection, document type in appserver/pkg/mongodb/model).
  const mongo::Collection agent_task;                 // "img2img_task", AgentTask
  const mongo::Collection agent_batch_task;           // "agent_batch_task", AgentBatchTask
  const mongo::Collection agent_task_execution;       // "img2img_task_execution"
  const mongo::Collection agent_task_execution_unit;  // "img2img_task_execution_unit"
  const mongo::Collection async_task;                 // "async_task", AsyncTask
  const mongo::Collection upscale_task;               // "upscale_task", UpscaleTask
  const mongo::Collection image_segment;              // "image_segment_new", ImageSegment
  const mongo::Collection image_segment_body;         // "image_segment_body", ImageSegmentBody
  const mongo::Collection face_detect_task;           // "face_detect_task", FaceDetectTask
  const mongo::Collection my_star;                    // "my_star", MyStar
  const mongo::Collection excellent_example;          // "excellent_example", ExcellentExample
  const mongo::Collection user_badge;                 // "user_badge_record", UserBadge
  const mongo::Collection showcase_badge;             // "showcase_badge_record", ShowcaseBadge
  const mongo::Collection upload_record;              // "upload_files", UploadRecord
  const mongo::Collection id_seq;                     // "id_seq", IdSeq
  const mongo::Collection merchant_record;            // "merchant", MerchantDoc
  const mongo::Collection plan;                       // "plan", Plan
  const mongo::Collection user_plan;                  // "user_plan", UserPlan
  const mongo::Collection user_api_plan;              // "user_api_plan", UserApiPlan
  const mongo::Collection user_power_package;         // "user_power_package", UserPowerPackage
  const mongo::Collection user_power_usage_record;    // "user_power_usage_record"
  const mongo::Collection fashion_models;             // "models", AgentFashionModel
  const mongo::Collection tags;                       // "tags", Img2ImgTag
  const mongo::Collection nsfw_word_record;           // "NSFW_word", NotSafeWordRecord
  const mongo::Collection locations;                  // "templates", scene templates
};

// The program's store. Dies with a message when called before InitKavrelDDB (or
// SetMainDBForTest): that is a start-up ordering bug.
KavrelMongoDB& MainDB();
// Whether MainDB() is set.
bool HasMainDB();

// Builds MainDB from the `mongodb.*` settings: `url`, `dbName`, `connectTimeout` and `timeout`.
// With `queryShapeLog` (a file) the command monitor also appends there the shape of every query
// the process sends (MongoCommandMonitor::RecordQueryShapes); a file that cannot be opened is
// logged and skipped. When MongoDB cannot be reached or pinged the program stops at once (fatal
// log entry with the error, exit status 1), within about `mongodb.timeout`. Called once by each
// program's start-up.
void InitKavrelDDB(const configs::MongoSettings& settings);

// Installs a store as MainDB for tests (replacing any earlier one, which is kept alive: handles
// may still be in use).
void SetMainDBForTest(std::unique_ptr<KavrelMongoDB> db);

}  // namespace kavrel::mongodb
