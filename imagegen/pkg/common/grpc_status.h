// absl::Status and grpc::Status, one into the other. The two code sets share their names and
// numbers (OK 0 to UNAUTHENTICATED 16) and gRPC 1.51 has no converter of its own, so the code
// passes unchanged together with the message. A number outside that range (a code a newer peer
// invented, a damaged trailer) becomes UNKNOWN, as gRPC itself reads an unknown code.
//
//   if (!lease.ok()) return End(common::ToGrpcStatus(lease.status()));   // a server's answer
//   if (!status.ok()) return common::FromGrpcStatus(status);             // a client's result
//
// Thread-safety: pure functions.
#pragma once

#include "absl/status/status.h"
#include "grpcpp/support/status.h"

namespace imagegen::common {

grpc::StatusCode ToGrpcCode(absl::StatusCode code);
absl::StatusCode FromGrpcCode(grpc::StatusCode code);

// The same code and message; OK has no message.
grpc::Status ToGrpcStatus(const absl::Status& status);
absl::Status FromGrpcStatus(const grpc::Status& status);

}  // namespace imagegen::common
