// Typed reads: find documents and decode them into their records in one step.
//
//   absl::StatusOr<model::Plan> plan = FindOneAs<model::Plan>(ctx, MainDB().plan, filter);
//   if (IsNoDocuments(plan.status())) { ... }      // the store's not-found error
//   KAVREL_ASSIGN_OR_RETURN(auto units, FindAllAs<model::AgentTaskExecutionUnit>(
//       session, MainDB().agent_task_execution_unit, filter, {.sort = sort}));
//
// A document that does not decode fails the call with the decoder's kInvalidArgument.
// Thread-safety and blocking as for mongo::Collection.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/driver/collection.h"
#include "appserver/pkg/mongodb/driver/session.h"

namespace kavrel::mongodb {

// The store's not-found error (kNotFound, "mongo: no documents in result"). Lookups pass it up
// unchanged so callers can tell "not found" apart with IsNoDocuments.
absl::Status ErrNoDocuments();
bool IsNoDocuments(const absl::Status& status);

// Appends the conditions of a subscription or package valid at `unix_millis`:
// effectiveTime <= it <= expiredTime.
void AppendValidAt(mongo::Doc& filter, int64_t unix_millis);

template <codec::Record T>
absl::StatusOr<T> FindOneAs(mongo::Ctx ctx, const mongo::Collection& collection,
                            const mongo::Doc& filter, const mongo::FindOneOptions& options = {}) {
  absl::StatusOr<std::optional<mongo::Doc>> doc = collection.FindOne(ctx, filter, options);
  if (!doc.ok()) return doc.status();
  if (!doc->has_value()) return ErrNoDocuments();
  return codec::FromBson<T>(**doc);
}

template <codec::Record T>
absl::StatusOr<std::vector<T>> FindAllAs(mongo::Ctx ctx, const mongo::Collection& collection,
                                         const mongo::Doc& filter,
                                         const mongo::FindOptions& options = {}) {
  absl::StatusOr<std::vector<mongo::Doc>> docs = collection.FindAll(ctx, filter, options);
  if (!docs.ok()) return docs.status();
  std::vector<T> out;
  out.reserve(docs->size());
  for (const mongo::Doc& doc : *docs) {
    absl::StatusOr<T> record = codec::FromBson<T>(doc);
    if (!record.ok()) return record.status();
    out.push_back(*std::move(record));
  }
  return out;
}

}  // namespace kavrel::mongodb
