/*
 * Stores a background task as a "Pending" record in "async_task", where the dispatcher's poll
 * finds it. Nothing here rings the dispatcher, so a caller that cannot wait for the next poll
 * calls Notify once the write is committed.
 */
#include "appserver/pkg/async_task/publisher.h"

#include "appserver/internal/log/log.h"
#include "appserver/pkg/common/sprintf.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "nlohmann/json.hpp"

namespace kavrel::async_task {

// Serves as the record's _id: "TestKind" and "retry-once" give "TestKind_retry-once", so MongoDB
// refuses a second insert of the pair while the first record exists, finished or not.
std::string AsyncTaskId(std::string_view task_type, std::string_view biz_id) {
  return common::Sprintf("%s_%s", task_type, biz_id);
}

absl::StatusOr<std::string> PublishTask(mongo::Ctx ctx, std::string_view task_type,
                                        std::string_view biz_id,
                                        const std::optional<nlohmann::json>& payload,
                                        const std::optional<PublishOptions>& options) {
  std::string payload_text;
  if (payload.has_value()) {
    try {
      // dump() throws on a string that is not valid UTF-8; the catch turns that into a status
      // before anything is written.
      payload_text = payload->dump();
    } catch (const nlohmann::json::exception& e) {
      absl::Status error = absl::InvalidArgumentError(e.what());
      log::Errorf("error occorred while marshalling task,err:%v", error);
      return error;
    }
  }
  const mongodb::codec::Time now = mongodb::codec::Time::Now();
  model::AsyncTask record;
  record.id = AsyncTaskId(task_type, biz_id);
  record.biz_id = std::string(biz_id);
  record.task_type = std::string(task_type);
  record.payload = std::move(payload_text);
  record.status = std::string(model::async_task_status::kPending);
  record.create_time = now;
  record.update_time = now;
  record.is_deleted = false;
  // Without options both fields keep the record's defaults; a max_retry of 0 still allows one
  // attempt.
  if (options.has_value()) {
    record.queue = options->queue;
    record.max_retry = options->max_retry;
  }
  absl::StatusOr<mongo::InsertOneResult> inserted =
      mongodb::MainDB().async_task.InsertOne(ctx, mongodb::codec::ToBson(record));
  if (!inserted.ok()) {
    log::Errorf("error occurred while create async task,%v", inserted.status());
    return inserted.status();
  }
  return record.id;
}

}  // namespace kavrel::async_task
