// Small text helpers over std::string_view (Debian's Abseil has its own string_view type).
#pragma once

#include <string>
#include <string_view>

namespace kavrel::playground::internal {

// Only the ASCII letters A-Z change, so the bytes of multi-byte text pass through as they are.
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` would match without moving `pos`, and the loop would never end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace kavrel::playground::internal
