// Whole-image decoding and PNG encoding for the image utilities (image_tools.h): pictures as 8-bit
// RGBA pixels in memory, and back to PNG bytes.
//
//   KAVREL_ASSIGN_OR_RETURN(tools::Image img, tools::DecodeImage(bytes));   // PNG, JPEG or WebP
//   KAVREL_ASSIGN_OR_RETURN(std::string png, tools::EncodePng(img));
//
// Colours are kept as stored (not premultiplied). A 16-bit PNG keeps the full precision of its
// alpha channel beside the 8-bit pixels, because the greyscale mask conversion reads it.
// Images without an alpha channel (JPEG, RGB PNG) decode as fully opaque.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace kavrel::tools {

struct Image {
  int width = 0;
  int height = 0;
  // width * height * 4 bytes, rows top to bottom, R G B A.
  std::vector<uint8_t> rgba;
  // Empty, or width * height alpha values on the 16-bit scale when the source had 16-bit samples.
  std::vector<uint16_t> alpha16;
};

// The most pixels a picture may have to be decoded at all: `image.maxPixels`, kept by tools::Init
// (configs::ImageSettings::kDefaultMaxPixels until then, or for a value not positive). A few
// hundred bytes of PNG, JPEG or WebP can claim gigabytes of pixels, and every decoder here checks
// the header's size against this before it allocates anything for the pixels: at most that many
// pixels, and at most the bytes of that many 8-bit RGBA pixels (16-bit pictures count their double
// bytes, progressive JPEGs the coefficients their decoder holds besides the pixels). A picture over
// the limit is kInvalidArgument ("<format>: too many pixels: ..."). JPEGs of more than 4
// components or 32 scans are refused too ("jpeg: too many components: ...", "jpeg: too many
// scans: ...").
int64_t MaxImagePixels();
void SetMaxImagePixels(int64_t max_pixels);

// Decodes a whole PNG, JPEG or WebP image; anything else is kInvalidArgument ("image: unknown
// format"), and so is a damaged image or one over MaxImagePixels().
absl::StatusOr<Image> DecodeImage(std::string_view bytes);

// PNG: 8-bit RGB when every pixel is opaque, else 8-bit RGBA; fast compression (zlib level 2,
// the "up" filter). An image with no pixels is refused ("png: invalid format: invalid image size:
// 0x0").
absl::StatusOr<std::string> EncodePng(const Image& image);
// An 8-bit greyscale PNG of `grey` (width * height values).
absl::StatusOr<std::string> EncodeGreyPng(int width, int height, const std::vector<uint8_t>& grey);

}  // namespace kavrel::tools
