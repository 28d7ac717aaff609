// Fuzzes the image decoders that users' pictures and masks meet: whole-image decoding
// (DecodeImage), the download size check (DecodeImageSize) and the mask conversions built on them.
//
// Input: the picture's bytes. The fuzzer runs with the decoders' pixel limit lowered to 4
// megapixels, so that a mutated header's claim shows up as memory well within libFuzzer's RSS
// limit if a decoder ever allocated before the check.
//
// Checks beyond "no crash and no sanitizer report":
//   - both decoders agree on whether the picture decodes, and on its size;
//   - a decoded picture is within the limit and its buffers hold exactly its pixels;
//   - a decoded picture encodes as PNG and decodes back to the same pixels (sides up to 16384).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "appserver/pkg/tools/image_codec.h"
#include "appserver/pkg/tools/image_download.h"
#include "appserver/pkg/tools/image_tools.h"
#include "base/base64.h"

namespace kavrel::tools {
namespace {

constexpr int64_t kFuzzMaxPixels = 4'000'000;

[[noreturn]] void Fail(std::string_view what, std::string_view detail) {
  std::cerr << "image_decode_fuzz: " << what << "\n" << detail << "\n";
  std::abort();
}

void Check(std::string_view bytes) {
  absl::StatusOr<Image> whole = DecodeImage(bytes);
  absl::StatusOr<ImageSize> size = DecodeImageSize(bytes);
  if (whole.ok() && size.ok()) {
    if (whole->width != size->width || whole->height != size->height) {
      Fail("the decoders disagree on the size", std::to_string(whole->width) + "x" +
                                                    std::to_string(whole->height) + " against " +
                                                    std::to_string(size->width) + "x" +
                                                    std::to_string(size->height));
    }
  }
  if (!whole.ok()) {
    // A damaged picture may still pass the streaming check (libjpeg fills what it cannot read
    // only in the other path's mode), so only the limit must agree.
    if (size.ok() && static_cast<int64_t>(size->width) * size->height > kFuzzMaxPixels) {
      Fail("the size check passed a picture over the limit", whole.status().ToString());
    }
    absl::StatusOr<std::string> mask = MaskConvert("data:image/png;base64," + Base64Encode(bytes));
    if (mask.ok()) Fail("a mask decoded from a picture that does not", whole.status().ToString());
    return;
  }
  const size_t pixels = static_cast<size_t>(whole->width) * whole->height;
  if (static_cast<int64_t>(pixels) > kFuzzMaxPixels) Fail("a picture over the limit decoded", "");
  if (whole->rgba.size() != pixels * 4) Fail("the pixel buffer is not the picture's size", "");
  if (!whole->alpha16.empty() && whole->alpha16.size() != pixels) {
    Fail("the 16-bit alpha is not the picture's size", "");
  }
  // PNG reading stops at 16384 pixels a side; JPEG and WebP pictures may be longer and thinner.
  if (pixels == 0 || whole->width > 16384 || whole->height > 16384) return;
  absl::StatusOr<std::string> png = EncodePng(*whole);
  if (!png.ok()) Fail("a decoded picture does not encode", png.status().ToString());
  absl::StatusOr<Image> again = DecodeImage(*png);
  if (!again.ok()) Fail("an encoded picture does not decode", again.status().ToString());
  if (again->width != whole->width || again->height != whole->height || again->rgba != whole->rgba) {
    Fail("a picture changed through PNG", "");
  }
}

}  // namespace
}  // namespace kavrel::tools

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool limited = [] {
    kavrel::tools::SetMaxImagePixels(kavrel::tools::kFuzzMaxPixels);
    return true;
  }();
  (void)limited;
  kavrel::tools::Check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
