/*
 * Checks how a libmongoc error, with or without a server reply, turns into an absl::Status.
 * Hand-made bson_error_t values go straight into the mapping, so no server or connection is
 * needed. One table pins the status codes, a second the mark for oversized documents, and the last
 * test the labels and server code carried as payloads. Rows mix server codes with libmongoc's own
 * constants, because the error domain decides how a code is read.
 */
#include "appserver/pkg/mongodb/driver/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include "appserver/pkg/mongodb/driver/doc.h"

namespace kavrel::mongo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Passes the message as an argument of "%s", so a percent sign in it is copied rather than read as
// a format. The default text must stay free of "too large": that phrase makes an invalid-BSON
// error count as an oversized document, and the "other invalid BSON" row relies on its absence.
bson_error_t Error(uint32_t domain, uint32_t code, const char* message = "boom") {
  bson_error_t error;
  bson_set_error(&error, domain, code, "%s", message);
  return error;
}

// One row of the mapping table. In the SERVER, WRITE_CONCERN and QUERY domains the code is a
// number sent by the server, such as 112; in the others it is a libmongoc constant.
struct Case {
  std::string name;
  uint32_t domain;
  uint32_t code;
  std::string reply_json;
  absl::StatusCode want;
};

// The transient label is tried against codes it may and may not replace. Server code 4242 alone
// gives kUnknown, and with the label it becomes kAborted. A duplicate key and a socket error keep
// kAlreadyExists and kUnavailable under the same label.
TEST(MongoErrorsTest, MapsByDomainCodeAndLabel) {
  const std::vector<Case> cases = {
      {"duplicate key", MONGOC_ERROR_SERVER, 11000, "{}", absl::StatusCode::kAlreadyExists},
      {"legacy duplicate key", MONGOC_ERROR_SERVER, 11001, "{}", absl::StatusCode::kAlreadyExists},
      {"duplicate key in a transaction stays a duplicate", MONGOC_ERROR_SERVER, 11000,
       R"({"errorLabels": ["TransientTransactionError"]})", absl::StatusCode::kAlreadyExists},
      {"write conflict", MONGOC_ERROR_SERVER, 112, R"({"errorLabels": ["TransientTransactionError"]})",
       absl::StatusCode::kAborted},
      {"no such transaction", MONGOC_ERROR_SERVER, 251, "{}", absl::StatusCode::kAborted},
      {"unknown server error labelled transient", MONGOC_ERROR_SERVER, 4242,
       R"({"errorLabels": ["TransientTransactionError"]})", absl::StatusCode::kAborted},
      {"not primary", MONGOC_ERROR_SERVER, 10107, "{}", absl::StatusCode::kUnavailable},
      {"shutting down", MONGOC_ERROR_SERVER, 91, "{}", absl::StatusCode::kUnavailable},
      {"max time", MONGOC_ERROR_SERVER, 50, "{}", absl::StatusCode::kDeadlineExceeded},
      {"write concern time-out", MONGOC_ERROR_WRITE_CONCERN, 64, "{}", absl::StatusCode::kDeadlineExceeded},
      {"auth failed", MONGOC_ERROR_SERVER, 18, "{}", absl::StatusCode::kUnauthenticated},
      {"unauthorized", MONGOC_ERROR_SERVER, 13, "{}", absl::StatusCode::kPermissionDenied},
      {"bad value", MONGOC_ERROR_SERVER, 2, "{}", absl::StatusCode::kInvalidArgument},
      {"namespace not found", MONGOC_ERROR_SERVER, 26, "{}", absl::StatusCode::kNotFound},
      {"command not found", MONGOC_ERROR_SERVER, 59, "{}", absl::StatusCode::kUnimplemented},
      {"unknown server code", MONGOC_ERROR_SERVER, 4242, "{}", absl::StatusCode::kUnknown},
      {"legacy API query failure", MONGOC_ERROR_QUERY, 11000, "{}", absl::StatusCode::kAlreadyExists},
      {"connection refused", MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "{}",
       absl::StatusCode::kUnavailable},
      {"socket error in a transaction", MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET,
       R"({"errorLabels": ["TransientTransactionError"]})", absl::StatusCode::kUnavailable},
      {"name resolution", MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION, "{}",
       absl::StatusCode::kUnavailable},
      {"server selection", MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE, "{}",
       absl::StatusCode::kUnavailable},
      {"client authentication", MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE, "{}",
       absl::StatusCode::kUnauthenticated},
      {"session misuse", MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_SESSION_FAILURE, "{}",
       absl::StatusCode::kFailedPrecondition},
      {"invalid argument", MONGOC_ERROR_COMMAND, MONGOC_ERROR_COMMAND_INVALID_ARG, "{}",
       absl::StatusCode::kInvalidArgument},
      {"invalid BSON", MONGOC_ERROR_BSON, MONGOC_ERROR_BSON_INVALID, "{}", absl::StatusCode::kInvalidArgument},
      {"transaction state", MONGOC_ERROR_TRANSACTION, MONGOC_ERROR_TRANSACTION_INVALID_STATE, "{}",
       absl::StatusCode::kFailedPrecondition},
      {"bad reply", MONGOC_ERROR_PROTOCOL, MONGOC_ERROR_PROTOCOL_INVALID_REPLY, "{}",
       absl::StatusCode::kInternal},
      {"old server", MONGOC_ERROR_PROTOCOL, MONGOC_ERROR_PROTOCOL_BAD_WIRE_VERSION, "{}",
       absl::StatusCode::kFailedPrecondition},
      {"dead cursor", MONGOC_ERROR_CURSOR, MONGOC_ERROR_CURSOR_INVALID_CURSOR, "{}",
       absl::StatusCode::kFailedPrecondition},
  };
  for (const Case& c : cases) {
    // The result is dereferenced unchecked, so reply_json must be valid JSON; rows without labels
    // use "{}".
    Doc reply = *Doc::FromJson(c.reply_json);
    absl::Status status = StatusFromBsonError(Error(c.domain, c.code), reply.native());
    EXPECT_EQ(status.code(), c.want) << c.name << ": " << status;
    // libmongoc's text is wrapped, not replaced: "boom" becomes "mongo: boom (domain D, code N)".
    EXPECT_THAT(std::string(status.message()), HasSubstr("boom")) << c.name;
  }
}

// Every row ends in kInvalidArgument, so the status code cannot tell an oversized document from
// another bad argument; only the payload can. The BSON case is recognised by its message text, the
// other cases by number.
TEST(MongoErrorsTest, DocumentsAboveTheLimitAreTold) {
  struct TooLarge {
    std::string name;
    bson_error_t error;
    bool too_large;
  };
  const TooLarge cases[] = {
      {"refused by libmongoc",
       Error(MONGOC_ERROR_BSON, MONGOC_ERROR_BSON_INVALID,
             "Document 0 is too large for the cluster. Document is 20971600 bytes, max is "
             "16777216."),
       true},
      {"command too big", Error(MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_TOO_BIG), true},
      {"BSONObjectTooLarge", Error(MONGOC_ERROR_SERVER, 10334), true},
      {"update result too large", Error(MONGOC_ERROR_SERVER, 17419), true},
      {"other invalid BSON", Error(MONGOC_ERROR_BSON, MONGOC_ERROR_BSON_INVALID), false},
      {"bad value", Error(MONGOC_ERROR_SERVER, 2), false},
  };
  for (const TooLarge& c : cases) {
    // No reply is passed, so this also covers the label lookup with a null pointer.
    absl::Status status = StatusFromBsonError(c.error);
    EXPECT_EQ(IsDocumentTooLarge(status), c.too_large) << c.name << ": " << status;
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << c.name;
  }
  EXPECT_TRUE(IsDocumentTooLarge(DocumentTooLargeError("x")));
  EXPECT_FALSE(IsDocumentTooLarge(absl::InvalidArgumentError("x")));
  EXPECT_FALSE(IsDocumentTooLarge(absl::OkStatus()));
  // The limit is inclusive: 16 << 20 = 16777216 bytes pass, 16777217 do not.
  EXPECT_TRUE(CheckDocumentSize(kMaxDocumentBytes).ok());
  EXPECT_TRUE(IsDocumentTooLarge(CheckDocumentSize(kMaxDocumentBytes + 1)));
}

TEST(MongoErrorsTest, LabelsAndServerCodeTravelWithTheStatus) {
  Doc reply = *Doc::FromJson(R"({"errorLabels": ["TransientTransactionError", "RetryableWriteError"]})");
  absl::Status status = StatusFromBsonError(Error(MONGOC_ERROR_SERVER, 112), reply.native());
  // Labels are joined with commas into one payload and split again on reading, which keeps the
  // reply's order.
  EXPECT_THAT(ErrorLabels(status), ElementsAre("TransientTransactionError", "RetryableWriteError"));
  EXPECT_TRUE(HasErrorLabel(status, kTransientTransactionError));
  EXPECT_FALSE(HasErrorLabel(status, kUnknownTransactionCommitResult));
  EXPECT_EQ(ServerErrorCode(status), 112);

  absl::Status copy = status;  // labels survive being passed up
  EXPECT_TRUE(HasErrorLabel(copy, kTransientTransactionError));

  // A stream error is raised on the client side, so no server code is attached even though
  // error.code is set.
  absl::Status client = StatusFromBsonError(Error(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT));
  EXPECT_THAT(ErrorLabels(client), IsEmpty());
  EXPECT_EQ(ServerErrorCode(client), std::nullopt);

  absl::Status own = AddErrorLabel(absl::FailedPreconditionError("insufficient balance"), "Mine");
  EXPECT_TRUE(HasErrorLabel(own, "Mine"));
  EXPECT_TRUE(AddErrorLabel(absl::OkStatus(), "Mine").ok());

  // Domain 0 with code 0 matches no case of the client mapping and falls through to kUnknown; a
  // fixed text replaces the empty message.
  bson_error_t empty{};
  EXPECT_FALSE(StatusFromBsonError(empty).ok()) << "a failure never maps to OK";
}

}  // namespace
}  // namespace kavrel::mongo
