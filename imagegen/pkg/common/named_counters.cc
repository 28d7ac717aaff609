/*
 * Finds a counter by name and reads or changes its atomic value. Readers share the lock, and Add
 * takes it exclusively only after a shared lookup has missed.
 */
#include "imagegen/pkg/common/named_counters.h"

namespace imagegen::common {

int64_t NamedCounters::Count(absl::string_view name) const {
  kavrel::ReaderMutexLock lock(mu_);
  auto it = counters_.find(name);
  return it == counters_.end() ? 0 : it->second->load();
}

int64_t NamedCounters::Add(absl::string_view name, int64_t delta) {
  {
    kavrel::ReaderMutexLock lock(mu_);
    if (auto it = counters_.find(name); it != counters_.end()) {
      // fetch_add returns the value before the addition, so delta is added again to give this
      // call's own result.
      return it->second->fetch_add(delta) + delta;
    }
  }
  kavrel::WriterMutexLock lock(mu_);
  auto& counter = counters_[name];  // another caller may have created it between the two locks
  if (counter == nullptr) {
    counter = std::make_unique<std::atomic<int64_t>>(0);
  }
  return counter->fetch_add(delta) + delta;
}

std::map<std::string, int64_t> NamedCounters::Dump() const {
  kavrel::ReaderMutexLock lock(mu_);
  std::map<std::string, int64_t> out;
  for (const auto& [name, counter] : counters_) {
    out.emplace(name, counter->load());
  }
  return out;
}

}  // namespace imagegen::common
