#include "imagegen/pkg/common/named_counters.h"

#include <mutex>

namespace imagegen::common {

int64_t Count(std::shared_mutex& mu, const AtomicMap& map, absl::string_view name) {
  std::shared_lock lock(mu);
  auto it = map.find(name);
  return it == map.end() ? 0 : it->second->load();
}

int64_t AddCount(std::shared_mutex& mu, AtomicMap& map, absl::string_view name, int64_t delta) {
  {
    std::shared_lock lock(mu);
    if (auto it = map.find(name); it != map.end()) {
      return it->second->fetch_add(delta) + delta;
    }
  }
  std::unique_lock lock(mu);
  auto& counter = map[name];  // another caller may have created it between the two locks
  if (counter == nullptr) {
    counter = std::make_unique<std::atomic<int64_t>>(0);
  }
  return counter->fetch_add(delta) + delta;
}

std::map<std::string, int64_t> DumpAtomicMap(std::shared_mutex& mu, const AtomicMap& map) {
  std::shared_lock lock(mu);
  std::map<std::string, int64_t> out;
  for (const auto& [name, counter] : map) {
    out.emplace(name, counter->load());
  }
  return out;
}

}  // namespace imagegen::common
