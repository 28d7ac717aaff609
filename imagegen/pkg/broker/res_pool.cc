/*
 * Turns the YAML description of resource pools into slot tables and walks them. Decoding checks
 * the shape and yields plain configs, from which BuildResPool spreads each queue's share over a
 * table. The ResPool constructor then derives the release targets once, and NextSlot rotates
 * through the finished table. Errors come back as a status, and the first one ends the whole
 * decode or build.
 */
#include "imagegen/pkg/broker/res_pool.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "imagegen/pkg/broker/config.h"
#include "imagegen/pkg/broker/text.h"

namespace imagegen::broker {
namespace {

constexpr int64_t kCursorResetAbove = (int64_t{1} << 62) - 1;
// An empty slot serves the request pool of this name (request_pool.h).
constexpr std::string_view kFreeQueueName = "free";

// An absent or null value counts as 0. Otherwise the entire text must be a decimal integer that
// fits 64 bits: "12" passes, while "12x", "+5" and " 7" are refused.
absl::StatusOr<int64_t> DecodeInt(const YAML::Node& node, std::string_view what) {
  if (!node.IsDefined() || node.IsNull()) {
    return 0;
  }
  if (!node.IsScalar()) {
    return absl::InvalidArgumentError(absl::StrCat(ToAbsl(what), " is not a number"));
  }
  const std::string& text = node.Scalar();
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check catches trailing characters, since from_chars succeeds on a valid prefix.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return absl::InvalidArgumentError(absl::StrCat(ToAbsl(what), " is not an integer: ", text));
  }
  return value;
}

absl::StatusOr<std::string> DecodeText(const YAML::Node& node, std::string_view what) {
  if (!node.IsDefined() || node.IsNull()) {
    return std::string();
  }
  if (!node.IsScalar()) {
    return absl::InvalidArgumentError(absl::StrCat(ToAbsl(what), " is not text"));
  }
  return node.Scalar();
}

}  // namespace

ResPool::ResPool(std::vector<std::string> slots_enum, std::vector<std::string> slots)
    : slots_enum_(std::move(slots_enum)), slots_(std::move(slots)) {
  const std::set<std::string> assigned(slots_.begin(), slots_.end());
  for (const std::string& queue : slots_enum_) {
    // The empty name is excluded here because "" in the table marks an unassigned slot, which
    // counts for "free" instead.
    const bool reachable = (!queue.empty() && assigned.contains(queue)) ||
                           (queue == kFreeQueueName && assigned.contains(""));
    // A queue configured twice is listed once, at its first position.
    if (reachable &&
        std::find(release_targets_.begin(), release_targets_.end(), queue) ==
            release_targets_.end()) {
      release_targets_.push_back(queue);
    }
  }
}

size_t ResPool::NextSlot() {
  // Concurrent searches may both see a large cursor and both reset it; any value is a valid
  // starting point, so the race is harmless.
  if (exec_cnt_.load() > kCursorResetAbove) {
    exec_cnt_.store(0);
  }
  // The cursor starts at 0 and is advanced first, so the first search begins at slot 1 (slot 0 in
  // a table of one).
  const int64_t value = exec_cnt_.fetch_add(1) + 1;
  const auto size = static_cast<int64_t>(slots_.size());
  // Adding the size keeps the index in range for a negative cursor too: -3 with 10 slots gives -3
  // + 10 = 7.
  return static_cast<size_t>(((value % size) + size) % size);
}

// Queues are placed in configuration order, so earlier ones get their ideal positions and later
// ones shift right to the next gap. With 10 slots and a 5, b 3, c 2: a takes 0, 2, 4, 6, 8; b
// probes 0, 3, 6 and lands on 1, 3, 7; c probes 0 and 5 and lands on 5 and 9.
absl::StatusOr<std::shared_ptr<ResPool>> BuildResPool(const ResPoolConfig& config,
                                                      std::string_view div_method) {
  int64_t n = kPercentSlots;
  if (div_method == kDivMethodQuantity) {
    n = config.slots_num;
    if (n < 0) {
      return absl::InvalidArgumentError(absl::StrCat("resPoolConfig entry ", config.label_key,
                                                     ": negative SlotsNum ", n));
    }
    if (n > kMaxSlotsNum) {
      return absl::InvalidArgumentError(
          absl::StrCat("resPoolConfig entry ", config.label_key, ": SlotsNum ", n,
                       " is above the largest supported table of ", kMaxSlotsNum, " slots"));
    }
  }
  std::vector<std::string> slots(static_cast<size_t>(n));
  std::vector<std::string> slots_enum;
  int64_t free_slots = n;
  for (const QueueAlloc& alloc : config.queue_allocates) {
    slots_enum.push_back(alloc.queue);
    // Shares beyond the table are cut, not refused: 60 and 50 percent give the second queue 40
    // slots. A queue left with none is still in slots_enum.
    const int64_t k = std::min(alloc.num, free_slots);
    if (k <= 0) {
      continue;
    }
    // The spread is defined by double arithmetic truncated toward zero (not by exact integer
    // division): 30 slots shared by 22 probes put probe 11 at 14.999... -> 14.
    const double step = static_cast<double>(n) / static_cast<double>(k);
    for (int64_t l = 0; l < k; ++l) {
      auto index = static_cast<int64_t>(static_cast<double>(l) * step) % n;
      // Ends because k never exceeds the free slots, so an empty one remains for each probe; the
      // modulo wraps the search past the table's end.
      while (!slots[static_cast<size_t>(index)].empty()) {
        index = (index + 1) % n;
      }
      slots[static_cast<size_t>(index)] = alloc.queue;
      --free_slots;
    }
  }
  return std::make_shared<ResPool>(std::move(slots_enum), std::move(slots));
}

// Missing keys do not fail: an absent LabelKey or Queue becomes "", an absent number 0, and absent
// QueueAllocates an empty list. One malformed element discards the entire result.
absl::StatusOr<std::vector<ResPoolConfig>> DecodeResPoolConfig(const YAML::Node& node) {
  std::vector<ResPoolConfig> out;
  if (!node.IsDefined() || node.IsNull()) {
    return out;
  }
  if (!node.IsSequence()) {
    return absl::InvalidArgumentError("resPoolConfig is not a list");
  }
  for (const YAML::Node& entry : node) {
    if (!entry.IsMap()) {
      return absl::InvalidArgumentError("a resPoolConfig element is not a map");
    }
    ResPoolConfig config;
    auto label_key = DecodeText(FindKey(entry, "LabelKey"), "LabelKey");
    if (!label_key.ok()) return label_key.status();
    config.label_key = *std::move(label_key);
    auto slots_num = DecodeInt(FindKey(entry, "SlotsNum"), "SlotsNum");
    if (!slots_num.ok()) return slots_num.status();
    config.slots_num = *slots_num;
    YAML::Node allocs = FindKey(entry, "QueueAllocates");
    if (allocs.IsDefined() && !allocs.IsNull()) {
      if (!allocs.IsSequence()) {
        return absl::InvalidArgumentError("QueueAllocates is not a list");
      }
      for (const YAML::Node& alloc_node : allocs) {
        if (!alloc_node.IsMap()) {
          return absl::InvalidArgumentError("a QueueAllocates element is not a map");
        }
        QueueAlloc alloc;
        auto queue = DecodeText(FindKey(alloc_node, "Queue"), "Queue");
        if (!queue.ok()) return queue.status();
        alloc.queue = *std::move(queue);
        auto num = DecodeInt(FindKey(alloc_node, "Num"), "Num");
        if (!num.ok()) return num.status();
        alloc.num = *num;
        config.queue_allocates.push_back(std::move(alloc));
      }
    }
    out.push_back(std::move(config));
  }
  return out;
}

absl::StatusOr<ResPoolMap> BuildResPoolMap(const std::vector<ResPoolConfig>& configs,
                                           std::string_view div_method) {
  ResPoolMap map;
  for (const ResPoolConfig& config : configs) {
    auto pool = BuildResPool(config, div_method);
    if (!pool.ok()) {
      return pool.status();
    }
    map[config.label_key] = *std::move(pool);
  }
  return map;
}

// Empty slots print as nothing between the separators, so a, "", b shows as "a", two spaces, "b".
std::string ResPoolText(const ResPool& pool) {
  return absl::StrCat("{SlotsEnum:[", absl::StrJoin(pool.SlotsEnum(), " "), "] Slots:[",
                      absl::StrJoin(pool.Slots(), " "), "] ExecCnt:", pool.ExecCntForTest(), "}");
}

}  // namespace imagegen::broker
