// Small pictures the package's tests encode with the C libraries themselves, so the code under
// test is not also the encoder of its own inputs.
//
//   std::string png = test_images::Png(8, 6, PNG_FORMAT_RGBA, pixels.data());
//   std::string jpeg = test_images::GreyJpeg(40, 24);
//   std::string webp = test_images::Webp(20, 30);
//   std::string bomb = test_images::TextChunkPng(100, 7'900'000);  // 780 KB, 790 MB of text
//   std::string scans = test_images::WithRepeatedScan(
//       test_images::FlatJpeg(512, 512, 1, test_images::kProgressive), 0, 1000);
#pragma once

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::tools::test_images {

// A PNG of `pixels` in a libpng simplified-API format (PNG_FORMAT_RGBA, PNG_FORMAT_GRAY, ...).
inline std::string Png(int w, int h, uint32_t format, const void* pixels) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = format;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr);
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, nullptr));
  out.resize(size);
  return out;
}

// A lossy WebP, every pixel (0x90, 0x90, 0x90, 0x90).
inline std::string Webp(int w, int h) {
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4, 0x90);
  uint8_t* out = nullptr;
  size_t size = WebPEncodeRGBA(pixels.data(), w, h, w * 4, 80, &out);
  std::string bytes(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  return bytes;
}

enum JpegMode { kBaseline, kProgressive };

// A JPEG of one flat colour with `components` components: 1 greyscale, 3 YCbCr (libjpeg's
// default 2x2 sampling of the colour), any other number components of no colour space. Progressive
// pictures take libjpeg's own progression.
inline std::string FlatJpeg(int w, int h, int components, JpegMode mode) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  jpeg_mem_dest(&cinfo, &mem, &mem_size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_UNKNOWN;
  jpeg_set_defaults(&cinfo);
  if (mode == kProgressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(w) * components, 0x40);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(mem), mem_size);
  jpeg_destroy_compress(&cinfo);
  std::free(mem);
  return out;
}

// A baseline RGB JPEG, every pixel (0x40, 0x40, 0x40).
inline std::string GreyJpeg(int w, int h) { return FlatJpeg(w, h, 3, kBaseline); }

// `jpeg` with copies of its scan number `scan` (1 for the first, 0 for the last: its SOS segment
// and entropy-coded data) added before its end until it has `scans` scans. A copy reuses the
// tables in force at the end, which are the last scan's, so the scans worth copying are the last
// one and those without tables of their own (refinements of the DC coefficients). Each copy costs
// a few bytes; a decoder still visits every block of the picture for each.
inline std::string WithRepeatedScan(const std::string& jpeg, int scan, int scans) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(jpeg[i]); };
  size_t pos = 2;  // after SOI
  std::string copy;
  int count = 0;
  while (pos + 4 <= jpeg.size() && byte(pos + 1) != 0xD9) {
    size_t next = pos + 2 + (static_cast<size_t>(byte(pos + 2)) << 8 | byte(pos + 3));
    if (byte(pos + 1) == 0xDA) {
      ++count;
      // The data ends at the first marker that is neither a stuffed 0xFF00 nor a restart marker.
      while (next + 1 < jpeg.size() &&
             !(byte(next) == 0xFF && byte(next + 1) != 0 &&
               (byte(next + 1) < 0xD0 || byte(next + 1) > 0xD7))) {
        ++next;
      }
      if (count == scan || scan == 0) copy = jpeg.substr(pos, next - pos);
    }
    pos = next;
  }
  EXPECT_FALSE(copy.empty());
  std::string out = jpeg.substr(0, pos);
  for (int i = count; i < scans; ++i) out += copy;
  out += jpeg.substr(pos);  // EOI
  return out;
}

namespace internal {

inline void AppendBigEndian32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// A PNG chunk: length, type, data and the CRC of type and data.
inline void AppendPngChunk(std::string& png, std::string_view type, std::string_view data) {
  AppendBigEndian32(png, static_cast<uint32_t>(data.size()));
  const size_t start = png.size();
  png.append(type);
  png.append(data);
  AppendBigEndian32(png, static_cast<uint32_t>(crc32(
                             0, reinterpret_cast<const Bytef*>(png.data() + start),
                             static_cast<uInt>(png.size() - start))));
}

inline std::string Deflate(std::string_view bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(bytes.data()),
                      static_cast<uLong>(bytes.size()), Z_BEST_COMPRESSION),
            Z_OK);
  out.resize(size);
  return out;
}

}  // namespace internal

// A 1 x 1 grey PNG whose header is followed by `chunks` copies of one zTXt chunk of text that
// inflates to `inflated_bytes` bytes (a thousandth of that on disk). libpng inflates text chunks
// of up to 8,000,000 bytes by default.
inline std::string TextChunkPng(int chunks, size_t inflated_bytes) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // 1 x 1 pixels, 8-bit greyscale, no interlacing.
  internal::AppendPngChunk(png, "IHDR", std::string_view("\0\0\0\1\0\0\0\1\x08\0\0\0\0", 13));
  // Keyword, its terminating zero, compression method 0 (deflate), the compressed text.
  const std::string text = std::string("Comment\0\0", 9) +
                           internal::Deflate(std::string(inflated_bytes, 'a'));
  for (int i = 0; i < chunks; ++i) internal::AppendPngChunk(png, "zTXt", text);
  // The one row: filter type 0, one grey sample.
  internal::AppendPngChunk(png, "IDAT", internal::Deflate(std::string_view("\0\x80", 2)));
  internal::AppendPngChunk(png, "IEND", "");
  return png;
}

}  // namespace kavrel::tools::test_images
