// Shared pieces of the two galleries.
#pragma once

#include <optional>
#include <vector>

#include "absl/status/statusor.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/driver/collection.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/studio_case/studio_case.h"

namespace kavrel::studio_case::internal {

// The parameters a detail shows for its parameter type.
void FillParams(DetailResponse& d, const std::optional<model::MyStatParams>& params);

// One page of a gallery. A negative skip (a page below 1) is refused before the store is asked;
// failures are logged as the galleries log them.
template <mongodb::codec::Record T>
absl::StatusOr<std::vector<T>> FindPage(mongo::Ctx ctx, const mongo::Collection& collection,
                                        const mongo::Doc& filter, const mongo::FindOptions& options,
                                        std::string_view query_error = "query studio case failed, filter:%v, Error: %v") {
  if (options.skip < 0) {
    absl::Status err = absl::InvalidArgumentError("(BadValue) skip value must be non-negative");
    log::Errorf(query_error, filter, err);
    return err;
  }
  absl::StatusOr<mongo::Cursor> cursor = collection.Find(ctx, filter, options);
  if (!cursor.ok()) {
    log::Errorf(query_error, filter, cursor.status());
    return cursor.status();
  }
  std::vector<T> out;
  while (true) {
    absl::StatusOr<std::optional<mongo::Doc>> doc = cursor->Next();
    if (!doc.ok()) {
      log::Errorf(query_error, filter, doc.status());
      return doc.status();
    }
    if (!doc->has_value()) break;
    absl::StatusOr<T> record = mongodb::codec::FromBson<T>(**doc);
    if (!record.ok()) {
      log::Errorf("decode err=%v\n", record.status());
      return record.status();
    }
    out.push_back(*std::move(record));
  }
  return out;
}

}  // namespace kavrel::studio_case::internal
