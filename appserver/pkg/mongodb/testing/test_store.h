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

}  // namespace kavrel::mongodb::testing
