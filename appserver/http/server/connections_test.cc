#include "appserver/http/server/connections.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace kavrel::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct FakeConnection : Evictable {
  void Evict() override { ++evicted; }
  int evicted = 0;
};

class ConnectionsTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeConnection> New() {
    made_.push_back(std::make_shared<FakeConnection>());
    return made_.back();
  }

  const Connections::Clock::time_point t0_{};
  Connections connections_{2, seconds(5)};
  std::vector<std::shared_ptr<FakeConnection>> made_;
};

TEST_F(ConnectionsTest, AStalledRequestMakesRoomOnlyOnceTheStallPeriodHasPassed) {
  auto stalled = New();
  connections_.MarkWaiting(stalled, t0_);
  EXPECT_EQ(connections_.NextStall(), t0_ + seconds(5));
  EXPECT_EQ(connections_.TakeEvictable(t0_ + seconds(5) - milliseconds(1)), nullptr);
  EXPECT_EQ(connections_.TakeEvictable(t0_ + seconds(5)), stalled);
  EXPECT_EQ(connections_.TakeEvictable(t0_ + seconds(60)), nullptr) << "taken off the list";
  EXPECT_EQ(connections_.NextStall(), std::nullopt);
}

TEST_F(ConnectionsTest, ARequestThatKeepsArrivingIsNotTaken) {
  auto moving = New();
  auto stalled = New();
  connections_.MarkBusy(connections_.MarkWaiting(moving, t0_));
  const uint64_t stalled_wait = connections_.MarkWaiting(stalled, t0_ + seconds(1));
  // Bytes come every four seconds: each wait is shorter than the stall period.
  for (int i = 1; i <= 10; ++i) {
    const uint64_t wait = connections_.MarkWaiting(moving, t0_ + seconds(4 * i));
    if (i < 10) connections_.MarkBusy(wait);
  }
  EXPECT_EQ(connections_.TakeEvictable(t0_ + seconds(40)), stalled);
  EXPECT_EQ(connections_.TakeEvictable(t0_ + seconds(44)), nullptr);
  EXPECT_EQ(connections_.TakeEvictable(t0_ + seconds(45)), moving) << "stalled for 5 s at last";
  connections_.MarkBusy(stalled_wait);  // ends a wait already taken: no effect
}

TEST_F(ConnectionsTest, IdleConnectionsGoFirstOldestFirst) {
  auto stalled = New();
  auto idle_old = New();
  auto idle_new = New();
  connections_.MarkWaiting(stalled, t0_);
  connections_.MarkIdle(idle_old);
  connections_.MarkIdle(idle_new);
  const auto late = t0_ + seconds(60);
  EXPECT_EQ(connections_.TakeEvictable(late), idle_old);
  EXPECT_EQ(connections_.TakeEvictable(late), idle_new);
  EXPECT_EQ(connections_.TakeEvictable(late), stalled);
}

TEST_F(ConnectionsTest, EndedWaitsAndGoneConnectionsAreSkipped) {
  auto served = New();
  auto gone = New();
  auto stalled = New();
  connections_.MarkBusy(connections_.MarkIdle(served));
  connections_.MarkBusy(connections_.MarkWaiting(served, t0_));
  connections_.MarkWaiting(gone, t0_);
  connections_.MarkWaiting(stalled, t0_ + seconds(1));
  made_.erase(made_.begin() + 1);
  gone.reset();
  EXPECT_EQ(connections_.TakeEvictable(t0_ + seconds(6)), stalled);
  EXPECT_EQ(connections_.TakeEvictable(t0_ + seconds(60)), nullptr);
}

TEST_F(ConnectionsTest, AtTheCapOnRoomRunsOnceAPlaceIsGivenBack) {
  int rooms = 0;
  EXPECT_TRUE(connections_.TryAdd([&] { ++rooms; }));
  EXPECT_TRUE(connections_.TryAdd([&] { ++rooms; }));
  EXPECT_TRUE(connections_.AtCap());
  EXPECT_FALSE(connections_.TryAdd([&] { ++rooms; }));
  connections_.Remove();
  EXPECT_EQ(rooms, 1);
  EXPECT_FALSE(connections_.AtCap());
  connections_.Remove();
  EXPECT_EQ(rooms, 1) << "on_room runs once";
}

}  // namespace
}  // namespace kavrel::http
