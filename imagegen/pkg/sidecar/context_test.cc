/*
 * Checks with real threads and the real clock that ending a context reaches the contexts derived
 * from it but not its parent, and that a health verdict passes from one sender to one receiver.
 * Waits have generous upper limits, so a slow machine delays a test rather than failing it.
 */
#include "imagegen/pkg/sidecar/context.h"

#include <thread>

#include <gtest/gtest.h>

#include "imagegen/pkg/sidecar/health_channel.h"

namespace imagegen::sidecar {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancellationReachesDescendantsAndWakesWaiters) {
  ContextPtr root = Context::Background();
  ContextPtr child = Context::WithCancel(root);
  ContextPtr grandchild = Context::WithTimeout(child, 1h);
  EXPECT_TRUE(grandchild->Err().ok());
  std::thread cancel([&] {
    std::this_thread::sleep_for(50ms);
    root->Cancel();
  });
  const auto start = Context::Clock::now();
  // The cancel comes after about 50 ms, the wait would end at 10 s and the deadline at 1 h, so an
  // elapsed time under 5 s shows that the cancel woke the waiter.
  EXPECT_TRUE(grandchild->WaitFor(10s));
  EXPECT_LT(Context::Clock::now() - start, 5s);
  cancel.join();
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
  // False means the 10 ms ran out with the context still live.
  EXPECT_FALSE(root->WaitFor(10ms));
}

TEST(HealthChannelTest, EachVerdictIsHandedToOneReaderAndASenderGivesUpWithItsContext) {
  HealthChannel channel;
  ContextPtr root = Context::Background();
  // Sending needs its own thread because Send blocks until a reader takes the value.
  std::thread sender([&] {
    EXPECT_TRUE(channel.Send(false, root));
    EXPECT_TRUE(channel.Send(true, root));
  });
  EXPECT_EQ(channel.Receive(root), false);
  EXPECT_EQ(channel.Receive(root), true);
  sender.join();
  // Nobody reads: the send ends with its context, and the value is not left behind.
  EXPECT_FALSE(channel.Send(true, Context::WithTimeout(root, 20ms)));
  EXPECT_EQ(channel.Receive(Context::WithTimeout(root, 20ms)), std::nullopt);
}

}  // namespace
}  // namespace imagegen::sidecar
