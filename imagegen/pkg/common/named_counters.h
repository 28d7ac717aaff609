// Named counters: 64-bit counters kept in a map by name (a queue name), created on first use and
// never removed, read one at a time or as a snapshot of the whole map.
//
// A lock guards the map's structure (lookups, insertions, walks); the values themselves are atomics
// and need no lock.
//
//   imagegen::common::NamedCounters pending;
//   pending.Add("free", 1);    // == 1, counter created
//   pending.Count("other");    // == 0, nothing created
//   pending.Dump();            // {"free": 1}
//
// Thread-safety: every member may be called from any thread at the same time. The lock is held
// only for the lookup, insertion or copy, never while waiting on anything else.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "base/mutex.h"

namespace imagegen::common {

class NamedCounters {
 public:
  // The counter's value; 0 when `name` has no counter (none is created).
  int64_t Count(absl::string_view name) const ABSL_LOCKS_EXCLUDED(mu_);

  // Adds `delta` (positive or negative) and returns the value after the addition. A missing
  // counter is created at 0 first; two callers racing to create one name end with one counter
  // holding both additions.
  int64_t Add(absl::string_view name, int64_t delta) ABSL_LOCKS_EXCLUDED(mu_);

  // A copy of every counter, taken while holding the lock, counters at 0 included.
  std::map<std::string, int64_t> Dump() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  mutable kavrel::SharedMutex mu_;
  // The atomics live on the heap so that a reference to one stays valid while the map grows.
  absl::flat_hash_map<std::string, std::unique_ptr<std::atomic<int64_t>>> counters_
      ABSL_GUARDED_BY(mu_);
};

}  // namespace imagegen::common
