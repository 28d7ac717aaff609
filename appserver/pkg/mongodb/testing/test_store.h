// A store for tests: KavrelMongoDB on a database of its own in the test MongoDB (the stand-in, or
// $KAVREL_TEST_MONGODB_URI; see standins/testing/mongo_env.h).
//
//   KavrelMongoDB& db = mongodb::testing::InstallTestMainDB("power");   // MainDB() is now `db`
//
// Thread-safe; the stores live until the process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/driver/doc.h"
#include "appserver/pkg/mongodb/mongodb.h"

namespace kavrel::mongodb::testing {

// A store on a fresh database named after `prefix`. With `app_name` its client introduces itself
// so, and a failCommand fail point limited to that name (data.appName) catches only its commands.
absl::StatusOr<std::unique_ptr<KavrelMongoDB>> OpenTestStore(std::string_view prefix,
                                                             std::string_view app_name = "");

// Opens a store as above and installs it as MainDB. Aborts the test process when the test
// MongoDB cannot be reached.
KavrelMongoDB& InstallTestMainDB(std::string_view prefix, std::string_view app_name = "");

// Gives `uid` a power package of `balance` that took effect an hour ago and expires in a day.
absl::StatusOr<mongo::ObjectId> AddPowerPackage(KavrelMongoDB& db, const std::string& uid,
                                                int64_t balance);

// The stand-in's change stream fault (standins/mongo/failpoints.py): `mode_and_data` holds the
// fail point's "mode" and "data" (with the appName of the clients it is for). Answers how often
// the previous setting for that appName fired.
absl::StatusOr<int64_t> SetChangeStreamFault(mongo::Pool& pool, const mongo::Doc& mode_and_data);

// How many change stream reads (getMores) of clients named `app_name` wait on the stand-in now.
absl::StatusOr<int> WaitingChangeStreamReads(mongo::Pool& pool, std::string_view app_name);

}  // namespace kavrel::mongodb::testing
