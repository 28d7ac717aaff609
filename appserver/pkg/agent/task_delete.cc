// Deleting a task: soft deletion of the task and everything hanging from it, with the refund of
// the power still reserved for units that had not finished.
#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/power/power.h"

namespace kavrel::agent {
namespace {

using mongo::Doc;
using mongodb::codec::Time;

// The hexadecimal ids of every execution of the task, deleted ones included.
absl::StatusOr<std::vector<std::string>> FindExecutionIds(mongo::Ctx ctx,
                                                          const std::string& task_id) {
  auto cursor = mongodb::MainDB().agent_task_execution.Find(
      ctx, {{"taskId", task_id}}, {.projection = Doc{{"_id", 1}}});
  if (!cursor.ok()) {
    log::Errorf("find execution error, taskId:%v, err:%v", task_id, cursor.status());
    return cursor.status();
  }
  std::vector<std::string> ids;
  while (true) {
    absl::StatusOr<std::optional<Doc>> next = cursor->Next();
    if (next.ok() && !next->has_value()) break;
    absl::StatusOr<mongo::ObjectId> id =
        next.ok() ? (*next)->GetObjectId("_id") : absl::StatusOr<mongo::ObjectId>(next.status());
    if (!id.ok()) {
      log::Errorf("query task executions error,taskId:%v,err:%v", task_id, id.status());
      return id.status();
    }
    ids.push_back(id->ToHex());
  }
  return ids;
}

// Why a unit that was generating when its task was deleted failed.
constexpr std::string_view kDeletedWhileRunning = "the task was deleted while the unit was running";

// The ids of the task's units whose power is still reserved and which no job settles once the
// task is deleted: not yet suspended, and not finished. The executor passes over deleted units,
// so one that is "Running" (generating, between two runs, or left so by a stopped scheduler) would
// never run, fail or be refunded again.
absl::StatusOr<std::vector<mongo::ObjectId>> FindUnfinishedUnitIds(mongo::Session& s,
                                                                   const std::string& task_id) {
  Doc filter{{"taskId", task_id},
             {"isDeleted", false},
             {"status", Doc{{"$in", mongo::Array{model::unit_status::kPreProcess,
                                                 model::unit_status::kPending,
                                                 model::unit_status::kWaitingSchedule,
                                                 model::unit_status::kRunning}}}}};
  auto docs = mongodb::MainDB().agent_task_execution_unit.FindAll(s, filter,
                                                                  {.projection = Doc{{"_id", 1}}});
  if (!docs.ok()) {
    log::Errorf("query task execution units error,taskId:%v,err:%v", task_id, docs.status());
    return docs.status();
  }
  std::vector<mongo::ObjectId> ids;
  ids.reserve(docs->size());
  for (const Doc& doc : *docs) {
    absl::StatusOr<mongo::ObjectId> id = doc.GetObjectId("_id");
    if (!id.ok()) return id.status();
    ids.push_back(*id);
  }
  return ids;
}

}  // namespace

absl::Status AgentTaskServiceImpl::DeleteTask(mongo::Ctx ctx, const model::AgentTask& task) const {
  const std::string task_id = task.id.ToHex();
  absl::StatusOr<std::vector<std::string>> execution_ids = FindExecutionIds(ctx, task_id);
  if (!execution_ids.ok()) return execution_ids.status();

  return mongodb::MainDB().ExecuteWithTransaction(ctx, [&](mongo::Session& s) -> absl::Status {
    const Time now = Time::Now();
    const Doc mark{{"$set", Doc{{"isDeleted", true}, {"updateTime", now}}}};

    auto task_updated = mongodb::MainDB().agent_task.UpdateOne(s, {{"_id", task.id}}, mark);
    if (!task_updated.ok()) {
      log::Errorf("update task error,taskId:%v,err:%v", task_id, task_updated.status());
      return task_updated.status();
    }
    auto executions_updated =
        mongodb::MainDB().agent_task_execution.UpdateMany(s, {{"taskId", task_id}}, mark);
    if (!executions_updated.ok()) {
      log::Errorf("update task execution error,taskId:%v,err:%v", task_id,
                  executions_updated.status());
      return executions_updated.status();
    }
    // Read in the transaction before the units are marked: a unit that starts running or ends
    // meanwhile conflicts with the writes below and the transaction runs again.
    absl::StatusOr<std::vector<mongo::ObjectId>> unfinished = FindUnfinishedUnitIds(s, task_id);
    if (!unfinished.ok()) return unfinished.status();
    // A running unit ends here as failed, so that a late success of its run no longer matches
    // and its refund below stays the only settlement. Waiting units keep their status, as
    // suspended ones do.
    const Doc running{
        {"taskId", task_id}, {"isDeleted", false}, {"status", model::unit_status::kRunning}};
    auto failed = mongodb::MainDB().agent_task_execution_unit.UpdateMany(
        s, running,
        Doc{{"$set", Doc{{"status", model::unit_status::kFailed},
                         {"showErrorMsg", model::kDefaultShowErrorMsg},
                         {"errorMsg", kDeletedWhileRunning},
                         {"updateTime", now}}}});
    if (!failed.ok()) {
      log::Errorf("update task execution unit error,taskId:%v,err:%v", task_id, failed.status());
      return failed.status();
    }
    auto units_updated =
        mongodb::MainDB().agent_task_execution_unit.UpdateMany(s, {{"taskId", task_id}}, mark);
    if (!units_updated.ok()) {
      log::Errorf("update task execution unit error,taskId:%v,err:%v", task_id,
                  units_updated.status());
      return units_updated.status();
    }
    if (!execution_ids->empty()) {
      Doc filter{{"executionId", Doc{{"$in", mongo::Array::Of(*execution_ids)}}}};
      auto stars_updated = mongodb::MainDB().my_star.UpdateMany(s, filter, mark);
      if (!stars_updated.ok()) {
        log::Errorf("update task execution error,taskId:%v,err:%v", task_id,
                    stars_updated.status());
        return stars_updated.status();
      }
    }
    // The batch task of a batch task's task ends with it: left as it was, the strategies would
    // go on scheduling it and it would never finish. (The web API deletes every task through
    // this service.)
    if (!task.batch_id.empty()) {
      absl::StatusOr<mongo::ObjectId> batch_id = mongo::ObjectId::FromHex(task.batch_id);
      if (!batch_id.ok()) {
        log::Errorf("update batch task error,batchId:%v,err:%v", task.batch_id, batch_id.status());
      } else {
        auto batch_updated = mongodb::MainDB().agent_batch_task.UpdateOne(s, {{"_id", *batch_id}}, mark);
        if (!batch_updated.ok()) {
          log::Errorf("update batch task error,batchId:%v,err:%v", task.batch_id,
                      batch_updated.status());
          return batch_updated.status();
        }
      }
    }
    // Every job passes over deleted units, so their reservations are given back here, as a
    // suspension does. A unit without a reservation left has nothing to give back.
    for (const mongo::ObjectId& unit_id : *unfinished) {
      absl::Status refunded =
          power::UserPowerService().CancelConsumeUserPower(s, power::GenerateImagePower(unit_id));
      if (mongodb::IsNoDocuments(refunded)) {
        log::Warnf("no reserved power to refund for deleted unit,taskId:%v,unitId:%v", task_id,
                   unit_id.ToHex());
        continue;
      }
      if (!refunded.ok()) {
        log::Errorf("refund deleted task execution unit error,taskId:%v,unitId:%v,err:%v",
                    task_id, unit_id.ToHex(), refunded);
        return refunded;
      }
    }
    return absl::OkStatus();
  });
}

}  // namespace kavrel::agent
