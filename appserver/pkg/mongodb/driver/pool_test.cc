/*
 * Exercises a pool without a running MongoDB server. Bad connection strings must fail in Create,
 * while a well-formed one for a dead address yields a pool whose first operations fail. The lease
 * test needs no server either, because taking a client does not connect it.
 */
#include "appserver/pkg/mongodb/driver/pool.h"

#include <gtest/gtest.h>

#include "appserver/pkg/mongodb/driver/collection.h"
#include "appserver/pkg/mongodb/driver/session.h"

namespace kavrel::mongo {
namespace {

TEST(MongoPoolTest, RejectsAnInvalidConnectionString) {
  EXPECT_EQ(Pool::Create({.uri = "http://example.com"}).status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(Pool::Create({.uri = ""}).status().code(), absl::StatusCode::kInvalidArgument);
}

TEST(MongoPoolTest, UnreachableServerIsUnavailable) {
  // Port 1 on loopback refuses connections; the short selection time-out keeps the test fast.
  absl::StatusOr<std::unique_ptr<Pool>> pool = Pool::Create({
      .uri = "mongodb://127.0.0.1:1/?replicaSet=rs0",
      .connect_timeout = std::chrono::milliseconds(200),
      .server_selection_timeout = std::chrono::milliseconds(300),
  });
  // Create only parses and configures, so the dead address shows up first in Ping and then in the
  // collection calls, each of which may wait out the 300 ms.
  ASSERT_TRUE(pool.ok()) << pool.status();
  EXPECT_EQ((*pool)->Ping().code(), absl::StatusCode::kUnavailable);
  Collection coll = (*pool)->GetDatabase("db").GetCollection("c");
  EXPECT_EQ(coll.FindOne(Background(), Doc()).status().code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(coll.InsertOne(Background(), Doc()).status().code(), absl::StatusCode::kUnavailable);
}

TEST(MongoPoolTest, LeasesReturnTheirClients) {
  // With one client in the pool, a single lease that is not given back starves the next iteration.
  absl::StatusOr<std::unique_ptr<Pool>> pool = Pool::Create({.uri = "mongodb://127.0.0.1:1/?maxPoolSize=1"});
  ASSERT_TRUE(pool.ok());
  for (int i = 0; i < 3; ++i) {
    // Would time out if the last one was not returned.
    absl::StatusOr<ClientLease> acquired = (*pool)->Acquire();
    ASSERT_TRUE(acquired.ok()) << acquired.status();
    ClientLease lease = *std::move(acquired);
    ASSERT_TRUE(lease);
    // After the move only `moved` may return the client; if both still held it, it would be pushed
    // twice.
    ClientLease moved = std::move(lease);
    EXPECT_FALSE(lease);  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(moved);
  }
}

}  // namespace
}  // namespace kavrel::mongo
