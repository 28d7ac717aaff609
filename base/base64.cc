#include "base/base64.h"

#include <array>
#include <cstdint>

#include "absl/status/status.h"

namespace kavrel {
namespace {

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// What a text byte stands for: its six bits (0-63), or one of these.
constexpr uint8_t kLineBreak = 0x80;
constexpr uint8_t kPad = 0x81;
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> DecodeTable() {
  std::array<uint8_t, 256> table{};
  for (uint8_t& v : table) v = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kStandardAlphabet[i])] = static_cast<uint8_t>(i);
  table['\r'] = kLineBreak;
  table['\n'] = kLineBreak;
  table['='] = kPad;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = DecodeTable();

absl::Status IllegalAt(size_t offset) {
  return absl::InvalidArgumentError("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Form form) {
  const bool url = form == Base64Form::kUrlUnpadded;
  const char* alphabet = url ? kUrlAlphabet : kStandardAlphabet;
  const size_t whole = bytes.size() / 3 * 3;
  const size_t rest = bytes.size() - whole;
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  for (size_t i = 0; i < whole; i += 3) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  if (rest > 0) {
    const uint32_t v = uint32_t{in[whole]} << 16 | (rest == 2 ? uint32_t{in[whole + 1]} << 8 : 0);
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = alphabet[(v >> 6) & 63];
    if (url) out.resize(static_cast<size_t>(o - out.data()));
  }
  return out;
}

absl::StatusOr<std::string> Base64Decode(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Every four text bytes give three at most; line breaks and padding only make it less.
  std::string out(n / 4 * 3, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  size_t i = 0;
  for (;;) {
    // Whole groups of four alphabet characters, the bulk of any text.
    while (i + 4 <= n) {
      const uint32_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]],
                     d = kDecode[in[i + 3]];
      if ((a | b | c | d) & 0x80) break;
      const uint32_t v = a << 18 | b << 12 | c << 6 | d;
      *o++ = static_cast<unsigned char>(v >> 16);
      *o++ = static_cast<unsigned char>(v >> 8);
      *o++ = static_cast<unsigned char>(v);
      i += 4;
    }
    // One group byte by byte: it holds a line break or padding, or ends the text.
    uint32_t v = 0;
    int got = 0;
    size_t group_start = n;
    for (; got < 4 && i < n; ++i) {
      const uint8_t d = kDecode[in[i]];
      if (d == kLineBreak) continue;
      if (d == kInvalid) return IllegalAt(i);
      if (group_start == n) group_start = i;
      if (d == kPad) break;
      v = v << 6 | d;
      ++got;
    }
    if (got == 4) {
      *o++ = static_cast<unsigned char>(v >> 16);
      *o++ = static_cast<unsigned char>(v >> 8);
      *o++ = static_cast<unsigned char>(v);
      continue;
    }
    if (i == n) {
      if (got == 0) break;  // the end, after whole groups and perhaps line breaks
      return IllegalAt(group_start);  // a group cut short without padding
    }
    // in[i] is "=": it stands for the last one or two characters of the final group.
    if (got < 2) return IllegalAt(i);
    for (int pads = got; pads < 4; ++pads) {
      while (i < n && kDecode[in[i]] == kLineBreak) ++i;
      if (i == n) return IllegalAt(n);
      if (kDecode[in[i]] != kPad) return IllegalAt(i);
      ++i;
    }
    while (i < n && kDecode[in[i]] == kLineBreak) ++i;
    if (i < n) return IllegalAt(i);
    v <<= 6 * (4 - got);
    *o++ = static_cast<unsigned char>(v >> 16);
    if (got == 3) *o++ = static_cast<unsigned char>(v >> 8);
    break;
  }
  out.resize(static_cast<size_t>(o - reinterpret_cast<unsigned char*>(out.data())));
  return out;
}

}  // namespace kavrel
