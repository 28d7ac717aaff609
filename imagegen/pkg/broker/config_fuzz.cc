// Fuzzes the broker's configuration file as start-up reads it: the file, the resource pools with
// their slot tables, the division method and the token table.
//
// Input: the text of resources/configs/broker/application.yaml.
//
// Checks beyond "no crash and no sanitizer report":
//   - a pool's table has SlotsNum slots in quantity mode and 100 otherwise;
//   - every slot holds "" or one of the pool's queues; release targets are queues of the pool
//     that hold a slot, or "free" when a slot is empty;
//   - the rotating cursor always lands inside the table;
//   - every token of an accepted table is found by its value.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "imagegen/pkg/broker/config.h"
#include "imagegen/pkg/broker/res_pool.h"
#include "imagegen/pkg/broker/tokens.h"

namespace imagegen::broker {
namespace {

[[noreturn]] void Fail(std::string_view what, std::string_view detail) {
  std::cerr << "broker config_fuzz: " << what << "\n" << detail << "\n";
  std::abort();
}

const std::string& ConfigPath() {
  static const std::string* path = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kavrel-broker-config-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) Fail("no temporary folder", pattern);
    static const std::string dir = pattern;
    std::atexit([] { std::filesystem::remove_all(dir); });
    return new std::string(pattern + "/application.yaml");
  }();
  return *path;
}

void CheckPool(const std::string& key, ResPool& pool, const ResPoolConfig& config,
               std::string_view div_method) {
  const size_t expected = div_method == kDivMethodQuantity ? static_cast<size_t>(config.slots_num)
                                                           : static_cast<size_t>(kPercentSlots);
  if (pool.Slots().size() != expected) Fail("table size differs from the configuration", key);
  const auto& queues = pool.SlotsEnum();
  for (const std::string& slot : pool.Slots()) {
    if (!slot.empty() && std::find(queues.begin(), queues.end(), slot) == queues.end()) {
      Fail("a slot holds a queue the pool does not have", slot);
    }
  }
  for (const std::string& target : pool.ReleaseTargets()) {
    const bool held = !target.empty() && std::find(pool.Slots().begin(), pool.Slots().end(),
                                                   target) != pool.Slots().end();
    const bool free_slot = target == "free" && std::find(pool.Slots().begin(), pool.Slots().end(),
                                                         "") != pool.Slots().end();
    if (!held && !free_slot) Fail("release target the table can never assign", target);
  }
  (void)ResPoolText(pool);
  if (pool.Slots().empty()) return;  // sessions never search an empty table
  pool.SetExecCntForTest((int64_t{1} << 62) - 2);
  for (int i = 0; i < 4; ++i) {
    if (pool.NextSlot() >= pool.Slots().size()) Fail("cursor left the table", key);
  }
}

}  // namespace
}  // namespace imagegen::broker

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace imagegen::broker;
  {
    std::ofstream out(ConfigPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  absl::StatusOr<YAML::Node> root = ReadConfigFile(ConfigPath());
  if (!root.ok()) return 0;
  (void)NodeText(*root);

  const YAML::Node res_pool_node = FindKey(*root, "resPoolConfig");
  (void)NodeText(res_pool_node);
  absl::StatusOr<std::vector<ResPoolConfig>> configs = DecodeResPoolConfig(res_pool_node);
  if (configs.ok()) {
    const std::string div_method = NodeText(FindKey(*root, "resPoolDivMethod"));
    absl::StatusOr<ResPoolMap> pools = BuildResPoolMap(*configs, div_method);
    if (pools.ok()) {
      for (const ResPoolConfig& config : *configs) {
        auto it = pools->find(config.label_key);
        if (it == pools->end()) Fail("configured pool missing", config.label_key);
      }
      // A later entry of the same key replaces an earlier one: check against the last.
      for (auto it = configs->rbegin(); it != configs->rend(); ++it) {
        auto pool = pools->find(it->label_key);
        if (pool != pools->end() && pool->second.use_count() > 0) {
          CheckPool(it->label_key, *pool->second, *it, div_method);
          pools->erase(pool);
        }
      }
    }
  }

  absl::StatusOr<TokenTable> table = LoadTokenTable(FindKey(*root, "tokens"));
  if (table.ok()) {
    std::vector<std::string> values;
    for (const auto& token : *table) values.push_back(token->value());
    TokenChecker checker("attach", *std::move(table));
    for (const std::string& value : values) {
      if (checker.GetToken(value) == nullptr) Fail("token not found by its value", "");
    }
    (void)checker.GetToken("");
  }
  return 0;
}
