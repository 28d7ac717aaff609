#include "appserver/pkg/mongodb/find.h"

namespace kavrel::mongodb {

namespace {
constexpr char kNoDocumentsMessage[] = "mongo: no documents in result";
}  // namespace

absl::Status ErrNoDocuments() { return absl::NotFoundError(kNoDocumentsMessage); }

bool IsNoDocuments(const absl::Status& status) {
  return status.code() == absl::StatusCode::kNotFound && status.message() == kNoDocumentsMessage;
}

}  // namespace kavrel::mongodb
