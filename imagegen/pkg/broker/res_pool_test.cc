/*
 * Checks how a resource pool's configuration becomes a slot table, how the cursor walks that
 * table, and how YAML becomes the configuration. Most cases build a ResPoolConfig by hand, pass it
 * to BuildResPool with a division method and compare the resulting slots with a table written out
 * as text. The last test starts from YAML instead and goes through FindKey, DecodeResPoolConfig
 * and BuildResPoolMap. Queues are served in list order, so an earlier entry takes its slots before
 * a later one, and reordering a config changes the expected table.
 */
#include "imagegen/pkg/broker/res_pool.h"

#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "imagegen/pkg/broker/config.h"

namespace imagegen::broker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The table as one text, "." for an empty slot.
std::string Table(const ResPool& pool) {
  std::string out;
  // One-letter queue names keep one character per slot, so a position in the text is the slot's
  // index; a longer name would shift everything after it.
  for (const auto& slot : pool.Slots()) out += slot.empty() ? "." : slot;
  return out;
}

ResPoolConfig Config(int64_t slots, std::vector<std::pair<std::string, int64_t>> allocs) {
  // The fixed key is what the refusal tests look for in the error message.
  ResPoolConfig config{"supportModels:m", slots, {}};
  for (auto& [queue, num] : allocs) config.queue_allocates.push_back({queue, num});
  return config;
}

TEST(SlotTableTest, SpreadsSharesEvenlyInListOrder) {
  struct Case {
    std::string name;
    // Only the exact text "quantity" selects absolute counts; the empty string and "Quantity" both
    // give percentages.
    std::string div_method;
    ResPoolConfig config;
    std::string table;  // for percentage tables: the first 20 slots
  };
  // A queue with n shares starts its i-th share at i * (slots / n), truncated, and moves on to the
  // next free slot if that one is taken. For 5/3/2 in 10 slots, a takes 0, 2, 4, 6, 8; b starts at
  // 0, 3, 6 and lands on 1, 3, 7; c starts at 0 and 5 and lands on 5 and 9. Shares that find no
  // free slot are dropped: of c's 5 in the over-subscribed case, 2 fit.
  const std::vector<Case> cases = {
      {"quantity 5/3/2", "quantity", Config(10, {{"a", 5}, {"b", 3}, {"c", 2}}), "ababacabac"},
      {"quantity 3/3 leaves gaps", "quantity", Config(10, {{"a", 3}, {"b", 3}}), "ab.ab.ab.."},
      {"quantity over-subscribed", "quantity", Config(4, {{"a", 1}, {"b", 1}, {"c", 5}}), "abcc"},
      // 6.666... truncates to 6, not 7: b starts at 0, 3, 6.
      {"truncation toward zero", "quantity", Config(10, {{"b", 3}}), "b..b..b..."},
      // 11 * (30 / 22.0) is 14.999999999999998 in doubles: slot 14, where exact arithmetic
      // would give 15.
      {"double rounding", "quantity", Config(30, {{"a", 22}}),
       "aaa.aaa.aaa.aaa.aa.aaa.aaa.aa."},
      {"percent 60/30/10", "", Config(7, {{"a", 60}, {"b", 30}, {"c", 10}}),
       "aababaabacaababaabac"},
      {"capital Quantity is percent", "Quantity", Config(4, {{"a", 50}, {"b", 50}}),
       "abababababababababab"},
  };
  for (const auto& c : cases) {
    auto pool = BuildResPool(c.config, c.div_method);
    ASSERT_TRUE(pool.ok()) << c.name;
    EXPECT_EQ(Table(**pool).substr(0, 20), c.table.substr(0, 20)) << c.name;
    if (c.div_method != "quantity") {
      // Percentage tables have 100 slots whatever SlotsNum says, here 7 or 4.
      EXPECT_EQ((*pool)->Slots().size(), 100u) << c.name;
    } else {
      EXPECT_EQ(Table(**pool), c.table) << c.name;
    }
  }
}

TEST(SlotTableTest, EveryQueueIsListedAndPercentagesMayNotAddUp) {
  auto under = *BuildResPool(Config(0, {{"a", 60}, {"b", 30}, {"z", 0}}), "");
  // A queue with a zero share owns no slot but must still be listed.
  EXPECT_THAT(under->SlotsEnum(), ElementsAre("a", "b", "z"));
  // 60 + 30 leaves 10 of the 100 slots empty; shares are not scaled up to fill the table.
  EXPECT_EQ(std::count(under->Slots().begin(), under->Slots().end(), ""), 10);
  EXPECT_EQ(std::count(under->Slots().begin(), under->Slots().end(), "z"), 0);

  auto over = *BuildResPool(Config(0, {{"a", 80}, {"b", 50}, {"c", 20}}), "");
  EXPECT_THAT(over->SlotsEnum(), ElementsAre("a", "b", "c"));
  EXPECT_EQ(std::count(over->Slots().begin(), over->Slots().end(), "a"), 80);
  // After a's 80 only 20 slots are free, so b gets 20 of its 50 and c, last in the list, gets
  // none.
  EXPECT_EQ(std::count(over->Slots().begin(), over->Slots().end(), "b"), 20);
  EXPECT_EQ(std::count(over->Slots().begin(), over->Slots().end(), "c"), 0);
}

TEST(SlotTableTest, NegativeSlotsNumIsRefusedNamingTheEntry) {
  auto pool = BuildResPool(Config(-1, {{"a", 1}}), "quantity");
  ASSERT_FALSE(pool.ok());
  EXPECT_THAT(pool.status().message(), HasSubstr("supportModels:m"));
  // So is a table too large to allocate, instead of ending the process.
  for (int64_t slots : {kMaxSlotsNum + 1, int64_t{1} << 40, INT64_MAX}) {
    // The first size is one past the limit, which pins the boundary together with the accepted
    // kMaxSlotsNum below.
    auto huge = BuildResPool(Config(slots, {{"a", 1}}), "quantity");
    ASSERT_FALSE(huge.ok()) << slots;
    EXPECT_THAT(huge.status().message(), HasSubstr("supportModels:m")) << slots;
    EXPECT_THAT(huge.status().message(), HasSubstr("above the largest supported table"));
  }
  // Only quantity mode reads SlotsNum.
  EXPECT_TRUE(BuildResPool(Config(INT64_MAX, {{"a", 1}}), "").ok());
  auto largest = BuildResPool(Config(kMaxSlotsNum, {{"a", kMaxSlotsNum}}), "quantity");
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ((*largest)->Slots().size(), static_cast<size_t>(kMaxSlotsNum));
  // A table of no slot is kept; sessions of its key are refused later.
  auto empty = BuildResPool(Config(0, {{"a", 1}}), "quantity");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE((*empty)->Slots().empty());
}

TEST(SlotTableTest, CursorStartsAtSlotOneAndResetsWhenHuge) {
  auto pool = *BuildResPool(Config(4, {{"a", 4}}), "quantity");
  // The first call yields slot 1, not slot 0.
  EXPECT_EQ(pool->NextSlot(), 1u);
  EXPECT_EQ(pool->NextSlot(), 2u);
  pool->SetExecCntForTest((int64_t{1} << 62));  // above 2^62 - 1
  EXPECT_EQ(pool->NextSlot(), 1u);
}

TEST(ResPoolConfigTest, DecodesCaseInsensitivelyAndRefusesOtherShapes) {
  YAML::Node root = YAML::Load(R"(
RESPOOLCONFIG:
  - labelkey: "supportModels:sdxl"
    slotsnum: "4"
    queueAllocates: [{queue: a, NUM: 3}, {Queue: b, Num: 1}]
  - LabelKey: "supportModels:sdxl"
    SlotsNum: 2
    QueueAllocates: [{Queue: c, Num: 2}]
)");
  // The lookup ignores case in the top-level key, and the entries mix spellings of their field
  // names too; the quoted "4" still decodes as a number.
  auto configs = DecodeResPoolConfig(FindKey(root, "resPoolConfig"));
  ASSERT_TRUE(configs.ok()) << configs.status();
  ASSERT_EQ(configs->size(), 2u);
  EXPECT_EQ((*configs)[0].slots_num, 4);
  EXPECT_EQ((*configs)[0].queue_allocates[0].queue, "a");
  EXPECT_EQ((*configs)[0].queue_allocates[0].num, 3);
  auto map = *BuildResPoolMap(*configs, "quantity");
  ASSERT_EQ(map.size(), 1u);  // the later entry with the same key wins
  EXPECT_THAT(map.at("supportModels:sdxl")->SlotsEnum(), ElementsAre("c"));

  // A missing section is an empty list, not an error, unlike a section of the wrong shape.
  EXPECT_TRUE(DecodeResPoolConfig(FindKey(root, "absent"))->empty());
  // In order: a scalar for the list, scalars for its entries, a non-numeric SlotsNum, and a map
  // where a list of allocations belongs.
  for (const char* bad : {"resPoolConfig: just text", "resPoolConfig: [1, 2]",
                          "resPoolConfig: [{SlotsNum: ten}]",
                          "resPoolConfig: [{QueueAllocates: {Queue: a}}]"}) {
    YAML::Node node = YAML::Load(bad);
    EXPECT_FALSE(DecodeResPoolConfig(FindKey(node, "resPoolConfig")).ok()) << bad;
  }
}

}  // namespace
}  // namespace imagegen::broker
