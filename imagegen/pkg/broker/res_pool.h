// Resource pools: groups of sidecars that serve the same kind of model, each with a slot table
// that decides which queue an attaching sidecar serves during one attachment.
//
// The slot table is a fixed array of queue names in which each queue holds a share of the slots,
// spread evenly; a rotating cursor, shared by every attachment of the pool, walks it.
//
//   auto configs = DecodeResPoolConfig(FindKey(root, "resPoolConfig"));
//   auto pools = BuildResPoolMap(*configs, NodeText(FindKey(root, "resPoolDivMethod")));
//   const ResPool& pool = *pools->at("supportModels:sdxl");
//   // quantity mode, SlotsNum 10, a 5 / b 3 / c 2:  pool.Slots == a b a b a c a b a c
//
// Thread-safety: a ResPool is built before serving and read-only afterwards, except its cursor
// (NextSlot), which is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "yaml-cpp/yaml.h"

namespace imagegen::broker {

struct QueueAlloc {
  std::string queue;
  int64_t num = 0;  // slots ("quantity" mode) or percent
};

struct ResPoolConfig {
  std::string label_key;  // "supportModels:" + label value
  int64_t slots_num = 0;  // table size in "quantity" mode
  std::vector<QueueAlloc> queue_allocates;
};

// How `Num` is read: exactly "quantity" (letter case included) means slot counts in a table of
// `SlotsNum` slots; anything else means percentages of a table of 100 slots.
inline constexpr std::string_view kDivMethodQuantity = "quantity";
inline constexpr int64_t kPercentSlots = 100;
// The largest table a "quantity" pool may ask for. Far beyond any deployment (a search over a
// table this size already takes hours), and small enough to allocate (tens of MB).
inline constexpr int64_t kMaxSlotsNum = 1000000;

class ResPool {
 public:
  ResPool(std::vector<std::string> slots_enum, std::vector<std::string> slots);

  // Every queue of the pool in configuration order, also those without a slot: the concern
  // queues of the pool's sessions.
  const std::vector<std::string>& SlotsEnum() const { return slots_enum_; }
  // The table; a slot that no queue received holds "".
  const std::vector<std::string>& Slots() const { return slots_; }
  // The concern queues, in order, that the table can assign: those holding a slot, and "free"
  // when some slot is empty (an empty slot serves the pool "free"). An idle session gives itself
  // up only for these; a queue without a slot is never worth it, since attaching anew can never
  // place the sidecar there.
  const std::vector<std::string>& ReleaseTargets() const { return release_targets_; }

  // Advances the shared cursor by one (resetting it once it passes 2^62 - 1) and returns the new
  // position's slot index. REQUIRES: !Slots().empty().
  size_t NextSlot();

  int64_t ExecCntForTest() const { return exec_cnt_.load(); }
  void SetExecCntForTest(int64_t value) { exec_cnt_.store(value); }

 private:
  std::vector<std::string> slots_enum_;
  std::vector<std::string> slots_;
  std::vector<std::string> release_targets_;
  std::atomic<int64_t> exec_cnt_{0};
};

using ResPoolMap = std::map<std::string, std::shared_ptr<ResPool>>;

// Builds one pool's table with the configured shares; see the header comment. Fails only for a
// SlotsNum in quantity mode that no table can have (negative, or above kMaxSlotsNum), naming the
// entry.
absl::StatusOr<std::shared_ptr<ResPool>> BuildResPool(const ResPoolConfig& config,
                                                      std::string_view div_method);

// Decodes the `resPoolConfig` value: a list of maps with the keys LabelKey, SlotsNum and
// QueueAllocates (a list of {Queue, Num}), keys compared without regard to case; numbers may be
// written as quoted text. An undefined or null node is an empty list. Anything else that does not
// have this shape is an error.
absl::StatusOr<std::vector<ResPoolConfig>> DecodeResPoolConfig(const YAML::Node& node);

// One pool per entry, in list order; a later entry with the same LabelKey replaces an earlier one.
absl::StatusOr<ResPoolMap> BuildResPoolMap(const std::vector<ResPoolConfig>& configs,
                                           std::string_view div_method);

// The pool's fields for log lines: "{SlotsEnum:[a b] Slots:[a b ...] ExecCnt:0}".
std::string ResPoolText(const ResPool& pool);

}  // namespace imagegen::broker
