#include "appserver/pkg/agent/executor/executor_tool.h"

#include "appserver/pkg/agent/executor/wakeups.h"

#include <string>
#include <string_view>
#include <vector>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/batch_counts.h"
#include "appserver/pkg/common/public_error.h"
#include "appserver/pkg/common/sprintf.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/power/power.h"

namespace kavrel::executor {
namespace {

using mongo::Doc;
using mongodb::codec::Time;

constexpr std::string_view kStatusKey = "status";
constexpr std::string_view kUpdateExecutionError =
    "error occurred while updating AgentTaskExecution status to success , executionId:%v, %v";

// The `$set` of a finished unit: `base` first, then every extra field, an extra field replacing a
// base field of the same key.
Doc BuildUnitSet(const Doc& base, const ExtraFields& extra) {
  Doc set;
  for (const mongo::Element& e : base.Elements()) {
    if (extra.has_value() && extra->contains(std::string(e.key()))) continue;
    set.AppendElement(e.key(), e);
  }
  if (extra.has_value()) {
    for (const auto& [key, value] : *extra) value.AppendTo(set.mutable_native(), key);
  }
  return set;
}

enum class UnitScope {
  // The unit named by the caller, deleted or not; a unit that cannot be failed is an error.
  kExactlyThisUnit,
  // One unit of an execution being error-finished: only a live unit is failed, and one that has
  // nothing left to fail (finished, suspended or moved on meanwhile) counts as done.
  kLiveUnitOfExecution,
};

absl::Status FailUnit(mongo::Session& s, const mongo::ObjectId& unit_id, const absl::Status& cause,
                      const ExtraFields& extra, UnitScope scope) {
  const std::string shown = common::IsPublicError(cause)
                                ? common::PublicText(cause)
                                : std::string(model::kDefaultShowErrorMsg);
  Doc base{{"showErrorMsg", shown},
           {"updateTime", Time::Now()},
           {"status", model::unit_status::kFailed}};
  if (!cause.ok()) base.AppendUtf8("errorMsg", std::string(cause.message()));
  Doc filter{{"_id", unit_id}};
  model::AppendFromFilter(filter, kStatusKey, model::unit_transition::kFail);
  if (scope == UnitScope::kLiveUnitOfExecution) model::AppendNotDeleted(filter);

  auto updated = mongodb::MainDB().agent_task_execution_unit.UpdateOne(
      s, filter, Doc{{"$set", BuildUnitSet(base, extra)}});
  if (!updated.ok()) {
    log::Errorf("error occurred while updating TaskExecutionUnit status to failed , unitId:%v, %v",
                unit_id.ToHex(), updated.status());
    return updated.status();
  }
  if (updated->modified_count == 0) {
    if (scope == UnitScope::kLiveUnitOfExecution) return absl::OkStatus();
    std::string text = common::Sprintf(
        "failed to update TaskExecutionUnit status to failed , unitId:%v", unit_id.ToHex());
    log::Errorf("%s", text);
    return absl::FailedPreconditionError(text);
  }
  return power::UserPowerService().CancelConsumeUserPower(s, power::GenerateImagePower(unit_id));
}

}  // namespace

absl::Status ExecutorToolImpl::ErrorFinishExecution(mongo::Ctx ctx,
                                                    const mongo::ObjectId& execution_id,
                                                    const absl::Status& cause) const {
  const std::string execution_hex = execution_id.ToHex();
  mongodb::KavrelMongoDB& db = mongodb::MainDB();
  absl::Status finished = db.ExecuteWithTransaction(ctx, [&](mongo::Session& s) -> absl::Status {
    // Only live units still waiting or running are failed and refunded: a suspended or deleted
    // unit has had its power given back already, and a finished one is settled. Read inside the
    // transaction, so a unit that moves on meanwhile makes it run again on a fresh view.
    Doc unit_filter{{"executionId", execution_hex}};
    model::AppendNotDeleted(unit_filter);
    auto units = mongodb::MainDB().agent_task_execution_unit.FindAll(
        s, unit_filter, {.projection = Doc{{"_id", 1}, {kStatusKey, 1}}});
    if (!units.ok()) {
      log::Errorf("query execution units error,filter:%v ,err:%v", unit_filter, units.status());
      return units.status();
    }
    // The live units as they stand once this finish is done: every unit that can fail does.
    std::vector<mongo::ObjectId> to_fail;
    agent::SplitUnitCounts counts;
    for (const Doc& unit : *units) {
      const std::string status = unit.GetUtf8(kStatusKey).value_or("");
      if (model::unit_transition::kFail.AllowedFrom(status)) {
        absl::StatusOr<mongo::ObjectId> unit_id = unit.GetObjectId("_id");
        if (!unit_id.ok()) return unit_id.status();
        to_fail.push_back(*unit_id);
        ++counts.failed;
      } else if (status == model::unit_status::kSuccess) {
        ++counts.succeeded;
      } else if (status == model::unit_status::kFailed) {
        ++counts.failed;
      } else {
        ++counts.open;
      }
    }

    const Time now = Time::Now();
    Doc filter{{"_id", execution_id},
               {"status", Doc{{"$ne", model::execution_status::kSuccess}}}};
    Doc update{{"$set", Doc{{"updateTime", now},
                            {"status", model::execution_status::kSuccess},
                            {"errorMsg", std::string(cause.message())}}},
               {"$unset", Doc{{"replicateRequestParams.maskbase64", 1}}}};
    auto updated = mongodb::MainDB().agent_task_execution.FindOneAndUpdate(
        s, filter, update,
        {.projection = Doc{{"batchId", 1}, {"requestParams.batchcount", 1}}});
    if (!updated.ok()) {
      log::Errorf(kUpdateExecutionError, execution_hex, updated.status());
      return updated.status();
    }
    if (!updated->has_value()) {
      std::string text = common::Sprintf(
          "failed to update AgentTaskExecution status to success , executionId:%v", execution_hex);
      log::Errorf("%s", text);
      return absl::FailedPreconditionError(text);
    }

    for (const mongo::ObjectId& unit_id : to_fail) {
      absl::Status failed = FailUnit(s, unit_id, cause, std::nullopt, UnitScope::kLiveUnitOfExecution);
      if (!failed.ok()) {
        log::Errorf(kUpdateExecutionError, execution_hex, failed);
        return failed;
      }
    }
    // A finished execution is never selected by the finisher again: a batch split ending here is
    // counted here, or its batch task could never finish.
    const Doc& execution = **updated;
    const std::string batch_id = execution.GetUtf8("batchId").value_or("");
    if (batch_id.empty()) return absl::OkStatus();
    const int64_t batch_count = execution.GetInt64("requestParams.batchcount").value_or(0);
    return agent::CountSplitUnits(s, batch_id, execution_hex, batch_count, counts);
  });
  // The execution no longer counts against its owner's run limit, and its units are settled.
  if (finished.ok()) {
    SchedulerWakeups().units_finished.Notify();
    SchedulerWakeups().NotifyStrategies();
  }
  return finished;
}

absl::Status ExecutorToolImpl::ErrorFinishExecutionUnit(mongo::Ctx ctx,
                                                        const mongo::ObjectId& unit_id,
                                                        const absl::Status& cause,
                                                        const ExtraFields& extra) const {
  mongodb::KavrelMongoDB& db = mongodb::MainDB();
  absl::Status finished = db.ExecuteWithTransaction(ctx, [&](mongo::Session& s) -> absl::Status {
    return FailUnit(s, unit_id, cause, extra, UnitScope::kExactlyThisUnit);
  });
  if (finished.ok()) SchedulerWakeups().units_finished.Notify();
  return finished;
}

absl::Status ExecutorToolImpl::SuccessFinishExecutionUnit(
    mongo::Ctx ctx, const mongo::ObjectId& unit_id,
    const std::vector<model::AgentTaskExecutionUnitResult>& results,
    const ExtraFields& extra) const {
  mongodb::KavrelMongoDB& db = mongodb::MainDB();
  absl::Status finished = db.ExecuteWithTransaction(ctx, [&](mongo::Session& s) -> absl::Status {
    std::vector<Doc> result_docs;
    result_docs.reserve(results.size());
    for (const auto& r : results) result_docs.push_back(mongodb::codec::ToBson(r));
    Doc base{{"updateTime", Time::Now()}};
    base.AppendArray("results", mongo::MakeArray(result_docs));
    base.AppendUtf8("status", model::unit_status::kSuccess);
    Doc filter{{"_id", unit_id}};
    model::AppendFromFilter(filter, kStatusKey, model::unit_transition::kSucceed);

    auto updated = mongodb::MainDB().agent_task_execution_unit.UpdateOne(
        s, filter, Doc{{"$set", BuildUnitSet(base, extra)}});
    if (!updated.ok()) {
      log::Errorf(
          "error occurred while updating TaskExecutionUnit status to success , unitId:%v, %v",
          unit_id.ToHex(), updated.status());
      return updated.status();
    }
    if (updated->modified_count == 0) {
      std::string text = common::Sprintf(
          "failed to update TaskExecutionUnit status to success , unitId:%v", unit_id.ToHex());
      log::Errorf("%s", text);
      return absl::FailedPreconditionError(text);
    }
    return power::UserPowerService().ConfirmConsumeUserPower(s, power::GenerateImagePower(unit_id));
  });
  if (finished.ok()) SchedulerWakeups().units_finished.Notify();
  return finished;
}

const ExecutorToolImpl& ExecutorTool() {
  static const ExecutorToolImpl tool;
  return tool;
}

}  // namespace kavrel::executor
