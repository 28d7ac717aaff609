// Picture preparation for the Stable Diffusion web UI (scheduler only): downloading a stored
// image, optionally cropped to a width and height that are multiples of 8, and turning the mask a
// user painted into the inpainting mask a payload carries.
//
//   KAVREL_ASSIGN_OR_RETURN(tools::DownloadedImage img,
//                           tools::DownloadImageAndCrop8ToBase64(execution_show_image));
//   KAVREL_ASSIGN_OR_RETURN(std::string mask, tools::MaskConvert("data:image/png;base64,iVBO..."));
//   KAVREL_ASSIGN_OR_RETURN(mask, tools::CropBase64To8(mask));
//
// The cropping switch is `image.cropTo8` (tools::CropTo8(), read by tools::Init). Results are
// plain standard base64 (never data URLs); pictures these functions make are PNG. A mask argument
// is a data URL: its base64 is the piece between the first comma and the next one (or the end);
// the header before the first comma is not looked at.
//
// Every failure is logged with the texts below and returned; nothing is retried here.
// Thread-safety: no state; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "appserver/pkg/tools/image_codec.h"
#include "appserver/pkg/tools/image_download.h"

namespace kavrel::tools {

// Cropping off: DownloadImageToBase64 (the bytes as downloaded). Cropping on: the picture
// decoded, cropped by ImageCroppingTo8 and encoded as PNG. Either way the width and height are
// those of the picture as downloaded. Log texts: "read image error,url:%v,err:%v",
// "read image error,url:%v,status:%v", "decode image error,url:%v,err:%v",
// "crop image error, url:%v ,err:%v". The download is bounded in time (DownloadImageOptions).
absl::StatusOr<DownloadedImage> DownloadImageAndCrop8ToBase64(std::string_view address);

// Cropping off: `base64` unchanged. On: decoded (DecodeBase64), cropped and re-encoded as PNG
// ("while CropBase64To8, decode Base64 error, err:%v", "crop base to 8 error, err:%v").
absl::StatusOr<std::string> CropBase64To8(std::string_view base64);

// A black-and-white PNG of the mask's size: opaque white where the mask's alpha is not 0, opaque
// black elsewhere. Errors: "MaskConvert error , originalMaskBase64:%v" (no comma), a decoding
// failure (logged "decode image error,%v").
absl::StatusOr<std::string> MaskConvert(std::string_view mask_data_url);

// A greyscale PNG whose grey level is the low 8 bits of each pixel's 16-bit alpha (for 8-bit
// images: the alpha itself). Same errors as MaskConvert.
absl::StatusOr<std::string> MaskConvertFromRGBAtoGreyscale(std::string_view image_data_url);

// Which conversion a mask takes, and which step of ConvertMaskCroppedTo8 failed.
enum class MaskConversion { kBlackAndWhite, kGreyscaleFromAlpha };
enum class MaskStep { kConvert, kCrop };

// CropBase64To8 of MaskConvert (or of MaskConvertFromRGBAtoGreyscale), in one pass: the same
// text, without encoding the converted mask only to decode it again. On failure `*failed` (may be
// null) tells the step; a failed crop is logged as CropBase64To8 logs it.
absl::StatusOr<std::string> ConvertMaskCroppedTo8(std::string_view mask_data_url,
                                                  MaskConversion conversion, MaskStep* failed);

// The centred part of the picture whose sides are multiples of 8, as a new RGBA picture; an odd
// pixel of an uneven margin is cut on the right or bottom. Sides below 8 give an empty picture.
Image ImageCroppingTo8(const Image& image);

// `cropTo8`: the PNG bytes of ImageCroppingTo8(image); an empty result is refused by the encoder.
absl::StatusOr<std::string> CropTo8(const Image& image);

// `decodeBase64`: Base64Decode (base/base64.h), then image decoding.
absl::StatusOr<Image> DecodeBase64(std::string_view base64);

}  // namespace kavrel::tools
