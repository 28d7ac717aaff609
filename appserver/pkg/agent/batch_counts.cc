#include "appserver/pkg/agent/batch_counts.h"

#include <algorithm>
#include <optional>
#include <string>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_batch_task_service.h"
#include "appserver/pkg/common/sprintf.h"
#include "appserver/pkg/mongodb/codec/time.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/words.h"

namespace kavrel::agent {

using mongo::Doc;
using mongodb::codec::Time;

absl::Status CountSplitUnits(mongo::Ctx ctx, std::string_view batch_id, std::string_view execution_id,
                             int64_t batch_count, const SplitUnitCounts& units,
                             const SplitCountOptions& options) {
  if (batch_id.empty()) return absl::OkStatus();
  // Units the user suspended are no longer live; a batch run is created with batchcount units.
  const int64_t suspended = batch_count > units.live() ? batch_count - units.live() : 0;
  for (int attempt = 0; attempt < std::max(1, options.attempts); ++attempt) {
    absl::StatusOr<std::optional<model::AgentBatchTask>> batch =
        AgentBatchTaskService().GetAgentBatchTaskById(ctx, batch_id);
    // A batch task deleted with its task has nothing left to count.
    if (mongodb::IsNoDocuments(batch.status())) return absl::OkStatus();
    if (!batch.ok()) {
      log::Errorf("error occurred while get agent batch Task , id%v,err:%v", batch_id, batch.status());
      return batch.status();
    }
    if (!*batch) return absl::OkStatus();
    const model::AgentBatchTask& b = **batch;
    size_t i = 0;
    while (i < b.split_params.size() && b.split_params[i].execution_id != execution_id) ++i;
    if (i == b.split_params.size()) return absl::OkStatus();
    const model::AgentBatchTaskSplitParam& split = b.split_params[i];
    if (split.status == model::split_status::kFinished) return absl::OkStatus();

    // Units only ever end or get suspended, so a count below the stored one comes from a read
    // older than the writer's that stored it (the suspend cleaner counts suspensions too): it is
    // never written back, or the split would go down while the batch counter stays and the next
    // count would add the same units again.
    const int64_t success = std::max(units.succeeded, split.success_count);
    const int64_t failed = std::max(units.failed, split.failed_count);
    const int64_t suspend = std::max(suspended, split.suspend_count);
    const int64_t d_success = success - split.success_count;
    const int64_t d_failed = failed - split.failed_count;
    const int64_t d_suspend = suspend - split.suspend_count;
    const bool split_done = units.open == 0;
    const std::string key = "splitParams." + std::to_string(i);
    Doc set{{"updateTime", Time::Now()}};
    Doc inc;
    if (d_success > 0) {
      set.Concat(Doc{{key + ".successCount", success}});
      inc.Concat(Doc{{"successCount", d_success}});
    }
    if (d_failed > 0) {
      set.Concat(Doc{{key + ".failedCount", failed}});
      inc.Concat(Doc{{"failedCount", d_failed}});
    }
    if (d_suspend > 0) {
      set.Concat(Doc{{key + ".suspendCount", suspend}});
      inc.Concat(Doc{{"suspendCount", d_suspend}});
    }
    if (split_done) set.Concat(Doc{{key + ".status", model::split_status::kFinished}});
    const bool complete =
        b.suspend_count + b.success_count + b.failed_count + d_success + d_failed + d_suspend ==
        b.total_count;
    if (complete) set.Concat(Doc{{"status", model::batch_status::kFinished}});
    // Nothing moved: no write.
    if (inc.empty() && !split_done && (!complete || b.status == model::batch_status::kFinished)) {
      return absl::OkStatus();
    }
    Doc filter{{"_id", b.id},
               {"suspendCount", b.suspend_count},
               {"failedCount", b.failed_count},
               {"successCount", b.success_count},
               {key + ".executionId", execution_id}};
    Doc update{{"$set", set}};
    if (!inc.empty()) update.Concat(Doc{{"$inc", inc}});
    if (options.before_update_for_test) options.before_update_for_test();
    absl::StatusOr<mongo::UpdateResult> r =
        mongodb::MainDB().agent_batch_task.UpdateOne(ctx, filter, update);
    if (!r.ok()) {
      log::Errorf("error occurred while updating agent batch Task , id%v,updateBatchTaskDoc%v,err:%v",
                  b.id.ToHex(), set.ToJson(), r.status());
      return r.status();
    }
    if (r->matched_count > 0) return absl::OkStatus();
    // Another writer moved a counter since the read: read again and repeat.
    log::Errorf("failed to update batch task, filter:%v,update:%v,incr:%v", filter.ToJson(), set.ToJson(),
                inc.ToJson());
  }
  return absl::AbortedError(common::Sprintf(
      "batch task kept changing while the split was counted, batchId:%v, executionId:%v", batch_id,
      execution_id));
}

}  // namespace kavrel::agent
