// MongoDB for tests.
//
//   auto pool = kavrel::mongo::Pool::Create({.uri = kavrel::testing::MongoUri()});
//   auto db = (*pool)->GetDatabase(kavrel::testing::UniqueDbName("task_store"));
//
// MongoUri() returns $KAVREL_TEST_MONGODB_URI when set (scripts/test.sh starts one stand-in per
// run). Otherwise it starts one stand-in for this test process on first use:
//   /usr/bin/python3 $KAVREL_SOURCE_DIR/standins/mongo/mongo_standin.py --port 0 --port-file ...
// ($KAVREL_SOURCE_DIR is set by ctest; the source directory of the build is the fallback) and stops
// it when the process exits. If the stand-in cannot start, the process aborts with the reason.
// Tests sharing one server keep apart by database: UniqueDbName gives each its own.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "standins/testing/child_process.h"

namespace kavrel::testing {

// "mongodb://127.0.0.1:<port>/?replicaSet=rs0" or the environment's URI.
std::string MongoUri();

// A MongoDB stand-in of the caller's own, for a program that insists on its own database name:
// started now, stopped when `process` goes.
struct MongoStandin {
  ChildProcess process;
  std::string uri;  // "mongodb://127.0.0.1:<port>/?replicaSet=rs0"
};
absl::StatusOr<MongoStandin> StartMongoStandin();

// A database name unique within this test run: `prefix` (sanitised, shortened) plus process id
// and a counter.
std::string UniqueDbName(std::string_view prefix);

}  // namespace kavrel::testing
