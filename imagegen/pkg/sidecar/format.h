// Text forms shared by the sidecar's log lines and error texts.
#pragma once

#include <map>
#include <string>

#include "absl/status/status.h"
#include "grpcpp/support/status.h"

namespace imagegen::sidecar {

using OptionsMap = std::map<std::string, std::string>;

// "map[k1:v1 k2:v2]", keys in order; the form the system's lines print maps in.
std::string FormatMap(const OptionsMap& map);
template <typename ProtoMap>
OptionsMap ToOptionsMap(const ProtoMap& map) {
  return OptionsMap(map.begin(), map.end());
}

// A gRPC status as an error: "rpc error: code = Unavailable desc = ...", with the same code
// (common::FromGrpcCode).
absl::Status RpcError(const grpc::Status& status);

// Shortest decimal form of a float ("0.25", "1", "0.1").
std::string FormatFloat(double value);

}  // namespace imagegen::sidecar
