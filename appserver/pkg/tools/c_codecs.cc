#include "appserver/pkg/tools/c_codecs.h"

#include <cstring>

#include <jerror.h>

#include "appserver/pkg/tools/image_codec.h"

namespace kavrel::tools::c_codecs {
namespace {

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

}  // namespace

bool FitsImageLimit(const char* format, uint64_t width, uint64_t height, int bytes_per_pixel,
                    char* message, size_t size) {
  const uint64_t limit = static_cast<uint64_t>(MaxImagePixels());
  // Each side fits in 32 bits, so the product cannot overflow.
  const uint64_t pixels = width * height;
  const uint64_t by_bytes = bytes_per_pixel > 4 ? limit / bytes_per_pixel * 4 : limit;
  if (pixels <= limit && pixels <= by_bytes) return true;
  std::snprintf(message, size, "%s: too many pixels: %llux%llu, at most %llu pixels are decoded",
                format, static_cast<unsigned long long>(width),
                static_cast<unsigned long long>(height), static_cast<unsigned long long>(limit));
  return false;
}

Format Sniff(std::string_view bytes) {
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  if (bytes.starts_with(kPng)) return Format::kPng;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 3 && byte(0) == 0xFF && byte(1) == 0xD8 && byte(2) == 0xFF) {
    return Format::kJpeg;
  }
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
    return Format::kWebp;
  }
  return Format::kUnknown;
}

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

bool CreatePngReader(PngSource* src, png_structp* png, png_infop* info) {
  *png = png_create_read_struct(PNG_LIBPNG_VER_STRING, src, PngError, PngWarning);
  if (*png == nullptr) return false;
  *info = png_create_info_struct(*png);
  if (*info == nullptr) {
    png_destroy_read_struct(png, nullptr, nullptr);
    return false;
  }
  png_set_read_fn(*png, src, PngRead);
  // libpng inflates and keeps every text chunk (and ICC profile, suggested palette, ...) it meets
  // before the pixels: by default up to 1000 chunks of 8 MB each, from a file of a few hundred
  // kilobytes. Nothing here reads them, so every ancillary chunk but the transparency (tRNS) is
  // skipped unread, which costs only its checksum.
  png_set_keep_unknown_chunks(*png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  return true;
}

void CreateJpegReader(jpeg_decompress_struct* cinfo, JpegError* err, std::string_view bytes) {
  std::memset(err, 0, sizeof(*err));
  cinfo->err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = JpegErrorExit;
  err->mgr.emit_message = JpegEmitMessage;
  jpeg_create_decompress(cinfo);
  jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
}

}  // namespace kavrel::tools::c_codecs
