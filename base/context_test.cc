/*
 * Follows cancellation down a three-level tree and checks that it does not travel up, and that a
 * child cannot outlast an inherited deadline.
 */
#include "base/context.h"

#include <thread>

#include <gtest/gtest.h>

namespace kavrel {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancellationReachesDescendantsAndWakesWaiters) {
  ContextPtr root = Context::Background();
  ContextPtr child = Context::WithCancel(root);
  ContextPtr grandchild = Context::WithTimeout(child, 1h);
  EXPECT_TRUE(grandchild->Err().ok());
  // WaitFor blocks this thread, so the cancel comes from another one.
  std::thread cancel([&] {
    std::this_thread::sleep_for(50ms);
    root->Cancel();
  });
  EXPECT_TRUE(grandchild->WaitFor(10s));
  cancel.join();
  // The message shows that the root's cancel ended the wait, not the one-hour limit.
  EXPECT_EQ(grandchild->Err().message(), "context canceled");
  EXPECT_TRUE(child->Done());
  root->Cancel();  // twice is harmless
}

TEST(ContextTest, DeadlinesAreInheritedAndCancellingAChildLeavesTheParent) {
  ContextPtr root = Context::Background();
  ContextPtr limited = Context::WithTimeout(root, 30ms);
  ContextPtr longer = Context::WithTimeout(limited, 1h);  // keeps the earlier deadline
  EXPECT_TRUE(longer->WaitFor(10s));
  EXPECT_EQ(longer->Err().message(), "context deadline exceeded");
  EXPECT_FALSE(root->Done());
  ContextPtr child = Context::WithCancel(root);
  child->Cancel();
  EXPECT_FALSE(root->Done());
  // False means that the ten milliseconds ran out with the context still live.
  EXPECT_FALSE(root->WaitFor(10ms));
}

}  // namespace
}  // namespace kavrel
