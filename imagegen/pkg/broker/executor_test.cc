#include "imagegen/pkg/broker/executor.h"

#include <latch>
#include <memory>
#include <thread>

#include "gtest/gtest.h"

namespace imagegen::broker {
namespace {

TEST(ExecutorTest, RunsWhatIsPostedAndAfterStopDropsItUnrun) {
  auto executor = std::make_unique<Executor>(1);
  std::latch ran(3);
  for (int i = 0; i < 3; ++i) executor->Post([&ran] { ran.count_down(); });
  ran.wait();

  // A closure queued behind a running one, and one posted after Stop: both are destroyed (what
  // they captured is released) without running.
  std::latch started(1);
  std::latch release(1);
  executor->Post([&] {
    started.count_down();
    release.wait();
  });
  started.wait();
  auto queued = std::make_shared<int>(0);
  executor->Post([queued] { ++*queued; });
  std::thread stopper([&] { executor->Stop(); });  // waits for the running closure
  // Stopped once a post is dropped at once instead of queued.
  auto late = std::make_shared<int>(0);
  do {
    executor->Post([late] { ++*late; });
  } while (late.use_count() > 1);
  release.count_down();
  stopper.join();
  EXPECT_EQ(*queued, 0);
  EXPECT_EQ(queued.use_count(), 1);
  EXPECT_EQ(*late, 0);
  EXPECT_EQ(late.use_count(), 1);
}

}  // namespace
}  // namespace imagegen::broker
