/*
 * Tests the order of hooks, the empty list and the time limit. The hook list is shared by the
 * whole process, so each test clears it first, and those that add hooks, which capture test
 * locals, clear it again at the end.
 */
#include "appserver/internal/shutdown/shutdown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kavrel::shutdown {
namespace {

TEST(ShutdownHooks, RunByPriorityHighestFirst) {
  ClearHooksForTest();
  std::vector<int> order;
  // Added in neither ascending nor descending order, so the result can come only from sorting.
  for (int p : {1, 5, 3}) AddHook([&order, p](std::stop_token) { order.push_back(p); }, p);
  RunShutdownHooks();
  EXPECT_EQ(order, (std::vector<int>{5, 3, 1}));
  ClearHooksForTest();
}

TEST(ShutdownHooks, EmptyListReturnsAtOnce) {
  ClearHooksForTest();
  auto start = std::chrono::steady_clock::now();
  RunShutdownHooks();
  ExecuteShutdownHooks(std::stop_token());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(ShutdownHooks, HooksSeeTheirContextEndAtTheLimit) {
  ClearHooksForTest();
  bool stopped = false;
  AddHook(
      [&](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> lock(mu);
        // The predicate is never true, so wait_for returns false even when the stop request wakes
        // it; stop_requested() then tells that apart from the 30 second timeout.
        stopped = cv.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; }) ||
                  stop.stop_requested();
      },
      0);
  auto start = std::chrono::steady_clock::now();
  RunShutdownHooks(std::chrono::milliseconds(100));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(stopped);
  EXPECT_GE(took, std::chrono::milliseconds(100));
  // Well below the 30 seconds, so the hook was woken by the limit and did not wait out its own
  // timeout.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(kShutdownLimit, std::chrono::seconds(10));
  ClearHooksForTest();
}

}  // namespace
}  // namespace kavrel::shutdown
