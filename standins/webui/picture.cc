/*
 * Paints PNG pictures in memory and returns their bytes. MakePicture turns prompt, seed and index
 * into one hash, takes colours and pattern from its bits, shades them with an optional input
 * picture, stamps the prompt on top and encodes the result; MakePng draws plain stripes from a
 * seed. Both fill a packed RGB buffer, three bytes per pixel and row after row, for EncodePng.
 * Neither uses a clock or random source, so equal requests give equal pixels.
 */
#include "standins/webui/picture.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <vector>

#include "base/base64.h"

namespace standins::webui {
namespace {

struct Rgb {
  uint8_t r, g, b;
};

// FNV-1a, 64 bits: stable across runs and builds, unlike std::hash.
uint64_t Fnv(const std::string& text, uint64_t h = 1469598103934665603ull) {
  // Read as unsigned char, so bytes from 0x80 up are not sign-extended into the high bits of h.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Spreads small input differences over the whole word, so that neighbouring seeds do not give
// similar pictures. Each step can be undone, so different inputs keep different results; 0 stays
// 0.
uint64_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

// Converts hue, saturation and value to RGB. Hue counts in turns, must not be negative and wraps
// at 1; the other two lie in 0 to 1. Hue 0.5 with both at 1 lands in sector 3 with f = 0, which
// gives (0, 255, 255).
Rgb Hue(double hue, double saturation, double value) {
  hue = std::fmod(hue, 1.0) * 6;
  const int sector = static_cast<int>(hue);
  const double f = hue - sector;
  const double p = value * (1 - saturation), q = value * (1 - saturation * f),
               t = value * (1 - saturation * (1 - f));
  // These are the values for sector 0, which the default case leaves alone.
  double r = value, g = t, b = p;
  switch (sector) {
    case 1: r = q, g = value, b = p; break;
    case 2: r = p, g = value, b = t; break;
    case 3: r = p, g = q, b = value; break;
    case 4: r = t, g = p, b = value; break;
    case 5: r = value, g = p, b = q; break;
    default: break;
  }
  return {static_cast<uint8_t>(r * 255), static_cast<uint8_t>(g * 255),
          static_cast<uint8_t>(b * 255)};
}

// sin(2 pi turns) from a table: the pattern needs its shape, not its last digits, and std::sin for
// every pixel of a large picture costs more than the PNG encode.
float SinTurns(double turns) {
  // Built once, on first use, and deliberately not freed, so it stays valid during static
  // destruction.
  static const auto* table = [] {
    auto* t = new std::array<float, 4096>();
    for (size_t i = 0; i < t->size(); ++i) (*t)[i] = static_cast<float>(std::sin(2 * M_PI * i / 4096.0));
    return t;
  }();
  // The mask drops whole turns and handles negative ones too: -0.25 becomes -1024, masked to 3072,
  // which is three quarters of a turn, with the same sine.
  return (*table)[static_cast<size_t>(static_cast<int64_t>(turns * 4096.0) & 4095)];
}

// A 5 x 7 font: one byte per row, the low five bits from left to right.
const std::array<uint8_t, 7>& Glyph(char c) {
  static const std::array<uint8_t, 7> kLetters[26] = {
      {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}, {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E},
      {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}, {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E},
      {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}, {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10},
      {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}, {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},
      {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}, {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C},
      {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}, {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},
      {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}, {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11},
      {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10},
      {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}, {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11},
      {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}, {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},
      {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04},
      {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}, {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11},
      {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}};
  static const std::array<uint8_t, 7> kDigits[10] = {
      {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
      {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
      {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
      {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
      {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}};
  static const std::array<uint8_t, 7> kSpace{}, kDash{0, 0, 0, 0x1F, 0, 0, 0},
      kDot{0, 0, 0, 0, 0, 0x0C, 0x0C}, kComma{0, 0, 0, 0, 0x0C, 0x04, 0x08},
      kUnknown{0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04};
  // Lower-case letters have no glyph and would draw as kUnknown, so text has to be upper-cased
  // first, as CaptionOf does.
  if (c >= 'A' && c <= 'Z') return kLetters[c - 'A'];
  if (c >= '0' && c <= '9') return kDigits[c - '0'];
  switch (c) {
    case ' ': return kSpace;
    case '-': return kDash;
    case '.': return kDot;
    case ',': return kComma;
    default: return kUnknown;
  }
}

// The bytes of a base64 text or data URL; empty when it is neither.
std::string DecodeBase64(std::string_view text) {
  // "data:image/png;base64,iVBO" is cut to "iVBO"; text without the prefix is decoded as it
  // stands.
  if (auto comma = text.find(','); text.substr(0, 5) == "data:" && comma != text.npos) {
    text.remove_prefix(comma + 1);
  }
  return kavrel::Base64Decode(text).value_or("");
}

// The input picture's grey levels scaled to width x height (nearest pixel); empty when it is no
// readable PNG.
std::vector<uint8_t> InputGrey(const std::string& input, int width, int height) {
  if (input.empty()) return {};
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G'};
  std::string bytes = input;
  // Raw PNG bytes are used directly and anything else is tried as base64. The two cannot be
  // confused, as 0x89 is no base64 character.
  if (bytes.compare(0, 4, reinterpret_cast<const char*>(kSignature), 4) != 0) {
    bytes = DecodeBase64(input);
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  // Set after the header is read, which fills in the file's own format, and before the buffer is
  // sized, as PNG_IMAGE_SIZE depends on it. It makes libpng convert colour to one grey byte per
  // pixel.
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> source(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, source.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  const int sw = static_cast<int>(image.width), sh = static_cast<int>(image.height);
  if (sw <= 0 || sh <= 0) return {};
  std::vector<uint8_t> grey(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    // Rounding down keeps the index inside the source: row 299 of 300 over 100 source rows gives
    // 99. The product is taken in 64 bits so that large sizes do not overflow.
    const int sy = static_cast<int>(static_cast<int64_t>(y) * sh / height);
    for (int x = 0; x < width; ++x) {
      const int sx = static_cast<int>(static_cast<int64_t>(x) * sw / width);
      grey[static_cast<size_t>(y) * width + x] = source[static_cast<size_t>(sy) * sw + sx];
    }
  }
  return grey;
}

// Called by libpng for each piece of output; the io pointer is the string that EncodePng
// registered.
void PngWrite(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
// Memory needs no flush, but a null function would make libpng use its own, which takes the io
// pointer for a FILE.
void PngFlush(png_structp) {}

std::string EncodePng(const std::vector<uint8_t>& rgb, int width, int height) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here. Objects with destructors must be created above
  // this line, since the jump would skip them; a failure returns an empty string.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, PngWrite, PngFlush);
  // Speed over size: these pictures live for one local run.
  png_set_compression_level(png, 1);  // zlib's fastest
  // Stores each byte as the difference from the pixel to its left, which is cheap and needs no
  // earlier row.
  png_set_filter(png, 0, PNG_FILTER_SUB);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(rgb.data() + static_cast<size_t>(y) * width * 3));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

// Declared in webui_standin.h, beside the stand-in that serves it.
std::string MakePng(int width, int height, unsigned seed) {
  // PNG allows no zero dimension, so zero and negative sizes become 1.
  width = std::max(1, width);
  height = std::max(1, height);
  // The sums may pass 255 and wrap when stored in a byte: seed 4 gives r 132, g 259 stored as 3,
  // and b 59.
  const uint8_t r = seed * 97 % 256, g = seed * 57 % 256 + 31, b = seed * 13 % 256 + 7;
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Two of every eight pixels along a row take the inverted colour, and the pattern shifts by
      // one per row, which makes diagonal stripes.
      const bool stripe = (x + y) % 8 < 2;
      uint8_t* px = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      px[0] = stripe ? 255 - r : r;
      px[1] = stripe ? 255 - g : g;
      px[2] = stripe ? 255 - b : b;
    }
  }
  return EncodePng(rgb, width, height);
}

std::string CaptionOf(const std::string& prompt, size_t max_chars) {
  std::string words;
  bool space = false;
  // Unsigned, because isspace and toupper are undefined for negative values.
  for (unsigned char c : prompt) {
    if (c >= 0x80 && (c & 0xC0) == 0x80) continue;  // the rest of a multi-byte character
    if (std::isspace(c)) {
      // Remembers a gap instead of writing it: runs collapse to one space, and leading or trailing
      // ones vanish.
      space = !words.empty();
      continue;
    }
    if (space) words.push_back(' ');
    space = false;
    // A multi-byte character becomes a single '?', written for its first byte.
    words.push_back(c >= 0x80 ? '?' : static_cast<char>(std::toupper(c)));
  }
  if (words.size() <= max_chars) return words;
  // The search includes the position just past the limit, so a word that ends exactly there
  // survives. "RED CAR PARK" cut at 7 gives "RED CAR", at 6 gives "RED"; a first word that is too
  // long is cut mid-word.
  const size_t cut = words.rfind(' ', max_chars);
  return words.substr(0, cut == std::string::npos || cut == 0 ? max_chars : cut);
}

std::string MakePicture(const PictureRequest& request) {
  const int width = std::max(1, request.width), height = std::max(1, request.height);
  // The constant added to index keeps equal values from cancelling: without it, seed 1 with index
  // 1 and seed 2 with index 2 would both XOR to zero and paint the same picture.
  const uint64_t h = Mix(Fnv(request.prompt) ^ Mix(static_cast<uint64_t>(request.seed)) ^
                         Mix(static_cast<uint64_t>(request.index) + 0x9e3779b97f4a7c15ull));
  // From here each feature reads its own bits of h, so changing the width of one field must not
  // run into the next.
  const double hue = static_cast<double>(h & 0xffff) / 65536.0;
  // The second hue lies 0.35 to just under 0.6 of a turn further on, so the two ends of the
  // gradient stay clearly apart.
  const Rgb from = Hue(hue, 0.55, 0.95), to = Hue(hue + 0.35 + ((h >> 16) & 0xff) / 1024.0, 0.7, 0.55);
  const double angle = ((h >> 24) & 0xffff) / 65536.0 * 2 * M_PI;
  const double dx = std::cos(angle), dy = std::sin(angle);
  const double bands = 3 + ((h >> 40) & 7);
  const double cx = ((h >> 44) & 0xff) / 255.0, cy = ((h >> 52) & 0xff) / 255.0;
  const double rings = 4 + ((h >> 60) & 7);
  // At least the square root of 2, as both sides are at least 1, so the division below is never by
  // zero.
  const double diagonal = std::hypot(width, height);

  const std::vector<uint8_t> grey = InputGrey(request.init_image, width, height);
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
      // A gradient along the hash's direction, crossed by soft bands and rings around a point.
      double t = 0.5 + 0.5 * (dx * (u - 0.5) + dy * (v - 0.5)) * 1.4;
      t += 0.12 * SinTurns((u * dx - v * dy) * bands);
      const double ox = x - cx * width, oy = y - cy * height;
      const double r = std::sqrt(ox * ox + oy * oy) / diagonal;
      // The quarter turn makes the sine start at its crest, so the rings are brightest in t at
      // their centre.
      t += 0.10 * SinTurns(r * rings + 0.25);
      // The gradient alone stays within about 0.005 to 0.995, but bands and rings can add or take
      // up to 0.22. Outside 0 to 1 the blend could leave the range of a byte.
      t = std::clamp(t, 0.0, 1.0);
      double light = 1.0;
      const size_t at = static_cast<size_t>(y) * width + x;
      // Empty when there is no readable input, which leaves light at 1. Otherwise black maps to
      // 0.25 and white to 1, so some colour remains in the dark parts.
      if (!grey.empty()) {
        // The input's light and dark parts stay, and its edges are drawn dark.
        light = 0.25 + 0.75 * grey[at] / 255.0;
        // The last column and row compare a pixel with itself, giving no edge instead of reading
        // the next row or past the end.
        const int right = x + 1 < width ? grey[at + 1] : grey[at];
        const int below = y + 1 < height ? grey[at + width] : grey[at];
        // The two steps are added: 40 to the right and 10 below make 50, which draws an edge.
        if (std::abs(right - grey[at]) + std::abs(below - grey[at]) > 48) light = 0.1;
      }
      uint8_t* p = &rgb[at * 3];
      p[0] = static_cast<uint8_t>((from.r + (to.r - from.r) * t) * light);
      p[1] = static_cast<uint8_t>((from.g + (to.g - from.g) * t) * light);
      p[2] = static_cast<uint8_t>((from.b + (to.b - from.b) * t) * light);
    }
  }

  // The caption, with a dark shadow so that it reads on any colour.
  const std::string caption = CaptionOf(request.prompt);
  // A letter takes 6 columns, 5 plus a gap, and 2 spare letters leave a margin. For 20 characters
  // at 512 x 512 this is min(512 / 132, 512 / 16) = 3, so letters are 15 x 21 pixels.
  const int scale = std::max(1, std::min(width / std::max<int>(1, (caption.size() + 2) * 6), height / 16));
  const int left = 2 * scale, top = 2 * scale;
  // The shadow is drawn first, shifted right and down, so that the light letters cover it where
  // they overlap.
  for (int pass = 0; pass < 2; ++pass) {
    const int shift = pass == 0 ? std::max(1, scale / 2) : 0;
    const uint8_t ink = pass == 0 ? 20 : 250;
    for (size_t i = 0; i < caption.size(); ++i) {
      const auto& glyph = Glyph(caption[i]);
      for (int row = 0; row < 7; ++row) {
        for (int col = 0; col < 5; ++col) {
          // Bit 4 is the leftmost column; the shift is applied before the mask.
          if (!(glyph[row] >> (4 - col) & 1)) continue;
          for (int sy = 0; sy < scale; ++sy) {
            for (int sx = 0; sx < scale; ++sx) {
              const int x = left + static_cast<int>(i) * 6 * scale + col * scale + sx + shift;
              const int y = top + row * scale + sy + shift;
              // At scale 1 a long caption can still be too wide: in a picture 64 pixels wide the
              // eleventh letter starts at 62 and is clipped here.
              if (x < 0 || y < 0 || x >= width || y >= height) continue;
              uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
              p[0] = p[1] = p[2] = ink;
            }
          }
        }
      }
    }
  }
  return EncodePng(rgb, width, height);
}

}  // namespace standins::webui
