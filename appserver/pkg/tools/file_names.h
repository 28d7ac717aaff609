// The names of files that clients send, and the extension of the image type a file has.
//
//   tools::FileBaseName("a/b/photo.png");   // "photo.png"
//   tools::ImageExtension(png_bytes);        // ".png"
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace kavrel::tools {

// The last "/"-separated element of a file name as a client sent it ("a/b/c.png" -> "c.png").
std::string FileBaseName(std::string_view filename);

// ".png", ".jpg" or ".webp" when `bytes` begin with that format's signature, else "".
std::string_view ImageExtension(std::string_view bytes);

}  // namespace kavrel::tools
