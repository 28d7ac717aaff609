/*
 * Checks the code mapping pair by pair, then the whole-status conversions built on it. One table
 * drives both directions, so a code that maps correctly one way and wrongly on the way back fails.
 * The second test covers OK and numbers outside the shared range.
 */
#include "imagegen/pkg/common/grpc_status.h"

#include <gtest/gtest.h>

namespace imagegen::common {
namespace {

TEST(GrpcStatusTest, EveryCodeHasItsNamesakeBothWays) {
  struct Case {
    absl::StatusCode absl;
    grpc::StatusCode grpc;
  };
  const Case cases[] = {
      {absl::StatusCode::kOk, grpc::OK},
      {absl::StatusCode::kCancelled, grpc::CANCELLED},
      {absl::StatusCode::kUnknown, grpc::UNKNOWN},
      {absl::StatusCode::kInvalidArgument, grpc::INVALID_ARGUMENT},
      {absl::StatusCode::kDeadlineExceeded, grpc::DEADLINE_EXCEEDED},
      {absl::StatusCode::kNotFound, grpc::NOT_FOUND},
      {absl::StatusCode::kAlreadyExists, grpc::ALREADY_EXISTS},
      {absl::StatusCode::kPermissionDenied, grpc::PERMISSION_DENIED},
      {absl::StatusCode::kResourceExhausted, grpc::RESOURCE_EXHAUSTED},
      {absl::StatusCode::kFailedPrecondition, grpc::FAILED_PRECONDITION},
      {absl::StatusCode::kAborted, grpc::ABORTED},
      {absl::StatusCode::kOutOfRange, grpc::OUT_OF_RANGE},
      {absl::StatusCode::kUnimplemented, grpc::UNIMPLEMENTED},
      {absl::StatusCode::kInternal, grpc::INTERNAL},
      {absl::StatusCode::kUnavailable, grpc::UNAVAILABLE},
      {absl::StatusCode::kDataLoss, grpc::DATA_LOSS},
      {absl::StatusCode::kUnauthenticated, grpc::UNAUTHENTICATED},
  };
  for (const Case& c : cases) {
    const std::string name = absl::StatusCodeToString(c.absl);
    EXPECT_EQ(ToGrpcCode(c.absl), c.grpc) << name;
    EXPECT_EQ(FromGrpcCode(c.grpc), c.absl) << name;
    // OK is left out of the message checks: an OK status drops its message, so a comparison with
    // "why: OK" would fail.
    if (c.absl == absl::StatusCode::kOk) continue;
    grpc::Status sent = ToGrpcStatus(absl::Status(c.absl, "why: " + name));
    EXPECT_EQ(sent.error_code(), c.grpc) << name;
    EXPECT_EQ(sent.error_message(), "why: " + name);
    absl::Status received = FromGrpcStatus(grpc::Status(c.grpc, "why: " + name));
    // absl::Status equality compares the message as well as the code, so this one check covers
    // both.
    EXPECT_EQ(received, absl::Status(c.absl, "why: " + name));
  }
}

TEST(GrpcStatusTest, OkCarriesNoMessageAndUnknownNumbersAreUnknown) {
  EXPECT_TRUE(ToGrpcStatus(absl::OkStatus()).ok());
  EXPECT_EQ(FromGrpcStatus(grpc::Status::OK), absl::OkStatus());
  // A grpc::Status can hold a message beside OK; the early return in FromGrpcStatus drops it.
  EXPECT_EQ(FromGrpcStatus(grpc::Status(grpc::OK, "ignored")), absl::OkStatus());

  EXPECT_EQ(ToGrpcCode(static_cast<absl::StatusCode>(20)), grpc::UNKNOWN);
  EXPECT_EQ(ToGrpcCode(static_cast<absl::StatusCode>(-3)), grpc::UNKNOWN);
  EXPECT_EQ(FromGrpcCode(static_cast<grpc::StatusCode>(17)), absl::StatusCode::kUnknown);
  // DO_NOT_USE is gRPC's own enumerator with the value -1, so it tests the lower bound.
  EXPECT_EQ(FromGrpcCode(grpc::DO_NOT_USE), absl::StatusCode::kUnknown);
  absl::Status odd =
      FromGrpcStatus(grpc::Status(static_cast<grpc::StatusCode>(17), "from a newer peer"));
  // Just the number is replaced: 17 becomes UNKNOWN and the peer's message survives.
  EXPECT_EQ(odd, absl::UnknownError("from a newer peer"));
}

}  // namespace
}  // namespace imagegen::common
