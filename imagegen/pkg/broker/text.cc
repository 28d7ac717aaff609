/*
 * Renders maps, string lists and doubles as short text; the protobuf map is first copied into a
 * std::map, because its own iteration order is unspecified.
 */
#include "imagegen/pkg/broker/text.h"

#include <charconv>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace imagegen::broker {

std::string MapText(const std::map<std::string, std::string>& map) {
  return absl::StrCat("map[", absl::StrJoin(map, " ", absl::PairFormatter(":")), "]");
}

std::string MapText(const google::protobuf::Map<std::string, std::string>& map) {
  return MapText(std::map<std::string, std::string>(map.begin(), map.end()));
}

std::string ListText(const std::vector<std::string>& list) {
  return absl::StrCat("[", absl::StrJoin(list, " "), "]");
}

std::string SecondsText(double seconds) {
  char buf[64];
  // Without a precision argument, to_chars writes the fewest digits that read back as the same
  // double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), seconds);
  return ec == std::errc() ? std::string(buf, end) : absl::StrCat(seconds);
}

}  // namespace imagegen::broker
