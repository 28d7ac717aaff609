/*
 * Converts a status by casting its numeric code through int, with one upper bound shared by both
 * directions. The status functions settle OK first, then translate the code and copy the message.
 */
#include "imagegen/pkg/common/grpc_status.h"

#include <string>

namespace imagegen::common {
namespace {

constexpr int kLastSharedCode = 16;  // UNAUTHENTICATED / kUnauthenticated

}  // namespace

grpc::StatusCode ToGrpcCode(absl::StatusCode code) {
  const int n = static_cast<int>(code);
  // The range test comes before the cast: 16 passes through, while 17, 20 and -3 give UNKNOWN.
  return n >= 0 && n <= kLastSharedCode ? static_cast<grpc::StatusCode>(n) : grpc::UNKNOWN;
}

absl::StatusCode FromGrpcCode(grpc::StatusCode code) {
  const int n = static_cast<int>(code);
  return n >= 0 && n <= kLastSharedCode ? static_cast<absl::StatusCode>(n)
                                        : absl::StatusCode::kUnknown;
}

grpc::Status ToGrpcStatus(const absl::Status& status) {
  if (status.ok()) return grpc::Status::OK;
  return grpc::Status(ToGrpcCode(status.code()), std::string(status.message()));
}

absl::Status FromGrpcStatus(const grpc::Status& status) {
  if (status.ok()) return absl::OkStatus();
  return absl::Status(FromGrpcCode(status.error_code()), status.error_message());
}

}  // namespace imagegen::common
