/*
 * Turns an RGBA picture into JPEG bytes in memory with libjpeg. `EncodeJpeg` checks the size,
 * flattens the pixels to RGB and passes them to `Compress`, which feeds libjpeg row by row. A
 * libjpeg error goes through `OnError`, which stores the text in the `ErrorManager` and jumps back
 * into `Compress`; `EncodeJpeg` then turns the text into a status.
 */
#include "appserver/pkg/studio_case/jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace kavrel::studio_case::internal {
namespace {

// libjpeg reports errors by calling error_exit, which must not return: jump back to the encoder.
struct ErrorManager {
  // Must stay the first member: libjpeg only knows a pointer to this part, and `OnError` casts it
  // back to the whole struct.
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void OnError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// The part between setjmp and the end of the compression holds no object with a destructor, so a
// jump out of libjpeg leaves nothing behind but the buffers released below.
bool Compress(const tools::Image& image, int quality, const std::vector<unsigned char>& rgb,
              unsigned char** out, unsigned long* out_size, ErrorManager* err) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->base);
  // Set after `jpeg_std_error`, which fills in the default handlers; the default `error_exit`
  // would end the process.
  err->base.error_exit = OnError;
  // Returns 0 when first reached and 1 after the jump from `OnError`, so this branch runs only on
  // failure. It must be armed before the first libjpeg call that can fail.
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  // With a null buffer coming in, libjpeg allocates the output with malloc, which is why the
  // caller releases it with `std::free`.
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that is set first; they also reset the
  // quality, so that is set afterwards.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(image.width) * 3;
  // `jpeg_write_scanlines` advances `next_scanline`, which is what ends the loop.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(rgb.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

absl::StatusOr<std::string> EncodeJpeg(const tools::Image& image, int quality) {
  // The exact length keeps the pixel loop inside the buffer. Widening to `size_t` first keeps the
  // product from overflowing an int.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return absl::InvalidArgumentError("jpeg: invalid image size");
  }
  std::vector<unsigned char> rgb(static_cast<size_t>(image.width) * image.height * 3);
  for (size_t i = 0, o = 0; i < image.rgba.size(); i += 4, o += 3) {
    const unsigned a = image.rgba[i + 3];
    for (size_t c = 0; c < 3; ++c) {
      // Adding 127 rounds to nearest: 200 at alpha 127 gives 25527 / 255 = 100, where plain
      // division would give 99. Alpha 255 leaves a colour unchanged and alpha 0 makes it 0.
      rgb[o + c] = static_cast<unsigned char>((image.rgba[i + c] * a + 127) / 255);
    }
  }
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  ErrorManager err{};
  const bool ok = Compress(image, quality, rgb, &out, &out_size, &err);
  std::string bytes;
  if (ok && out != nullptr) bytes.assign(reinterpret_cast<char*>(out), out_size);
  std::free(out);
  if (!ok) return absl::InternalError(std::string("jpeg: ") + err.message);
  return bytes;
}

}  // namespace kavrel::studio_case::internal
