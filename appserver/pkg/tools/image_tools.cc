/*
 * Decodes base64 text or a download into one RGBA picture, rewrites or crops its pixels, and
 * returns the result as a base64 PNG. Both mask conversions start in DecodeMask and edit the
 * decoded buffer, so ConvertMaskCroppedTo8 can hand their picture straight to the crop. CropTo8
 * without arguments is the settings switch, while CropTo8 with a picture crops and encodes. A
 * failing step returns its status at once and the later steps do not run.
 */
#include "appserver/pkg/tools/image_tools.h"

#include <algorithm>
#include <cstring>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/tools/tools.h"
#include "base/base64.h"

namespace kavrel::tools {
namespace {

// The base64 piece of a data URL: between the first comma and the next one (or the end).
absl::StatusOr<std::string_view> DataUrlPayload(std::string_view data_url) {
  size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) {
    return absl::InvalidArgumentError(
        common::Sprintf("MaskConvert error , originalMaskBase64:%v", data_url));
  }
  // A comma at the very end still gives a valid, empty piece, since substr accepts a start equal
  // to the length. The result is a view into data_url, so the caller's text must outlive it.
  std::string_view rest = data_url.substr(comma + 1);
  size_t next = rest.find(',');
  return next == std::string_view::npos ? rest : rest.substr(0, next);
}

absl::StatusOr<Image> DecodeMask(std::string_view data_url) {
  absl::StatusOr<std::string_view> piece = DataUrlPayload(data_url);
  if (!piece.ok()) return piece.status();
  absl::StatusOr<Image> image = DecodeBase64(*piece);
  if (!image.ok()) {
    log::Errorf("decode image error,%v", image.status());
    return image.status();
  }
  return image;
}

// Opaque white where the mask's alpha is not 0, opaque black elsewhere; made in the decoded
// picture's own buffer.
absl::StatusOr<Image> BlackAndWhiteMask(std::string_view mask_data_url) {
  absl::StatusOr<Image> mask = DecodeMask(mask_data_url);
  if (!mask.ok()) return mask.status();
  Image& out = *mask;
  const size_t pixels = static_cast<size_t>(out.width) * out.height;
  // A non-empty alpha16 holds the full 16-bit alpha, one entry a pixel, and takes precedence over
  // the alpha byte in rgba.
  const bool sixteen = !out.alpha16.empty();
  for (size_t i = 0; i < pixels; ++i) {
    uint8_t* p = &out.rgba[i * 4];
    // Only the alpha counts: any trace of paint is kept.
    const bool painted = sixteen ? out.alpha16[i] != 0 : p[3] != 0;
    const uint8_t v = painted ? 0xFF : 0x00;
    p[0] = v;
    p[1] = v;
    p[2] = v;
    p[3] = 0xFF;
  }
  // The new alpha is 255 everywhere, so the old 16-bit values no longer describe the picture.
  out.alpha16.clear();
  return mask;
}

// Grey = (a * 65535 / 255) mod 256 in 32-bit unsigned arithmetic, a being the 16-bit alpha: the
// low byte of a. Written in the decoded picture's own buffer as an opaque grey picture (red =
// green = blue = grey), which is also what decoding the greyscale PNG gives.
absl::StatusOr<Image> GreyMaskFromAlpha(std::string_view image_data_url) {
  absl::StatusOr<Image> image = DecodeMask(image_data_url);
  if (!image.ok()) return image.status();
  Image& out = *image;
  const size_t pixels = static_cast<size_t>(out.width) * out.height;
  const bool sixteen = !out.alpha16.empty();
  for (size_t i = 0; i < pixels; ++i) {
    uint8_t* p = &out.rgba[i * 4];
    // An 8-bit alpha is spread to 16 bits by 257, so 128 becomes 0x8080 and its low byte is still
    // 128.
    const uint32_t a = sixteen ? out.alpha16[i] : p[3] * 257u;
    // The largest product, 65535 * 65535 = 4294836225, still fits 32 bits, so the division by 255
    // is exact and equals a * 257. Its low byte is that of a: 0x1234 gives 0x34.
    const uint8_t grey = static_cast<uint8_t>((a * 65535u / 255u) & 0xFF);
    p[0] = grey;
    p[1] = grey;
    p[2] = grey;
    p[3] = 0xFF;
  }
  out.alpha16.clear();
  return image;
}

absl::StatusOr<std::string> EncodeGreyMask(const Image& grey_picture) {
  std::vector<uint8_t> grey(static_cast<size_t>(grey_picture.width) * grey_picture.height);
  // The three colour channels are equal here, so the red byte alone carries the grey level.
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = grey_picture.rgba[i * 4];
  return EncodeGreyPng(grey_picture.width, grey_picture.height, grey);
}

}  // namespace

absl::StatusOr<Image> DecodeBase64(std::string_view base64) {
  absl::StatusOr<std::string> bytes = Base64Decode(base64);
  if (!bytes.ok()) return bytes.status();
  return DecodeImage(*bytes);
}

Image ImageCroppingTo8(const Image& image) {
  const int w = image.width;
  const int h = image.height;
  // Integer division drops the remainder: 1001x767 becomes 1000x760, with x0 = 1 / 2 = 0 and y0 =
  // 7 / 2 = 3, so three rows go at the top and four at the bottom.
  const int w8 = w / 8 * 8;
  const int h8 = h / 8 * 8;
  const int x0 = (w - w8) / 2;
  const int y0 = (h - h8) / 2;
  Image out;
  out.width = w8;
  out.height = h8;
  out.rgba.resize(static_cast<size_t>(w8) * h8 * 4);
  // A side below 8 leaves no pixels, and the row copy must not index an empty buffer. The sizes
  // stay set, so 5x16 comes back as 0x16.
  if (out.rgba.empty()) return out;
  for (int y = 0; y < h8; ++y) {
    std::memcpy(&out.rgba[static_cast<size_t>(y) * w8 * 4],
                &image.rgba[(static_cast<size_t>(y + y0) * w + x0) * 4], static_cast<size_t>(w8) * 4);
  }
  return out;
}

absl::StatusOr<std::string> CropTo8(const Image& image) {
  // Sides that are multiples of 8 already: the crop keeps every pixel.
  if (image.width % 8 == 0 && image.height % 8 == 0) return EncodePng(image);
  return EncodePng(ImageCroppingTo8(image));
}

absl::StatusOr<DownloadedImage> DownloadImageAndCrop8ToBase64(std::string_view address) {
  if (!CropTo8()) return DownloadImageToBase64(address);
  std::string url;
  absl::StatusOr<std::string> bytes = DownloadImageBytes(address, {}, &url);
  if (!bytes.ok()) return bytes.status();
  absl::StatusOr<Image> image = DecodeImage(*bytes);
  if (!image.ok()) {
    log::Errorf("decode image error,url:%v,err:%v", url, image.status());
    return image.status();
  }
  // The pixels are decoded by now, so the compressed bytes are released before the crop and the
  // encoding allocate theirs; clear alone would keep the capacity.
  bytes->clear();
  bytes->shrink_to_fit();
  absl::StatusOr<std::string> png = CropTo8(*image);
  if (!png.ok()) {
    log::Errorf("crop image error, url:%v ,err:%v", url, png.status());
    return png.status();
  }
  // The picture here is still the uncropped one, so 1001x767 is reported beside a 1000x760 PNG.
  return DownloadedImage{Base64Encode(*png), image->width, image->height};
}

absl::StatusOr<std::string> CropBase64To8(std::string_view base64) {
  if (!CropTo8()) return std::string(base64);
  absl::StatusOr<Image> image = DecodeBase64(base64);
  if (!image.ok()) {
    log::Errorf("while CropBase64To8, decode Base64 error, err:%v", image.status());
    return image.status();
  }
  absl::StatusOr<std::string> png = CropTo8(*image);
  if (!png.ok()) {
    log::Errorf("crop base to 8 error, err:%v", png.status());
    return png.status();
  }
  return Base64Encode(*png);
}

absl::StatusOr<std::string> MaskConvert(std::string_view mask_data_url) {
  absl::StatusOr<Image> bw = BlackAndWhiteMask(mask_data_url);
  if (!bw.ok()) return bw.status();
  absl::StatusOr<std::string> png = EncodePng(*bw);
  if (!png.ok()) return png.status();
  return Base64Encode(*png);
}

absl::StatusOr<std::string> MaskConvertFromRGBAtoGreyscale(std::string_view image_data_url) {
  absl::StatusOr<Image> grey = GreyMaskFromAlpha(image_data_url);
  if (!grey.ok()) return grey.status();
  absl::StatusOr<std::string> png = EncodeGreyMask(*grey);
  if (!png.ok()) return png.status();
  return Base64Encode(*png);
}

absl::StatusOr<std::string> ConvertMaskCroppedTo8(std::string_view mask_data_url,
                                                  MaskConversion conversion, MaskStep* failed) {
  // Set before any work, so the early returns below already name the conversion; only a failed
  // crop changes it. Success leaves kConvert too, so the value means something only after a
  // failure.
  if (failed != nullptr) *failed = MaskStep::kConvert;
  if (!CropTo8()) {
    return conversion == MaskConversion::kBlackAndWhite ? MaskConvert(mask_data_url)
                                                        : MaskConvertFromRGBAtoGreyscale(mask_data_url);
  }
  // What CropBase64To8 would decode from the converted mask's PNG, made directly.
  absl::StatusOr<Image> converted = conversion == MaskConversion::kBlackAndWhite
                                        ? BlackAndWhiteMask(mask_data_url)
                                        : GreyMaskFromAlpha(mask_data_url);
  if (!converted.ok()) return converted.status();
  const Image& picture = *converted;
  // A grey picture goes to EncodePng as RGBA rather than through EncodeGreyMask, because
  // CropBase64To8 would do the same after decoding the grey PNG. That keeps the text of both
  // routes equal.
  absl::StatusOr<std::string> png = CropTo8(picture);
  if (!png.ok()) {
    if (failed != nullptr) *failed = MaskStep::kCrop;
    log::Errorf("crop base to 8 error, err:%v", png.status());
    return png.status();
  }
  return Base64Encode(*png);
}

}  // namespace kavrel::tools
