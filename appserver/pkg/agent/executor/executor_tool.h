// `executorTool`: the only ways in which the scheduler finishes executions and execution units.
// Each runs in one MongoDB transaction together with the unit's power settlement (refund on
// failure, confirmation on success), so a unit never changes status without its power settled.
// Given a context whose session is in a transaction, an operation joins it.
//
//   absl::Status s = executor::ExecutorTool().SuccessFinishExecutionUnit(
//       mongo::Background(), unit_id, results, /*extra=*/std::nullopt);
//   absl::Status f = executor::ExecutorTool().ErrorFinishExecutionUnit(
//       mongo::Background(), unit_id, common::PublicError("图片不符合要求"), std::nullopt);
//
// A failure leaves every document the operation touched as it was, and is returned; callers
// decide about retries. Thread-safety: no state; operations on different units run concurrently.
#pragma once

#include <optional>
#include <vector>

#include "absl/status/status.h"
#include "appserver/pkg/mongodb/codec/value.h"
#include "appserver/pkg/mongodb/driver/ctx.h"
#include "appserver/pkg/mongodb/driver/doc.h"
#include "appserver/pkg/mongodb/model/tasks.h"

namespace kavrel::executor {

// Further fields to set on the unit in the same update (types kept).
using ExtraFields = std::optional<mongodb::codec::ValueMap>;

class ExecutorToolImpl {
 public:
  // Marks the execution "Success" with the cause's text as errorMsg (removing the stored mask of
  // a replicate), then fails and refunds each of its live units still waiting or running, and
  // counts the split of a batch run (all in one transaction). Fails when the execution is already
  // "Success" or missing.
  absl::Status ErrorFinishExecution(mongo::Ctx ctx, const mongo::ObjectId& execution_id,
                                    const absl::Status& cause) const;
  // "PreProcess", "Pending" or "Running" -> "Failed" with showErrorMsg (the public text of a
  // public cause, else "系统错误") and errorMsg (the cause's text, unless `cause` is OK), and the
  // unit's power refunded.
  absl::Status ErrorFinishExecutionUnit(mongo::Ctx ctx, const mongo::ObjectId& unit_id,
                                        const absl::Status& cause, const ExtraFields& extra) const;
  // "Pending" or "Running" -> "Success" with the results, and the unit's power confirmed.
  absl::Status SuccessFinishExecutionUnit(
      mongo::Ctx ctx, const mongo::ObjectId& unit_id,
      const std::vector<model::AgentTaskExecutionUnitResult>& results,
      const ExtraFields& extra) const;
};

// The package-level instance `ExecutorTool`.
const ExecutorToolImpl& ExecutorTool();

}  // namespace kavrel::executor
