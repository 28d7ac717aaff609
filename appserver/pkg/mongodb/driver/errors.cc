#include "appserver/pkg/mongodb/driver/errors.h"

#include <mongoc/mongoc.h>

#include <algorithm>

#include "absl/strings/cord.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"

namespace kavrel::mongo {
namespace {

constexpr absl::string_view kLabelsPayload = "type.kavrel/mongo.errorLabels";
constexpr absl::string_view kCodePayload = "type.kavrel/mongo.serverCode";
constexpr absl::string_view kTooLargePayload = "type.kavrel/mongo.documentTooLarge";

// Server codes of a document above the size limit: BSONObjectTooLarge, an update whose result is
// too large, a document too large for a capped collection.
bool IsTooLargeServerCode(uint32_t code) { return code == 10334 || code == 17419 || code == 17420; }

// libmongoc refuses a document (or an update statement) above the server's limit before sending
// it: "Document 0 is too large for the cluster. ..." in the BSON domain.
bool IsTooLargeClientError(const bson_error_t& error) {
  return (error.domain == MONGOC_ERROR_BSON && error.code == MONGOC_ERROR_BSON_INVALID &&
          std::string_view(error.message).find("too large") != std::string_view::npos) ||
         (error.domain == MONGOC_ERROR_CLIENT && error.code == MONGOC_ERROR_CLIENT_TOO_BIG);
}

// Server error codes (src/mongo/base/error_codes.yml of the MongoDB server).
absl::StatusCode CodeForServerError(uint32_t code) {
  switch (code) {
    case 11000:  // DuplicateKey
    case 11001:  // legacy duplicate key on update
    case 12582:  // legacy duplicate key on insert
      return absl::StatusCode::kAlreadyExists;
    case 112:  // WriteConflict
    case 251:  // NoSuchTransaction
    case 244:  // TransactionAborted
      return absl::StatusCode::kAborted;
    case 50:   // MaxTimeMSExpired
    case 262:  // ExceededTimeLimit
    case 64:   // WriteConcernFailed (wtimeout)
    case 290:  // TransactionExceededLifetimeLimitSeconds
      return absl::StatusCode::kDeadlineExceeded;
    case 6:      // HostUnreachable
    case 7:      // HostNotFound
    case 89:     // NetworkTimeout
    case 91:     // ShutdownInProgress
    case 189:    // PrimarySteppedDown
    case 9001:   // SocketException
    case 10107:  // NotWritablePrimary
    case 11600:  // InterruptedAtShutdown
    case 11602:  // InterruptedDueToReplStateChange
    case 13435:  // NotPrimaryNoSecondaryOk
    case 13436:  // NotPrimaryOrSecondary
    case 46:     // LockBusy
    case 24:     // LockTimeout
      return absl::StatusCode::kUnavailable;
    case 18:  // AuthenticationFailed
      return absl::StatusCode::kUnauthenticated;
    case 13:  // Unauthorized
      return absl::StatusCode::kPermissionDenied;
    case 2:      // BadValue
    case 9:      // FailedToParse
    case 14:     // TypeMismatch
    case 17:     // (legacy) invalid field
    case 40:     // ConflictingUpdateOperators
    case 52:     // DollarPrefixedFieldName
    case 55:     // InvalidDBRef
    case 56:     // EmptyFieldName
    case 57:     // DottedFieldName
    case 66:     // ImmutableField
    case 73:     // InvalidNamespace
    case 15974:  // legacy bad sort
    case 16837:  // legacy positional update
      return absl::StatusCode::kInvalidArgument;
    case 26:  // NamespaceNotFound
      return absl::StatusCode::kNotFound;
    case 59:  // CommandNotFound
    case 115:  // CommandNotSupported
      return absl::StatusCode::kUnimplemented;
    case 11601:  // Interrupted
      return absl::StatusCode::kCancelled;
    case 20:   // IllegalOperation
    case 43:   // CursorNotFound
    case 256:  // TransactionCommitted
    case 263:  // OperationNotSupportedInTransaction
      return absl::StatusCode::kFailedPrecondition;
    default:
      return absl::StatusCode::kUnknown;
  }
}

// Errors raised inside libmongoc (client side), by domain and code.
absl::StatusCode CodeForClientError(uint32_t domain, uint32_t code) {
  switch (domain) {
    case MONGOC_ERROR_STREAM:
    case MONGOC_ERROR_SERVER_SELECTION:
      return absl::StatusCode::kUnavailable;
    case MONGOC_ERROR_CLIENT:
      switch (code) {
        case MONGOC_ERROR_CLIENT_AUTHENTICATE:
          return absl::StatusCode::kUnauthenticated;
        case MONGOC_ERROR_CLIENT_TOO_BIG:
        case MONGOC_ERROR_CLIENT_TOO_SMALL:
          return absl::StatusCode::kInvalidArgument;
        case MONGOC_ERROR_CLIENT_SESSION_FAILURE:
        case MONGOC_ERROR_CLIENT_NOT_READY:
        case MONGOC_ERROR_CLIENT_IN_EXHAUST:
          return absl::StatusCode::kFailedPrecondition;
        default:
          return absl::StatusCode::kUnavailable;
      }
    case MONGOC_ERROR_SASL:
    case MONGOC_ERROR_SCRAM:
      return absl::StatusCode::kUnauthenticated;
    case MONGOC_ERROR_PROTOCOL:
      return code == MONGOC_ERROR_PROTOCOL_BAD_WIRE_VERSION ? absl::StatusCode::kFailedPrecondition
                                                            : absl::StatusCode::kInternal;
    case MONGOC_ERROR_BSON:
    case MONGOC_ERROR_MATCHER:
    case MONGOC_ERROR_NAMESPACE:
    case MONGOC_ERROR_COMMAND:  // with error API 2 only client-side argument errors
    case MONGOC_ERROR_COLLECTION:
      return absl::StatusCode::kInvalidArgument;
    case MONGOC_ERROR_CURSOR:
    case MONGOC_ERROR_TRANSACTION:
      return absl::StatusCode::kFailedPrecondition;
    default:
      return absl::StatusCode::kUnknown;
  }
}

void CollectLabels(const bson_t* reply, std::vector<std::string>& labels) {
  bson_iter_t iter;
  bson_iter_t child;
  if (reply == nullptr || !bson_iter_init_find(&iter, reply, "errorLabels") ||
      !BSON_ITER_HOLDS_ARRAY(&iter) || !bson_iter_recurse(&iter, &child)) {
    return;
  }
  while (bson_iter_next(&child)) {
    if (BSON_ITER_HOLDS_UTF8(&child)) labels.emplace_back(bson_iter_utf8(&child, nullptr));
  }
}

// A write concern error inside an otherwise successful reply carries its own code.
std::optional<uint32_t> WriteConcernCode(const bson_t* reply) {
  bson_iter_t iter;
  if (reply == nullptr) return std::nullopt;
  if (bson_iter_init(&iter, reply) && bson_iter_find_descendant(&iter, "writeConcernError.code", &iter) &&
      BSON_ITER_HOLDS_INT32(&iter)) {
    return static_cast<uint32_t>(bson_iter_int32(&iter));
  }
  return std::nullopt;
}

}  // namespace

absl::Status StatusFromBsonError(const bson_error_t& error, const bson_t* reply) {
  std::vector<std::string> labels;
  CollectLabels(reply, labels);

  // Error API 1 reports server errors in the QUERY/COMMAND/INSERT domains with the server's code;
  // API 2 (which this layer selects) uses SERVER and WRITE_CONCERN.
  bool from_server = error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_WRITE_CONCERN ||
                     error.domain == MONGOC_ERROR_QUERY ||
                     (error.domain == MONGOC_ERROR_COMMAND && error.code > 100) ||
                     (error.domain == MONGOC_ERROR_INSERT && error.code >= 11000);
  uint32_t code = error.code;
  if (error.domain == MONGOC_ERROR_WRITE_CONCERN && code == 0) {
    code = WriteConcernCode(reply).value_or(MONGOC_ERROR_WRITE_CONCERN_ERROR);
  }

  absl::StatusCode status_code = from_server ? CodeForServerError(code)
                                             : CodeForClientError(error.domain, code);
  bool transient = std::find(labels.begin(), labels.end(), kTransientTransactionError) != labels.end();
  if (transient && status_code != absl::StatusCode::kAlreadyExists &&
      status_code != absl::StatusCode::kUnavailable) {
    status_code = absl::StatusCode::kAborted;
  }

  const bool too_large = from_server ? IsTooLargeServerCode(code) : IsTooLargeClientError(error);
  if (too_large) status_code = absl::StatusCode::kInvalidArgument;

  std::string message = error.message[0] != '\0' ? error.message : "MongoDB operation failed";
  absl::Status status(status_code,
                      absl::StrCat("mongo: ", message, " (domain ", error.domain, ", code ", code, ")"));
  if (from_server) status.SetPayload(kCodePayload, absl::Cord(absl::StrCat(code)));
  if (too_large) status.SetPayload(kTooLargePayload, absl::Cord("1"));
  for (const std::string& label : labels) status = AddErrorLabel(std::move(status), label);
  return status;
}

std::vector<std::string> ErrorLabels(const absl::Status& status) {
  auto payload = status.GetPayload(kLabelsPayload);
  if (!payload || payload->empty()) return {};
  return absl::StrSplit(std::string(*payload), ',');
}

bool HasErrorLabel(const absl::Status& status, std::string_view label) {
  std::vector<std::string> labels = ErrorLabels(status);
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

absl::Status AddErrorLabel(absl::Status status, std::string_view label) {
  if (status.ok() || HasErrorLabel(status, label)) return status;
  std::vector<std::string> labels = ErrorLabels(status);
  labels.emplace_back(label);
  status.SetPayload(kLabelsPayload, absl::Cord(absl::StrJoin(labels, ",")));
  return status;
}

absl::Status DocumentTooLargeError(std::string_view message) {
  absl::Status status =
      absl::InvalidArgumentError(absl::string_view(message.data(), message.size()));
  status.SetPayload(kTooLargePayload, absl::Cord("1"));
  return status;
}

bool IsDocumentTooLarge(const absl::Status& status) {
  return !status.ok() && status.GetPayload(kTooLargePayload).has_value();
}

absl::Status CheckDocumentSize(size_t bytes) {
  if (bytes <= kMaxDocumentBytes) return absl::OkStatus();
  return DocumentTooLargeError(absl::StrCat("mongo: a document of ", bytes,
                                            " bytes is above the limit of ", kMaxDocumentBytes));
}

std::optional<int> ServerErrorCode(const absl::Status& status) {
  auto payload = status.GetPayload(kCodePayload);
  int code = 0;
  if (!payload || !absl::SimpleAtoi(std::string(*payload), &code)) return std::nullopt;
  return code;
}

}  // namespace kavrel::mongo
