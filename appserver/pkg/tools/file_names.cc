#include "appserver/pkg/tools/file_names.h"

namespace kavrel::tools {

std::string FileBaseName(std::string_view filename) {
  const size_t slash = filename.find_last_of('/');
  return std::string(slash == std::string_view::npos ? filename : filename.substr(slash + 1));
}

}  // namespace kavrel::tools
