// Named counters: 64-bit counters kept in a map by name (a queue name), created on first use and
// never removed, read one at a time or as a snapshot of the whole map.
//
// Several maps may share one lock, which guards their structure (lookups, insertions, walks);
// the values themselves are atomics and need no lock.
//
//   std::shared_mutex mu;
//   imagegen::common::AtomicMap pending;
//   imagegen::common::AddCount(mu, pending, "free", 1);    // == 1, counter created
//   imagegen::common::Count(mu, pending, "other");         // == 0, nothing created
//   imagegen::common::DumpAtomicMap(mu, pending);          // {"free": 1}
//
// Thread-safety: every function may be called from any thread at the same time, provided every
// access to a map goes through these functions with the same lock. The lock is held only for the
// lookup, insertion or copy, never while waiting on anything else.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include "absl/strings/string_view.h"

#include "absl/container/flat_hash_map.h"

namespace imagegen::common {

// The counters' map. The atomics live on the heap so that a reference to one stays valid while
// the map grows.
using AtomicMap = absl::flat_hash_map<std::string, std::unique_ptr<std::atomic<int64_t>>>;

// The counter's value; 0 when `name` has no counter (none is created).
int64_t Count(std::shared_mutex& mu, const AtomicMap& map, absl::string_view name);

// Adds `delta` (positive or negative) and returns the value after the addition. A missing counter
// is created at 0 first; two callers racing to create one name end with one counter holding both
// additions.
int64_t AddCount(std::shared_mutex& mu, AtomicMap& map, absl::string_view name, int64_t delta);

// A copy of every counter, taken while holding the lock, counters at 0 included.
std::map<std::string, int64_t> DumpAtomicMap(std::shared_mutex& mu, const AtomicMap& map);

}  // namespace imagegen::common
