// Text forms of values in the broker's log lines and error texts: maps as "map[k:v k2:v2]" in key
// order, lists as "[a b]", durations as decimal seconds.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "google/protobuf/map.h"

namespace imagegen::broker {

std::string MapText(const std::map<std::string, std::string>& map);
std::string MapText(const google::protobuf::Map<std::string, std::string>& map);
std::string ListText(const std::vector<std::string>& list);
// Shortest decimal form of a double ("1.5", "0.000123").
std::string SecondsText(double seconds);

// Debian's Abseil has its own string_view type.
inline absl::string_view ToAbsl(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace imagegen::broker
