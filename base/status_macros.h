// Error values for the whole code base: functions that can fail return absl::Status or
// absl::StatusOr<T>, and these two macros pass a failure up without ceremony.
//
//   absl::StatusOr<Task> LoadTask(std::string_view id) {
//     KAVREL_ASSIGN_OR_RETURN(auto doc, collection.FindOne(filter));
//     KAVREL_RETURN_IF_ERROR(Validate(doc));
//     return Task::FromBson(doc);
//   }
#pragma once

#include "absl/status/status.h"
#include "absl/status/statusor.h"

#define KAVREL_RETURN_IF_ERROR(expr)                \
  do {                                              \
    if (absl::Status kavrel_status_ = (expr);       \
        !kavrel_status_.ok()) {                     \
      return kavrel_status_;                        \
    }                                               \
  } while (false)

#define KAVREL_STATUS_CONCAT_INNER(a, b) a##b
#define KAVREL_STATUS_CONCAT(a, b) KAVREL_STATUS_CONCAT_INNER(a, b)

#define KAVREL_ASSIGN_OR_RETURN(lhs, expr) \
  KAVREL_ASSIGN_OR_RETURN_IMPL(KAVREL_STATUS_CONCAT(kavrel_statusor_, __LINE__), lhs, expr)

#define KAVREL_ASSIGN_OR_RETURN_IMPL(statusor, lhs, expr) \
  auto statusor = (expr);                                 \
  if (!statusor.ok()) {                                   \
    return std::move(statusor).status();                  \
  }                                                       \
  lhs = std::move(statusor).value()
