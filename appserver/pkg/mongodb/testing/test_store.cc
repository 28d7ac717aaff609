/*
 * Gives tests a MongoDB store under a unique database name, plus helpers that seed a power package
 * and send admin commands. InstallTestMainDB builds on OpenTestStore and turns its error into an
 * abort, while the other helpers hand errors back as a status. The two change stream helpers run
 * against the `admin` database, so they act on the server rather than on one store, and the app
 * name tells one store's clients from another's.
 */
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
  // The leading `&` relies on MongoUri() giving a URI that already has a query part.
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
  // Taken before the move: moving the unique_ptr passes on ownership but leaves the store at the
  // same address, so the reference stays valid.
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

absl::StatusOr<int64_t> SetChangeStreamFault(mongo::Pool& pool, const mongo::Doc& mode_and_data) {
  // MongoDB reads a command's name from its first field, so this pair has to come before the
  // caller's fields.
  mongo::Doc command{{"configureFailPoint", "changeStreamFault"}};
  command.Concat(mode_and_data);
  absl::StatusOr<mongo::Doc> reply = pool.GetDatabase("admin").RunCommand(mongo::Background(), command);
  if (!reply.ok()) return reply.status();
  return reply->GetInt64("count");
}

absl::StatusOr<int> WaitingChangeStreamReads(mongo::Pool& pool, std::string_view app_name) {
  absl::StatusOr<mongo::Doc> status =
      pool.GetDatabase("admin").RunCommand(mongo::Background(), mongo::Doc{{"serverStatus", 1}});
  if (!status.ok()) return status.status();
  absl::StatusOr<mongo::Doc> waiting = status->GetDocument("changeStreams.waiting");
  if (!waiting.ok()) return waiting.status();
  // Read by key, not by dotted path: an appName may hold dots.
  for (const mongo::Element& e : waiting->Elements()) {
    if (e.key() == app_name) return e.AsInt32();
  }
  // No entry under that name means zero waiting reads, not an error.
  return 0;
}

}  // namespace kavrel::mongodb::testing
