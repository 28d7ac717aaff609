// The store against the MongoDB stand-in through real libmongoc.
#include "appserver/pkg/mongodb/mongodb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <cstdio>
#include <thread>

#include <unistd.h>

#include "absl/synchronization/notification.h"
#include "base/status_macros.h"
#include "appserver/internal/log/log.h"
#include "appserver/internal/metrics/metrics.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/indexes.h"
#include "appserver/pkg/mongodb/model/accounts.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "appserver/pkg/mongodb/testing/test_store.h"
#include "standins/testing/mongo_env.h"

namespace kavrel::mongodb {
namespace {

using mongo::Doc;

// A parse error is recorded as a test failure but does not stop the test; the caller then goes on
// with an empty document, which as a filter matches everything.
Doc Json(std::string_view ext_json) {
  auto doc = Doc::FromJson(ext_json);
  EXPECT_TRUE(doc.ok()) << doc.status();
  return doc.ok() ? *doc : Doc();
}

// Also serves as a minimal document to insert: the transaction tests store just the `_id` and
// later look it up with the same value.
Doc IdFilter(const mongo::ObjectId& id) { return Doc{{"_id", id}}; }

// Count of a series of one of the two histograms in the process registry.
uint64_t SeriesCount(const std::string& family, const std::string& command) {
  // Takes the sample count of the first successful series for the command. A series that does not
  // exist yet counts as 0, and the registry is shared by the whole process, so callers compare
  // values from before and after instead of absolute numbers.
  for (const auto& f : metrics::MetricsRegistry().Collect()) {
    if (f.name != family) continue;
    for (const auto& m : f.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : m.label) labels[l.name] = l.value;
      // Indexing the map yields an empty string for an absent label, so a series without these
      // labels simply does not match.
      if (labels["command"] == command && labels["success"] == "true") {
        return m.histogram.sample_count;
      }
    }
  }
  return 0;
}

// All tests of the suite share one store and its collections, so documents left by one test are
// visible to the next. Tests therefore look up their own ids instead of counting whole
// collections.
class StoreTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The fixture keeps a plain pointer and does not delete the
  // store.
  static void SetUpTestSuite() { db_ = &testing::InstallTestMainDB("store"); }
  static KavrelMongoDB* db_;
};
KavrelMongoDB* StoreTest::db_ = nullptr;

TEST_F(StoreTest, DocumentsKeepTheirIntegerWidthsAndDatesOnTheServer) {
  model::AgentTaskExecutionUnit unit;
  unit.id = mongo::ObjectId::Generate();
  unit.idx = 1;
  // The 123 milliseconds at the end would be lost if the date were cut to whole seconds anywhere
  // on the way.
  unit.create_time = codec::Time::FromUnixMillis(1700000000123);
  ASSERT_TRUE(db_->agent_task_execution_unit.InsertOne(mongo::Background(), codec::ToBson(unit)).ok());
  model::AgentTask task;
  task.id = mongo::ObjectId::Generate();
  task.number = 1;
  ASSERT_TRUE(db_->agent_task.InsertOne(mongo::Background(), codec::ToBson(task)).ok());

  auto stored_unit = db_->agent_task_execution_unit.FindOne(mongo::Background(), IdFilter(unit.id));
  ASSERT_TRUE(stored_unit.ok() && stored_unit->has_value());
  // The type is checked on the raw stored document, because decoding into the model would hide
  // whether the server holds 32 or 64 bits.
  EXPECT_EQ((*stored_unit)->Find("idx")->type(), mongo::BsonType::kInt32);
  EXPECT_EQ(*(*stored_unit)->GetDateTimeMs("createTime"), 1700000000123);
  auto stored_task = db_->agent_task.FindOne(mongo::Background(), IdFilter(task.id));
  ASSERT_TRUE(stored_task.ok() && stored_task->has_value());
  EXPECT_EQ((*stored_task)->Find("number")->type(), mongo::BsonType::kInt64);

  auto decoded = codec::FromBson<model::AgentTaskExecutionUnit>(**stored_unit);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->idx, 1);
  EXPECT_EQ(decoded->create_time, unit.create_time);
}

TEST_F(StoreTest, SetUpdatesKeepKeysTheRecordDoesNotRead) {
  // An execution ended through the error path carries errorMsg; a badge carries agentName.
  const mongo::ObjectId id = mongo::ObjectId::Generate();
  Doc stored = Json(R"({"status": "Running", "errorMsg": "boom", "isDeleted": false})");
  stored.AppendObjectId("_id", id);
  ASSERT_TRUE(db_->agent_task_execution.InsertOne(mongo::Background(), stored).ok());

  auto found = db_->agent_task_execution.FindOne(mongo::Background(), IdFilter(id));
  ASSERT_TRUE(found.ok() && found->has_value());
  auto execution = codec::FromBson<model::AgentTaskExecution>(**found);
  ASSERT_TRUE(execution.ok());
  execution->status = "Success";
  // The update sets fields instead of replacing the document. A replacement built from the decoded
  // record would drop errorMsg, which the last check of this document looks for.
  auto updated = db_->agent_task_execution.UpdateOne(mongo::Background(), IdFilter(id), codec::ToSetUpdate(*execution));
  ASSERT_TRUE(updated.ok()) << updated.status();
  EXPECT_EQ(updated->matched_count, 1);

  auto after = db_->agent_task_execution.FindOne(mongo::Background(), IdFilter(id));
  ASSERT_TRUE(after.ok() && after->has_value());
  EXPECT_EQ(*(*after)->GetUtf8("status"), "Success");
  EXPECT_EQ(*(*after)->GetUtf8("errorMsg"), "boom");

  ASSERT_TRUE(db_->showcase_badge
                  .InsertOne(mongo::Background(), Json(R"({"_id": "b1", "agentName": "model",
                                     "updateTime": {"$date": "2024-01-01T00:00:00Z"}})"))
                  .ok());
  model::ShowcaseBadge badge{.id = "b1", .update_time = codec::Time::FromUnixMillis(5)};
  ASSERT_TRUE(db_->showcase_badge
                  .UpdateOne(mongo::Background(), {{"_id", "b1"}}, codec::ToSetUpdate(badge))
                  .ok());
  // The lookup goes by agentName instead of `_id`, so finding the document at all proves that the
  // key survived the update.
  auto badge_doc = db_->showcase_badge.FindOne(mongo::Background(), Json(R"({"agentName": "model"})"));
  ASSERT_TRUE(badge_doc.ok() && badge_doc->has_value());
  EXPECT_EQ(*(*badge_doc)->GetDateTimeMs("updateTime"), 5);
}

TEST_F(StoreTest, NestedTransactionJoinsAndOuterFailureRollsBackBoth) {
  // Both outcomes run the same nested writes. With a failing outer callback neither document may
  // exist afterwards; with a succeeding one both must.
  for (const bool outer_fails : {true, false}) {
    SCOPED_TRACE(outer_fails ? "outer fails" : "outer commits");
    const mongo::ObjectId outer_id = mongo::ObjectId::Generate();
    const mongo::ObjectId inner_id = mongo::ObjectId::Generate();
    int inner_runs = 0;
    absl::Status status = db_->ExecuteWithTransaction(mongo::Background(), [&](mongo::Session& s) {
      KAVREL_RETURN_IF_ERROR(db_->agent_task.InsertOne(s, IdFilter(outer_id)).status());
      // Passing the session as the context is what makes this call join the open transaction
      // instead of starting another.
      KAVREL_RETURN_IF_ERROR(db_->ExecuteWithTransaction(s, [&](mongo::Session& inner) {
        ++inner_runs;
        EXPECT_EQ(&inner, &s);
        return db_->agent_task_execution.InsertOne(inner, IdFilter(inner_id)).status();
      }));
      // The inner call has already returned success here, so a failure at this point shows that
      // its write was not committed on its own.
      return outer_fails ? absl::FailedPreconditionError("outer failed") : absl::OkStatus();
    });
    EXPECT_EQ(inner_runs, 1);
    if (outer_fails) {
      EXPECT_EQ(status, absl::FailedPreconditionError("outer failed"));
    } else {
      EXPECT_TRUE(status.ok()) << status;
    }
    // These reads use the background context, outside the session, so they see only what was
    // really committed.
    auto outer_doc = db_->agent_task.FindOne(mongo::Background(), IdFilter(outer_id));
    auto inner_doc = db_->agent_task_execution.FindOne(mongo::Background(), IdFilter(inner_id));
    ASSERT_TRUE(outer_doc.ok() && inner_doc.ok());
    EXPECT_EQ(outer_doc->has_value(), !outer_fails);
    EXPECT_EQ(inner_doc->has_value(), !outer_fails);
  }
}

// Counts commits and aborts through the command metrics, which see what was sent to the server,
// not what the wrapper reports.
TEST_F(StoreTest, EachPlainCallRunsOneTransactionAndNestedCallsNone) {
  auto commits = [] { return SeriesCount("ai_backend_mongodb_operation", "commitTransaction"); };
  auto aborts = [] { return SeriesCount("ai_backend_mongodb_operation", "abortTransaction"); };
  const uint64_t commits_before = commits(), aborts_before = aborts();
  int runs = 0;
  absl::Status ok = db_->ExecuteWithTransaction(mongo::Background(), [&](mongo::Session& s) {
    ++runs;
    // An empty document receives a generated `_id` on insert, so the repeated inserts do not
    // collide.
    KAVREL_RETURN_IF_ERROR(db_->agent_task.InsertOne(s, Doc()).status());
    return db_->ExecuteWithTransaction(
        s, [&](mongo::Session& inner) { return db_->agent_task.InsertOne(inner, Doc()).status(); });
  });
  ASSERT_TRUE(ok.ok()) << ok;
  // Two ExecuteWithTransaction calls, one nested in the other, add a single commit.
  EXPECT_EQ(commits(), commits_before + 1);
  absl::Status failed = db_->ExecuteWithTransaction(mongo::Background(), [&](mongo::Session& s) {
    ++runs;
    KAVREL_RETURN_IF_ERROR(db_->agent_task.InsertOne(s, Doc()).status());
    return absl::InvalidArgumentError("bad input");  // not transient: no second run
  });
  EXPECT_EQ(failed, absl::InvalidArgumentError("bad input"));
  // One run for each of the two outer calls: the returned error did not cause a retry.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(commits(), commits_before + 1);
  // The insert before the error opened the transaction on the server, so there is something to
  // abort.
  EXPECT_EQ(aborts(), aborts_before + 1);
}

TEST_F(StoreTest, InnerErrorIsOnlyReturnedToTheOuterCallback) {
  const mongo::ObjectId id = mongo::ObjectId::Generate();
  absl::Status status = db_->ExecuteWithTransaction(mongo::Background(), [&](mongo::Session& s) {
    // The inner callback fails without touching the server. Joining means that its error is handed
    // back as a plain return value and does not by itself end the outer transaction.
    absl::Status inner = db_->ExecuteWithTransaction(
        s, [](mongo::Session&) { return absl::NotFoundError("inner"); });
    EXPECT_EQ(inner, absl::NotFoundError("inner"));
    // The outer callback swallows it: its own write commits.
    return db_->agent_task.InsertOne(s, IdFilter(id)).status();
  });
  EXPECT_TRUE(status.ok()) << status;
  auto doc = db_->agent_task.FindOne(mongo::Background(), IdFilter(id));
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(doc->has_value());
}

TEST_F(StoreTest, TransactionResultComesFromTheCommittedRun) {
  absl::StatusOr<std::string> result =
      db_->ExecuteWithTransaction(mongo::Background(), [&](mongo::Session&) -> absl::StatusOr<std::string> {
        return std::string("done");
      });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "done");
  absl::StatusOr<int> failed = db_->ExecuteWithTransaction(
      mongo::Background(), [&](mongo::Session&) -> absl::StatusOr<int> { return absl::AbortedError("x"); });
  EXPECT_EQ(failed.status(), absl::AbortedError("x"));
}

// Makes two transactions increment the same document at once. The first updates it and stays open,
// the second conflicts and is run again, and after both commit `n` has gone from 0 to 2.
TEST_F(StoreTest, WriteConflictIsRetriedAndAppliedOnce) {
  const mongo::ObjectId id = mongo::ObjectId::Generate();
  ASSERT_TRUE(db_->id_seq.InsertOne(mongo::Background(), {{"_id", id}, {"n", 0}}).ok());
  const Doc inc = Json(R"({"$inc": {"n": 1}})");

  std::atomic<int> first_runs{0}, second_runs{0};
  absl::Notification first_wrote;
  std::thread first([&] {
    absl::Status st = db_->ExecuteWithTransaction(mongo::Background(), [&](mongo::Session& s) {
      ++first_runs;
      KAVREL_RETURN_IF_ERROR(db_->id_seq.UpdateOne(s, IdFilter(id), inc).status());
      // Notify may be called only once, and a retried callback would reach this line again, hence
      // the check.
      if (!first_wrote.HasBeenNotified()) first_wrote.Notify();
      // Hold the document until the second transaction has hit the conflict and run again.
      for (int i = 0; i < 2000 && second_runs.load() < 2; ++i) {
        // At 5 ms a step, 2000 steps cap the wait at roughly 10 seconds, so a missing retry ends
        // in a failed check and not in a hang.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return absl::OkStatus();
    });
    EXPECT_TRUE(st.ok()) << st;
  });
  // The second transaction starts only once the first holds an uncommitted update, which makes the
  // conflict certain instead of a matter of timing.
  first_wrote.WaitForNotification();
  absl::Status second = db_->ExecuteWithTransaction(mongo::Background(), [&](mongo::Session& s) {
    ++second_runs;
    return db_->id_seq.UpdateOne(s, IdFilter(id), inc).status();
  });
  // The thread uses locals of this test by reference, so it is joined before the results are read.
  first.join();
  EXPECT_TRUE(second.ok()) << second;
  EXPECT_EQ(first_runs.load(), 1);
  // The number of retries depends on how long the first transaction stays open, so only a lower
  // bound can be checked.
  EXPECT_GE(second_runs.load(), 2);
  auto doc = db_->id_seq.FindOne(mongo::Background(), IdFilter(id));
  ASSERT_TRUE(doc.ok() && doc->has_value());
  // 0 + 1 + 1: each transaction counts once, and the second one's failed attempts leave no trace.
  EXPECT_EQ(*(*doc)->GetInt64("n"), 2);
}

TEST_F(StoreTest, TypedFindsDecodeAndReportTheNotFoundError) {
  model::Img2ImgTag tag{.id = 7, .name = "soft light", .agent_version = "v1.0"};
  ASSERT_TRUE(db_->tags.InsertOne(mongo::Background(), codec::ToBson(tag)).ok());
  auto found = FindOneAs<model::Img2ImgTag>(mongo::Background(), db_->tags, Json(R"({"_id": 7})"));
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_EQ(found->name, "soft light");
  auto missing = FindOneAs<model::Img2ImgTag>(mongo::Background(), db_->tags, Json(R"({"_id": 8})"));
  EXPECT_TRUE(IsNoDocuments(missing.status())) << missing.status();
  // A NotFound code alone is not enough; the helper recognises the particular error that an empty
  // find returns.
  EXPECT_FALSE(IsNoDocuments(absl::NotFoundError("other")));

  // Stores a number where the model expects a string. The filter `_id >= 7` then matches this
  // document as well as the good one, and the one bad document fails the whole call instead of
  // being skipped.
  ASSERT_TRUE(db_->tags.InsertOne(mongo::Background(), Json(R"({"_id": 9, "name": 5})")).ok());
  auto all = FindAllAs<model::Img2ImgTag>(mongo::Background(), db_->tags, Json(R"({"_id": {"$gte": 7}})"));
  EXPECT_EQ(all.status().code(), absl::StatusCode::kInvalidArgument);
  // Same collection, but the filter leaves out the undecodable document, so the call succeeds with
  // one element.
  auto one = FindAllAs<model::Img2ImgTag>(mongo::Background(), db_->tags, Json(R"({"_id": 7})"));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);
}

TEST(CommandMonitorEndToEndTest, EveryCommandIsTimedAndDelayedOnesAreSlow) {
  // A client of its own, named so that the fail point catches only its commands: the test
  // MongoDB is shared by tests running in parallel.
  const std::string app = "monitor-e2e-" + std::to_string(getpid());
  // Appending with "&" relies on the test URI already having a query part. The last two arguments
  // are the connect and operation time-outs in seconds, far above the 200 ms delay used below.
  absl::StatusOr<MongoDatabase> conn = NewMongoDB(
      kavrel::testing::MongoUri() + "&appname=" + app, kavrel::testing::UniqueDbName("monitor"),
      5, 10);
  ASSERT_TRUE(conn.ok()) << conn.status();
  KavrelMongoDB db(*std::move(conn));

  // Baselines: the ordinary find must raise only the first counter, and the delayed one must raise
  // both, giving finds + 2 and slow_finds + 1 at the end.
  const uint64_t finds = SeriesCount("ai_backend_mongodb_operation", "find");
  const uint64_t slow_finds = SeriesCount("ai_backend_slow_mongodb_operation", "find");
  ASSERT_TRUE(db.tags.FindOne(mongo::Background(), Doc()).ok());
  EXPECT_EQ(SeriesCount("ai_backend_mongodb_operation", "find"), finds + 1);
  EXPECT_EQ(SeriesCount("ai_backend_slow_mongodb_operation", "find"), slow_finds);

  // MongoDB's failCommand fail point holds this client's next "find" for 200 ms.
  auto configured = db.pool().GetDatabase("admin").RunCommand(mongo::Background(), Json(R"({
      "configureFailPoint": "failCommand", "mode": {"times": 1},
      "data": {"failCommands": ["find"], "blockConnection": true, "blockTimeMS": 200,
               "appName": ")" + app + R"("}})"));
  // Servers accept this command only when test commands are enabled, so a refusal skips the rest.
  // The checks on the ordinary find have already run by then.
  if (!configured.ok()) {
    GTEST_SKIP() << "the MongoDB in use has no failCommand fail point: " << configured.status();
  }
  std::vector<std::string> lines;
  // Installed only around the delayed find, so lines from the set-up commands are not collected.
  log::SetSinkForTest([&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(db.tags.FindOne(mongo::Background(), Doc()).ok());
  log::SetSinkForTest({});
  EXPECT_EQ(SeriesCount("ai_backend_mongodb_operation", "find"), finds + 2);
  EXPECT_EQ(SeriesCount("ai_backend_slow_mongodb_operation", "find"), slow_finds + 1);
  bool logged = false;
  for (const std::string& line : lines) {
    // Both fragments must occur in the same line; a slow entry for another command does not count.
    logged |= line.find("slow mongo opration event:{Command:") != std::string::npos &&
              line.find("CommandName:find") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// Start-up against an unreachable server stops the program with the logged reason, within the
// configured time-out.
void InitWithUrl(const std::string& url) {
  // Death tests match their pattern against the child's stderr, so log lines are sent there. The
  // view need not end in a null byte, hence the explicit length.
  log::SetSinkForTest([](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
  auto store = configs::ConfigStore::FromYamlText(
      "mongodb:\n  url: \"" + url + "\"\n  dbName: startup\n  timeout: 1\n  connectTimeout: 1\n");
  // Aborting keeps broken test settings apart from the exit status 1 that the failure tests
  // expect.
  if (!store.ok()) std::abort();
  InitKavrelDDB(configs::LoadSettings(**store).value().mongodb);
  std::fprintf(stderr, "store ready: %d\n", HasMainDB() ? 1 : 0);
  // Reached only if InitKavrelDDB returns, so status 0 means that the store was opened.
  std::exit(0);
}

std::string UnusedPortUri() {
  // Port 1 on loopback refuses connections.
  return "mongodb://127.0.0.1:1/?replicaSet=rs0&serverSelectionTryOnce=true";
}

TEST(StartupDeathTest, StopsWhenMongoDBCannotBePinged) {
  // The threadsafe style runs the child as a fresh execution of the test binary instead of a bare
  // fork, which matters when threads may already be running in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto start = std::chrono::steady_clock::now();
  // The group with the newline lets the pattern span the log lines between the two messages.
  EXPECT_EXIT(InitWithUrl(UnusedPortUri()), ::testing::ExitedWithCode(1),
              "begin init mongo\\.(.|\n)*ping mongodb error , ");
  // The configured time-outs are 1 second; the wide margin leaves room for starting the child on a
  // busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(StartupDeathTest, StopsWhenTheConnectionStringIsRejected) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected message is the one for pool creation, which shows that the failure came before
  // any ping.
  EXPECT_EXIT(InitWithUrl(""), ::testing::ExitedWithCode(1), "connect to mongodb error , ");
}

TEST(StartupDeathTest, OpensTheStoreWhenMongoDBAnswers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string uri = kavrel::testing::MongoUri();
  EXPECT_EXIT(InitWithUrl(uri), ::testing::ExitedWithCode(0),
              "MongoDB\\[startup\\] init successfully\\.(.|\n)*store ready: 1");
}

// The names of the indexes of `collection` as the server lists them.
std::set<std::string> IndexNames(const KavrelMongoDB& db, std::string_view collection) {
  // A failed command or a malformed reply gives an empty set, so the caller's lookup fails as an
  // ordinary check. Only the first batch is read; the cursor is not followed.
  std::set<std::string> names;
  absl::StatusOr<Doc> reply = db.database().RunCommand(
      mongo::Background(), Doc{{"listIndexes", std::string(collection)}});
  if (!reply.ok()) return names;
  absl::StatusOr<Doc> batch = reply->GetArray("cursor.firstBatch");
  if (!batch.ok()) return names;
  for (const auto& e : batch->Elements()) {
    if (auto index = e.AsDocument(); index.ok()) names.insert(index->GetUtf8("name").value_or(""));
  }
  return names;
}

// Prepares two conflicts, one at each end of the declared list, and expects every other index to
// be created in between.
TEST(IndexesTest, CreatedOnceEachAndConflictsOnlyLogged) {
  auto store = testing::OpenTestStore("indexes");
  ASSERT_TRUE(store.ok()) << store.status();
  KavrelMongoDB& db = **store;
  // Another index already holds the name of the first declared one, with other keys.
  const IndexDeclaration& first = DeclaredIndexes().front();
  // Same name, different keys: the server refuses the declared index because the name is taken.
  ASSERT_TRUE(db.database()
                  .GetCollection(std::string(first.collection))
                  .CreateIndex(Doc{{"somethingElse", 1}}, first.Name())
                  .ok());

  // An operator made the last one by hand, under a name of their own.
  const IndexDeclaration& last = DeclaredIndexes().back();
  // Same keys, different name: the server refuses to build an equal index under a second name.
  ASSERT_TRUE(db.database()
                  .GetCollection(std::string(last.collection))
                  .CreateIndex(last.KeyDoc(), "made_by_hand")
                  .ok());

  // Only the index lines: a command slowed by a busy machine adds a warning of its own.
  std::vector<std::string> lines;
  log::SetSinkForTest([&](std::string_view line) {
    if (line.find("create mongo index ") != std::string_view::npos) lines.emplace_back(line);
  });
  const int failed = CreateIndexes(db);
  const int failed_again = CreateIndexes(db);
  log::SetSinkForTest({});

  // One failure for each prepared conflict. The second run reports the same two, so two runs log 2
  // x 2 = 4 lines, and the first two belong to the first run in declaration order.
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(failed_again, 2) << "creating existing indexes changes nothing";
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("[error] create mongo index " + first.Name() + " on " +
                          std::string(first.collection) + " error , "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("create mongo index " + last.Name()), std::string::npos) << lines[1];
  for (const IndexDeclaration& index : DeclaredIndexes()) {
    // Compares addresses, so the two conflicting entries are recognised by position in the list,
    // not by content.
    if (&index == &first || &index == &last) continue;
    EXPECT_TRUE(IndexNames(db, index.collection).contains(index.Name()))
        << index.collection << " " << index.Name();
  }
  // The index made by hand is left in place, neither dropped nor renamed.
  EXPECT_TRUE(IndexNames(db, last.collection).contains("made_by_hand"));
  // The name joins each key and its direction with underscores in declared order: uid with 1, then
  // isDeleted with 1, and so on to lastRunTime with -1. Reordering the keys therefore changes the
  // name as well as the index.
  EXPECT_EQ(first.Name(), "uid_1_isDeleted_1_agentName_1_lastRunTime_-1");
  EXPECT_EQ(first.KeyDoc().ToJson(),
            R"({ "uid" : 1, "isDeleted" : 1, "agentName" : 1, "lastRunTime" : -1 })");
}

}  // namespace
}  // namespace kavrel::mongodb
