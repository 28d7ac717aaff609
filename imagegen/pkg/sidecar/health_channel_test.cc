#include <thread>

#include <gtest/gtest.h>

#include "imagegen/pkg/sidecar/health_channel.h"

namespace imagegen::sidecar {
namespace {

using namespace std::chrono_literals;

TEST(HealthChannelTest, EachVerdictIsHandedToOneReaderAndASenderGivesUpWithItsContext) {
  HealthChannel channel;
  ContextPtr root = Context::Background();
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
