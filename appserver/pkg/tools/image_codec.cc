// Whole-image decoding and PNG encoding. The C codecs report errors by longjmp, so every function
// that calls them under a setjmp keeps no C++ objects with destructors in its own frame; buffers
// are sized by the caller between a header pass and a pixel pass.
#include "appserver/pkg/tools/image_codec.h"

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <webp/decode.h>

#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/tools/c_codecs.h"

namespace kavrel::tools {
namespace {

// Held in an atomic so that one thread may set the limit while others decode; the default applies
// until the first set.
std::atomic<int64_t> max_image_pixels{configs::ImageSettings::kDefaultMaxPixels};

using c_codecs::JpegError;
using c_codecs::PngSource;

// ---- PNG decoding ------------------------------------------------------------------------------

struct PngHeader {
  png_uint_32 width;
  png_uint_32 height;
  int bit_depth;  // 8 or 16 after the transformations
  // Bytes in one transformed row, 4 or 8 a pixel: a row of 100 pixels takes 400 bytes with 8-bit
  // samples and 800 with 16-bit ones.
  size_t rowbytes;
};

// Reads the header and sets the transformations that give RGBA rows of 8 or 16 bits.
bool ReadPngHeader(png_structp png, png_infop info, PngHeader* header) {
  // A libpng error in this function returns here a second time. The jump target is valid only
  // while this frame lives, so ReadPngRows sets its own instead of relying on this one.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  int color_type = png_get_color_type(png, info);
  int bit_depth = png_get_bit_depth(png, info);
  char refused[200];
  // A pixel counts 8 bytes with 16-bit samples and 4 otherwise, because the transformations below
  // end in four channels; palette and 1-bit grey pictures are thus counted at their expanded size.
  if (!c_codecs::FitsImageLimit("png", png_get_image_width(png, info),
                                png_get_image_height(png, info), bit_depth == 16 ? 8 : 4, refused,
                                sizeof(refused))) {
    png_error(png, refused + 5);  // PngError puts "png: " back
  }
  png_set_expand(png);
  png_set_gray_to_rgb(png);
  // A tRNS chunk counts as alpha because png_set_expand makes a real channel of it. The filler
  // added otherwise is the opaque value at the sample's depth.
  const bool has_alpha = (color_type & PNG_COLOR_MASK_ALPHA) != 0 ||
                         png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (!has_alpha) png_set_add_alpha(png, bit_depth == 16 ? 0xFFFF : 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // The getters below describe the transformed rows only after this update. Before it, rowbytes
  // would be that of the stored rows, for instance 3 bytes a pixel for 8-bit RGB, and DecodePng
  // would place its row pointers too close together.
  png_read_update_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  header->bit_depth = png_get_bit_depth(png, info);
  header->rowbytes = png_get_rowbytes(png, info);
  return true;
}

// Needs one pointer per row into memory already sized by the caller. png_read_image runs every
// interlace pass over those rows itself, and png_read_end reads on through the end chunk instead
// of stopping at the last row.
bool ReadPngRows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  return true;
}

// Works in two passes around the allocation: ReadPngHeader gives the final layout, the vectors are
// sized from it here, and ReadPngRows fills them. Errors jump only within those two functions, so
// the vectors here are destroyed normally. The error text lives in src, which is why it can be
// read after the png struct is gone.
absl::StatusOr<Image> DecodePng(std::string_view bytes) {
  PngSource src{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0, {}};
  png_structp png;
  png_infop info;
  if (!c_codecs::CreatePngReader(&src, &png, &info)) {
    return absl::ResourceExhaustedError("png: cannot create decoder");
  }
  // Pictures beyond this would not travel through the system anyway.
  png_set_user_limits(png, 16384, 16384);
  PngHeader header{};
  if (!ReadPngHeader(png, info, &header)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return absl::InvalidArgumentError(src.error);
  }
  Image image;
  image.width = static_cast<int>(header.width);
  image.height = static_cast<int>(header.height);
  const size_t pixels = static_cast<size_t>(header.width) * header.height;
  std::vector<uint8_t> raw;
  std::vector<png_bytep> rows(header.height);
  uint8_t* target = nullptr;
  // 8-bit rows are decoded straight into the result; 16-bit rows go through a scratch buffer of 8
  // bytes a pixel, since their samples must be narrowed afterwards.
  if (header.bit_depth == 16) {
    raw.resize(pixels * 8);
    target = raw.data();
  } else {
    image.rgba.resize(pixels * 4);
    target = image.rgba.data();
  }
  for (png_uint_32 y = 0; y < header.height; ++y) rows[y] = target + y * header.rowbytes;
  bool ok = ReadPngRows(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return absl::InvalidArgumentError(src.error);
  if (header.bit_depth == 16) {
    image.rgba.resize(pixels * 4);
    image.alpha16.resize(pixels);
    // PNG stores 16-bit samples high byte first, so bytes 0, 2, 4 and 6 are the 8-bit values. With
    // alpha bytes 0x12 and 0x34, rgba keeps 0x12 and alpha16 keeps 0x1234.
    for (size_t i = 0; i < pixels; ++i) {
      const uint8_t* p = &raw[i * 8];
      image.rgba[i * 4 + 0] = p[0];
      image.rgba[i * 4 + 1] = p[2];
      image.rgba[i * 4 + 2] = p[4];
      image.rgba[i * 4 + 3] = p[6];
      image.alpha16[i] = static_cast<uint16_t>((p[6] << 8) | p[7]);
    }
  }
  return image;
}

// ---- JPEG decoding -----------------------------------------------------------------------------

bool StartJpeg(jpeg_decompress_struct* cinfo, JpegError* err) {
  if (setjmp(err->jump)) return false;
  jpeg_read_header(cinfo, TRUE);
  if (!c_codecs::CheckJpegHeader(cinfo, err)) return false;
  if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) {
    std::snprintf(err->message, sizeof(err->message), "jpeg: CMYK images are not supported");
    return false;
  }
  // JCS_EXT_RGBA is a libjpeg-turbo format: grey and colour pictures alike come out as four bytes
  // a pixel, the fourth 0xFF. It must be set before the start call, which fixes the output layout.
  cinfo->out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(cinfo);
  return true;
}

// output_scanline counts the rows delivered so far, so it is both the loop condition and the index
// of the next row: in a picture 40 pixels wide, row 3 starts at byte 480.
bool ReadJpegRows(jpeg_decompress_struct* cinfo, JpegError* err, uint8_t* pixels) {
  if (setjmp(err->jump)) return false;
  const size_t stride = static_cast<size_t>(cinfo->output_width) * 4;
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = pixels + stride * cinfo->output_scanline;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

// The buffer is sized from output_width and output_height, which are valid only once StartJpeg has
// succeeded. cinfo is destroyed on every path, also after a failed start, because CreateJpegReader
// has already set it up.
absl::StatusOr<Image> DecodeJpeg(std::string_view bytes) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  c_codecs::CreateJpegReader(&cinfo, &err, bytes);
  if (!StartJpeg(&cinfo, &err)) {
    jpeg_destroy_decompress(&cinfo);
    return absl::InvalidArgumentError(err.message);
  }
  Image image;
  image.width = static_cast<int>(cinfo.output_width);
  image.height = static_cast<int>(cinfo.output_height);
  image.rgba.resize(static_cast<size_t>(image.width) * image.height * 4);
  bool ok = ReadJpegRows(&cinfo, &err, image.rgba.data());
  jpeg_destroy_decompress(&cinfo);
  if (!ok) return absl::InvalidArgumentError(err.message);
  return image;
}

// ---- WebP decoding -----------------------------------------------------------------------------

absl::StatusOr<Image> DecodeWebp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) {
    return absl::InvalidArgumentError("webp: invalid format");
  }
  if (features.has_animation) {
    return absl::InvalidArgumentError("webp: animated images are not supported");
  }
  char refused[200];
  if (!c_codecs::FitsImageLimit("webp", static_cast<uint64_t>(features.width),
                                static_cast<uint64_t>(features.height), 4, refused,
                                sizeof(refused))) {
    return absl::InvalidArgumentError(refused);
  }
  Image image;
  image.width = features.width;
  image.height = features.height;
  const size_t stride = static_cast<size_t>(image.width) * 4;
  image.rgba.resize(stride * image.height);
  // The decoder is given the buffer's whole size and fails rather than write past it. WebP sides
  // are at most 16383 pixels, so the stride is at most 65532 and fits an int.
  if (WebPDecodeRGBAInto(data, bytes.size(), image.rgba.data(), image.rgba.size(),
                         static_cast<int>(stride)) == nullptr) {
    return absl::InvalidArgumentError("webp: cannot decode image");
  }
  return image;
}

// ---- PNG encoding ------------------------------------------------------------------------------

struct PngSink {
  std::string* out;
  char error[200];
};

void PngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->append(reinterpret_cast<const char*>(data), n);
}
// PngWrite appends straight to the string, so there is nothing to flush.
void PngFlush(png_structp) {}

// libpng requires that an error callback does not return: the text is kept in the sink and control
// jumps to the setjmp in WritePngRows, after which WritePng turns the text into a status.
void PngWriteError(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->error, sizeof(sink->error), "png: %s", message);
  png_longjmp(png, 1);
}

// A borrowed view of the caller's pixels, which must stay alive through WritePng. The stride
// follows the layout in memory, so with drop_alpha it stays at 4 bytes a pixel while the file gets
// 3.
struct PngRows {
  const uint8_t* pixels;
  size_t stride;
  png_uint_32 width;
  png_uint_32 height;
  int color_type;
  bool drop_alpha;  // the rows are RGBA but the file is RGB
};

bool WritePngRows(png_structp png, png_infop info, const PngRows* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, rows->width, rows->height, 8, rows->color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Pictures of up to 2048 x 2048 pixels are encoded while a user waits: zlib's default level
  // with adaptive filtering takes about five times as long as this for some 10% less size.
  png_set_compression_level(png, 2);
  // The up filter stores each byte as its difference from the byte above, so areas that repeat
  // downwards become zeros, which compress well even at a low level.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_write_info(png, info);
  // Must follow png_write_info: png_set_filler looks at the colour type that call has stored. When
  // writing RGB it makes libpng skip the fourth byte of each pixel.
  if (rows->drop_alpha) png_set_filler(png, 0, PNG_FILLER_AFTER);
  for (png_uint_32 y = 0; y < rows->height; ++y) {
    png_write_row(png, const_cast<png_bytep>(rows->pixels + y * rows->stride));
  }
  png_write_end(png, nullptr);
  return true;
}

absl::StatusOr<std::string> WritePng(const PngRows& rows) {
  if (rows.width == 0 || rows.height == 0) {
    return absl::InvalidArgumentError("png: invalid format: invalid image size: " +
                                      std::to_string(rows.width) + "x" +
                                      std::to_string(rows.height));
  }
  std::string out;
  // A starting guess of half a byte a pixel, to spare regrowth: 1024 x 1024 pixels reserve 525312
  // bytes. The string still grows if the file turns out larger.
  out.reserve(static_cast<size_t>(rows.width) * rows.height / 2 + 1024);
  PngSink sink{&out, {}};
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, PngWriteError, c_codecs::PngWarning);
  if (png == nullptr) return absl::ResourceExhaustedError("png: cannot create encoder");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return absl::ResourceExhaustedError("png: cannot create encoder");
  }
  png_set_write_fn(png, &sink, PngWrite, PngFlush);
  bool ok = WritePngRows(png, info, &rows);
  png_destroy_write_struct(&png, &info);
  if (!ok) return absl::InternalError(sink.error);
  return out;
}

}  // namespace

int64_t MaxImagePixels() { return max_image_pixels.load(std::memory_order_relaxed); }

// Zero or a negative value restores the default, so the limit can't be switched off this way.
// Relaxed order is enough because no other data is published with the number.
void SetMaxImagePixels(int64_t max_pixels) {
  max_image_pixels.store(max_pixels > 0 ? max_pixels : configs::ImageSettings::kDefaultMaxPixels,
                         std::memory_order_relaxed);
}

// The format is chosen by the bytes themselves. Only the PNG path can fill alpha16.
absl::StatusOr<Image> DecodeImage(std::string_view bytes) {
  switch (c_codecs::Sniff(bytes)) {
    case c_codecs::Format::kPng: return DecodePng(bytes);
    case c_codecs::Format::kJpeg: return DecodeJpeg(bytes);
    case c_codecs::Format::kWebp: return DecodeWebp(bytes);
    case c_codecs::Format::kUnknown: break;
  }
  return absl::InvalidArgumentError("image: unknown format");
}

// The scan stops at the first pixel that is not fully opaque; a single alpha of 0xFE makes the
// whole file RGBA. Needs width * height * 4 bytes in rgba and ignores alpha16, so a 16-bit source
// is written with 8-bit alpha.
absl::StatusOr<std::string> EncodePng(const Image& image) {
  bool opaque = true;
  const size_t pixels = static_cast<size_t>(image.width) * image.height;
  for (size_t i = 0; i < pixels; ++i) {
    if (image.rgba[i * 4 + 3] != 0xFF) {
      opaque = false;
      break;
    }
  }
  PngRows rows{image.rgba.data(),
               static_cast<size_t>(image.width) * 4,
               static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height),
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA,
               opaque};
  return WritePng(rows);
}

absl::StatusOr<std::string> EncodeGreyPng(int width, int height, const std::vector<uint8_t>& grey) {
  PngRows rows{grey.data(), static_cast<size_t>(width), static_cast<png_uint_32>(width),
               static_cast<png_uint_32>(height), PNG_COLOR_TYPE_GRAY, false};
  return WritePng(rows);
}

}  // namespace kavrel::tools
