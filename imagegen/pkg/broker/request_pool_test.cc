/*
 * Checks the affinity rules without a pool or any threads: the offer order for one session's
 * labels, and the weight that single preferences add up to.
 */
#include "imagegen/pkg/broker/request_pool.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace imagegen::broker {
namespace {

// The null pool and callback are enough because sorting and weighing read just the priority and
// preference; calling pool() on such a request would dereference null.
AcquireRequestPtr Request(int64_t priority, std::map<std::string, std::string> preference) {
  return std::make_shared<AcquireRequest>(priority, std::move(preference), nullptr, nullptr);
}

TEST(AffinityTest, OfferOrderFollowsPriorityThenWeightThenArrival) {
  const std::map<std::string, std::string> labels = {{"checkpoint", "A"}, {"vae", "V"}};
  auto r1 = Request(0, {{"checkpoint", "B"}, {"vae", "V"}});  // weight 2
  auto r2 = Request(1, {{"checkpoint", "A"}, {"vae", "V"}});  // 12
  auto r3 = Request(3, {});                                   // 0
  auto r4 = Request(1, {{"checkpoint", "A"}, {"vae", "W"}});  // 10
  auto r5 = Request(-1, {{"checkpoint", "A"}});               // negative: last
  auto r6 = Request(0, {{"vae", "V"}});                       // ties r1 by weight, later
  // Priority 3 leads despite weight 0. The group at priority 1 follows with weights 12, 10, 2 and
  // 2, the tie keeping arrival order, and r5 comes last although its weight is 10.
  EXPECT_THAT(SortRequestsByAffinityWeight(labels, {r1, r2, r3, r4, r5, r6}),
              ::testing::ElementsAre(r3, r2, r4, r1, r6, r5));
}

TEST(AffinityTest, WeightsByKeyAndEmptyValuesMatch) {
  const std::map<std::string, std::string> labels = {
      {"checkpoint", "A"}, {"vae", ""}, {"env", "prod"}};
  struct Case {
    std::map<std::string, std::string> preference;
    int64_t weight;
  };
  for (const Case& c : std::vector<Case>{
           {{}, 0},
           {{{"checkpoint", "A"}}, 10},
           {{{"vae", ""}}, 2},  // empty matches empty
           {{{"env", "prod"}, {"nodeIp", "x"}}, 1},
           {{{"checkpoint", "A"}, {"vae", ""}, {"env", "prod"}}, 13},
           {{{"checkpoint", "a"}}, 0},
       }) {
    EXPECT_EQ(CalculateRequestAffinityWeight(labels, *Request(1, c.preference)), c.weight);
  }
}

}  // namespace
}  // namespace imagegen::broker
