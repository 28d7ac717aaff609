// The C image libraries' plumbing that whole-image decoding (image_codec.cc) and the size check
// of downloads (image_decode.cc) share: telling the formats apart, reading PNG from memory, and
// turning libpng's and libjpeg's errors into a message and a longjmp. Internal to this package.
//
//   c_codecs::PngSource src{data, size, 0, {}};
//   png_structp png; png_infop info;
//   if (!c_codecs::CreatePngReader(&src, &png, &info)) return ...;  // "png: cannot create decoder"
//   if (setjmp(png_jmpbuf(png))) { ... src.error holds "png: <reason>" ... }
//
// The C codecs report errors by longjmp, so a function that calls them under a setjmp keeps no
// C++ objects with destructors in its own frame.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include <jpeglib.h>
#include <png.h>

namespace kavrel::tools::c_codecs {

enum class Format { kUnknown, kPng, kJpeg, kWebp };

// By the signature at the start of `bytes`.
Format Sniff(std::string_view bytes);

// ---- Size limit ----

// Whether a picture of width x height pixels, `bytes_per_pixel` decoded bytes each (4 for 8-bit
// RGBA, 8 for 16-bit), may be decoded under MaxImagePixels(): at most that many pixels and at most
// that many 8-bit RGBA pixels' worth of bytes. Called with the header's size before any pixel
// buffer exists, by every decoder. When refused, `message` (of `size` bytes) holds
// "<format>: too many pixels: WxH, at most N pixels are decoded", or, refused for its bytes,
// "<format>: too many pixels: WxH take B bytes to decode, at most M are decoded".
bool FitsImageLimit(const char* format, uint64_t width, uint64_t height, int bytes_per_pixel,
                    char* message, size_t size);

// ---- PNG ----

struct PngSource {
  const unsigned char* data;
  size_t size;
  size_t pos;
  char error[200];  // "png: <reason>" after an error
};

// libpng callbacks: reading from a PngSource, errors (the message into PngSource::error, then
// png_longjmp) and warnings (ignored; the write side uses it too).
void PngRead(png_structp png, png_bytep out, png_size_t n);
void PngError(png_structp png, png_const_charp message);
void PngWarning(png_structp png, png_const_charp message);

// A read struct and its info struct that read from `src` and report errors into it; false, with
// nothing left to free, when libpng cannot make them. Every ancillary chunk but tRNS (text, ICC
// profiles, ...) is skipped unread, on every path that decodes.
bool CreatePngReader(PngSource* src, png_structp* png, png_infop* info);

// ---- JPEG ----

// The error manager of one decompression, and the progress monitor that counts its scans.
struct JpegError {
  jpeg_error_mgr mgr;
  jpeg_progress_mgr progress;
  jmp_buf jump;  // set by the caller before every libjpeg call that may fail
  char message[JMSG_LENGTH_MAX + 8];  // "jpeg: <reason>" after an error
  // The scans read so far: the last one counted, and their blocks times the coefficients each
  // reads of them; the most they may read (CheckJpegHeader sets it, 0 counts nothing).
  int counted_scan;
  uint64_t coefficients_read;
  uint64_t max_coefficients_read;
};

// Sets up `cinfo` to decompress `bytes` (which must outlive it) with `err` as its error manager:
// errors, a truncated stream, a scan past the 32nd ("jpeg: too many scans: more than 32"), and
// scans that read every coefficient of the picture more than 8 times over ("jpeg: too many
// scans: they read each coefficient more than 8 times") longjmp to err->jump. The caller
// destroys `cinfo`.
void CreateJpegReader(jpeg_decompress_struct* cinfo, JpegError* err, std::string_view bytes);

// Called by every decoder between jpeg_read_header and jpeg_start_decompress, under the caller's
// setjmp: whether the picture may be decoded. Refused, with err->message set: more than 4
// components ("jpeg: too many components: N, at most 4 are decoded"), and a picture that
// FitsImageLimit refuses once its decoding is counted as 4 bytes a pixel plus, for a picture of
// several scans (progressive), the coefficient buffer its decoder holds (128 bytes a block of
// every component). libjpeg's own memory limit is set to the same budget, and the scans' reading
// is bounded (see CreateJpegReader).
bool CheckJpegHeader(jpeg_decompress_struct* cinfo, JpegError* err);

}  // namespace kavrel::tools::c_codecs
