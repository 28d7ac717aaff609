/*
 * Withdraws a task's waiting units in two phases: the ids of the matching units are first read
 * into memory, then each unit is marked deleted and its power reservation cancelled in one
 * transaction. Ownership is checked before any unit is read. An error in the first phase ends the
 * call with no unit changed, while one in the second is logged and the loop goes on to the next
 * unit.
 */
#include "appserver/biz/agent/suspend.h"

#include <chrono>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/power/power.h"

namespace kavrel::biz {
namespace {

namespace us = model::unit_status;

// Serves both the query and the update in the transaction, so the two agree on what still counts
// as waiting.
mongo::Array CancellableStatuses() {
  return mongo::Array{us::kPending, us::kWaitingSchedule, us::kPreProcess};
}

}  // namespace

absl::Status SuspendTaskServiceImpl::SuspendTask(const std::string& requested_task_id,
                                                 const std::string& uid) const {
  absl::StatusOr<model::AgentTask> task =
      agent::AgentTaskService().GetTask(mongo::Background(), requested_task_id);
  if (!task.ok()) return task.status();
  if (task->uid != uid) return codes::Error(codes::ResDenial);
  // Units name their task in the stored spelling; the lookup accepts any letter case.
  const std::string task_id = task->id.ToHex();

  const mongo::Collection& units = mongodb::MainDB().agent_task_execution_unit;
  mongo::FindOptions options;
  options.sort = mongo::Doc{{"_id", 1}};
  options.projection = mongo::Doc{{"debugInfo", 0}, {"inferenceParams", 0}};
  absl::StatusOr<mongo::Cursor> cursor = units.Find(
      mongo::Background(),
      mongo::Doc{{"taskId", task_id}, {"isDeleted", false},
                 {"status", mongo::Doc{{"$in", CancellableStatuses()}}}},
      options);
  if (!cursor.ok()) {
    log::Errorf("query task execution units error,taskId:%v,err:%v", task_id, cursor.status());
    return codes::WithCode(cursor.status(), codes::ResFail);
  }
  std::vector<mongo::ObjectId> waiting;
  for (;;) {
    absl::StatusOr<std::optional<mongo::Doc>> doc = cursor->Next();
    // Starts as an error so that a failed Next() also reaches the !id.ok() branch; it is replaced
    // only when a document arrived.
    absl::StatusOr<mongo::ObjectId> id = absl::InternalError("no id");
    if (doc.ok() && !doc->has_value()) break;
    if (doc.ok()) id = (*doc)->GetObjectId("_id");
    if (!id.ok()) {
      const absl::Status& failure = doc.ok() ? id.status() : doc.status();
      log::Errorf("decode task execution units error,taskId:%v,err:%v", task_id, failure);
      return codes::WithCode(failure, codes::ResFail);
    }
    waiting.push_back(*id);
  }
  // The ids are all read: give the cursor's connection back before the transactions.
  cursor = absl::CancelledError("read");

  for (const mongo::ObjectId& unit_id : waiting) {
    absl::Status done = mongodb::MainDB().ExecuteWithTransaction(
        mongo::Background(), [&](mongo::Session& s) -> absl::Status {
          absl::StatusOr<mongo::UpdateResult> updated = units.UpdateOne(
              s,
              mongo::Doc{{"_id", unit_id}, {"status", mongo::Doc{{"$in", CancellableStatuses()}}}},
              mongo::Doc{{"$set", mongo::Doc{{"isDeleted", true},
                                             {"updateTime", std::chrono::system_clock::now()}}}});
          if (!updated.ok()) return updated.status();
          // The refund depends on the update having changed the unit. If a unit read as pending
          // starts before its turn, the filter misses it, the count is 0 and its reservation
          // stands.
          if (updated->modified_count != 1) return absl::OkStatus();
          // The result is also the callback's, so a failed refund fails the transaction that holds
          // the deletion mark.
          return power::UserPowerService().CancelConsumeUserPower(
              s, power::GenerateImagePower(unit_id));
        });
    if (!done.ok()) log::Errorf("delete task unit failed unitId:%v", unit_id.ToHex());
  }
  return absl::OkStatus();
}

const SuspendTaskServiceImpl& SuspendTaskService() {
  static const SuspendTaskServiceImpl service;
  return service;
}

}  // namespace kavrel::biz
