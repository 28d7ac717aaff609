/*
 * Builds the texts that log lines and errors share. Their exact spelling matters to whatever
 * compares or searches those texts, so a change here shows up in both.
 */
#include "imagegen/pkg/sidecar/format.h"

#include <charconv>

#include "imagegen/pkg/common/grpc_status.h"

namespace imagegen::sidecar {
namespace {

// Spellings differ from gRPC's own constants, for example "Canceled" with one l. A number outside
// the enum, which a peer can send, falls to the default and reads as "Unknown".
const char* GrpcCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::OK: return "OK";
    case grpc::CANCELLED: return "Canceled";
    case grpc::UNKNOWN: return "Unknown";
    case grpc::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::NOT_FOUND: return "NotFound";
    case grpc::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::ABORTED: return "Aborted";
    case grpc::OUT_OF_RANGE: return "OutOfRange";
    case grpc::UNIMPLEMENTED: return "Unimplemented";
    case grpc::INTERNAL: return "Internal";
    case grpc::UNAVAILABLE: return "Unavailable";
    case grpc::DATA_LOSS: return "DataLoss";
    case grpc::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

}  // namespace

// The space goes before each entry but the first, so an empty map gives "map[]". Keys and values
// are not escaped.
std::string FormatMap(const OptionsMap& map) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    out += value;
  }
  out += ']';
  return out;
}

absl::Status RpcError(const grpc::Status& status) {
  if (status.ok()) return absl::OkStatus();
  return absl::Status(common::FromGrpcCode(status.error_code()),
                      std::string("rpc error: code = ") + GrpcCodeName(status.error_code()) +
                          " desc = " + status.error_message());
}

std::string FormatFloat(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf, end);
}

}  // namespace imagegen::sidecar
