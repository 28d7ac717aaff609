// PNG, JPEG and WebP decoding for DecodeImageSize. The C decoders report errors by longjmp, so
// each decode runs in a function whose frame holds no C++ objects with destructors.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>

#include "appserver/pkg/tools/image_download.h"

namespace kavrel::tools {
namespace {

// ---- PNG ---------------------------------------------------------------------------------------

struct PngSource {
  const unsigned char* data;
  size_t size;
  size_t pos;
  char error[200];
};

void PngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (src->size - src->pos < n) png_error(png, "unexpected EOF");
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
}

void PngError(png_structp png, png_const_charp message) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(src->error, sizeof(src->error), "png: %s", message);
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

bool DecodePngRows(png_structp png, png_infop info, unsigned char** row, png_uint_32* width,
                   png_uint_32* height) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  *row = static_cast<unsigned char*>(std::malloc(png_get_rowbytes(png, info)));
  if (*row == nullptr) png_error(png, "out of memory");
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < *height; ++y) png_read_row(png, *row, nullptr);
  }
  png_read_end(png, nullptr);
  return true;
}

absl::StatusOr<ImageSize> DecodePng(std::string_view bytes) {
  PngSource src{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, PngError, PngWarning);
  if (png == nullptr) return absl::ResourceExhaustedError("png: cannot create decoder");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return absl::ResourceExhaustedError("png: cannot create decoder");
  }
  png_set_read_fn(png, &src, PngRead);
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

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX + 8];
};

void JpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  std::snprintf(err->message, sizeof(err->message), "jpeg: %s", text);
  longjmp(err->jump, 1);
}

void JpegEmitMessage(j_common_ptr cinfo, int level) {
  // A truncated stream is only a warning to libjpeg; it is an error here.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) JpegErrorExit(cinfo);
}

bool DecodeJpegRows(jpeg_decompress_struct* cinfo, JpegError* err, unsigned char** row) {
  if (setjmp(err->jump)) return false;
  jpeg_read_header(cinfo, TRUE);
  jpeg_start_decompress(cinfo);
  *row = static_cast<unsigned char*>(
      std::malloc(static_cast<size_t>(cinfo->output_width) * cinfo->output_components));
  if (*row == nullptr) {
    std::snprintf(err->message, sizeof(err->message), "jpeg: out of memory");
    return false;
  }
  JSAMPROW rows[1] = {*row};
  while (cinfo->output_scanline < cinfo->output_height) jpeg_read_scanlines(cinfo, rows, 1);
  jpeg_finish_decompress(cinfo);
  return true;
}

absl::StatusOr<ImageSize> DecodeJpeg(std::string_view bytes) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  std::memset(&err, 0, sizeof(err));
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegErrorExit;
  err.mgr.emit_message = JpegEmitMessage;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  unsigned char* row = nullptr;
  bool ok = DecodeJpegRows(&cinfo, &err, &row);
  ImageSize size{static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height)};
  std::free(row);
  jpeg_destroy_decompress(&cinfo);
  if (!ok) return absl::InvalidArgumentError(err.message);
  return size;
}

// ---- WebP --------------------------------------------------------------------------------------

absl::StatusOr<ImageSize> DecodeWebp(std::string_view bytes) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return absl::InternalError("webp: version mismatch");
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (WebPGetFeatures(data, bytes.size(), &config.input) != VP8_STATUS_OK) {
    return absl::InvalidArgumentError("webp: invalid format");
  }
  if (config.input.has_animation) {
    return absl::InvalidArgumentError("webp: animated images are not supported");
  }
  ImageSize size{config.input.width, config.input.height};
  // Every row is decoded, but into a small rescaled picture: the check needs no full-size buffer.
  config.output.colorspace = MODE_RGBA;
  config.options.use_scaling = 1;
  config.options.scaled_width = size.width < 16 ? size.width : 16;
  config.options.scaled_height = size.height < 16 ? size.height : 16;
  VP8StatusCode status = WebPDecode(data, bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) {
    return absl::InvalidArgumentError("webp: cannot decode image (status " +
                                      std::to_string(static_cast<int>(status)) + ")");
  }
  return size;
}

}  // namespace

absl::StatusOr<ImageSize> DecodeImageSize(std::string_view bytes) {
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  if (bytes.starts_with(kPng)) return DecodePng(bytes);
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF) {
    return DecodeJpeg(bytes);
  }
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
    return DecodeWebp(bytes);
  }
  return absl::InvalidArgumentError("image: unknown format");
}

}  // namespace kavrel::tools
