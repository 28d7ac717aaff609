// JPEG encoding of a decoded picture for the star copies.
#pragma once

#include <string>

#include "absl/status/statusor.h"
#include "appserver/pkg/tools/image_codec.h"

namespace kavrel::studio_case::internal {

// Baseline JPEG at `quality` (1..100). Transparent pixels are laid over black (colours are
// scaled by their alpha), as a format without alpha must show them.
absl::StatusOr<std::string> EncodeJpeg(const tools::Image& image, int quality = 75);

}  // namespace kavrel::studio_case::internal
