// How libmongoc failures become absl::Status values: one mapping, used by every operation of this
// layer, chosen by what a caller should do next.
//
//   duplicate key (11000, 11001, 12582)                      -> kAlreadyExists
//   WriteConflict (112), NoSuchTransaction (251), any other
//     error labelled "TransientTransactionError"             -> kAborted      (run the transaction again)
//   network, connect, name resolution, server selection,
//     not primary / shutting down                            -> kUnavailable  (retry later)
//   MaxTimeMSExpired (50), ExceededTimeLimit (262),
//     write concern time-out (64)                            -> kDeadlineExceeded
//   authentication                                           -> kUnauthenticated
//   Unauthorized (13)                                        -> kPermissionDenied
//   a document above the 16 MiB limit (BSONObjectTooLarge,
//     an update's result too large, refused by libmongoc)   -> kInvalidArgument, IsDocumentTooLarge
//   bad arguments, invalid BSON, BadValue/FailedToParse/...  -> kInvalidArgument
//   NamespaceNotFound (26)                                   -> kNotFound
//   CommandNotFound (59)                                     -> kUnimplemented
//   session/transaction misuse, dead cursor                  -> kFailedPrecondition
//   malformed server reply                                   -> kInternal
//   anything else from the server                            -> kUnknown
//
// The message keeps libmongoc's text and adds the domain and code. Error labels of the reply
// ("TransientTransactionError", "UnknownTransactionCommitResult", ...) travel with the Status as
// a payload, so a transaction runner can still see them after the Status was passed up.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace kavrel::mongo {

inline constexpr std::string_view kTransientTransactionError = "TransientTransactionError";
inline constexpr std::string_view kUnknownTransactionCommitResult = "UnknownTransactionCommitResult";

// Maps a failed libmongoc call. `reply` (may be null) is the server reply the call filled in; its
// "errorLabels" are attached. `error.code == 0` with an empty message still yields a non-OK Status
// (kUnknown): a caller only calls this after a failure.
absl::Status StatusFromBsonError(const bson_error_t& error, const bson_t* reply = nullptr);

// Error labels attached by StatusFromBsonError (or AddErrorLabel).
std::vector<std::string> ErrorLabels(const absl::Status& status);
bool HasErrorLabel(const absl::Status& status, std::string_view label);
// Returns `status` with `label` attached (no-op for OK).
absl::Status AddErrorLabel(absl::Status status, std::string_view label);

// The server's numeric error code (e.g. 11000, 112) if the Status came from a server reply.
std::optional<int> ServerErrorCode(const absl::Status& status);

// The largest document MongoDB stores.
inline constexpr size_t kMaxDocumentBytes = size_t{16} << 20;

// A document, or the result of an update, above kMaxDocumentBytes: kInvalidArgument, marked so
// that IsDocumentTooLarge tells it from other bad arguments. Retrying can never help.
absl::Status DocumentTooLargeError(std::string_view message);
bool IsDocumentTooLarge(const absl::Status& status);

// DocumentTooLargeError when the BSON document of `bytes` bytes is above the limit.
absl::Status CheckDocumentSize(size_t bytes);

}  // namespace kavrel::mongo
