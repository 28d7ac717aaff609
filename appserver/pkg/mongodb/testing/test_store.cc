#include "appserver/pkg/mongodb/testing/test_store.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "standins/testing/mongo_env.h"

namespace kavrel::mongodb::testing {

absl::StatusOr<std::unique_ptr<KavrelMongoDB>> OpenTestStore(std::string_view prefix) {
  absl::StatusOr<MongoDatabase> db =
      NewMongoDB(kavrel::testing::MongoUri(), kavrel::testing::UniqueDbName(prefix), 5, 10);
  if (!db.ok()) return db.status();
  return std::make_unique<KavrelMongoDB>(*std::move(db));
}

KavrelMongoDB& InstallTestMainDB(std::string_view prefix) {
  absl::StatusOr<std::unique_ptr<KavrelMongoDB>> store = OpenTestStore(prefix);
  if (!store.ok()) {
    std::fprintf(stderr, "test MongoDB unavailable: %s\n", std::string(store.status().message()).c_str());
    std::abort();
  }
  KavrelMongoDB& ref = **store;
  SetMainDBForTest(*std::move(store));
  return ref;
}

}  // namespace kavrel::mongodb::testing
