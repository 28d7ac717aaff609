/*
 * Supplies the not-found status and its test, and the validity-window filter that lookups share.
 */
#include "appserver/pkg/mongodb/find.h"

namespace kavrel::mongodb {

namespace {
constexpr char kNoDocumentsMessage[] = "mongo: no documents in result";
}  // namespace

absl::Status ErrNoDocuments() { return absl::NotFoundError(kNoDocumentsMessage); }

void AppendValidAt(mongo::Doc& filter, int64_t unix_millis) {
  const mongodb::codec::Time at = mongodb::codec::Time::FromUnixMillis(unix_millis);
  // Both bounds are inclusive: a record expiring exactly at `unix_millis` still matches.
  filter.AppendDocument("effectiveTime", mongo::Doc{{"$lte", at}});
  filter.AppendDocument("expiredTime", mongo::Doc{{"$gte", at}});
}

bool IsNoDocuments(const absl::Status& status) {
  // The text must match too, so a kNotFound with another message is not mistaken for an empty
  // result.
  return status.code() == absl::StatusCode::kNotFound && status.message() == kNoDocumentsMessage;
}

}  // namespace kavrel::mongodb
