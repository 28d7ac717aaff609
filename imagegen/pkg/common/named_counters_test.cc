/*
 * Tests the counters from one thread, for creation and signed additions, and then from eight
 * threads that add to the same few names. The concurrent test judges by the final sum, which does
 * not depend on how the threads interleave.
 */
#include "imagegen/pkg/common/named_counters.h"

#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace imagegen::common {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(NamedCountersTest, MissingNamesReadZeroAndAreCreatedOnFirstAdd) {
  NamedCounters counters;
  EXPECT_EQ(counters.Count("never"), 0);
  EXPECT_TRUE(counters.Dump().empty());  // Count creates nothing

  EXPECT_EQ(counters.Add("a", -1), -1);
  EXPECT_EQ(counters.Add("b", 1), 1);
  EXPECT_EQ(counters.Add("b", -1), 0);
  EXPECT_EQ(counters.Count("a"), -1);
  // A counter back at 0 stays listed.
  EXPECT_THAT(counters.Dump(), ElementsAre(Pair("a", -1), Pair("b", 0)));
}

TEST(NamedCountersTest, ConcurrentCreationKeepsEveryAddition) {
  NamedCounters counters;
  constexpr int kThreads = 8;
  constexpr int kAdds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAdds; ++i) {
        counters.Add("q" + std::to_string(i % 7), 1);
        // Threads 0, 2, 4 and 6 also copy the map, so walks can overlap with insertions.
        if (t % 2 == 0) {
          counters.Dump();
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  int64_t total = 0;
  for (const auto& [name, value] : counters.Dump()) {
    total += value;
  }
  // 8 * 2000 = 16000; an addition lost in a creation race would lower the sum.
  EXPECT_EQ(total, int64_t{kThreads} * kAdds);
  EXPECT_EQ(counters.Dump().size(), 7u);
}

}  // namespace
}  // namespace imagegen::common
