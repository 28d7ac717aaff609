#include "appserver/pkg/tools/c_codecs.h"

#include <cstring>

#include <jerror.h>

#include "appserver/pkg/tools/image_codec.h"

namespace kavrel::tools::c_codecs {
namespace {

// Each scan of a progressive picture is a pass over the blocks of its components, and a file may
// repeat a scan of a few bytes thousands of times. libjpeg's own progressions write 6 scans for
// greyscale, 10 for colour and 18 for CMYK, mozjpeg's about ten, and hand-made scripts seldom more
// than twenty: 32 leaves room for any of them.
constexpr int kMaxJpegScans = 32;
// A pass that refines every coefficient of every block costs the most, and 32 of them over the
// largest picture the pixel limit lets through take seconds. Real progressions read each
// coefficient two to four times: libjpeg's its first bits and one or two refinements, tuned ones
// up to three refinements. 8 leaves room for any of them.
constexpr uint64_t kMaxJpegCoefficientReads = 8;
// Greyscale, YCbCr, CMYK and YCCK. Each component costs its own buffers, and libjpeg takes up to
// ten.
constexpr int kMaxJpegComponents = 4;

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

uint64_t Blocks(const jpeg_component_info& c) {
  return static_cast<uint64_t>(c.width_in_blocks) * c.height_in_blocks;
}

// Called by libjpeg at least once for every scan it reads, after its header and before its data.
void JpegProgress(j_common_ptr common) {
  const auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
  auto* err = reinterpret_cast<JpegError*>(common->err);
  if (cinfo->input_scan_number == err->counted_scan) return;
  err->counted_scan = cinfo->input_scan_number;
  if (cinfo->input_scan_number > kMaxJpegScans) {
    std::snprintf(err->message, sizeof(err->message), "jpeg: too many scans: more than %d",
                  kMaxJpegScans);
    longjmp(err->jump, 1);
  }
  uint64_t blocks = 0;
  for (int i = 0; i < cinfo->comps_in_scan; ++i) blocks += Blocks(*cinfo->cur_comp_info[i]);
  // A sequential scan reads every coefficient of its blocks, whatever its header says.
  const int band = cinfo->progressive_mode ? cinfo->Se - cinfo->Ss + 1 : DCTSIZE2;
  err->coefficients_read += blocks * static_cast<uint64_t>(band);
  if (err->max_coefficients_read != 0 && err->coefficients_read > err->max_coefficients_read) {
    std::snprintf(err->message, sizeof(err->message),
                  "jpeg: too many scans: they read each coefficient more than %llu times",
                  static_cast<unsigned long long>(kMaxJpegCoefficientReads));
    longjmp(err->jump, 1);
  }
}

uint64_t DecodeBudgetBytes() { return static_cast<uint64_t>(MaxImagePixels()) * 4; }

// What the coefficient buffer of a decoder that reads several scans takes: every block of every
// component, each row and column of blocks rounded up to the component's sampling factor.
uint64_t JpegCoefficientBytes(const jpeg_decompress_struct& cinfo) {
  const auto round_up = [](uint64_t n, uint64_t multiple) {
    return (n + multiple - 1) / multiple * multiple;
  };
  uint64_t blocks = 0;
  for (int ci = 0; ci < cinfo.num_components; ++ci) {
    const jpeg_component_info& c = cinfo.comp_info[ci];
    blocks += round_up(c.width_in_blocks, c.h_samp_factor) *
              round_up(c.height_in_blocks, c.v_samp_factor);
  }
  return blocks * sizeof(JBLOCK);
}

// FitsImageLimit, for a decoding that holds `decoded_bytes` in all.
bool FitsDecodeBudget(const char* format, uint64_t width, uint64_t height, uint64_t decoded_bytes,
                      char* message, size_t size) {
  const uint64_t limit = static_cast<uint64_t>(MaxImagePixels());
  const uint64_t pixels = width * height;
  if (pixels > limit) {
    std::snprintf(message, size, "%s: too many pixels: %llux%llu, at most %llu pixels are decoded",
                  format, static_cast<unsigned long long>(width),
                  static_cast<unsigned long long>(height), static_cast<unsigned long long>(limit));
    return false;
  }
  if (decoded_bytes > DecodeBudgetBytes()) {
    std::snprintf(message, size,
                  "%s: too many pixels: %llux%llu take %llu bytes to decode, at most %llu are "
                  "decoded",
                  format, static_cast<unsigned long long>(width),
                  static_cast<unsigned long long>(height),
                  static_cast<unsigned long long>(decoded_bytes),
                  static_cast<unsigned long long>(DecodeBudgetBytes()));
    return false;
  }
  return true;
}

}  // namespace

bool FitsImageLimit(const char* format, uint64_t width, uint64_t height, int bytes_per_pixel,
                    char* message, size_t size) {
  // Each side fits in 32 bits, so the product cannot overflow; the bytes of a picture over the
  // pixel limit (refused for that) could.
  const uint64_t pixels = width * height;
  const uint64_t bytes =
      pixels <= static_cast<uint64_t>(MaxImagePixels()) ? pixels * bytes_per_pixel : 0;
  return FitsDecodeBudget(format, width, height, bytes, message, size);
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
  err->progress.progress_monitor = JpegProgress;
  jpeg_create_decompress(cinfo);
  cinfo->progress = &err->progress;
  jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
}

bool CheckJpegHeader(jpeg_decompress_struct* cinfo, JpegError* err) {
  if (cinfo->num_components > kMaxJpegComponents) {
    std::snprintf(err->message, sizeof(err->message),
                  "jpeg: too many components: %d, at most %d are decoded", cinfo->num_components,
                  kMaxJpegComponents);
    return false;
  }
  uint64_t bytes = static_cast<uint64_t>(cinfo->image_width) * cinfo->image_height * 4;
  if (jpeg_has_multiple_scans(cinfo)) bytes += JpegCoefficientBytes(*cinfo);
  if (!FitsDecodeBudget("jpeg", cinfo->image_width, cinfo->image_height, bytes, err->message,
                        sizeof(err->message))) {
    return false;
  }
  // libjpeg refuses ("Backing store not supported") to hold more than this itself, should a
  // picture need buffers the count above misses.
  cinfo->mem->max_memory_to_use = static_cast<long>(DecodeBudgetBytes());
  uint64_t blocks = 0;
  for (int ci = 0; ci < cinfo->num_components; ++ci) blocks += Blocks(cinfo->comp_info[ci]);
  err->max_coefficients_read = kMaxJpegCoefficientReads * DCTSIZE2 * blocks;
  return true;
}

}  // namespace kavrel::tools::c_codecs
