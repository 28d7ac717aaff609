#include "appserver/pkg/mongodb/testing/test_store.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "absl/time/time.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/model/accounts.h"
#include "standins/testing/mongo_env.h"

namespace kavrel::mongodb::testing {

absl::StatusOr<std::unique_ptr<KavrelMongoDB>> OpenTestStore(std::string_view prefix,
                                                             std::string_view app_name) {
  std::string uri = kavrel::testing::MongoUri();
  if (!app_name.empty()) uri += "&appname=" + std::string(app_name);
  absl::StatusOr<MongoDatabase> db = NewMongoDB(uri, kavrel::testing::UniqueDbName(prefix), 5, 10);
  if (!db.ok()) return db.status();
  return std::make_unique<KavrelMongoDB>(*std::move(db));
}

KavrelMongoDB& InstallTestMainDB(std::string_view prefix, std::string_view app_name) {
  absl::StatusOr<std::unique_ptr<KavrelMongoDB>> store = OpenTestStore(prefix, app_name);
  if (!store.ok()) {
    std::fprintf(stderr, "test MongoDB unavailable: %s\n", std::string(store.status().message()).c_str());
    std::abort();
  }
  KavrelMongoDB& ref = **store;
  SetMainDBForTest(*std::move(store));
  return ref;
}

absl::StatusOr<mongo::ObjectId> AddPowerPackage(KavrelMongoDB& db, const std::string& uid,
                                                int64_t balance) {
  model::UserPowerPackage p;
  p.id = mongo::ObjectId::Generate();
  p.user_id = uid;
  p.amount = p.balance = balance;
  p.effective_time = codec::Time::Now().Add(-absl::Hours(1));
  p.expired_time = codec::Time::Now().Add(absl::Hours(24));
  absl::Status inserted =
      db.user_power_package.InsertOne(mongo::Background(), codec::ToBson(p)).status();
  if (!inserted.ok()) return inserted;
  return p.id;
}

}  // namespace kavrel::mongodb::testing
