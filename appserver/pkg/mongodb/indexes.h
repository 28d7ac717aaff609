// The indexes of the store's collections: every query that runs again and again (the scheduler's
// polls, the web pages' lists and counts, the lookups of a run) is served by one of them, so its
// work grows with the live or the user's documents, not with the whole collection. Lookups by
// `_id` need none. The list is the one place that says which indexes exist and what each serves;
// `web` and `scheduler` create them at start-up (CreateIndexes), and operators who manage
// indexes by hand find the same list in the README.
//
//   mongodb::CreateIndexes(mongodb::MainDB());   // after InitKavrelDDB, before jobs or routes
//
// Index names are MongoDB's default names ("uid_1_isDeleted_1_lastRunTime_-1"), so an index an
// operator created with the same keys is the same index and creating it again changes nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/query_shape.h"

namespace kavrel::mongodb {

struct IndexDeclaration {
  std::string_view collection;
  std::vector<KeyField> keys;

  // MongoDB's default name: each field and its direction joined by "_".
  std::string Name() const;
  // The key document ({"uid": 1, "lastRunTime": -1}).
  mongo::Doc KeyDoc() const;
};

// Every index the programs create, collection by collection.
const std::vector<IndexDeclaration>& DeclaredIndexes();

// Creates every declared index on `db`'s collections (createIndexes, which changes nothing for
// an index that exists). A failure is logged as "create mongo index %v on %v error , %v" and the
// next index is tried: another program may be creating the same index, or the user may lack the
// right to create indexes, and neither must stop the program. Answers how many failed.
int CreateIndexes(const KavrelMongoDB& db);

}  // namespace kavrel::mongodb
