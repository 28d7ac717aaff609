#include "appserver/pkg/mongodb/find.h"

namespace kavrel::mongodb {

namespace {
constexpr char kNoDocumentsMessage[] = "mongo: no documents in result";
}  // namespace

absl::Status ErrNoDocuments() { return absl::NotFoundError(kNoDocumentsMessage); }

void AppendValidAt(mongo::Doc& filter, int64_t unix_millis) {
  {
    mongo::SubDocBuilder effective = filter.BeginDocument("effectiveTime");
    effective.AppendDateTimeMs("$lte", unix_millis);
  }
  mongo::SubDocBuilder expired = filter.BeginDocument("expiredTime");
  expired.AppendDateTimeMs("$gte", unix_millis);
}

bool IsNoDocuments(const absl::Status& status) {
  return status.code() == absl::StatusCode::kNotFound && status.message() == kNoDocumentsMessage;
}

}  // namespace kavrel::mongodb
