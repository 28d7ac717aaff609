/*
 * Connects first, because CreateIndexes works on the database MainDB returns; the id sequences are
 * set up last.
 */
#include "appserver/pkg/mongodb/startup/startup.h"

#include "appserver/pkg/id_seq/id_seq.h"
#include "appserver/pkg/mongodb/indexes.h"
#include "appserver/pkg/mongodb/mongodb.h"

namespace kavrel::mongodb {

void InitStore(const configs::MongoSettings& settings) {
  InitKavrelDDB(settings);
  CreateIndexes(MainDB());
  id_seq::Init();
}

}  // namespace kavrel::mongodb
