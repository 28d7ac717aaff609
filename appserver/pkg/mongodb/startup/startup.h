// The store's step of the start-up sequence of `web` and `scheduler`: opens MainDB from the
// `mongodb.*` settings (`url`, `dbName`, `connectTimeout`, `timeout`), creates the declared
// indexes (indexes.h; a failure is logged and start-up goes on) and then installs the id
// sequences. Runs after the settings are loaded, the logger and the constants, and before the
// file-store instances.
//
// When MongoDB cannot be reached or pinged the program stops here (fatal log entry, exit status
// 1) after logging "connect to mongodb error , %v" or "ping mongodb error , %v", within about
// `mongodb.timeout` seconds; nothing after this step runs.
#pragma once

namespace kavrel::configs {
struct MongoSettings;
}  // namespace kavrel::configs

namespace kavrel::mongodb {

// mongodb::InitKavrelDDB(settings), mongodb::CreateIndexes(MainDB()), then id_seq::Init().
void InitStore(const configs::MongoSettings& settings);

}  // namespace kavrel::mongodb
