// The libmongoc layer against a MongoDB (the stand-in unless KAVREL_TEST_MONGODB_URI names one).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "absl/strings/cord.h"
#include "appserver/pkg/mongodb/driver/collection.h"
#include "appserver/pkg/mongodb/driver/doc.h"
#include "appserver/pkg/mongodb/driver/errors.h"
#include "appserver/pkg/mongodb/driver/pool.h"
#include "appserver/pkg/mongodb/driver/session.h"
#include "appserver/pkg/mongodb/testing/test_store.h"
#include "standins/testing/child_process.h"
#include "standins/testing/mongo_env.h"

namespace kavrel::mongo {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A parse error is recorded together with the offending text, and an empty Doc is returned so that
// the caller still gets a value. A test that goes on with it has already failed.
Doc Json(std::string_view json) {
  absl::StatusOr<Doc> doc = Doc::FromJson(json);
  EXPECT_TRUE(doc.ok()) << doc.status() << " in " << json;
  return doc.ok() ? *doc : Doc();
}

// Unwraps a result or ends the test. ASSERT macros need a void function, so this throws instead,
// and GoogleTest reports the exception as a failure. Do not call it in a std::thread body: an
// exception that leaves a thread ends the whole process, which is why the threaded tests below
// look at the status themselves.
template <typename T>
T Ok(absl::StatusOr<T> value) {
  EXPECT_TRUE(value.ok()) << value.status();
  if (!value.ok()) throw std::runtime_error(std::string(value.status().message()));
  return *std::move(value);
}

// Returns null after recording the failure, so callers assert on the pointer before using it. The
// hooks and the app name matter to the monitoring and fail point tests, which tell their own
// client's commands apart by them.
std::unique_ptr<Pool> MakePool(CommandHooks hooks = {}, std::string app_name = "driver_dbtest") {
  absl::StatusOr<std::unique_ptr<Pool>> pool = Pool::Create({
      .uri = testing::MongoUri(),
      .connect_timeout = std::chrono::seconds(5),
      .server_selection_timeout = std::chrono::seconds(10),
      .socket_timeout = std::nullopt,
      .app_name = std::move(app_name),
      .hooks = std::move(hooks),
  });
  EXPECT_TRUE(pool.ok()) << pool.status();
  return pool.ok() ? *std::move(pool) : nullptr;
}

// Three suites below are aliases of this class. GoogleTest runs the suite set-up and tear-down
// once for each suite name, so the pool is created and deleted per suite and shared by the tests
// in it, while each test works in a database of its own.
class MongoDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Ownership passes to the static raw pointer, which TearDownTestSuite deletes and resets so
    // that the next suite starts from null.
    pool_ = MakePool().release();
    ASSERT_NE(pool_, nullptr);
    ASSERT_TRUE(pool_->Ping().ok());
  }
  // A fatal failure here keeps the test body from running, so the bodies can use pool_ without
  // checking it.
  void SetUp() override { ASSERT_NE(pool_, nullptr) << "no MongoDB"; }
  static void TearDownTestSuite() {
    delete pool_;
    pool_ = nullptr;
  }

  // Writes through this handle ask for majority acknowledgement, bounded at 3 s, so a test can
  // read back what it has just written.
  Collection Coll(std::string name) {
    return pool_->GetDatabase(db_name_).GetCollection(
        std::move(name), {.write_concern = WriteConcern::Majority(std::chrono::seconds(3))});
  }

  static Pool* pool_;
  // GoogleTest builds a new fixture object for each test while that test is the current one, so
  // this initializer sees the right name and each test gets a separate database.
  std::string db_name_ = testing::UniqueDbName(
      ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

Pool* MongoDbTest::pool_ = nullptr;

// A field that is missing or not an int32 shows up as -1, so the list comparison fails with a
// readable value instead of dereferencing an error. An int64 field counts as a mismatch too.
std::vector<int32_t> Field(const std::vector<Doc>& docs, std::string_view field) {
  std::vector<int32_t> values;
  for (const Doc& doc : docs) values.push_back(doc.GetInt32(field).value_or(-1));
  return values;
}

// ------------------------------------------------------------------------------ collections

using MongoCollectionTest = MongoDbTest;

TEST_F(MongoCollectionTest, InsertAndFindWithSortSkipLimitProjection) {
  Collection items = Coll("items");
  std::vector<Doc> docs;
  for (int i = 0; i < 10; ++i) {
    Doc doc;
    doc.AppendInt32("n", i).AppendInt32("group", i % 2).AppendUtf8("payload", "big");
    docs.push_back(std::move(doc));
  }
  InsertManyResult many = Ok(items.InsertMany(mongo::Background(), docs));
  EXPECT_EQ(many.inserted_count, 10);
  ASSERT_EQ(many.ids.size(), 10u);

  // Group 0 holds the even numbers. Sorted downwards they are 8, 6, 4, 2, 0; skipping one drops 8,
  // and the limit of two leaves 6 and 4.
  std::vector<Doc> page = Ok(items.FindAll(mongo::Background(), Json(R"({"group": 0})"),
                                           {.sort = Json(R"({"n": -1})"), .skip = 1, .limit = 2,
                                            .projection = Json(R"({"payload": 0})")}));
  EXPECT_THAT(Field(page, "n"), ElementsAre(6, 4));
  for (const Doc& doc : page) {
    EXPECT_FALSE(doc.Has("payload"));
    // The documents were built without an _id, starting with n, yet the stored form has _id in
    // front, and excluding payload does not disturb that.
    EXPECT_EQ(doc.Elements().front().key(), "_id");
  }

  // An inclusion projection keeps _id first, as MongoDB returns it.
  std::vector<Doc> only_n = Ok(items.FindAll(mongo::Background(), Json(R"({"n": {"$lt": 2}})"),
                                             {.sort = Json(R"({"n": 1})"), .projection = Json(R"({"n": 1})")}));
  ASSERT_EQ(only_n.size(), 2u);
  std::vector<std::string> keys;
  for (const Element& e : only_n[0].Elements()) keys.emplace_back(e.key());
  EXPECT_THAT(keys, ElementsAre("_id", "n"));

  // Small batches go through getMore; the ids generated on insert are the stored ones.
  Cursor cursor = Ok(items.Find(mongo::Background(), Doc(), {.sort = Json(R"({"n": 1})"), .batch_size = 3}));
  // Ten documents in batches of three take four batches, 3 + 3 + 3 + 1, so the order has to hold
  // across the batch borders.
  std::vector<Doc> all = Ok(cursor.ToVector());
  EXPECT_THAT(Field(all, "n"), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
  // The ids come back in insertion order. Because all is sorted by n, and n was the insertion
  // index, the same index names the same document in both lists.
  EXPECT_EQ(*all[3].GetObjectId("_id"), *many.ids[3].GetObjectId("_id"));

  // A cursor dropped early is killed without complaint.
  { Cursor partial = Ok(items.Find(mongo::Background(), Doc(), {.batch_size = 2})); ASSERT_TRUE(Ok(partial.Next()).has_value()); }

  // The returned id is a document with an _id field, so it can be passed straight back as a
  // filter.
  InsertOneResult one = Ok(items.InsertOne(mongo::Background(), Json(R"({"n": 100})")));
  std::optional<Doc> found = Ok(items.FindOne(mongo::Background(), one.id));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found->GetInt32("n"), 100);
  // No match is a successful result holding an empty optional, not an error status; Ok() would
  // throw on an error.
  EXPECT_FALSE(Ok(items.FindOne(mongo::Background(), Json(R"({"n": 12345})"))).has_value());
  // The collection now holds 0 to 9 and 100. Downwards that is 100, 9, and so on, so skipping one
  // gives 9.
  std::optional<Doc> top = Ok(items.FindOne(mongo::Background(), Doc(), {.sort = Json(R"({"n": -1})"), .skip = 1}));
  EXPECT_EQ(*top->GetInt32("n"), 9);
}

TEST_F(MongoCollectionTest, ValuesKeepTheirTypes) {
  Collection values = Coll("values");
  ObjectId ref = ObjectId::Generate();
  auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1712345678901));
  Doc doc;
  // The _id comes from the caller and is a string here; the insert must keep it, since the reads
  // below look it up by that value.
  doc.AppendUtf8("_id", "typed")
      .AppendInt32("i32", 2147483647)
      .AppendInt64("i64", 5)
      .AppendInt64("big", int64_t{1} << 53)
      .AppendDouble("d", 0.1)
      .AppendBool("b", false)
      .AppendDateTime("when", when)
      .AppendObjectId("ref", ref)
      .AppendUtf8("s", "grüße")
      .AppendNull("none");
  {
    // Each nested builder has its own block, so that this one has ended before list2 is begun on
    // the same parent.
    SubDocBuilder nested = doc.BeginDocument("nested");
    nested.AppendUtf8("k", "v").AppendInt64("deep", 7);
  }
  {
    ArrayBuilder list = doc.BeginArray("list2");
    list.AddInt32(1).AddUtf8("two").AddDouble(3.5);
  }
  Ok(values.InsertOne(mongo::Background(), doc));

  Doc back = *Ok(values.FindOne(mongo::Background(), Json(R"({"_id": "typed"})")));
  struct Want {
    std::string path;
    BsonType type;
  };
  // Types are compared apart from values because GetInt64 also accepts an int32: a stored 5 that
  // had shrunk to int32 would still read as 5.
  for (const Want& want : std::vector<Want>{{"i32", BsonType::kInt32},   {"i64", BsonType::kInt64},
                                            {"big", BsonType::kInt64},   {"d", BsonType::kDouble},
                                            {"b", BsonType::kBool},      {"when", BsonType::kDateTime},
                                            {"ref", BsonType::kObjectId}, {"s", BsonType::kUtf8},
                                            {"none", BsonType::kNull},   {"nested", BsonType::kDocument},
                                            {"nested.deep", BsonType::kInt64}, {"list2", BsonType::kArray}}) {
    ASSERT_TRUE(back.Find(want.path).has_value()) << want.path;
    EXPECT_EQ(back.Find(want.path)->type(), want.type) << want.path;
  }
  EXPECT_EQ(*back.GetInt32("i32"), 2147483647);
  EXPECT_EQ(*back.GetInt64("big"), int64_t{1} << 53);
  // Exact comparison is fine here, as BSON stores the eight bytes of the double and no decimal
  // text comes in between.
  EXPECT_EQ(*back.GetDouble("d"), 0.1);
  EXPECT_EQ(*back.GetTime("when"), when);
  EXPECT_EQ(*back.GetObjectId("ref"), ref);
  EXPECT_EQ(*back.GetUtf8("s"), "grüße");
  EXPECT_EQ(*back.GetUtf8("nested.k"), "v");
  EXPECT_EQ(*back.GetUtf8("list2.1"), "two");
  EXPECT_EQ(*back.GetDouble("list2.2"), 3.5);

  // Operators keep the stored types: $inc of an int64 stays int64, of an int32 stays int32.
  UpdateResult r = Ok(values.UpdateOne(mongo::Background(), Json(R"({"_id": "typed"})"),
      Json(R"({"$inc": {"i64": 1, "nested.deep": {"$numberLong": "1"}}, "$set": {"d": 1.5},
              "$push": {"list2": "four"}, "$unset": {"none": ""}})")));
  // The counts are documents, not fields: four operators touched five fields, yet one document
  // matched and one was modified.
  EXPECT_EQ(r.matched_count, 1);
  EXPECT_EQ(r.modified_count, 1);
  // The field starts at the largest int32, so the step goes down. Adding 1 would overflow, and
  // MongoDB then turns the field into an int64, which would break the type check below.
  Ok(values.UpdateOne(mongo::Background(), Json(R"({"_id": "typed"})"), Json(R"({"$inc": {"i32": -1}})")));
  back = *Ok(values.FindOne(mongo::Background(), Json(R"({"_id": "typed"})")));
  EXPECT_EQ(back.Find("i64")->type(), BsonType::kInt64);
  // The step for this field was a bare 1, which parses as int32. The stored int64 decides the
  // result type: 5 + 1 is an int64 6.
  EXPECT_EQ(*back.GetInt64("i64"), 6);
  EXPECT_EQ(back.Find("nested.deep")->type(), BsonType::kInt64);
  EXPECT_EQ(back.Find("i32")->type(), BsonType::kInt32);
  EXPECT_EQ(*back.GetInt32("i32"), 2147483646);
  // The array held three elements, so the pushed one lands at index 3.
  EXPECT_EQ(*back.GetUtf8("list2.3"), "four");
  EXPECT_FALSE(back.Has("none"));
}

TEST_F(MongoCollectionTest, ArrayPathsAndConditionalFilters) {
  Collection executions = Coll("executions");
  Ok(executions.InsertOne(mongo::Background(), Json(R"({"_id": 1, "status": "Running",
      "params": {"args": [{"image": "aaa", "k": 1}, {"image": "bbb", "k": 2}]}})")));
  UpdateResult r = Ok(executions.UpdateOne(mongo::Background(), Json(R"({"_id": 1})"),
                                           Json(R"({"$unset": {"params.args.$[].image": ""}})")));
  // The $[] operator visits every array element, so both images go, but that is still one modified
  // document.
  EXPECT_EQ(r.modified_count, 1);
  Doc doc = *Ok(executions.FindOne(mongo::Background(), Json(R"({"_id": 1})")));
  EXPECT_FALSE(doc.Has("params.args.0.image"));
  EXPECT_FALSE(doc.Has("params.args.1.image"));
  EXPECT_EQ(*doc.GetInt32("params.args.1.k"), 2);

  // Progress only ever rises: {$or: [{progress: {$lt: p}}, {progress: {$exists: false}}]}.
  auto raise_progress = [&](int32_t p) {
    // The plain fields are combined with the $or added below: the document must still be Running
    // and also satisfy one of the two progress conditions.
    Doc filter_or_missing = Json(R"({"_id": 1, "status": "Running"})");
    Doc lt;
    {
      SubDocBuilder progress = lt.BeginDocument("progress");
      progress.AppendInt32("$lt", p);
    }
    // $lt does not match a missing field, so without the $exists branch the first report on a
    // fresh document would find nothing to update.
    filter_or_missing.AppendArray("$or", MakeArray({lt, Json(R"({"progress": {"$exists": false}})")}));
    Doc update;
    {
      SubDocBuilder set = update.BeginDocument("$set");
      set.AppendInt32("progress", p);
    }
    // The server checks the filter and applies the update as one step, so the matched count tells
    // the caller whether this value was taken (1) or refused (0).
    return Ok(executions.UpdateOne(mongo::Background(), filter_or_missing, update)).matched_count;
  };
  // With no progress stored, 40 passes through the $exists branch. Then 30 fails, because 40 < 30
  // is false and the field exists; 60 passes, because 40 < 60.
  EXPECT_EQ(raise_progress(40), 1) << "no progress yet";
  EXPECT_EQ(raise_progress(30), 0) << "never lowered";
  EXPECT_EQ(raise_progress(60), 1);
  EXPECT_EQ(*Ok(executions.FindOne(mongo::Background(), Json(R"({"_id": 1})")))->GetInt32("progress"), 60);
}

// The status in the filter acts as a compare-and-set: the first update turns Pending into Running,
// so the filter of each later one no longer matches. Eight threads race for one document in each
// of five rounds.
TEST_F(MongoCollectionTest, ConditionalUpdateHasExactlyOneWinner) {
  Collection jobs = Coll("jobs");
  constexpr int kRounds = 5;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    Doc job;
    job.AppendInt32("_id", round).AppendUtf8("status", "Pending");
    Ok(jobs.InsertOne(mongo::Background(), job));
  }
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> winners{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while threads are already running. The
      // other captures are references, which stay valid because every thread is joined before the
      // round ends.
      threads.emplace_back([&, t] {
        Doc filter;
        filter.AppendInt32("_id", round).AppendUtf8("status", "Pending");
        Doc update;
        {
          SubDocBuilder set = update.BeginDocument("$set");
          set.AppendUtf8("status", "Running").AppendInt32("owner", t);
        }
        absl::StatusOr<UpdateResult> r = jobs.UpdateOne(mongo::Background(), filter, update);
        // Losing the race is not a failure: the call succeeds with a matched count of 0 and raises
        // neither counter. Errors are counted rather than unwrapped, since Ok() would throw inside
        // the thread.
        if (!r.ok()) {
          ++failures;
        } else if (r->matched_count == 1) {
          EXPECT_EQ(r->modified_count, 1);
          ++winners;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(winners.load(), 1) << "round " << round;
  }
  EXPECT_EQ(Ok(jobs.CountDocuments(mongo::Background(), Json(R"({"status": "Running"})"))), kRounds);
}

TEST_F(MongoCollectionTest, FindOneAndUpdateWithUpsertReturnsTheOldDocument) {
  Collection seq = Coll("id_seq");
  // An upsert with $inc creates the document with the step as its first value. The calls below
  // leave 3, then 3 + 2 = 5, then 5 + 1 = 6, while the returned documents are none, the old 3 and
  // the new 6.
  auto next = [&](int64_t step, ReturnDocument which) {
    Doc update;
    {
      SubDocBuilder inc = update.BeginDocument("$inc");
      inc.AppendInt64("seq", step);
    }
    return Ok(seq.FindOneAndUpdate(mongo::Background(), Json(R"({"_id": "task_number"})"), update,
                                   {.upsert = true, .return_document = which}));
  };
  EXPECT_FALSE(next(3, ReturnDocument::kBefore).has_value()) << "nothing existed before";
  std::optional<Doc> before = next(2, ReturnDocument::kBefore);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(*before->GetInt64("seq"), 3);
  std::optional<Doc> after = next(1, ReturnDocument::kAfter);
  EXPECT_EQ(*after->GetInt64("seq"), 6);
  EXPECT_EQ(after->Find("seq")->type(), BsonType::kInt64);
  // Without upsert, a filter that matches nothing gives an empty optional under either return
  // mode.
  EXPECT_FALSE(Ok(seq.FindOneAndUpdate(mongo::Background(), Json(R"({"_id": "absent"})"), Json(R"({"$set": {"x": 1}})"))).has_value());

  // With a sort and a projection, the sorted first document is the one changed.
  Collection queue = Coll("queue");
  Ok(queue.InsertMany(mongo::Background(), {Json(R"({"_id": 1, "priority": 1, "status": "Pending"})"),
                       Json(R"({"_id": 2, "priority": 9, "status": "Pending"})"),
                       Json(R"({"_id": 3, "priority": 5, "status": "Pending"})")}));
  // All three are Pending, so the descending sort decides: priority 9 belongs to _id 2. The
  // projection shapes the returned document and not the stored one.
  std::optional<Doc> claimed = Ok(queue.FindOneAndUpdate(mongo::Background(), Json(R"({"status": "Pending"})"), Json(R"({"$set": {"status": "Running"}})"),
      {.sort = Json(R"({"priority": -1})"), .projection = Json(R"({"_id": 0, "status": 1})"),
       .return_document = ReturnDocument::kAfter}));
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(*claimed->GetUtf8("status"), "Running");
  EXPECT_FALSE(claimed->Has("_id"));
  // The projection removed _id from the reply, so the claimed document is identified by reading
  // back which one is now Running.
  EXPECT_THAT(Field(Ok(queue.FindAll(mongo::Background(), Json(R"({"status": "Running"})"))), "_id"), ElementsAre(2));

  // Documents 1 and 3 are still Pending, with priorities 1 and 5; ascending order picks _id 1. The
  // reply is the document that was removed.
  std::optional<Doc> removed = Ok(queue.FindOneAndDelete(mongo::Background(), Json(R"({"status": "Pending"})"),
                                                         {.sort = Json(R"({"priority": 1})")}));
  EXPECT_EQ(*removed->GetInt32("_id"), 1);
}

TEST_F(MongoCollectionTest, CountUpdateManyDeleteDistinctAggregate) {
  Collection units = Coll("units");
  std::vector<Doc> docs;
  for (int i = 0; i < 7; ++i) {
    Doc doc;
    // Indexes 0 to 3 go to task "a" and 4 to 6 to task "b", so four and three documents; the
    // counts below rest on this split.
    doc.AppendUtf8("taskId", i < 4 ? "a" : "b").AppendInt32("n", i).AppendUtf8("status", "Waiting");
    docs.push_back(std::move(doc));
  }
  Ok(units.InsertMany(mongo::Background(), docs));

  EXPECT_EQ(Ok(units.CountDocuments(mongo::Background(), Json(R"({"taskId": "a"})"))), 4);
  // Skipping two of seven leaves five, and the limit caps the count at three.
  EXPECT_EQ(Ok(units.CountDocuments(mongo::Background(), Doc(), {.skip = 2, .limit = 3})), 3);
  EXPECT_EQ(Ok(units.CountDocuments(mongo::Background(), Json(R"({"taskId": "zzz"})"))), 0);

  UpdateResult many = Ok(units.UpdateMany(mongo::Background(), Json(R"({"n": {"$gte": 5}})"), Json(R"({"$set": {"status": "Done"}})")));
  EXPECT_EQ(many.matched_count, 2);
  EXPECT_EQ(many.modified_count, 2);
  // The same update again: the filter looks at n, which did not change, so both documents still
  // match, but neither gets a new value.
  UpdateResult again = Ok(units.UpdateMany(mongo::Background(), Json(R"({"n": {"$gte": 5}})"), Json(R"({"$set": {"status": "Done"}})")));
  EXPECT_EQ(again.matched_count, 2);
  EXPECT_EQ(again.modified_count, 0) << "unchanged documents are not counted as modified";

  // Nothing matches, so the upsert builds a document from the equality fields of the filter plus
  // the $set: taskId "c", n 99, status "New".
  UpdateResult upserted = Ok(units.UpdateOne(mongo::Background(), Json(R"({"taskId": "c", "n": 99})"), Json(R"({"$set": {"status": "New"}})"),
                                             {.upsert = true}));
  EXPECT_EQ(upserted.matched_count, 0);
  EXPECT_EQ(upserted.upserted_count, 1);
  ASSERT_TRUE(upserted.upserted_id.has_value());
  // Like the id of an insert, the upserted id is a document that serves directly as a filter.
  std::optional<Doc> created = Ok(units.FindOne(mongo::Background(), *upserted.upserted_id));
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(*created->GetUtf8("taskId"), "c");
  EXPECT_EQ(created->Elements().front().key(), "_id");

  // A replacement swaps the whole body and keeps just the _id, so the status set by the upsert is
  // gone afterwards.
  UpdateResult replaced = Ok(units.ReplaceOne(mongo::Background(), Json(R"({"taskId": "c"})"), Json(R"({"taskId": "c", "n": 100})")));
  EXPECT_EQ(replaced.modified_count, 1);
  EXPECT_FALSE(Ok(units.FindOne(mongo::Background(), Json(R"({"taskId": "c"})")))->Has("status"));

  // The distinct values arrive as the elements of one document. Their order is not promised, hence
  // the unordered comparison.
  Doc values = Ok(units.Distinct(mongo::Background(), "taskId", Doc()));
  std::vector<std::string> distinct;
  for (const Element& e : values.Elements()) distinct.emplace_back(*e.AsUtf8());
  EXPECT_THAT(distinct, UnorderedElementsAre("a", "b", "c"));

  // Waiting are n 0 to 3 of "a" and n 4 of "b", because 5 and 6 became Done and the replaced "c"
  // has no status. That gives groups of 4 and 1, and the $sort makes it certain that groups[0] is
  // "a".
  std::vector<Doc> groups = Ok(units.AggregateAll(mongo::Background(), {Json(R"({"$match": {"status": "Waiting"}})"), Json(R"({"$group": {"_id": "$taskId", "count": {"$sum": 1}}})"),
       Json(R"({"$sort": {"_id": 1}})")}));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(*groups[0].GetUtf8("_id"), "a");
  // $sum over the constant 1 may come back as an int32; GetInt64 reads either integer type.
  EXPECT_EQ(*groups[0].GetInt64("count"), 4);
  EXPECT_EQ(*groups[1].GetInt64("count"), 1);

  EXPECT_EQ(Ok(units.DeleteOne(mongo::Background(), Json(R"({"taskId": "a"})"))), 1);
  EXPECT_EQ(Ok(units.DeleteMany(mongo::Background(), Json(R"({"taskId": "a"})"))), 3);
  EXPECT_EQ(Ok(units.DeleteMany(mongo::Background(), Json(R"({"taskId": "a"})"))), 0);
  // Of seven documents plus one upserted, the four of task "a" are gone: three of "b" and one of
  // "c" remain.
  EXPECT_EQ(Ok(units.CountDocuments(mongo::Background(), Doc())), 4);

  EXPECT_TRUE(units.Drop().ok());
  EXPECT_TRUE(units.Drop().ok()) << "dropping a missing collection is fine";
  // Counting in a collection that no longer exists is a successful 0, not an error.
  EXPECT_EQ(Ok(units.CountDocuments(mongo::Background(), Doc())), 0);
}

TEST_F(MongoCollectionTest, DuplicateKeysAreAlreadyExists) {
  Collection users = Coll("users");
  // Asserted, not expected: without the unique index the second e-mail insert below would be
  // accepted and the later checks would mean nothing.
  ASSERT_TRUE(users.CreateIndex(Json(R"({"email": 1})"), "email_1", /*unique=*/true).ok());
  Ok(users.InsertOne(mongo::Background(), Json(R"({"_id": 1, "email": "a@example.com"})")));
  absl::Status same_id = users.InsertOne(mongo::Background(), Json(R"({"_id": 1, "email": "b@example.com"})")).status();
  EXPECT_EQ(same_id.code(), absl::StatusCode::kAlreadyExists) << same_id;
  EXPECT_EQ(ServerErrorCode(same_id), 11000);
  // The _id is new this time, so the unique index on email is the one constraint this insert can
  // break.
  absl::Status same_email = users.InsertOne(mongo::Background(), Json(R"({"_id": 2, "email": "a@example.com"})")).status();
  EXPECT_EQ(same_email.code(), absl::StatusCode::kAlreadyExists) << same_email;
  // $inc needs a number and email is a string, so the server refuses it. The test asks just for an
  // error here, without fixing its code.
  absl::Status bad_update = users.UpdateOne(mongo::Background(), Json(R"({"_id": 1})"), Json(R"({"$inc": {"email": 1}})")).status();
  EXPECT_FALSE(bad_update.ok());
  EXPECT_EQ(Ok(users.CountDocuments(mongo::Background(), Doc())), 1);
}

TEST_F(MongoCollectionTest, DocumentsAboveTheLimitAreToldApart) {
  Collection tasks = Coll("tasks");
  Ok(tasks.InsertOne(mongo::Background(), Json(R"({"_id": 1, "prompt": "small"})")));
  // The string alone is longer than the limit, so any document or update that holds it is too
  // large whatever else it contains.
  const std::string big(kMaxDocumentBytes + 1024, 'a');
  Doc doc;
  doc.AppendInt32("_id", 2).AppendUtf8("prompt", big);
  absl::Status insert = tasks.InsertOne(mongo::Background(), doc).status();
  EXPECT_TRUE(IsDocumentTooLarge(insert)) << insert;
  // The first document of this batch is small and valid. The count of 1 further down shows that it
  // was not stored either: the oversized neighbour stops the whole call.
  absl::Status many = tasks.InsertMany(mongo::Background(), {Json(R"({"_id": 3})"), doc}).status();
  EXPECT_TRUE(IsDocumentTooLarge(many)) << many;
  Doc set;
  set.AppendUtf8("prompt", big);
  Doc update;
  // Here the stored document is small and the update carries the bulk, so this checks that
  // IsDocumentTooLarge also recognizes the error of an update.
  update.AppendDocument("$set", set);
  absl::Status updated =
      tasks.UpdateOne(mongo::Background(), Json(R"({"_id": 1})"), update).status();
  EXPECT_TRUE(IsDocumentTooLarge(updated)) << updated;
  EXPECT_EQ(Ok(tasks.CountDocuments(mongo::Background(), Doc())), 1) << "nothing was written";
  auto stored = Ok(tasks.FindOne(mongo::Background(), Json(R"({"_id": 1})")));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->ToJson(), R"({ "_id" : 1, "prompt" : "small" })");
}

// ------------------------------------------------------------------------------ transactions

using MongoTransactionTest = MongoDbTest;

TEST_F(MongoTransactionTest, CommitPublishesAndAbortDiscards) {
  Collection accounts = Coll("accounts");
  Ok(accounts.InsertOne(mongo::Background(), Json(R"({"_id": "u1", "balance": {"$numberLong": "100"}})")));

  // One session carries both transactions of this test, one after the other. Passing the session
  // puts a call inside the transaction; passing Background() leaves it outside.
  Session session = Ok(pool_->StartSession());
  ASSERT_TRUE(session.StartTransaction().ok());
  EXPECT_TRUE(session.InTransaction());
  Ok(accounts.UpdateOne(session, Json(R"({"_id": "u1"})"), Json(R"({"$inc": {"balance": -30}})")));
  Ok(accounts.InsertOne(session, Json(R"({"_id": "record", "amount": 30})")));
  // Inside: the transaction's own writes; outside: nothing yet.
  EXPECT_EQ(*Ok(accounts.FindOne(session, Json(R"({"_id": "u1"})")))->GetInt64("balance"), 70);
  // The outside read does not wait for the open transaction: it returns the last committed
  // balance, 100, while the session already sees 100 - 30 = 70.
  EXPECT_EQ(*Ok(accounts.FindOne(mongo::Background(), Json(R"({"_id": "u1"})")))->GetInt64("balance"), 100);
  EXPECT_FALSE(Ok(accounts.FindOne(mongo::Background(), Json(R"({"_id": "record"})"))).has_value());
  ASSERT_TRUE(session.CommitTransaction().ok());
  EXPECT_EQ(*Ok(accounts.FindOne(mongo::Background(), Json(R"({"_id": "u1"})")))->GetInt64("balance"), 70);
  EXPECT_TRUE(Ok(accounts.FindOne(mongo::Background(), Json(R"({"_id": "record"})"))).has_value());

  // Committed, this would leave 70 - 50 = 20 and no record. After the abort both must look as the
  // first transaction left them.
  ASSERT_TRUE(session.StartTransaction().ok());
  Ok(accounts.UpdateOne(session, Json(R"({"_id": "u1"})"), Json(R"({"$inc": {"balance": -50}})")));
  Ok(accounts.DeleteOne(session, Json(R"({"_id": "record"})")));
  ASSERT_TRUE(session.AbortTransaction().ok());
  EXPECT_EQ(*Ok(accounts.FindOne(mongo::Background(), Json(R"({"_id": "u1"})")))->GetInt64("balance"), 70);
  EXPECT_TRUE(Ok(accounts.FindOne(mongo::Background(), Json(R"({"_id": "record"})"))).has_value());
}

TEST_F(MongoTransactionTest, WithTransactionReturnsTheCallbacksErrorUnchanged) {
  Collection accounts = Coll("accounts");
  Ok(accounts.InsertOne(mongo::Background(), Json(R"({"_id": "u1", "balance": 10})")));
  absl::Status insufficient = absl::FailedPreconditionError("insufficient balance");
  // The payload makes the status recognizable: one rebuilt from code and message would lose it,
  // and the comparison below would fail.
  insufficient.SetPayload("type.kavrel/test", absl::Cord("sentinel"));

  Session session = Ok(pool_->StartSession());
  int calls = 0;
  // The callback first writes a balance of 0 and then fails, so the 10 read afterwards shows that
  // returning an error rolls back what the callback had already written.
  absl::Status status = session.WithTransaction([&](Session& s) -> absl::Status {
    ++calls;
    absl::StatusOr<UpdateResult> r =
        accounts.UpdateOne(s, Json(R"({"_id": "u1"})"), Json(R"({"$set": {"balance": 0}})"));
    if (!r.ok()) return r.status();
    return insufficient;
  });
  EXPECT_EQ(status, insufficient);
  EXPECT_EQ(status.GetPayload("type.kavrel/test"), absl::Cord("sentinel"));
  EXPECT_EQ(calls, 1) << "an error without the transient label is not retried";
  EXPECT_EQ(*Ok(accounts.FindOne(mongo::Background(), Json(R"({"_id": "u1"})")))->GetInt32("balance"), 10);

  // The same session takes a new transaction after the failed one. No commit is called here: an OK
  // status from the callback makes WithTransaction commit.
  EXPECT_TRUE(session.WithTransaction([&](Session& s) {
    return accounts.UpdateOne(s, Json(R"({"_id": "u1"})"), Json(R"({"$set": {"balance": 5}})")).status();
  }).ok());
  EXPECT_EQ(*Ok(accounts.FindOne(mongo::Background(), Json(R"({"_id": "u1"})")))->GetInt32("balance"), 5);
}

TEST_F(MongoTransactionTest, ConcurrentIncrementsAllLandThroughRetries) {
  Collection counters = Coll("counters");
  Ok(counters.InsertOne(mongo::Background(), Json(R"({"_id": "c", "value": {"$numberLong": "0"}})")));
  constexpr int kThreads = 8;
  constexpr int kIncrements = 10;
  std::atomic<int> attempts{0};
  std::vector<std::thread> threads;
  std::mutex failures_mu;
  std::vector<std::string> failures;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread opens its own session, because a session belongs to one client and carries one
      // transaction at a time. A failure is noted and ends this thread's work.
      absl::StatusOr<Session> session = pool_->StartSession();
      if (!session.ok()) {
        std::lock_guard lock(failures_mu);
        failures.emplace_back(session.status().message());
        return;
      }
      for (int i = 0; i < kIncrements; ++i) {
        // Read-modify-write so that concurrent transactions really conflict.
        absl::Status status = session->WithTransaction([&](Session& s) -> absl::Status {
          // Counts callback runs, not increments. A conflict runs the callback again, so the total
          // is at least 80 and higher whenever a retry took place.
          ++attempts;
          absl::StatusOr<std::optional<Doc>> doc = counters.FindOne(s, Json(R"({"_id": "c"})"));
          if (!doc.ok()) return doc.status();
          // The counter was inserted before any thread started and nobody deletes it, so the
          // optional holds a document here.
          int64_t value = *(*doc)->GetInt64("value");
          Doc update;
          {
            // The new value is computed on the client and written with $set. If two transactions
            // read the same value and both committed, one step would vanish and the total would
            // stay below 8 * 10 = 80.
            SubDocBuilder set = update.BeginDocument("$set");
            set.AppendInt64("value", value + 1);
          }
          return counters.UpdateOne(s, Json(R"({"_id": "c"})"), update).status();
        });
        if (!status.ok()) {
          std::lock_guard lock(failures_mu);
          failures.emplace_back(status.message());
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_EQ(*Ok(counters.FindOne(mongo::Background(), Json(R"({"_id": "c"})")))->GetInt64("value"), kThreads * kIncrements);
  EXPECT_GE(attempts.load(), kThreads * kIncrements);
}

TEST_F(MongoTransactionTest, WriteConflictIsAbortedWithTheTransientLabel) {
  Collection docs = Coll("docs");
  Ok(docs.InsertOne(mongo::Background(), Json(R"({"_id": 1, "v": 0})")));
  Session first = Ok(pool_->StartSession());
  Session second = Ok(pool_->StartSession());
  ASSERT_TRUE(first.StartTransaction().ok());
  ASSERT_TRUE(second.StartTransaction().ok());
  // From here on the first transaction holds an uncommitted write on the document. The second
  // one's write then fails at once with a write conflict instead of waiting, which is what a
  // caller that retries whole transactions needs.
  Ok(docs.UpdateOne(first, Json(R"({"_id": 1})"), Json(R"({"$set": {"v": 1}})")));
  absl::Status conflict = docs.UpdateOne(second, Json(R"({"_id": 1})"), Json(R"({"$set": {"v": 2}})")).status();
  EXPECT_EQ(conflict.code(), absl::StatusCode::kAborted) << conflict;
  // The label, not the status code, marks the whole transaction as worth running again; an error
  // without it is returned by WithTransaction after one call.
  EXPECT_TRUE(HasErrorLabel(conflict, kTransientTransactionError)) << conflict;
  EXPECT_EQ(ServerErrorCode(conflict), 112);
  // The loser's failure does not touch the winner: the first transaction still commits, and its
  // value 1 is stored.
  ASSERT_TRUE(first.CommitTransaction().ok());
  EXPECT_EQ(*Ok(docs.FindOne(mongo::Background(), Json(R"({"_id": 1})")))->GetInt32("v"), 1);
}

TEST_F(MongoTransactionTest, ReadsComeFromTheSnapshotAndLaterCommitsConflict) {
  Collection docs = Coll("docs");
  Ok(docs.InsertMany(mongo::Background(), {Json(R"({"_id": "a", "v": 0})"), Json(R"({"_id": "b", "v": 0})")}));
  Session session = Ok(pool_->StartSession());
  ASSERT_TRUE(session.StartTransaction().ok());
  // This read has to come before the outside write: MongoDB fixes a transaction's snapshot at its
  // first operation, not when the client starts it. Without it the session would see the new value
  // of "b".
  EXPECT_EQ(*Ok(docs.FindOne(session, Json(R"({"_id": "a"})")))->GetInt32("v"), 0);

  Ok(docs.UpdateOne(mongo::Background(), Json(R"({"_id": "b"})"), Json(R"({"$set": {"v": 1}})")));  // commits at once
  EXPECT_EQ(*Ok(docs.FindOne(session, Json(R"({"_id": "b"})")))->GetInt32("v"), 0)
      << "the transaction keeps reading its snapshot";
  // Counting inside the session uses the same snapshot, in which both documents still have v 0.
  EXPECT_EQ(Ok(docs.CountDocuments(session, Json(R"({"v": 1})"))), 0);

  // No other transaction is open now. The conflict arises because the document changed after the
  // snapshot was taken, so adding 10 to the old value would overwrite a committed write.
  absl::Status stale = docs.UpdateOne(session, Json(R"({"_id": "b"})"), Json(R"({"$inc": {"v": 10}})")).status();
  EXPECT_EQ(stale.code(), absl::StatusCode::kAborted) << stale;
  EXPECT_TRUE(HasErrorLabel(stale, kTransientTransactionError));
  // The conflict ended the whole transaction on the server, so even a read of the untouched
  // document "a" fails. The caller has to start again from the first operation.
  absl::Status after_abort = docs.FindOne(session, Json(R"({"_id": "a"})")).status();
  EXPECT_EQ(ServerErrorCode(after_abort), 251) << "NoSuchTransaction once the server aborted it";
  EXPECT_EQ(*Ok(docs.FindOne(mongo::Background(), Json(R"({"_id": "b"})")))->GetInt32("v"), 1);
}

TEST_F(MongoTransactionTest, EndingTheSessionAbortsItsTransaction) {
  Collection docs = Coll("docs");
  Ok(docs.InsertOne(mongo::Background(), Json(R"({"_id": 1, "v": 0})")));
  {
    // The block ends with the transaction open and no commit or abort called; leaving it to the
    // session's destructor is the point of the test.
    Session session = Ok(pool_->StartSession());
    ASSERT_TRUE(session.StartTransaction().ok());
    Ok(docs.UpdateOne(session, Json(R"({"_id": 1})"), Json(R"({"$set": {"v": 5}})")));
  }
  EXPECT_EQ(*Ok(docs.FindOne(mongo::Background(), Json(R"({"_id": 1})")))->GetInt32("v"), 0);
  // The document is free again: a plain write goes through at once.
  EXPECT_EQ(Ok(docs.UpdateOne(mongo::Background(), Json(R"({"_id": 1})"), Json(R"({"$set": {"v": 7}})"))).modified_count, 1);
}

TEST_F(MongoTransactionTest, PlainWriteWaitsForTheTransactionHoldingTheDocument) {
  Collection docs = Coll("docs");
  Ok(docs.InsertOne(mongo::Background(), Json(R"({"_id": 1, "v": 0})")));
  Session session = Ok(pool_->StartSession());
  ASSERT_TRUE(session.StartTransaction().ok());
  // This uncommitted write takes hold of the document, so it must be done before the thread below
  // starts.
  Ok(docs.UpdateOne(session, Json(R"({"_id": 1})"), Json(R"({"$inc": {"v": 10}})")));

  std::atomic<bool> done{false};
  std::thread plain([&] {
    absl::StatusOr<UpdateResult> r = docs.UpdateOne(mongo::Background(), Json(R"({"_id": 1})"), Json(R"({"$inc": {"v": 1}})"));
    EXPECT_TRUE(r.ok()) << r.status();
    done = true;
  });
  // Gives the other thread time to send its write. A thread that starts late cannot make the check
  // fail by itself, since done then stays false as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load()) << "the plain write must wait for the transaction";
  ASSERT_TRUE(session.CommitTransaction().ok());
  // The join comes after the commit, because until then the write is waiting for this very
  // transaction and joining would block both. The result is 0 + 10 + 1 = 11.
  plain.join();
  EXPECT_EQ(*Ok(docs.FindOne(mongo::Background(), Json(R"({"_id": 1})")))->GetInt32("v"), 11) << "both increments count";
}

// A pool whose every client is taken answers an error after its wait bound instead of hanging.
TEST_F(MongoTransactionTest, PoolWaitIsBoundedWhenEveryClientIsHeld) {
  // The option is appended with "&", which relies on the test URI already having a query part. One
  // client and a wait of 200 ms make the pool run dry quickly.
  absl::StatusOr<std::unique_ptr<Pool>> small = Pool::Create({
      .uri = testing::MongoUri() + "&maxPoolSize=1",
      .server_selection_timeout = std::chrono::seconds(10),
      .wait_queue_timeout = std::chrono::milliseconds(200),
  });
  ASSERT_TRUE(small.ok()) << small.status();
  Collection docs = (*small)->GetDatabase(db_name_).GetCollection("docs");
  Session session = Ok((*small)->StartSession());  // holds the only client
  // The call names no session, so it needs a client from the pool, and the open session has the
  // one there is. It gives up after the wait bound with kUnavailable, as does opening another
  // session.
  absl::Status waited = docs.FindOne(Background(), Doc()).status();
  EXPECT_EQ(waited.code(), absl::StatusCode::kUnavailable) << waited;
  EXPECT_EQ((*small)->StartSession().status().code(), absl::StatusCode::kUnavailable);
  // With the session's client the call goes through.
  EXPECT_TRUE(docs.FindOne(session, Doc()).ok());
}

// Leaving a transaction must be explicit: a call without the callback's session is caught in
// builds with assertions, OutsideTransaction() is allowed.
TEST_F(MongoTransactionTest, SessionlessCallInsideATransactionCallback) {
  Collection docs = Coll("docs");
  Session session = Ok(pool_->StartSession());
  absl::Status s = session.WithTransaction([&](Session& txn) -> absl::Status {
    Ok(docs.InsertOne(txn, Doc{{"_id", 1}}));
    // The explicit marker runs this insert on its own, outside the transaction, even though the
    // callback is active. Both documents are there at the end: one by the commit, one by itself.
    return docs.InsertOne(OutsideTransaction(), Doc{{"_id", 2}}).status();
  });
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_EQ(Ok(docs.CountDocuments(Background(), Doc())), 2);
#ifndef NDEBUG
  // The threadsafe style starts the test program anew for the child instead of just forking it,
  // which matters because the driver's pool runs threads of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child process and opens its own session there. The expected text names
  // the command, so an abort for another reason does not pass. The check exists in builds with
  // assertions only, hence the surrounding condition.
  EXPECT_DEATH(
      {
        Session inner = Ok(pool_->StartSession());
        (void)inner.WithTransaction([&](Session&) -> absl::Status {
          return docs.FindOne(Background(), Doc()).status();
        });
      },
      "MongoDB find without the transaction's session inside a transaction callback");
#endif
}

// ------------------------------------------------------------------------------ change streams

using MongoChangeStreamTest = MongoDbTest;

// Bounds how long one read of a quiet stream waits on the server, so that tests which expect an
// empty read stay short.
constexpr auto kShortAwait = std::chrono::milliseconds(200);

// The next event of `stream`: a change already committed comes with the next read or so; many
// empty reads in a row fail the test instead of hanging it.
Doc NextEvent(ChangeStream& stream) {
  // With streams that wait kShortAwait, 100 empty reads of 200 ms give up after about 20 s. An
  // error ends the loop at once. Both ways out record a failure and return an empty Doc.
  for (int read = 0; read < 100; ++read) {
    absl::StatusOr<std::optional<Doc>> event = stream.Next();
    if (!event.ok()) {
      ADD_FAILURE() << event.status();
      return Doc();
    }
    if (event->has_value()) return **event;
  }
  ADD_FAILURE() << "no event";
  return Doc();
}

// An event without a type reads as "?", so a comparison fails with a visible value; the empty Doc
// that NextEvent returns on failure ends up here too.
std::string Kind(const Doc& event) { return event.GetUtf8("operationType").value_or("?"); }

TEST_F(MongoChangeStreamTest, EachWriteIsAnEventWithItsTokenKindNamespaceKeyAndDocument) {
  Collection docs = Coll("docs");
  // Opened before the first write, because a stream without a resume token reports just the
  // changes made after it was opened.
  ChangeStream stream = Ok(docs.Watch(mongo::Background(), {},
                                      {.update_lookup = true, .max_await_time = kShortAwait}));
  Ok(docs.InsertOne(mongo::Background(), Json(R"({"_id": 1, "a": 1, "keep": "k"})")));
  Doc inserted = NextEvent(stream);
  EXPECT_EQ(Kind(inserted), "insert");
  EXPECT_EQ(*inserted.GetUtf8("ns.db"), db_name_);
  EXPECT_EQ(*inserted.GetUtf8("ns.coll"), "docs");
  EXPECT_EQ(*inserted.GetInt32("documentKey._id"), 1);
  EXPECT_EQ(*inserted.GetInt32("fullDocument.a"), 1);
  ASSERT_TRUE(inserted.Find("clusterTime").has_value());
  EXPECT_EQ(inserted.Find("clusterTime")->type(), BsonType::kTimestamp);
  // The event's own _id is the resume token, a document. The key of the changed document is under
  // documentKey._id.
  ASSERT_TRUE(inserted.GetDocument("_id").ok()) << "the resume token";

  // With "updateLookup" an update carries the document as it is when the event is read.
  Ok(docs.UpdateOne(mongo::Background(), Json(R"({"_id": 1})"),
                    Json(R"({"$set": {"b": 2}, "$unset": {"a": ""}})")));
  // This event is read before the replacement below is written. The lookup happens at reading
  // time, so afterwards fullDocument would show the replaced or missing document instead.
  Doc updated = NextEvent(stream);
  EXPECT_EQ(Kind(updated), "update");
  EXPECT_EQ(*updated.GetInt32("documentKey._id"), 1);
  EXPECT_EQ(*updated.GetInt32("updateDescription.updatedFields.b"), 2);
  EXPECT_FALSE(updated.Has("updateDescription.updatedFields.keep")) << "unchanged fields are left out";
  EXPECT_EQ(*updated.GetUtf8("updateDescription.removedFields.0"), "a");
  EXPECT_EQ(*updated.GetInt32("fullDocument.b"), 2);
  EXPECT_FALSE(updated.Has("fullDocument.a"));

  Ok(docs.ReplaceOne(mongo::Background(), Json(R"({"_id": 1})"), Json(R"({"c": 3})")));
  // Both writes are done before either event is read, so the next two reads also check that events
  // keep the order of the writes.
  Ok(docs.DeleteOne(mongo::Background(), Json(R"({"_id": 1})")));
  Doc replaced = NextEvent(stream);
  EXPECT_EQ(Kind(replaced), "replace");
  // By now the document is deleted, yet the event still has its content: a replace event carries
  // the new document itself and needs no lookup.
  EXPECT_EQ(*replaced.GetInt32("fullDocument.c"), 3);
  EXPECT_FALSE(replaced.Has("updateDescription"));
  Doc deleted = NextEvent(stream);
  EXPECT_EQ(Kind(deleted), "delete");
  EXPECT_EQ(*deleted.GetInt32("documentKey._id"), 1);
  EXPECT_FALSE(deleted.Has("fullDocument"));

  std::vector<std::string> tokens;
  for (const Doc* e : {&inserted, &updated, &replaced, &deleted}) tokens.push_back(e->GetDocument("_id")->ToJson());
  // std::unique drops equal neighbours only, so the tokens are sorted first; getting end() back
  // means that no two are equal.
  std::sort(tokens.begin(), tokens.end());
  EXPECT_EQ(std::unique(tokens.begin(), tokens.end()), tokens.end()) << "one token an event";

  // Without "updateLookup" an update names its changes only.
  ChangeStream plain = Ok(docs.Watch(mongo::Background(), {}, {.max_await_time = kShortAwait}));
  Ok(docs.InsertOne(mongo::Background(), Json(R"({"_id": 2})")));
  Ok(docs.UpdateOne(mongo::Background(), Json(R"({"_id": 2})"), Json(R"({"$set": {"d": 4}})")));
  // This stream was opened after the delete, so its first event is the insert of _id 2 and none of
  // the four earlier ones.
  EXPECT_EQ(Kind(NextEvent(plain)), "insert");
  Doc bare = NextEvent(plain);
  EXPECT_EQ(Kind(bare), "update");
  EXPECT_FALSE(bare.Has("fullDocument"));
  EXPECT_EQ(*bare.GetInt32("updateDescription.updatedFields.d"), 4);
}

// The pipeline runs on the server over each event; the stream's token moves past what it filters
// out, and a new stream resumes after any token without repeating or missing a change.
TEST_F(MongoChangeStreamTest, PipelineFiltersAndTokensResumeAfterWhatWasSeen) {
  Collection docs = Coll("docs");
  // The projection names two fields and thereby drops ns and the rest of fullDocument. The event's
  // _id stays by default, and it has to: it is the token that a stream resumes from.
  const std::vector<Doc> wanted = {
      Json(R"({"$match": {"operationType": "insert", "fullDocument.kind": "wanted"}})"),
      Json(R"({"$project": {"operationType": 1, "fullDocument.n": 1}})")};
  std::optional<Doc> token;
  {
    ChangeStream stream = Ok(docs.Watch(mongo::Background(), wanted, {.max_await_time = kShortAwait}));
    // An empty read still gives the position: a stream that saw nothing resumes from there.
    EXPECT_FALSE(Ok(stream.Next()).has_value());
    // Taken before any insert, so a stream resumed from it must deliver everything written after
    // this block, even though the stream that gave the token is gone.
    token = stream.ResumeToken();
    ASSERT_TRUE(token.has_value());
  }
  Ok(docs.InsertOne(mongo::Background(), Json(R"({"_id": 1, "kind": "other", "n": 1})")));
  Ok(docs.InsertOne(mongo::Background(), Json(R"({"_id": 2, "kind": "wanted", "n": 2, "big": "x"})")));
  Ok(docs.InsertOne(mongo::Background(), Json(R"({"_id": 3, "kind": "wanted", "n": 3})")));

  ChangeStream resumed = Ok(docs.Watch(mongo::Background(), wanted,
                                       {.resume_after = token, .max_await_time = kShortAwait}));
  // The insert of kind "other" came first but does not pass the $match, so the first event
  // delivered is the one with n 2.
  Doc second = NextEvent(resumed);
  EXPECT_EQ(*second.GetInt32("fullDocument.n"), 2);
  EXPECT_FALSE(second.Has("fullDocument.big")) << "projected away";
  EXPECT_FALSE(second.Has("ns"));
  Doc after_second = *second.GetDocument("_id");

  // From the second insert's own token: the third, and nothing before it again.
  ChangeStream from_event = Ok(docs.Watch(mongo::Background(), {},
                                          {.resume_after = after_second, .max_await_time = kShortAwait}));
  EXPECT_EQ(*NextEvent(from_event).GetInt32("documentKey._id"), 3);

  // Past a filtered-out change, the stream's token still moves on.
  EXPECT_EQ(*NextEvent(resumed).GetInt32("fullDocument.n"), 3);
  Ok(docs.InsertOne(mongo::Background(), Json(R"({"_id": 4, "kind": "other"})")));
  // Reads until one comes back empty. That moves the stream's token past document 4, which the
  // filter hides, without delivering it.
  while (Ok(resumed.Next()).has_value()) {
  }
  Ok(docs.InsertOne(mongo::Background(), Json(R"({"_id": 5, "kind": "last"})")));
  // This stream has no filter, so it shows exactly where the token stands: had it stayed at
  // document 3, the first event would be 4 and not 5.
  ChangeStream tail = Ok(docs.Watch(mongo::Background(), {},
                                    {.resume_after = resumed.ResumeToken(), .max_await_time = kShortAwait}));
  EXPECT_EQ(*NextEvent(tail).GetInt32("documentKey._id"), 5);
}

TEST_F(MongoChangeStreamTest, ATransactionsWritesAreEventsWhenItCommitsAndNeverWhenItAborts) {
  Collection docs = Coll("docs");
  ChangeStream stream = Ok(docs.Watch(mongo::Background(), {}, {.max_await_time = kShortAwait}));
  Session session = Ok(pool_->StartSession());
  ASSERT_TRUE(session.StartTransaction().ok());
  Ok(docs.InsertOne(session, Json(R"({"_id": "in-transaction"})")));
  // Written after the insert in the transaction but committed before it. Events follow the order
  // of commits, so this one comes first.
  Ok(docs.InsertOne(mongo::Background(), Json(R"({"_id": "outside"})")));
  EXPECT_EQ(*NextEvent(stream).GetUtf8("documentKey._id"), "outside") << "nothing of the open transaction";
  ASSERT_TRUE(session.CommitTransaction().ok());
  Doc committed = NextEvent(stream);
  EXPECT_EQ(*committed.GetUtf8("documentKey._id"), "in-transaction");
  // The session id and transaction number tie the event to the transaction that wrote it.
  EXPECT_TRUE(committed.Has("lsid"));
  EXPECT_TRUE(committed.Has("txnNumber"));

  ASSERT_TRUE(session.StartTransaction().ok());
  Ok(docs.InsertOne(session, Json(R"({"_id": "aborted"})")));
  ASSERT_TRUE(session.AbortTransaction().ok());
  // A marker write: if it is the next event, the aborted insert produced none, and the test need
  // not wait for something that should not come.
  Ok(docs.InsertOne(mongo::Background(), Json(R"({"_id": "after"})")));
  EXPECT_EQ(*NextEvent(stream).GetUtf8("documentKey._id"), "after");
}

TEST_F(MongoChangeStreamTest, DroppingTheCollectionEndsTheStream) {
  Collection docs = Coll("docs");
  Ok(docs.InsertOne(mongo::Background(), Json(R"({"_id": 1})")));
  // The filter passes inserts and invalidations only: the stream ends either way.
  ChangeStream stream = Ok(docs.Watch(
      mongo::Background(),
      {Json(R"({"$match": {"operationType": {"$in": ["insert", "invalidate"]}}})")},
      {.max_await_time = kShortAwait}));
  // Dropping also produces a drop event, but the $match lets that one through no more than it does
  // updates, so the first event seen is the invalidation.
  ASSERT_TRUE(docs.Drop().ok());
  Doc invalidate = NextEvent(stream);
  EXPECT_EQ(Kind(invalidate), "invalidate");
  Ok(docs.InsertOne(mongo::Background(), Json(R"({"_id": 2})")));
  // The insert just made would pass the filter. An empty but successful read therefore shows that
  // the stream is closed and not merely quiet.
  EXPECT_FALSE(Ok(stream.Next()).has_value()) << "closed";
  // A stream cannot resume after its invalidation.
  EXPECT_FALSE(docs.Watch(mongo::Background(), {},
                          {.resume_after = *invalidate.GetDocument("_id"), .max_await_time = kShortAwait})
                   .ok());
}

// ------------------------------------------------------------------------------ monitoring

TEST(MongoCommandMonitorTest, ReportsStartedSucceededAndFailedCommands) {
  // Each hook holds a shared pointer to this record, so it lives as long as the hooks do. The
  // mutex guards the fields, since a hook runs on whichever thread completes a command.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> started, succeeded, failed;
    std::vector<std::string> finished_db;
    absl::Status failure;
  };
  auto seen = std::make_shared<Seen>();
  CommandHooks hooks;
  hooks.started = [seen](const CommandStartedEvent& e) {
    std::lock_guard lock(seen->mu);
    // The driver sends these handshake commands by itself and at its own times; recording them
    // would make the exact lists below unpredictable.
    if (e.command_name == "hello" || e.command_name == "isMaster") return;
    seen->started.push_back(std::string(e.command_name) + "@" + std::string(e.database_name));
    EXPECT_NE(e.command, nullptr);
  };
  hooks.succeeded = [seen](const CommandFinishedEvent& e) {
    std::lock_guard lock(seen->mu);
    if (e.command_name == "hello" || e.command_name == "isMaster") return;
    seen->succeeded.emplace_back(e.command_name);
    seen->finished_db.push_back(e.database_name);
    EXPECT_GE(e.duration.count(), 0);
  };
  hooks.failed = [seen](const CommandFinishedEvent& e) {
    std::lock_guard lock(seen->mu);
    seen->failed.emplace_back(e.command_name);
    seen->failure = e.error;
  };
  std::unique_ptr<Pool> pool = MakePool(std::move(hooks));
  ASSERT_NE(pool, nullptr);
  std::string db = testing::UniqueDbName("monitor");
  Collection coll = pool->GetDatabase(db).GetCollection("c");
  ASSERT_TRUE(coll.InsertOne(mongo::Background(), Json(R"({"_id": 1})")).ok());
  EXPECT_FALSE(coll.InsertOne(mongo::Background(), Json(R"({"_id": 1})")).ok());  // a write error still "succeeds" as a command
  EXPECT_FALSE(pool->GetDatabase(db).RunCommand(mongo::Background(), Json(R"({"noSuchCommandHere": 1})")).ok());

  // Declared after the pool and so released before the pool is destroyed: a hook that fires during
  // shutdown does not meet a held lock.
  std::lock_guard lock(seen->mu);
  EXPECT_THAT(seen->started, ElementsAre("insert@" + db, "insert@" + db, "noSuchCommandHere@" + db));
  // Both inserts are listed although the second broke the _id constraint: the server answered the
  // command and put the write error into the reply. The unknown command alone reaches the failed
  // hook.
  EXPECT_THAT(seen->succeeded, ElementsAre("insert", "insert"));
  EXPECT_THAT(seen->finished_db, ElementsAre(db, db));
  EXPECT_THAT(seen->failed, ElementsAre("noSuchCommandHere"));
  EXPECT_EQ(seen->failure.code(), absl::StatusCode::kUnimplemented) << seen->failure;
}

// ------------------------------------------------------------------------------ the server itself

int PortOf(const std::string& uri) {
  size_t host = uri.find("://") + 3;
  size_t colon = uri.find(':', host);
  return std::atoi(uri.c_str() + colon + 1);
}

// Sends raw bytes on a fresh connection; returns what came back before the server closed the
// connection or 2 s passed.
std::string SendRaw(const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(PortOf(testing::MongoUri())));
  // The address is fixed to the local host and just the port is taken from the URI, so this helper
  // reaches a server on the same machine.
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval timeout{.tv_sec = 2, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // With MSG_NOSIGNAL, sending on a connection that the server has already closed gives an error
  // return instead of a signal that would kill the test process.
  EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  std::string reply;
  char buffer[4096];
  // One read of up to 4096 bytes is enough, because the callers check either the minimum length of
  // a reply or that there is none. A closed connection gives 0 and a time-out -1; both leave the
  // reply empty.
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n > 0) reply.assign(buffer, static_cast<size_t>(n));
  close(fd);
  return reply;
}

// The four header fields of a MongoDB message, 16 bytes; the third, the id answered to, is 0 for a
// request. They are copied in the machine's byte order, which equals the wire order on
// little-endian machines. The length must count the header too.
std::string Header(int32_t length, int32_t request_id, int32_t op_code) {
  int32_t fields[4] = {length, request_id, 0, op_code};
  return std::string(reinterpret_cast<const char*>(fields), sizeof fields);
}

TEST(MongoStandinTest, UnknownCommandIsAnErrorAndTheClientCarriesOn) {
  std::unique_ptr<Pool> pool = MakePool();
  ASSERT_NE(pool, nullptr);
  Database db = pool->GetDatabase(testing::UniqueDbName("standin"));
  // The name is made up, so the server has to answer "command not found" (59), which the driver
  // layer maps to kUnimplemented. The pings that follow show that the error did not spoil the
  // pool.
  absl::StatusOr<Doc> reply = db.RunCommand(mongo::Background(), Json(R"({"frobnicate": 1})"));
  EXPECT_EQ(reply.status().code(), absl::StatusCode::kUnimplemented) << reply.status();
  EXPECT_EQ(ServerErrorCode(reply.status()), 59);
  EXPECT_TRUE(db.RunCommand(mongo::Background(), Json(R"({"ping": 1})")).ok());
  EXPECT_TRUE(pool->Ping().ok());
}

TEST(MongoStandinTest, MalformedMessagesDoNotTakeTheServerDown) {
  // An OP_MSG whose body is not BSON: answered with an error reply (a header at least).
  std::string bad_body = std::string("\0\0\0\0\0", 5) + "\x30\0\0\0garbage-not-bson";
  // The length is honest, 16 header bytes plus the body, so the server reads the whole message and
  // stumbles over its content, not its framing.
  std::string message = Header(static_cast<int32_t>(16 + bad_body.size()), 7, 2013) + bad_body;
  EXPECT_GE(SendRaw(message).size(), 16u);
  // An unknown opCode with a well-formed length: an error reply too.
  EXPECT_GE(SendRaw(Header(20, 8, 4242) + std::string("\1\2\3\4", 4)).size(), 16u);
  // A nonsense length: the server drops the connection instead of waiting for 2 GB.
  EXPECT_EQ(SendRaw(Header(-5, 9, 2013) + "xyz"), "");
  // Read as a signed 32-bit length, four 0xff bytes are -1, so this too must be refused before any
  // body is awaited.
  EXPECT_EQ(SendRaw(std::string(64, '\xff')), "");

  // A new client that connects and pings shows that the server survived all four messages.
  std::unique_ptr<Pool> pool = MakePool();
  ASSERT_NE(pool, nullptr);
  EXPECT_TRUE(pool->Ping().ok());
}

TEST(MongoStandinTest, FailCommandFailPointFailsOrDelaysTheNamedCommand) {
  // The fail point is limited to this pool's appName: the server is shared with other tests.
  std::string app = testing::UniqueDbName("failpoint");
  std::atomic<int64_t> slowest_find_us{0};
  CommandHooks hooks;
  hooks.succeeded = [&](const CommandFinishedEvent& e) {
    if (e.command_name == "find") slowest_find_us = std::max<int64_t>(slowest_find_us, e.duration.count());
  };
  std::unique_ptr<Pool> pool = MakePool(std::move(hooks), app);
  ASSERT_NE(pool, nullptr);
  // MongoDB takes configureFailPoint on the admin database only.
  Database admin = pool->GetDatabase("admin");
  Collection coll = pool->GetDatabase(app).GetCollection("c");

  Doc with_app = Json(R"({"configureFailPoint": "failCommand", "mode": {"times": 1}})");
  {
    SubDocBuilder d = with_app.BeginDocument("data");
    {
      // The inner block ends this array before d gets its next field; a parent cannot be appended
      // to while a nested value is open. The labels array below comes last and needs no block.
      ArrayBuilder names = d.BeginArray("failCommands");
      names.AddUtf8("insert");
    }
    d.AppendInt32("errorCode", 112).AppendUtf8("appName", app);
    ArrayBuilder labels = d.BeginArray("errorLabels");
    labels.AddUtf8("TransientTransactionError");
  }
  ASSERT_TRUE(admin.RunCommand(mongo::Background(), with_app).ok());
  // The fail point answers in place of the insert, so nothing is stored. That is why the same _id
  // can be inserted right after without a duplicate key error.
  absl::Status failed = coll.InsertOne(mongo::Background(), Json(R"({"_id": 1})")).status();
  EXPECT_EQ(failed.code(), absl::StatusCode::kAborted) << failed;
  EXPECT_TRUE(HasErrorLabel(failed, kTransientTransactionError));
  EXPECT_TRUE(coll.InsertOne(mongo::Background(), Json(R"({"_id": 1})")).ok()) << "{times: 1} fails only once";

  Doc block = Json(R"({"configureFailPoint": "failCommand", "mode": {"times": 1}})");
  {
    SubDocBuilder d = block.BeginDocument("data");
    {
      ArrayBuilder names = d.BeginArray("failCommands");
      names.AddUtf8("find");
    }
    // No error code is given this time: the command is held for 200 ms and then runs normally, so
    // the find still returns its document.
    d.AppendBool("blockConnection", true).AppendInt32("blockTimeMS", 200).AppendUtf8("appName", app);
  }
  ASSERT_TRUE(admin.RunCommand(mongo::Background(), block).ok());
  EXPECT_TRUE(Ok(coll.FindOne(mongo::Background(), Json(R"({"_id": 1})"))).has_value());
  // The durations are compared in microseconds: 190000 is 190 ms, a little under the 200 ms block
  // to allow for clock differences.
  EXPECT_GE(slowest_find_us.load(), 190000);
}

// A fail point on commitTransaction for this test's own client (appName), as MongoDB's
// failCommand takes it; `mode` is the JSON of the fail point's mode.
void FailCommits(Database& admin, const std::string& app, std::string_view mode, int code,
                 std::string_view label, std::optional<int> seed = std::nullopt) {
  // The mode is added separately because it varies by caller: a number of times, or a probability
  // with an optional seed. A failed ASSERT at the end leaves just this function, and the calling
  // test goes on, marked as failed.
  Doc command = Json(R"({"configureFailPoint": "failCommand"})");
  command.AppendDocument("mode", Json(mode));
  {
    SubDocBuilder d = command.BeginDocument("data");
    {
      ArrayBuilder names = d.BeginArray("failCommands");
      names.AddUtf8("commitTransaction");
    }
    d.AppendInt32("errorCode", code).AppendUtf8("appName", app);
    // Left out when not given, so the server gets a seed just from the callers that want
    // repeatable draws.
    if (seed) d.AppendInt32("seed", *seed);
    ArrayBuilder labels = d.BeginArray("errorLabels");
    labels.AddUtf8(label);
  }
  absl::StatusOr<Doc> configured = admin.RunCommand(mongo::Background(), command);
  ASSERT_TRUE(configured.ok()) << configured.status();
}

// Turns the fail point off; answers how many commands it failed since it was set.
int64_t FailPointOff(Database& admin) {
  absl::StatusOr<Doc> reply =
      admin.RunCommand(mongo::Background(), Json(R"({"configureFailPoint": "failCommand", "mode": "off"})"));
  EXPECT_TRUE(reply.ok()) << reply.status();
  // -1 cannot equal a real count, so a caller that compares the result fails as well.
  if (!reply.ok()) return -1;
  absl::StatusOr<int64_t> count = reply->GetInt64("count");
  EXPECT_TRUE(count.ok()) << count.status();
  return count.ok() ? *count : -1;
}

TEST(MongoStandinTest, AFailedCommitLeavesNothingAndFreesItsDocuments) {
  std::string app = testing::UniqueDbName("failcommit");
  // A bounded socket time-out: a write left waiting behind the failed transaction fails the test
  // instead of hanging until the server gives up on that transaction.
  absl::StatusOr<std::unique_ptr<Pool>> pool = Pool::Create({
      .uri = testing::MongoUri(),
      .connect_timeout = std::chrono::seconds(5),
      .server_selection_timeout = std::chrono::seconds(10),
      .socket_timeout = std::chrono::seconds(5),
      .app_name = app,
  });
  ASSERT_TRUE(pool.ok()) << pool.status();
  Database admin = (*pool)->GetDatabase("admin");
  Collection docs = (*pool)->GetDatabase(app).GetCollection("docs");
  Ok(docs.InsertOne(mongo::Background(), Json(R"({"_id": 1, "v": 0})")));

  // Set for a single command, so it hits the one commit below. The writes after it do not use
  // commitTransaction and are not affected.
  FailCommits(admin, app, R"({"times": 1})", 112, kTransientTransactionError);
  Session session = Ok((*pool)->StartSession());
  ASSERT_TRUE(session.StartTransaction().ok());
  Ok(docs.UpdateOne(session, Json(R"({"_id": 1})"), Json(R"({"$set": {"v": 1}})")));
  Ok(docs.InsertOne(session, Json(R"({"_id": 2})")));
  absl::Status commit = session.CommitTransaction();
  EXPECT_EQ(ServerErrorCode(commit), 112) << commit;
  EXPECT_TRUE(HasErrorLabel(commit, kTransientTransactionError)) << commit;

  // Both kinds of write must be undone, hence the two checks: the update of an existing document
  // and the insert of a new one.
  EXPECT_EQ(*Ok(docs.FindOne(mongo::Background(), Json(R"({"_id": 1})")))->GetInt32("v"), 0);
  EXPECT_FALSE(Ok(docs.FindOne(mongo::Background(), Json(R"({"_id": 2})"))).has_value());
  // The transaction is over: a plain write to its document goes through at once instead of
  // waiting for a transaction that nobody will end.
  EXPECT_EQ(Ok(docs.UpdateOne(mongo::Background(), Json(R"({"_id": 1})"), Json(R"({"$set": {"v": 7}})"))).modified_count, 1);
  EXPECT_EQ(*Ok(docs.FindOne(mongo::Background(), Json(R"({"_id": 1})")))->GetInt32("v"), 7);
}

TEST(MongoStandinTest, RandomCommitConflictsAreRetriedByWithTransactionAndApplyOnce) {
  std::string app = testing::UniqueDbName("randomcommit");
  // The hook keeps its own share of the counter, so the counter stays valid for as long as the
  // pool may call it.
  auto failed_commits = std::make_shared<std::atomic<int>>(0);
  CommandHooks hooks;
  hooks.failed = [failed_commits](const CommandFinishedEvent& e) {
    if (e.command_name == "commitTransaction") ++*failed_commits;
  };
  std::unique_ptr<Pool> pool = MakePool(std::move(hooks), app);
  ASSERT_NE(pool, nullptr);
  Database admin = pool->GetDatabase("admin");
  Collection counters = pool->GetDatabase(app).GetCollection("counters");
  Collection records = pool->GetDatabase(app).GetCollection("records");
  Ok(counters.InsertOne(mongo::Background(), Json(R"({"_id": "c", "value": {"$numberLong": "0"}})")));

  // Each commit fails with probability 0.5; the seed makes the server draw the same sequence on
  // each run of the test.
  FailCommits(admin, app, R"({"activationProbability": 0.5})", 112, kTransientTransactionError, 11);
  constexpr int kRuns = 20;
  int callbacks = 0;
  Session session = Ok(pool->StartSession());
  for (int i = 0; i < kRuns; ++i) {
    absl::Status status = session.WithTransaction([&](Session& s) -> absl::Status {
      ++callbacks;
      absl::Status inc = counters.UpdateOne(s, Json(R"({"_id": "c"})"), Json(R"({"$inc": {"value": 1}})")).status();
      if (!inc.ok()) return inc;
      Doc record;
      // Each run inserts its own _id. If a commit reported as failed had been applied after all,
      // the rerun would hit a duplicate key and the run would end in an error.
      record.AppendInt32("_id", i);
      return records.InsertOne(s, record).status();
    });
    ASSERT_TRUE(status.ok()) << "run " << i << ": " << status;
  }
  // Compares two independent counts, the server's and that of the client's hook, and also ends the
  // fail point before the closing reads.
  EXPECT_EQ(FailPointOff(admin), failed_commits->load()) << "the fail point counts what it failed";

  EXPECT_EQ(*Ok(counters.FindOne(mongo::Background(), Json(R"({"_id": "c"})")))->GetInt64("value"), kRuns);
  EXPECT_EQ(Ok(records.CountDocuments(mongo::Background(), Doc())), kRuns);
  EXPECT_GT(failed_commits->load(), 0) << "p = 0.5 over at least 20 commits";
  EXPECT_LT(failed_commits->load(), callbacks);
  // Each run ends with one successful commit, and each failed commit adds one more callback. With
  // 15 failures, for example, 20 runs take 35 callbacks.
  EXPECT_EQ(callbacks, kRuns + failed_commits->load()) << "each failed commit reran its callback once";
}

TEST(MongoStandinTest, ActivationProbabilityWithASeedRepeatsItsDraws) {
  std::string app = testing::UniqueDbName("seeded");
  std::unique_ptr<Pool> pool = MakePool({}, app);
  ASSERT_NE(pool, nullptr);
  Database admin = pool->GetDatabase("admin");
  Collection docs = pool->GetDatabase(app).GetCollection("docs");
  // Turns 24 commits into a string with a dot for a success and an x for a failure. Setting the
  // fail point again with the same seed restarts the draws, so two calls with one mode can be
  // compared as text.
  auto outcomes = [&](std::string_view mode) {
    FailCommits(admin, app, mode, 112, kTransientTransactionError, 42);
    std::string seen;
    Session session = Ok(pool->StartSession());
    for (int i = 0; i < 24; ++i) {
      EXPECT_TRUE(session.StartTransaction().ok());
      Ok(docs.InsertOne(session, Doc()));
      seen += session.CommitTransaction().ok() ? '.' : 'x';
    }
    EXPECT_EQ(FailPointOff(admin), std::count(seen.begin(), seen.end(), 'x'));
    return seen;
  };
  std::string first = outcomes(R"({"activationProbability": 0.3})");
  EXPECT_EQ(outcomes(R"({"activationProbability": 0.3})"), first);
  // Both letters have to occur: two strings of only dots or only x would be equal without showing
  // that anything was drawn.
  EXPECT_NE(first.find('x'), std::string::npos) << first;
  EXPECT_NE(first.find('.'), std::string::npos) << first;
  // Both runs left the same number of documents, hence the factor 2: with 17 dots there would be
  // 34. This must be counted before the next two calls, as probability 0 adds another 24.
  EXPECT_EQ(Ok(docs.CountDocuments(mongo::Background(), Doc())),
            2 * static_cast<int64_t>(std::count(first.begin(), first.end(), '.')))
      << "only the commits that went through left documents";
  EXPECT_EQ(outcomes(R"({"activationProbability": 0})"), std::string(24, '.'));
  EXPECT_EQ(outcomes(R"({"activationProbability": 1})"), std::string(24, 'x'));

  // One value above 1, one below 0 and one that is no number. Each must be refused when it is set.
  for (std::string_view bad : {R"({"activationProbability": 1.5})", R"({"activationProbability": -0.1})",
                               R"({"activationProbability": "half"})"}) {
    Doc command = Json(R"({"configureFailPoint": "failCommand", "data": {"failCommands": ["find"]}})");
    command.AppendDocument("mode", Json(bad));
    EXPECT_FALSE(admin.RunCommand(mongo::Background(), command).ok()) << bad;
  }
}

// A getMore that waits for a change is parked: the server answers everyone else meanwhile, and
// a write of another client ends the wait at once.
TEST(MongoStandinTest, AWaitingChangeStreamHoldsNoOneUpAndAnotherClientsWriteEndsTheWait) {
  const std::string app = testing::UniqueDbName("watching");
  std::unique_ptr<Pool> watching = MakePool({}, app);
  std::unique_ptr<Pool> other = MakePool();
  ASSERT_NE(watching, nullptr);
  ASSERT_NE(other, nullptr);
  const std::string db = testing::UniqueDbName("parked");
  // The wait is two minutes on purpose: a write that failed to wake the read would show as a very
  // long test, not as a read that happened to end in time.
  ChangeStream stream = Ok(watching->GetDatabase(db).GetCollection("docs").Watch(
      mongo::Background(), {}, {.max_await_time = std::chrono::minutes(2)}));
  std::optional<absl::StatusOr<std::optional<Doc>>> first_read;
  std::thread reader([&] { first_read = stream.Next(); });
  // The write may come only once the read is parked. Otherwise the event could already be there
  // when the read starts, and the test would not show that a waiting read is woken.
  ASSERT_TRUE(kavrel::testing::Eventually(
      [&] { return mongodb::testing::WaitingChangeStreamReads(*other, app).value_or(0) == 1; }))
      << "the read is parked on the server";
  // Goes through the other client while the first still waits: the parked read must not block the
  // server for others.
  EXPECT_TRUE(other->Ping().ok());
  Ok(other->GetDatabase(db).GetCollection("docs").InsertOne(mongo::Background(), Json(R"({"_id": 7})")));
  // first_read is written by the reader thread, so it may be looked at only after this join.
  reader.join();
  ASSERT_TRUE(first_read.has_value());
  ASSERT_TRUE(first_read->ok()) << first_read->status();
  ASSERT_TRUE(first_read->value().has_value()) << "the first read ends with the write, not its wait";
  EXPECT_EQ(*first_read->value()->GetInt32("documentKey._id"), 7);
}

// The stand-in's change stream fault: a cut connection the driver heals by resuming; an error
// that ends the stream and refuses new ones while it is on; a forgotten history that refuses the
// old token. A destroyed stream kills its server cursor.
TEST(MongoStandinTest, ChangeStreamFaultCutsFailsAndForgetsStreamsOfOneClient) {
  const std::string app = testing::UniqueDbName("streamfault");
  // Declared before the pool, and so destroyed after it: the hook refers to this counter, and the
  // pool may still send killCursors while it shuts down.
  std::atomic<int> killed{0};
  CommandHooks hooks;
  hooks.succeeded = [&](const CommandFinishedEvent& e) {
    bson_iter_t iter;
    // Counts the entries of the cursorsKilled array in the server's reply, so cursors really ended
    // are counted and not the commands sent.
    if (e.command_name == "killCursors" && bson_iter_init_find(&iter, e.reply, "cursorsKilled") &&
        BSON_ITER_HOLDS_ARRAY(&iter)) {
      bson_iter_t child;
      if (bson_iter_recurse(&iter, &child)) {
        while (bson_iter_next(&child)) ++killed;
      }
    }
  };
  std::unique_ptr<Pool> watching = MakePool(std::move(hooks), app);
  std::unique_ptr<Pool> other = MakePool();
  ASSERT_NE(watching, nullptr);
  ASSERT_NE(other, nullptr);
  const std::string db = testing::UniqueDbName("faulted");
  // Two handles on the same collection through different clients. The fault is tied to the app
  // name of the first, so the second can write and watch undisturbed.
  Collection mine = watching->GetDatabase(db).GetCollection("docs");
  Collection theirs = other->GetDatabase(db).GetCollection("docs");
  // Adds the app name to the caller's data and rebuilds the command around it. The mode is copied
  // as an element because it may be a string or a document, and a command without data gets one.
  // It goes out through the other client, which the fault does not target.
  auto fault = [&](std::string_view mode_and_data) {
    Doc command = Json(mode_and_data);
    Doc data = command.GetDocument("data").value_or(Doc());
    data.AppendUtf8("appName", app);
    Doc with_app;
    with_app.AppendElement("mode", *command.Find("mode"));
    with_app.AppendDocument("data", data);
    return mongodb::testing::SetChangeStreamFault(*other, with_app);
  };
  auto parked = [&] {
    return kavrel::testing::Eventually(
        [&] { return mongodb::testing::WaitingChangeStreamReads(*other, app).value_or(0) == 1; });
  };

  {
    ChangeStream stream = Ok(mine.Watch(mongo::Background(), {}, {.max_await_time = std::chrono::minutes(2)}));
    std::optional<absl::StatusOr<std::optional<Doc>>> read;
    std::thread reader([&] { read = stream.Next(); });
    // The read has to be waiting before the fault is set, so that the single use is spent on
    // cutting this read.
    ASSERT_TRUE(parked());
    ASSERT_TRUE(fault(R"({"mode": {"times": 1}, "data": {"closeConnection": true}})").ok());
    // The driver reopens the stream from its token and waits again; the write still reaches it.
    ASSERT_TRUE(parked());
    // The event is written through the other client, after the stream is known to be waiting
    // again; the reader's one Next() call lasts through the cut and returns it.
    Ok(theirs.InsertOne(mongo::Background(), Json(R"({"_id": 1})")));
    reader.join();
    ASSERT_TRUE(read.has_value() && read->ok()) << (read ? read->status() : absl::UnknownError("no read"));
    ASSERT_TRUE(read->value().has_value());
    EXPECT_EQ(*read->value()->GetInt32("documentKey._id"), 1);
    EXPECT_EQ(*fault(R"({"mode": "off"})"), 1) << "one cut";
  }
  // The stream went out of scope at the end of the block above, so its killCursors reply has
  // already passed the hook.
  EXPECT_GE(killed.load(), 1) << "the destroyed stream killed its cursor";

  {
    ChangeStream stream = Ok(mine.Watch(mongo::Background(), {}, {.max_await_time = kShortAwait}));
    // The position from before the faults; it is used twice below, once while the server still
    // knows it and once after it has forgotten.
    std::optional<Doc> token = stream.ResumeToken();
    ASSERT_TRUE(fault(R"({"mode": "alwaysOn", "data": {"errorCode": 6}})").ok());
    absl::StatusOr<std::optional<Doc>> failed = stream.Next();
    // With the fault always on, opening the stream again would meet the same error, so it cannot
    // be healed like the single cut above and reaches the caller.
    EXPECT_EQ(ServerErrorCode(failed.status()), 6) << failed.status();
    EXPECT_EQ(ServerErrorCode(mine.Watch(mongo::Background(), {}).status()), 6) << "no new stream while on";
    EXPECT_TRUE(theirs.Watch(mongo::Background(), {}).ok()) << "other clients' streams are left alone";
    // A lower bound: the failed read and the refused opening are certain, and attempts the driver
    // makes by itself may add to the count.
    EXPECT_GE(*fault(R"({"mode": "off"})"), 2) << "the read and the opening failed";
    // The token is accepted once the fault is off, which shows that the refusal further down comes
    // from the forgotten history and not from the earlier error.
    ChangeStream again = Ok(mine.Watch(mongo::Background(), {}, {.resume_after = token, .max_await_time = kShortAwait}));
    // Forgotten history: the old token is refused, a fresh stream works.
    ASSERT_TRUE(fault(R"({"mode": "off", "data": {"forgetHistory": true}})").ok());
    EXPECT_EQ(ServerErrorCode(mine.Watch(mongo::Background(), {}, {.resume_after = token}).status()), 286);
    EXPECT_TRUE(mine.Watch(mongo::Background(), {}).ok());
  }
}

}  // namespace
}  // namespace kavrel::mongo
