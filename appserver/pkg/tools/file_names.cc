/*
 * Takes the bare name from a client's file path, and picks an extension from a file's leading
 * bytes, whatever its name says.
 */
#include "appserver/pkg/tools/file_names.h"

#include "appserver/pkg/tools/c_codecs.h"

namespace kavrel::tools {

std::string FileBaseName(std::string_view filename) {
  const size_t slash = filename.find_last_of('/');
  // With a trailing slash nothing follows it, so "dir/" gives an empty name.
  return std::string(slash == std::string_view::npos ? filename : filename.substr(slash + 1));
}

std::string_view ImageExtension(std::string_view bytes) {
  switch (c_codecs::Sniff(bytes)) {
    case c_codecs::Format::kPng:
      return ".png";
    case c_codecs::Format::kJpeg:
      return ".jpg";
    case c_codecs::Format::kWebp:
      return ".webp";
    case c_codecs::Format::kUnknown:
      break;
  }
  return "";
}

}  // namespace kavrel::tools
