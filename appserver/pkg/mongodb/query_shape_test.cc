/*
 * Checks the reduction of commands to shapes, the document form of a shape, and the choice of an
 * index. Commands and index keys are written as JSON and parsed by Json, so they read as they
 * would be sent. Two of the tests are tables whose rows carry a name that is printed on failure; a
 * new rule is covered by adding a row. No server is needed, as everything runs on in-memory
 * documents.
 */
#include "appserver/pkg/mongodb/query_shape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrel::mongodb {
namespace {

// Uses EXPECT because ASSERT macros cannot be used in a function that returns a value. A parse
// failure is reported with the text, and the empty document lets the test carry on.
mongo::Doc Json(const std::string& text) {
  absl::StatusOr<mongo::Doc> doc = mongo::Doc::FromJson(text);
  EXPECT_TRUE(doc.ok()) << text;
  return doc.ok() ? *std::move(doc) : mongo::Doc();
}

// Comparing text makes a failed row readable, and comparing whole vectors also checks the number
// and order of the queries.
std::vector<std::string> Texts(const mongo::Doc& command) {
  std::vector<std::string> out;
  for (const QueryShape& s : QueryShapesOf(command)) out.push_back(s.ToString());
  return out;
}

TEST(QueryShapeTest, CommandsReduceToTheirQueries) {
  struct Case {
    std::string name;
    std::string command;
    std::vector<std::string> shapes;
  };
  // In the "operators" row, e holds a document whose first key has no dollar sign and f holds an
  // array, so both count as equalities, while $exists puts d in other. In the row where an
  // equality wins, a is seen as equality and as $ne, and only eq{a} remains. Rows with an empty
  // shapes list expect the command to yield no query at all.
  const std::vector<Case> cases = {
      {"find with sort",
       R"({"find": "units", "filter": {"status": "Pending", "isDeleted": false, "_id": {"$nin": [1]}},
           "sort": {"_id": 1}, "limit": 10, "lsid": {"id": 1}})",
       {"units find eq{isDeleted,status} other{_id} sort{_id:1}"}},
      {"operators",
       R"({"find": "t", "filter": {"a": {"$in": [1, 2]}, "b": {"$eq": 3}, "c": {"$gte": 1, "$lt": 9},
           "d": {"$exists": true}, "e": {"x": 1}, "f": [1, 2]}})",
       {"t find eq{a,b,e,f} range{c} other{d}"}},
      {"an equality wins over other conditions of the field",
       R"({"find": "t", "filter": {"$and": [{"a": 1}, {"a": {"$ne": 2}}, {"b": {"$gt": 1}}]}})",
       {"t find eq{a} range{b}"}},
      {"disjunctions and negations narrow nothing",
       R"({"find": "t", "filter": {"u": 1, "$or": [{"a": 1}, {"b": 2}], "$nor": [{"c": 1}]}})",
       {"t find eq{u} other{a,b,c}"}},
      {"count as aggregate",
       R"({"aggregate": "t", "pipeline": [{"$match": {"uid": "x"}}, {"$skip": 1},
           {"$group": {"_id": 1, "n": {"$sum": 1}}}], "cursor": {}})",
       {"t aggregate eq{uid}"}},
      {"aggregate with sort", R"({"aggregate": "t", "pipeline": [{"$match": {"uid": "x"}}, {"$sort": {"t": -1}}]})",
       {"t aggregate eq{uid} sort{t:-1}"}},
      {"legacy count", R"({"count": "t", "query": {"uid": "x"}})", {"t count eq{uid}"}},
      {"distinct", R"({"distinct": "t", "key": "a", "query": {"uid": "x"}})", {"t distinct eq{uid}"}},
      {"findAndModify",
       R"({"findAndModify": "p", "query": {"userId": "u", "balance": {"$gt": 0}},
           "sort": {"expiredTime": 1}, "update": {"$inc": {"balance": -1}}})",
       {"p findAndModify eq{userId} range{balance} sort{expiredTime:1}"}},
      {"update statements",
       R"({"update": "u", "updates": [{"q": {"_id": 1}, "u": {"$set": {"a": 1}}},
                                      {"q": {"executionId": "e"}, "u": {"$set": {"a": 1}}, "multi": true}]})",
       {"u update eq{_id}", "u update eq{executionId}"}},
      {"delete statements", R"({"delete": "s", "deletes": [{"q": {"_id": "t"}, "limit": 1}]})",
       {"s delete eq{_id}"}},
      {"empty filter", R"({"find": "tags", "filter": {}})", {"tags find eq{}"}},
      {"no query", R"({"insert": "t", "documents": [{"a": 1}]})", {}},
      {"a change stream reads the change history, not the collection",
       R"({"aggregate": "t", "pipeline": [{"$changeStream": {}}, {"$match": {"operationType": "insert"}}],
           "cursor": {}})",
       {}},
      {"no collection", R"({"getMore": {"$numberLong": "5"}, "collection": "t"})", {}},
      {"transactions", R"({"commitTransaction": 1})", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Texts(Json(c.command)), c.shapes) << c.name;
  }
}

TEST(QueryShapeTest, DocumentFormRoundTrips) {
  for (const QueryShape& shape :
       QueryShapesOf(Json(R"({"find": "t", "filter": {"a": 1, "b": {"$lt": 2}, "c": {"$ne": 1}},
                              "sort": {"d": -1, "e": 1}})"))) {
    absl::StatusOr<QueryShape> back = QueryShape::FromDoc(shape.ToDoc());
    // Must be an ASSERT, since the next line dereferences back.
    ASSERT_TRUE(back.ok()) << back.status();
    EXPECT_EQ(*back, shape);
    // The field a may appear as an entry of the equality list, but not as a key with its value
    // from the filter.
    EXPECT_EQ(shape.ToDoc().ToJson().find("\"a\": 1"), std::string::npos) << "no values kept";
  }
}

TEST(QueryShapeTest, ServedByAnIndexLeadingWithEqualityThenSort) {
  // at(0) throws if a command yields no query, so a mistaken row fails instead of reading past the
  // end.
  auto shape = [](const std::string& command) { return QueryShapesOf(Json(command)).at(0); };
  auto index = [](const std::string& key) { return IndexKeysOf(Json(key)); };
  // Shared by all rows below. The _id index is not needed for lookups by _id, which ServingIndex
  // answers by itself, but it serves the sort on _id alone, read backwards for _id:-1.
  const std::vector<std::vector<KeyField>> indexes = {
      index(R"({"_id": 1})"),
      index(R"({"uid": 1, "isDeleted": 1, "lastRunTime": -1})"),
      index(R"({"status": 1, "isDeleted": 1, "_id": 1})"),
      index(R"({"updateTime": 1})"),
  };
  struct Case {
    std::string name;
    std::string command;
    bool served;
  };
  // In "a field between equality and sort" only uid is pinned, so the sort is compared with the
  // index's second key, isDeleted, and fails. In "an equality the index lacks" three fields are
  // pinned, and the first three keys of the uid index are uid, isDeleted and lastRunTime, which is
  // a different set from the one holding agentName. "Equality not leading" fails because no index
  // starts with isDeleted.
  const std::vector<Case> cases = {
      {"by _id", R"({"find": "t", "filter": {"_id": 5, "anything": 1}})", true},
      {"by _id list", R"({"find": "t", "filter": {"_id": {"$in": [1, 2]}}})", true},
      {"equality in another order, then sort",
       R"({"find": "t", "filter": {"isDeleted": false, "uid": "u"}, "sort": {"lastRunTime": -1}})", true},
      {"sort reversed", R"({"find": "t", "filter": {"isDeleted": false, "uid": "u"}, "sort": {"lastRunTime": 1}})",
       true},
      {"equality prefix without sort", R"({"find": "t", "filter": {"isDeleted": false, "uid": "u"}})", true},
      {"pinned field in the sort", R"({"find": "t", "filter": {"status": "P", "isDeleted": false},
           "sort": {"status": 1, "_id": 1}})", true},
      {"a field between equality and sort",
       R"({"find": "t", "filter": {"uid": "u"}, "sort": {"lastRunTime": -1}})", false},
      {"equality not leading", R"({"find": "t", "filter": {"isDeleted": false}})", false},
      {"an equality the index lacks",
       R"({"find": "t", "filter": {"isDeleted": false, "uid": "u", "agentName": "x"}})", false},
      {"mixed directions", R"({"find": "t", "filter": {"status": "P", "isDeleted": false},
           "sort": {"_id": 1, "x": -1}})", false},
      {"sort by _id alone", R"({"find": "t", "filter": {}, "sort": {"_id": -1}})", true},
      {"range alone", R"({"find": "t", "filter": {"updateTime": {"$gte": 1}}})", true},
      {"range on an unindexed field", R"({"find": "t", "filter": {"createTime": {"$gte": 1}}})", false},
      {"whole collection", R"({"find": "t", "filter": {}})", false},
      {"only other conditions", R"({"find": "t", "filter": {"status": {"$ne": "x"}}})", false},
  };
  for (const Case& c : cases) {
    // Checks only whether some index serves the shape, not which one was chosen.
    EXPECT_EQ(IsServed(shape(c.command), indexes), c.served) << c.name;
  }
}

}  // namespace
}  // namespace kavrel::mongodb
