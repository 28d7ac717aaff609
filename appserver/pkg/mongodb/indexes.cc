#include "appserver/pkg/mongodb/indexes.h"

#include "absl/strings/str_cat.h"
#include "appserver/internal/log/log.h"

namespace kavrel::mongodb {

std::string IndexDeclaration::Name() const {
  std::string name;
  for (const KeyField& k : keys) {
    absl::StrAppend(&name, name.empty() ? "" : "_", k.field, "_", k.direction);
  }
  return name;
}

mongo::Doc IndexDeclaration::KeyDoc() const {
  mongo::Doc doc;
  for (const KeyField& k : keys) doc.AppendInt32(k.field, k.direction);
  return doc;
}

const std::vector<IndexDeclaration>& DeclaredIndexes() {
  // Equality fields first, then the sort, then ranges. The jobs ask for live states only, so
  // their indexes lead with the state and skip the finished documents.
  static const auto* declared = new std::vector<IndexDeclaration>{
      // Tasks: a user's task list of a category, newest run first, and its count.
      {kAgentTaskCollection, {{"uid", 1}, {"isDeleted", 1}, {"agentName", 1}, {"lastRunTime", -1}}},
      // The creation rate: a user's tasks created since a moment.
      {kAgentTaskCollection, {{"uid", 1}, {"createTime", 1}}},
      // A task by its number (replicate).
      {kAgentTaskCollection, {{"number", 1}, {"isDeleted", 1}}},
      // The segmentation producer: tasks waiting for segmentation, oldest first.
      {kAgentTaskCollection, {{"segmentStatus", 1}, {"isDeleted", 1}, {"_id", 1}}},

      // Executions by state: the finisher's and the suspend cleaner's live executions, and the
      // queue position (unfinished executions before one), which skips the finished ones.
      {kAgentTaskExecutionCollection, {{"isDeleted", 1}, {"status", 1}, {"_id", 1}}},
      // The executions of a task, newest first: its lists, counts and deletion.
      {kAgentTaskExecutionCollection, {{"taskId", 1}, {"isDeleted", 1}, {"_id", -1}}},
      // A run of a task by its number (replicate).
      {kAgentTaskExecutionCollection, {{"taskId", 1}, {"executeSeq", 1}}},
      // The run limit: a user's open runs from one source.
      {kAgentTaskExecutionCollection, {{"uid", 1}, {"isDeleted", 1}, {"status", 1}, {"source", 1}}},

      // The unit producer: runnable units, oldest first.
      {kAgentTaskExecutionUnitCollection, {{"status", 1}, {"isDeleted", 1}, {"_id", 1}}},
      // The units of executions: the finisher, the suspend cleaner, the error path.
      {kAgentTaskExecutionUnitCollection, {{"executionId", 1}, {"isDeleted", 1}, {"status", 1}}},
      // The units of a task by state: suspension and the lists' unit counts.
      {kAgentTaskExecutionUnitCollection, {{"taskId", 1}, {"isDeleted", 1}, {"status", 1}, {"_id", 1}}},
      // The units of a page of a task's executions, in order.
      {kAgentTaskExecutionUnitCollection,
       {{"taskId", 1}, {"isDeleted", 1}, {"executionId", 1}, {"_id", 1}}},

      // The batch strategies: releasable batch tasks of a strategy, oldest first.
      {kAgentBatchTaskCollection, {{"scheduleStrategy", 1}, {"status", 1}, {"isDeleted", 1}, {"_id", 1}}},

      // The dispatcher: pending records of a type, oldest first.
      {kAsyncTaskCollection, {{"taskType", 1}, {"status", 1}, {"isDeleted", 1}, {"createTime", 1}}},

      // A user's packages, the one that expires first first: spending and the balance.
      {kUserPowerPackageCollection, {{"userId", 1}, {"expiredTime", 1}}},
      // The reservation of a unit or an upscale, confirmed or refunded.
      {kUserPowerUsageRecordCollection, {{"bizId", 1}, {"bizType", 1}, {"status", 1}}},

      // A user's active plan and API plan, the latest first; whether the user has any.
      {kUserPlanCollection, {{"userId", 1}, {"isDeleted", 1}, {"createTime", -1}}},
      {kUserApiPlanCollection, {{"userId", 1}, {"isDeleted", 1}, {"createTime", -1}}},

      // The stars of a task, in order; a star by execution and image, and by execution when
      // the task is deleted.
      {kMyStarCollection, {{"taskId", 1}, {"uid", 1}, {"isDeleted", 1}, {"_id", 1}}},
      {kMyStarCollection, {{"executionId", 1}, {"finalImage", 1}}},
      // A user's starred images, newest first, of every category or of one.
      {kMyStarCollection, {{"uid", 1}, {"isDeleted", 1}, {"_id", -1}}},
      {kMyStarCollection, {{"uid", 1}, {"isDeleted", 1}, {"agentName", 1}, {"_id", -1}}},

      // The showcase, newest first, of every category or of one; a category's badge.
      {kExcellentExampleCollection, {{"isDeleted", 1}, {"_id", -1}}},
      {kExcellentExampleCollection, {{"isDeleted", 1}, {"agentName", 1}, {"_id", -1}}},
      {kShowcaseBadgeCollection, {{"agentName", 1}}},

      // The scene template of a category.
      {kLocationsCollection, {{"agentName", 1}, {"type", 1}, {"agentVersion", 1}}},
  };
  return *declared;
}

int CreateIndexes(const KavrelMongoDB& db) {
  int failed = 0;
  for (const IndexDeclaration& index : DeclaredIndexes()) {
    const mongo::Collection collection =
        db.database().GetCollection(std::string(index.collection));
    if (absl::Status s = collection.CreateIndex(index.KeyDoc(), index.Name()); !s.ok()) {
      log::Errorf("create mongo index %v on %v error , %v", index.Name(), index.collection, s);
      ++failed;
    }
  }
  return failed;
}

}  // namespace kavrel::mongodb
