// Protobuf wire helpers for relaying large messages without copying them: the Attach stream and
// the image calls are served with raw byte buffers, and the payloads (up to 30 MiB) travel as
// shared slices from one stream to the other.
//
// Thread-safety: plain functions on values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "absl/status/statusor.h"
#include "google/protobuf/message_lite.h"

namespace imagegen::broker {

// A SidecarMessage whose payload still lies in the received slices.
struct RawSidecarMessage {
  int32_t command = 0;
  grpc::ByteBuffer payload;
};

// Splits a serialized SidecarMessage into its command and its payload, sharing the payload's
// bytes with `buffer`. Unknown fields are skipped; malformed input is InvalidArgument.
absl::StatusOr<RawSidecarMessage> ParseSidecarMessage(const grpc::ByteBuffer& buffer);

// A serialized BrokerMessage {command, payload, queue} whose payload is `payload` (shared, not
// copied) followed by `payload_suffix`.
grpc::ByteBuffer EncodeBrokerMessage(int32_t command, const grpc::ByteBuffer& payload,
                                     std::string_view payload_suffix, std::string_view queue);

// One map<string,string> entry of field `field_number`, serialized. Appended after a message it
// replaces the entry of the same key, since a parser keeps the last value of a repeated map key.
std::string EncodeMapEntry(int field_number, std::string_view key, std::string_view value);

// Checks a serialized Img2ImgReply or Txt2ImgReply (they share their field numbers) as a parser
// would: well-formed wire data, nested messages included, and valid UTF-8 in every text field.
// Returns whether the reply carries a result. Nothing is copied: a 30 MiB reply is read in place.
absl::StatusOr<bool> ScanImageReply(const grpc::ByteBuffer& payload);

// The same check for a serialized ControlnetDetectReply (sidecar, info, images: all text) and
// InterrogateReply (sidecar, caption).
absl::Status ScanControlnetDetectReply(const grpc::ByteBuffer& payload);
absl::Status ScanInterrogateReply(const grpc::ByteBuffer& payload);

// Parses `buffer` into `message` without its length-delimited field `skipped_field`, the one
// large field of a request that the broker only passes on (an image call's payload, a detect or
// interrogate image). The skipped bytes are still checked as a parser would check them: framing,
// and UTF-8 when `skipped_is_text`. Falls back to a full parse for data this reader does not
// handle (groups). Error: InvalidArgument "proto: ...".
absl::Status ParseWithoutField(const grpc::ByteBuffer& buffer, int skipped_field,
                               bool skipped_is_text, google::protobuf::MessageLite* message);

// Whether the bytes are valid UTF-8, as protobuf requires of text fields.
bool IsValidUtf8(const std::vector<grpc::Slice>& slices);

// Parses a message from the buffer's slices; false when it is malformed.
bool ParseFromByteBuffer(const grpc::ByteBuffer& buffer, google::protobuf::MessageLite* message);

// Serializes into a buffer that owns the bytes (no further copy).
grpc::ByteBuffer SerializeToByteBuffer(const google::protobuf::MessageLite& message);

// A slice that takes over the string's bytes without copying them.
grpc::Slice SliceFromString(std::string bytes);

}  // namespace imagegen::broker
