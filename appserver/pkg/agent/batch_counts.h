// The counters of a batch task's split: how many of its execution's units succeeded, failed or
// were suspended, and the batch task's sums of them.
//
// Two writers end a split's execution: the finisher, pass after pass, and the preprocess when it
// error-finishes a run that never reached the finisher. Both count through CountSplitUnits, so a
// split is counted the same way whichever of them ends it.
//
//   agent::SplitUnitCounts units{.succeeded = 2, .failed = 1};
//   absl::Status s = agent::CountSplitUnits(ctx, batch_id, execution_id, batchcount, units);
//
// Counts move only up, by $inc of differences, in an update whose filter repeats the batch's three
// counters as read; when another writer changed a counter since the read, the batch task is read
// again and the update repeated, so no count is lost and none is taken twice (the suspend cleaner
// counts suspensions too). The batch task becomes "finished" in the update whose counters cover
// `totalCount`. Inside a transaction a concurrent change surfaces as a write conflict instead,
// which retries the whole transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "absl/status/status.h"
#include "appserver/pkg/mongodb/driver/ctx.h"

namespace kavrel::agent {

// What the live (not suspended) units of one execution count.
struct SplitUnitCounts {
  int64_t succeeded = 0;
  int64_t failed = 0;
  int64_t open = 0;
  int64_t live() const { return succeeded + failed + open; }
};

struct SplitCountOptions {
  // Reads and conditional updates of the batch task before giving up.
  int attempts = 10;
  // Tests: runs between reading the batch task and updating it (to change it meanwhile).
  std::function<void()> before_update_for_test{};
};

// Brings the split of `execution_id` in batch task `batch_id` to `units`; units the user
// suspended are `batch_count` minus the live ones. The split is "finished" once no unit is open.
// OK when there is nothing to count (a deleted or missing batch task, no split of this
// execution, a finished split); otherwise the error of a read or an update, or Aborted when
// every attempt lost its race with another writer. Failures are also logged.
absl::Status CountSplitUnits(mongo::Ctx ctx, std::string_view batch_id, std::string_view execution_id,
                             int64_t batch_count, const SplitUnitCounts& units,
                             const SplitCountOptions& options = {});

}  // namespace kavrel::agent
