// Downloading an image as base64 text, with its size in pixels.
//
//   absl::StatusOr<kavrel::tools::DownloadedImage> image =
//       kavrel::tools::DownloadImageToBase64("nativefile/upload/x.png");
//
// The address goes through FileStoreAddress (file_store_origins.h): only the file store is asked,
// with one GET (http and https only, no redirect followed). The whole exchange is bounded in time
// and the body in size; the bytes must
// decode as a PNG, JPEG or WebP image. On success the downloaded bytes, unchanged, come back as
// standard base64 text with "=" padding. Every failure is logged ("read image error,url:%v,err:%v",
// "read image error,url:%v,status:%v" or "decode image error,url:%v,err:%v") and returned; the
// returned error of a fetch holds neither the address nor what the other side answered ("image
// download failed", "image download timed out"). No partial data is returned.
//
// Thread-safety: safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace kavrel::tools {

struct DownloadedImage {
  std::string base64;
  int width = 0;
  int height = 0;
};

struct DownloadImageOptions {
  static constexpr absl::Duration kDefaultTimeout = absl::Seconds(60);
  // The system's largest message; a bigger image could not travel on anyway.
  static constexpr size_t kDefaultMaxBytes = 30u << 20;

  absl::Duration timeout = kDefaultTimeout;  // whole exchange: connect, request, body
  size_t max_bytes = kDefaultMaxBytes;
};

absl::StatusOr<DownloadedImage> DownloadImageToBase64(std::string_view address,
                                                      const DownloadImageOptions& options = {});

// The fetch step alone: the answer's bytes as they are, with the same limits and the same "read
// image error" log lines. `url_out` (may be null) receives the address fetched.
absl::StatusOr<std::string> DownloadImageBytes(std::string_view address,
                                               const DownloadImageOptions& options = {},
                                               std::string* url_out = nullptr);

struct ImageSize {
  int width = 0;
  int height = 0;
};

// Decodes a whole PNG, JPEG or WebP image (the pixels are checked, not kept) and answers its size.
absl::StatusOr<ImageSize> DecodeImageSize(std::string_view bytes);

}  // namespace kavrel::tools
