// Pictures for the web UI stand-in that a person can tell apart: a pattern drawn from a hash of
// the prompt, the seed and the image's place in its batch, with the prompt's first words written
// in; for img2img the input picture shows through, so its outline stays where it was.
//
//   PictureRequest r{.width = 512, .height = 512, .prompt = "a red dress", .seed = 42, .index = 0};
//   std::string png = MakePicture(r);   // PNG bytes, 512 x 512
//
// Deterministic: the same request gives the same bytes. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <string>

namespace standins::webui {

struct PictureRequest {
  int width = 512;   // at least 1
  int height = 512;  // at least 1
  std::string prompt;
  int64_t seed = 0;
  int index = 0;  // the image's place in its batch
  // For img2img: the input picture (PNG bytes, or base64 of them, with or without a "data:" URL
  // prefix). Empty, or not a PNG: the pattern alone.
  std::string init_image;
};

// The picture as PNG bytes; empty only when the encoder fails.
std::string MakePicture(const PictureRequest& request);

// The first words of `prompt` as the picture writes them: upper case, at most `max_chars`
// characters, cut at a word's end where one lies within.
std::string CaptionOf(const std::string& prompt, size_t max_chars = 24);

}  // namespace standins::webui
