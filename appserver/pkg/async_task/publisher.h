// The asynchronous-task publisher: hands background work for a business object to `scheduler`
// by writing an asynchronous-task record (collection "async_task", status "Pending").
//
//   // Inside the transaction that creates the execution, so the record exists iff it commits:
//   KAVREL_ASSIGN_OR_RETURN(std::string id, async_task::PublishTask(
//       session, model::async_task_type::kPreProcess, execution_id_text, std::nullopt,
//       async_task::PublishOptions{.max_retry = 3}));
//
// The record's id is "<taskType>_<bizId>" and records are never removed, so a task type is
// published at most once per business object: a second publication fails with the duplicate-key
// error (kAlreadyExists), which aborts the caller's transaction when the caller returns it.
//
// Thread-safety: keeps no state; concurrent publications are independent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/driver/session.h"
#include "nlohmann/json_fwd.hpp"

namespace kavrel::async_task {

struct PublishOptions {
  // Worker queue; empty: none (the key is left out and any dispatcher without a queue filter may
  // take the record).
  std::string queue{};
  // Attempts the dispatcher may make in all.
  int64_t max_retry = 0;
};

// Writes the record with `ctx` (the caller's transaction, or none) and returns its id.
// A payload is stored as its JSON text; without one no payload is stored. Failures are logged
// ("error occorred while marshalling task,err:%v", "error occurred while create async task,%v")
// and returned.
absl::StatusOr<std::string> PublishTask(mongo::Ctx ctx, std::string_view task_type,
                                        std::string_view biz_id,
                                        const std::optional<nlohmann::json>& payload,
                                        const std::optional<PublishOptions>& options);

// The record id: task type and business id joined by one underscore, unescaped.
std::string AsyncTaskId(std::string_view task_type, std::string_view biz_id);

}  // namespace kavrel::async_task
