// The store's step of the start-up sequence of `web` and `scheduler`: opens MainDB from the
// configuration (`mongodb.url`, `mongodb.dbName`, `mongodb.connectTimeout`, `mongodb.timeout`),
// creates the declared indexes (indexes.h; a failure is logged and start-up goes on) and then
// installs the id sequences. Runs after the configuration store, the logger, the
// constants and (in `web`) the broker client, and before the file-store instances.
//
// When MongoDB cannot be reached or pinged the program stops here (fatal log entry, exit status
// 1) after logging "connect to mongodb error , %v" or "ping mongodb error , %v", within about
// `mongodb.timeout` seconds; nothing after this step runs.
#pragma once

namespace kavrel::mongodb {

// mongodb::InitKavrelDDB(), mongodb::CreateIndexes(MainDB()), then id_seq::Init().
void InitStore();

}  // namespace kavrel::mongodb
