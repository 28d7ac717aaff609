// Base64 (RFC 4648), the one codec of every program: pictures and masks in web UI payloads and
// answers, data URLs, and the name segments of metrics pushes.
//
//   std::string text = kavrel::Base64Encode(png_bytes);               // "iVBORw0KGgo..."
//   absl::StatusOr<std::string> bytes = kavrel::Base64Decode(text);
//   if (!bytes.ok()) ...  // kInvalidArgument "illegal base64 data at input byte 12"
//
// Pictures run to many megabytes: both directions are one pass over the text, with no copy of it.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace kavrel {

enum class Base64Form {
  // "+" and "/", padded with "=" to a multiple of four characters.
  kStandard,
  // "-" and "_", no padding (RFC 4648 section 5): fits in a URL path segment as it stands.
  kUrlUnpadded,
};

std::string Base64Encode(std::string_view bytes, Base64Form form = Base64Form::kStandard);

// Decodes the standard form as the standard decoders do: "\r" and "\n" may stand anywhere (line
// wrapped text, a final line break) and are skipped; the text must come in whole groups of four,
// the last one padded with "=" when the bytes end short of a group. Any other character, a missing
// or misplaced "=", or anything but line breaks after the padding is kInvalidArgument, naming the
// offset of the first byte that cannot be decoded. Bits left over after the last byte are not
// checked.
absl::StatusOr<std::string> Base64Decode(std::string_view text);

}  // namespace kavrel
