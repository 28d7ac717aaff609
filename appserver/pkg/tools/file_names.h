// The names of files that clients send.
//
//   tools::FileBaseName("a/b/photo.png");   // "photo.png"
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace kavrel::tools {

// The last "/"-separated element of a file name as a client sent it ("a/b/c.png" -> "c.png").
std::string FileBaseName(std::string_view filename);

}  // namespace kavrel::tools
