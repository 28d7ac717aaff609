// What the form readers' fuzz targets make of an input: a header value or key on the first line,
// the text to read after it.
#pragma once

#include <string_view>
#include <utility>

namespace kavrel::http {

// The input up to its first "\n", and what follows that line (empty without one).
inline std::pair<std::string_view, std::string_view> SplitFirstLine(std::string_view input) {
  const size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return {input, {}};
  return {input.substr(0, newline), input.substr(newline + 1)};
}

}  // namespace kavrel::http
