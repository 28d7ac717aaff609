/*
 * Reads and writes protobuf wire data directly on gRPC slices, so that large payloads pass through
 * without being joined or copied. Incoming buffers are dumped into slices and walked by a cursor,
 * which either splits off a payload as sub-slices, checks a reply's structure and UTF-8 text in
 * place, or re-encodes the small fields for a normal parse. Outgoing messages put a freshly
 * encoded head and tail around the payload's existing slices. The checks follow protobuf's own
 * framing limits, so that bytes accepted here also parse at the next receiver.
 */
#include "imagegen/pkg/broker/wire.h"

#include <grpcpp/support/proto_buffer_reader.h>

#include <cstring>

#include "base/status_macros.h"

#include "google/protobuf/io/coded_stream.h"

namespace imagegen::broker {
namespace {

// Reads protobuf wire data spread over slices, handing out sub-slices instead of copies.
class SliceReader {
 public:
  explicit SliceReader(std::vector<grpc::Slice> slices) : slices_(std::move(slices)) {}

  // Not const, because it first steps over used-up and empty slices; a message followed by empty
  // slices is therefore at its end.
  bool AtEnd() {
    SkipEmpty();
    return index_ >= slices_.size();
  }

  bool ReadByte(uint8_t* out) {
    SkipEmpty();
    if (index_ >= slices_.size()) {
      return false;
    }
    *out = slices_[index_].begin()[offset_++];
    return true;
  }

  // Seven bits per byte, lowest group first: 0x96 0x01 gives 0x16 + (1 << 7) = 150. The shift
  // reaches 63 at the tenth byte, so a varint still unfinished there is refused, as is one cut off
  // by the end of the data.
  bool ReadVarint(uint64_t* out) {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t byte = 0;
      if (!ReadByte(&byte)) {
        return false;
      }
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) {
        *out = value;
        return true;
      }
    }
    return false;
  }

  // A field tag, framed as protobuf frames one: at most five bytes, of which only the low 32 bits
  // count. A longer encoding is malformed for protobuf (and so for the peer that gets these bytes
  // next), even when its value is small.
  bool ReadTag(uint64_t* out) {
    uint32_t value = 0;
    for (int i = 0; i < 5; ++i) {
      uint8_t byte = 0;
      if (!ReadByte(&byte)) {
        return false;
      }
      value |= static_cast<uint32_t>(byte & 0x7f) << (7 * i);  // bits past 32 drop out
      if ((byte & 0x80) == 0) {
        *out = value;
        return true;
      }
    }
    return false;
  }

  // A length prefix, framed as protobuf frames one: at most five bytes, below 2 GiB.
  bool ReadLength(uint64_t* out) {
    uint64_t value = 0;
    for (int i = 0; i < 5; ++i) {
      uint8_t byte = 0;
      // The fifth byte is shifted by 28, so 7 is the largest that keeps the length under 2^31. The
      // same test refuses a continuation bit on that byte.
      if (!ReadByte(&byte) || (i == 4 && byte >= 8)) {
        return false;
      }
      value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) {
        *out = value;
        return true;
      }
    }
    return false;
  }

  // Moves `n` bytes into `out` as sub-slices (sharing memory) when `out` is set, else skips them.
  bool Take(uint64_t n, std::vector<grpc::Slice>* out) {
    // Asking for 10 bytes with 4 left in this slice and 8 in the next yields two sub-slices of 4
    // and 6. Zero bytes succeed even at the end of the data, as an empty last field needs. After a
    // failure `out` may hold a part of the field and must be dropped.
    while (n > 0) {
      SkipEmpty();
      if (index_ >= slices_.size()) {
        return false;
      }
      const grpc::Slice& slice = slices_[index_];
      const size_t available = slice.size() - offset_;
      // Compared in 64 bits before narrowing, so a large `n` is not cut short where `size_t` is
      // smaller.
      const size_t take = n < available ? static_cast<size_t>(n) : available;
      if (out != nullptr) {
        out->push_back(slice.sub(offset_, offset_ + take));
      }
      offset_ += take;
      n -= take;
    }
    return true;
  }

 private:
  // A loop, since several empty slices may follow one another. Afterwards `offset_` points at a
  // readable byte, or `index_` is past the last slice.
  void SkipEmpty() {
    while (index_ < slices_.size() && offset_ >= slices_[index_].size()) {
      ++index_;
      offset_ = 0;
    }
  }

  std::vector<grpc::Slice> slices_;
  size_t index_ = 0;
  size_t offset_ = 0;
};

// Streaming UTF-8 check (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
class Utf8Checker {
 public:
  // State carries over between calls, so a character may be split across slices. False is final;
  // after the last piece `Complete` must be asked as well.
  bool Feed(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
      if (need_ == 0) {
        // Base64 images are ASCII: skip eight bytes at a time.
        while (i + 8 <= n) {
          uint64_t word;
          // `memcpy` because `p + i` need not be aligned for a 64-bit read. The mask tests the top
          // bit of each of the eight bytes, which is clear in ASCII.
          std::memcpy(&word, p + i, 8);
          if ((word & 0x8080808080808080ULL) != 0) break;
          i += 8;
        }
        // The fast loop can stop exactly at the end, for instance with n = 16, and the read below
        // would then be past it.
        if (i >= n) break;
        const uint8_t b = p[i++];
        if (b < 0x80) continue;
        // The lead byte sets how many bytes follow and narrows the first of them, which is where
        // the forbidden forms show. E0 needs A0 or more, as less would be overlong; ED stops at 9F
        // because ED A0 starts the surrogates at U+D800; F4 stops at 8F because F4 90 would be
        // U+110000.
        if (b >= 0xC2 && b <= 0xDF) {
          Expect(1, 0x80, 0xBF);
        } else if (b == 0xE0) {
          Expect(2, 0xA0, 0xBF);
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
          Expect(2, 0x80, 0xBF);
        } else if (b == 0xED) {
          Expect(2, 0x80, 0x9F);
        } else if (b == 0xF0) {
          Expect(3, 0x90, 0xBF);
        } else if (b >= 0xF1 && b <= 0xF3) {
          Expect(3, 0x80, 0xBF);
        } else if (b == 0xF4) {
          Expect(3, 0x80, 0x8F);
        } else {
          // Stray continuation bytes 80 to BF, the overlong leads C0 and C1, and F5 and above end
          // up here.
          return false;
        }
      } else {
        const uint8_t b = p[i++];
        if (b < lo_ || b > hi_) return false;
        // The narrowed range applies to the first continuation byte only; later ones may be
        // anything from 80 to BF.
        lo_ = 0x80;
        hi_ = 0xBF;
        --need_;
      }
    }
    return true;
  }
  // False when the text stops inside a character, such as E2 82 without its last byte AC.
  bool Complete() const { return need_ == 0; }

 private:
  void Expect(int need, uint8_t lo, uint8_t hi) {
    need_ = need;
    lo_ = lo;
    hi_ = hi;
  }
  int need_ = 0;
  uint8_t lo_ = 0x80;
  uint8_t hi_ = 0xBF;
};

// What a field of a scanned message is.
enum class FieldKind { kUnknown, kText, kMessage };
using FieldKinds = FieldKind (*)(uint64_t field);

FieldKind ProgressFields(uint64_t) { return FieldKind::kUnknown; }  // five floats
FieldKind ResultFields(uint64_t field) {
  return field == 1 || field == 2 || field == 5 ? FieldKind::kText : FieldKind::kUnknown;
}
FieldKind ReplyFields(uint64_t field) {
  if (field == 1 || field == 2) return FieldKind::kMessage;
  return field == 3 ? FieldKind::kText : FieldKind::kUnknown;
}

// Walks one message's wire data: text fields must be UTF-8, message fields are walked in turn
// with the kinds `nested(field)` gives. Sets *saw_field_2 when field 2 holds a message.
absl::Status ScanMessage(std::vector<grpc::Slice> slices, FieldKinds kinds,
                         FieldKinds (*nested)(uint64_t), bool* saw_field_2, int depth) {
  if (depth > 8) {
    return absl::InvalidArgumentError("proto: nested too deeply");
  }
  SliceReader reader(std::move(slices));
  while (!reader.AtEnd()) {
    uint64_t tag = 0;
    // Field number 0 is illegal in protobuf, so a tag byte such as 0x02 is refused although it
    // reads well.
    if (!reader.ReadTag(&tag) || (tag >> 3) == 0) {
      return absl::InvalidArgumentError("proto: cannot parse invalid wire-format data");
    }
    // The low three bits are the wire type and the rest the field number: 0x12 is 18, so field 2
    // with type 2.
    const uint64_t field = tag >> 3;
    const int wire_type = static_cast<int>(tag & 7);
    uint64_t value = 0;
    switch (wire_type) {
      case 0:
        if (!reader.ReadVarint(&value)) {
          return absl::InvalidArgumentError("proto: cannot parse invalid wire-format data");
        }
        break;
      case 1:
      case 5:
        if (!reader.Take(wire_type == 1 ? 8 : 4, nullptr)) {
          return absl::InvalidArgumentError("proto: cannot parse invalid wire-format data");
        }
        break;
      case 2: {
        uint64_t length = 0;
        std::vector<grpc::Slice> bytes;
        if (!reader.ReadLength(&length) || !reader.Take(length, &bytes)) {
          return absl::InvalidArgumentError("proto: cannot parse invalid wire-format data");
        }
        // Kinds are asked for length-delimited fields only. A text field's number arriving with
        // another wire type is passed over, as protobuf does with an unknown field.
        const FieldKind kind = kinds != nullptr ? kinds(field) : FieldKind::kUnknown;
        if (kind == FieldKind::kText && !IsValidUtf8(bytes)) {
          return absl::InvalidArgumentError("proto: string field contains invalid UTF-8");
        }
        if (kind == FieldKind::kMessage) {
          if (saw_field_2 != nullptr && field == 2) *saw_field_2 = true;
          // The inner walk gets no `nested` and no flag, so field 2 inside a nested message does
          // not count as a result.
          FieldKinds inner = nested != nullptr ? nested(field) : nullptr;
          KAVREL_RETURN_IF_ERROR(
              ScanMessage(std::move(bytes), inner, nullptr, nullptr, depth + 1));
        }
        break;
      }
      default:
        return absl::InvalidArgumentError("proto: cannot parse invalid wire-format data");
    }
  }
  return absl::OkStatus();
}

// Asked only for the message fields of `ReplyFields`, 1 and 2, so anything but 1 means 2 here.
FieldKinds ReplyNested(uint64_t field) { return field == 1 ? ProgressFields : ResultFields; }

FieldKind DetectReplyFields(uint64_t field) {
  return field >= 1 && field <= 3 ? FieldKind::kText : FieldKind::kUnknown;
}
FieldKind InterrogateReplyFields(uint64_t field) {
  return field == 1 || field == 2 ? FieldKind::kText : FieldKind::kUnknown;
}

// A buffer that is not valid gives no slices and so reads as an empty message, which protobuf
// allows.
absl::StatusOr<std::vector<grpc::Slice>> Slices(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  if (buffer.Valid() && !buffer.Dump(&slices).ok()) {
    return absl::InvalidArgumentError("proto: cannot read the message");
  }
  return slices;
}

// The reverse of `ReadVarint`: 300 becomes 0xAC 0x02. Zero still writes one byte.
void AppendVarint(std::string* out, uint64_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

void AppendTag(std::string* out, int field, int wire_type) {
  AppendVarint(out, (static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wire_type));
}

void AppendLengthDelimited(std::string* out, int field, std::string_view bytes) {
  AppendTag(out, field, 2);
  AppendVarint(out, bytes.size());
  out->append(bytes);
}

}  // namespace

// Splits the envelope into command and payload without looking inside the payload; checking that
// is left to the scan functions. Other fields are skipped, though their framing must still be
// sound.
absl::StatusOr<RawSidecarMessage> ParseSidecarMessage(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  if (buffer.Valid() && !buffer.Dump(&slices).ok()) {
    return absl::InvalidArgumentError("proto: cannot read the message");
  }
  SliceReader reader(std::move(slices));
  RawSidecarMessage out;
  std::vector<grpc::Slice> payload;
  while (!reader.AtEnd()) {
    uint64_t tag = 0;
    if (!reader.ReadTag(&tag)) {
      return absl::InvalidArgumentError("proto: SidecarMessage: truncated tag");
    }
    const uint64_t field = tag >> 3;
    const int wire_type = static_cast<int>(tag & 7);
    if (field == 0) {
      return absl::InvalidArgumentError("proto: SidecarMessage: illegal tag 0");
    }
    switch (wire_type) {
      case 0: {
        uint64_t value = 0;
        if (!reader.ReadVarint(&value)) {
          return absl::InvalidArgumentError("proto: SidecarMessage: truncated varint");
        }
        if (field == 1) {
          // Protobuf sends a negative int32 as a sign-extended 64-bit varint, so keeping the low
          // 32 bits restores it: ten bytes for -1 come back as -1.
          out.command = static_cast<int32_t>(value);
        }
        break;
      }
      case 1:
      case 5:
        if (!reader.Take(wire_type == 1 ? 8 : 4, nullptr)) {
          return absl::InvalidArgumentError("proto: SidecarMessage: truncated fixed field");
        }
        break;
      case 2: {
        uint64_t length = 0;
        if (!reader.ReadLength(&length)) {
          return absl::InvalidArgumentError("proto: SidecarMessage: truncated length");
        }
        std::vector<grpc::Slice> bytes;
        if (!reader.Take(length, field == 2 ? &bytes : nullptr)) {
          return absl::InvalidArgumentError("proto: SidecarMessage: unexpected end of data");
        }
        if (field == 2) {
          payload = std::move(bytes);  // a repeated singular field keeps its last value
        }
        break;
      }
      default:
        return absl::InvalidArgumentError("proto: SidecarMessage: unsupported wire type");
    }
  }
  // A missing field 2 and an empty one look the same to the caller: a payload of length 0.
  out.payload = grpc::ByteBuffer(payload.data(), payload.size());
  return out;
}

// One checker runs over the whole list, since a slice border may fall inside a character. An empty
// list is valid.
bool IsValidUtf8(const std::vector<grpc::Slice>& slices) {
  Utf8Checker checker;
  for (const auto& slice : slices) {
    if (!checker.Feed(slice.begin(), slice.size())) return false;
  }
  return checker.Complete();
}

// True when field 2 is present, even if that message is empty. Malformed data anywhere in the
// reply is an error, also when it comes after field 2.
absl::StatusOr<bool> ScanImageReply(const grpc::ByteBuffer& payload) {
  std::vector<grpc::Slice> slices;
  if (payload.Valid() && !payload.Dump(&slices).ok()) {
    return absl::InvalidArgumentError("proto: cannot read the message");
  }
  bool has_result = false;
  KAVREL_RETURN_IF_ERROR(ScanMessage(std::move(slices), ReplyFields, ReplyNested, &has_result, 0));
  return has_result;
}

absl::Status ScanControlnetDetectReply(const grpc::ByteBuffer& payload) {
  KAVREL_ASSIGN_OR_RETURN(std::vector<grpc::Slice> slices, Slices(payload));
  return ScanMessage(std::move(slices), DetectReplyFields, nullptr, nullptr, 0);
}

absl::Status ScanInterrogateReply(const grpc::ByteBuffer& payload) {
  KAVREL_ASSIGN_OR_RETURN(std::vector<grpc::Slice> slices, Slices(payload));
  return ScanMessage(std::move(slices), InterrogateReplyFields, nullptr, nullptr, 0);
}

// Copies every field but the skipped one into `rest` and lets protobuf parse that, so a large
// field is checked but not copied into the message.
absl::Status ParseWithoutField(const grpc::ByteBuffer& buffer, int skipped_field,
                               bool skipped_is_text, google::protobuf::MessageLite* message) {
  const absl::Status malformed =
      absl::InvalidArgumentError("proto: cannot parse invalid wire-format data");
  KAVREL_ASSIGN_OR_RETURN(std::vector<grpc::Slice> slices, Slices(buffer));
  SliceReader reader(std::move(slices));
  // The other fields, re-encoded: they are small (queue, ids, maps), so a copy of them is cheap.
  std::string rest;
  while (!reader.AtEnd()) {
    uint64_t tag = 0;
    if (!reader.ReadTag(&tag) || (tag >> 3) == 0) {
      return malformed;
    }
    const uint64_t field = tag >> 3;
    const int wire_type = static_cast<int>(tag & 7);
    std::vector<grpc::Slice> bytes;
    switch (wire_type) {
      case 0: {
        uint64_t value = 0;
        if (!reader.ReadVarint(&value)) {
          return malformed;
        }
        AppendVarint(&rest, tag);
        AppendVarint(&rest, value);
        // The varint is already written in full; the loop below the switch is for fields that left
        // their content in `bytes`.
        continue;
      }
      case 1:
      case 5:
        if (!reader.Take(wire_type == 1 ? 8 : 4, &bytes)) {
          return malformed;
        }
        AppendVarint(&rest, tag);
        break;
      case 2: {
        uint64_t length = 0;
        if (!reader.ReadLength(&length) || !reader.Take(length, &bytes)) {
          return malformed;
        }
        // Only the length-delimited form is left out; the same field number with another wire type
        // goes into `rest`.
        if (field == static_cast<uint64_t>(skipped_field)) {
          if (skipped_is_text && !IsValidUtf8(bytes)) {
            return absl::InvalidArgumentError("proto: string field contains invalid UTF-8");
          }
          continue;
        }
        AppendVarint(&rest, tag);
        AppendVarint(&rest, length);
        break;
      }
      // What `rest` holds so far is dropped: the buffer is parsed from its start, and the message
      // then includes the skipped field too.
      default:
        // Groups: rare enough that a full parse (with its copy) is the simpler answer.
        if (!ParseFromByteBuffer(buffer, message)) {
          return malformed;
        }
        return absl::OkStatus();
    }
    for (const grpc::Slice& slice : bytes) {
      rest.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
  }
  // `ParseFromString` clears the message first, so earlier content does not survive, and an empty
  // `rest` leaves the defaults.
  if (!message->ParseFromString(rest)) {
    return malformed;
  }
  return absl::OkStatus();
}

// Builds the message as head, payload slices and tail, where the payload's own bytes are reused.
// `payload_suffix` becomes part of field 2: since protobuf merges concatenated encodings, a suffix
// such as an `EncodeMapEntry` result adds a field to the payload without rewriting it.
grpc::ByteBuffer EncodeBrokerMessage(int32_t command, const grpc::ByteBuffer& payload,
                                     std::string_view payload_suffix, std::string_view queue) {
  std::vector<grpc::Slice> payload_slices;
  if (payload.Valid()) {
    (void)payload.Dump(&payload_slices);  // uncompressed buffers always dump
  }
  // The length must cover payload and suffix together. With 1000 and 20 bytes the head holds 0x12
  // for field 2, then 0xFC 0x07 for 1020.
  const size_t payload_size = payload.Length() + payload_suffix.size();

  // Proto3 leaves out fields at their default value, as the generated serializer does.
  std::string head;
  if (command != 0) {
    AppendTag(&head, 1, 0);
    AppendVarint(&head, static_cast<uint64_t>(static_cast<int64_t>(command)));
  }
  // The suffix has to come first in the tail: it must follow the payload directly to fall within
  // the declared length. The queue, a field of the outer message, starts after it.
  std::string tail(payload_suffix);
  if (payload_size > 0) {
    AppendTag(&head, 2, 2);
    AppendVarint(&head, payload_size);
  } else {
    payload_slices.clear();
  }
  if (!queue.empty()) {
    AppendLengthDelimited(&tail, 3, queue);
  }
  std::vector<grpc::Slice> slices;
  slices.reserve(payload_slices.size() + 2);
  slices.push_back(SliceFromString(std::move(head)));
  for (auto& slice : payload_slices) {
    slices.push_back(std::move(slice));
  }
  if (!tail.empty()) {
    slices.push_back(SliceFromString(std::move(tail)));
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

// A protobuf map entry is a nested message with the key in field 1 and the value in field 2. Field
// 5 with "a" and "b" becomes 2A 06 0A 01 61 12 01 62. Empty keys and values are written out too.
std::string EncodeMapEntry(int field_number, std::string_view key, std::string_view value) {
  std::string entry;
  AppendLengthDelimited(&entry, 1, key);
  AppendLengthDelimited(&entry, 2, value);
  std::string out;
  AppendLengthDelimited(&out, field_number, entry);
  return out;
}

// No data is a success with a cleared message, because an empty encoding means all defaults.
bool ParseFromByteBuffer(const grpc::ByteBuffer& buffer, google::protobuf::MessageLite* message) {
  if (!buffer.Valid() || buffer.Length() == 0) {
    message->Clear();
    return true;
  }
  grpc::ByteBuffer copy(buffer);  // shares the slices; the reader needs a mutable buffer
  grpc::ProtoBufferReader reader(&copy);
  if (!reader.status().ok()) {
    return false;
  }
  return message->ParseFromZeroCopyStream(&reader);
}

grpc::ByteBuffer SerializeToByteBuffer(const google::protobuf::MessageLite& message) {
  grpc::Slice slice = SliceFromString(message.SerializeAsString());
  return grpc::ByteBuffer(&slice, 1);
}

grpc::Slice SliceFromString(std::string bytes) {
  if (bytes.empty()) {
    return grpc::Slice();
  }
  // Moving the string to the heap hands its bytes to the slice without copying large ones. The
  // data pointer is taken after the move, as short strings live inside the object itself, and the
  // slice deletes the string when its last reference goes.
  auto* owned = new std::string(std::move(bytes));
  return grpc::Slice(owned->data(), owned->size(),
                     [](void* p) { delete static_cast<std::string*>(p); }, owned);
}

}  // namespace imagegen::broker
