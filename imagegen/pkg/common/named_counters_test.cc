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
  std::shared_mutex mu;
  AtomicMap map;
  EXPECT_EQ(Count(mu, map, "never"), 0);
  EXPECT_TRUE(DumpAtomicMap(mu, map).empty());  // Count creates nothing

  EXPECT_EQ(AddCount(mu, map, "a", -1), -1);
  EXPECT_EQ(AddCount(mu, map, "b", 1), 1);
  EXPECT_EQ(AddCount(mu, map, "b", -1), 0);
  EXPECT_EQ(Count(mu, map, "a"), -1);
  // A counter back at 0 stays listed.
  EXPECT_THAT(DumpAtomicMap(mu, map), ElementsAre(Pair("a", -1), Pair("b", 0)));
}

TEST(NamedCountersTest, ConcurrentCreationKeepsEveryAddition) {
  std::shared_mutex mu;
  AtomicMap map;
  constexpr int kThreads = 8;
  constexpr int kAdds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAdds; ++i) {
        AddCount(mu, map, "q" + std::to_string(i % 7), 1);
        if (t % 2 == 0) {
          DumpAtomicMap(mu, map);
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  int64_t total = 0;
  for (const auto& [name, value] : DumpAtomicMap(mu, map)) {
    total += value;
  }
  EXPECT_EQ(total, int64_t{kThreads} * kAdds);
  EXPECT_EQ(DumpAtomicMap(mu, map).size(), 7u);
}

}  // namespace
}  // namespace imagegen::common
