// PNG, JPEG and WebP decoding for DecodeImageSize. The C decoders report errors by longjmp, so
// each decode runs in a function whose frame holds no C++ objects with destructors.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <webp/decode.h>

#include "appserver/pkg/tools/c_codecs.h"
#include "appserver/pkg/tools/image_download.h"

namespace kavrel::tools {
namespace {

using c_codecs::JpegError;
using c_codecs::PngSource;

// ---- PNG ---------------------------------------------------------------------------------------

bool DecodePngRows(png_structp png, png_infop info, unsigned char** row, png_uint_32* width,
                   png_uint_32* height) {
  // The row buffer and the size are handed out through pointers, not kept in locals: after a jump
  // back here, locals changed since setjmp have no dependable value, and PngSize still has to free
  // the row.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  // Only a row is kept here, but decoding every row of a bomb still costs its whole time.
  char refused[200];
  if (!c_codecs::FitsImageLimit("png", *width, *height, png_get_bit_depth(png, info) == 16 ? 8 : 4,
                                refused, sizeof(refused))) {
    png_error(png, refused + 5);  // PngError puts "png: " back
  }
  // An interlaced picture has 7 passes and libpng then expects the full height in each: 6 rows
  // mean 42 reads. Each read overwrites the same buffer, since only the decoding matters.
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  *row = static_cast<unsigned char*>(std::malloc(png_get_rowbytes(png, info)));
  // png_error does not return, so this failure leaves through the setjmp above like any error of
  // libpng itself.
  if (*row == nullptr) png_error(png, "out of memory");
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < *height; ++y) png_read_row(png, *row, nullptr);
  }
  png_read_end(png, nullptr);
  return true;
}

absl::StatusOr<ImageSize> PngSize(std::string_view bytes) {
  PngSource src{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0, {}};
  png_structp png;
  png_infop info;
  if (!c_codecs::CreatePngReader(&src, &png, &info)) {
    return absl::ResourceExhaustedError("png: cannot create decoder");
  }
  // Stays null if decoding fails before the allocation, and freeing null does nothing, so one
  // clean-up serves both outcomes.
  unsigned char* row = nullptr;
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  bool ok = DecodePngRows(png, info, &row, &width, &height);
  std::free(row);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return absl::InvalidArgumentError(src.error);
  return ImageSize{static_cast<int>(width), static_cast<int>(height)};
}

// ---- JPEG --------------------------------------------------------------------------------------

bool DecodeJpegRows(jpeg_decompress_struct* cinfo, JpegError* err, unsigned char** row) {
  if (setjmp(err->jump)) return false;
  jpeg_read_header(cinfo, TRUE);
  // A progressive picture's decoder holds all of its coefficients, whatever is read out: the
  // check counts them.
  if (!c_codecs::CheckJpegHeader(cinfo, err)) return false;
  // No output format is chosen, so libjpeg's default for the picture holds: 1 byte a pixel for
  // grey, 3 for ordinary colour. A grey picture 40 pixels wide needs a row of 40 bytes.
  jpeg_start_decompress(cinfo);
  *row = static_cast<unsigned char*>(
      std::malloc(static_cast<size_t>(cinfo->output_width) * cinfo->output_components));
  // This refusal returns without a jump; JpegSize destroys the decoder either way, so nothing
  // needs undoing here.
  if (*row == nullptr) {
    std::snprintf(err->message, sizeof(err->message), "jpeg: out of memory");
    return false;
  }
  JSAMPROW rows[1] = {*row};
  while (cinfo->output_scanline < cinfo->output_height) jpeg_read_scanlines(cinfo, rows, 1);
  jpeg_finish_decompress(cinfo);
  return true;
}

absl::StatusOr<ImageSize> JpegSize(std::string_view bytes) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  c_codecs::CreateJpegReader(&cinfo, &err, bytes);
  unsigned char* row = nullptr;
  bool ok = DecodeJpegRows(&cinfo, &err, &row);
  // Copied before jpeg_destroy_decompress ends the use of cinfo. After a failed decode the numbers
  // may be meaningless, but then they are dropped for the error below.
  ImageSize size{static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height)};
  std::free(row);
  jpeg_destroy_decompress(&cinfo);
  if (!ok) return absl::InvalidArgumentError(err.message);
  return size;
}

// ---- WebP --------------------------------------------------------------------------------------

absl::StatusOr<ImageSize> WebpSize(std::string_view bytes) {
  WebPDecoderConfig config;
  // Clears the config and compares the library's interface version with the header's. It must come
  // first, since the later calls fill in or rely on its fields.
  if (!WebPInitDecoderConfig(&config)) return absl::InternalError("webp: version mismatch");
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (WebPGetFeatures(data, bytes.size(), &config.input) != VP8_STATUS_OK) {
    return absl::InvalidArgumentError("webp: invalid format");
  }
  if (config.input.has_animation) {
    return absl::InvalidArgumentError("webp: animated images are not supported");
  }
  // The answer is taken from the header, because the output picture below is scaled and no longer
  // has this size.
  ImageSize size{config.input.width, config.input.height};
  char refused[200];
  if (!c_codecs::FitsImageLimit("webp", static_cast<uint64_t>(size.width),
                                static_cast<uint64_t>(size.height), 4, refused, sizeof(refused))) {
    return absl::InvalidArgumentError(refused);
  }
  // Every row is decoded, but into a small rescaled picture: the check needs no full-size buffer.
  config.output.colorspace = MODE_RGBA;
  // Each side is cut to 16 separately, without keeping the proportions: 20 x 30 becomes 16 x 16
  // and 10 x 30 becomes 10 x 16. Smaller sides stay as they are, so nothing is scaled up.
  config.options.use_scaling = 1;
  config.options.scaled_width = size.width < 16 ? size.width : 16;
  config.options.scaled_height = size.height < 16 ? size.height : 16;
  VP8StatusCode status = WebPDecode(data, bytes.size(), &config);
  // WebPDecode allocated the output pixels itself, as no external buffer was given. They are
  // released before the status is looked at, so a failed decode takes the same path.
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) {
    return absl::InvalidArgumentError("webp: cannot decode image (status " +
                                      std::to_string(static_cast<int>(status)) + ")");
  }
  return size;
}

}  // namespace

// Success means that the decoder for the sniffed format went through the picture, not just that
// its header could be read; a cut-off file with an intact header is an error.
absl::StatusOr<ImageSize> DecodeImageSize(std::string_view bytes) {
  switch (c_codecs::Sniff(bytes)) {
    case c_codecs::Format::kPng: return PngSize(bytes);
    case c_codecs::Format::kJpeg: return JpegSize(bytes);
    case c_codecs::Format::kWebp: return WebpSize(bytes);
    case c_codecs::Format::kUnknown: break;
  }
  return absl::InvalidArgumentError("image: unknown format");
}

}  // namespace kavrel::tools
