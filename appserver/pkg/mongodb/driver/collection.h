// A collection handle and its operations. Each operation returns absl::Status/StatusOr, mapped by
// StatusFromBsonError (errors.h).
//
//   Collection seq = db.GetCollection("id_seq", {.write_concern = WriteConcern::Majority(3s)});
//   KAVREL_ASSIGN_OR_RETURN(std::optional<Doc> before,
//       seq.FindOneAndUpdate(filter, update, {.upsert = true,
//                                             .return_document = ReturnDocument::kBefore}));
//
// A document to insert or replace, or an update document, above MongoDB's 16 MiB limit is refused
// before it is sent, with a Status that IsDocumentTooLarge (errors.h) recognises, as are the
// server's own refusals of a document that grew too large.
//
// Every operation takes a Ctx first (ctx.h): the Session to run in, and inside its transaction if
// one is open, or Background() / OutsideTransaction(), with which the operation leases a client of
// its own for the call.
//
// Watch opens a change stream: the collection's changes as they are committed.
//
//   ChangeStreamOptions options{.resume_after = token, .max_await_time = 500ms};
//   KAVREL_ASSIGN_OR_RETURN(ChangeStream changes, tasks.Watch(Background(), {match}, options));
//   while (!stopping) {
//     KAVREL_ASSIGN_OR_RETURN(std::optional<Doc> change, changes.Next());  // waits <= 500 ms
//     token = changes.ResumeToken();
//     if (change) Handle(*change);
//   }
//
// Thread-safety: a Collection is an immutable value (pool, names, options) and may be shared by
// threads; each call leases its own client. Calls taking a Session use that session's client and
// so must come from the thread that owns the session. Every call blocks (see pool.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/driver/ctx.h"
#include "appserver/pkg/mongodb/driver/doc.h"
#include "appserver/pkg/mongodb/driver/pool.h"

extern "C" {
typedef struct _mongoc_change_stream_t mongoc_change_stream_t;
typedef struct _mongoc_cursor_t mongoc_cursor_t;
typedef struct _mongoc_collection_t mongoc_collection_t;
}

namespace kavrel::mongo {

class Session;

// Write concern for writes outside transactions (inside one, the transaction's applies).
struct WriteConcern {
  // w: "majority" when true, else `w`.
  bool majority = false;
  int32_t w = 1;
  std::chrono::milliseconds wtimeout{0};  // 0: wait without limit
  std::optional<bool> journal{};

  static WriteConcern Majority(std::chrono::milliseconds wtimeout) {
    return WriteConcern{.majority = true, .w = 0, .wtimeout = wtimeout, .journal = std::nullopt};
  }
};

struct CollectionOptions {
  std::optional<WriteConcern> write_concern{};  // unset: the client's default (w: 1)
};

struct FindOptions {
  std::optional<Doc> sort{};        // e.g. {"createTime": -1}
  int64_t skip = 0;
  int64_t limit = 0;              // 0: no limit
  std::optional<Doc> projection{};  // e.g. {"mask": 0}
  int32_t batch_size = 0;         // 0: server default
  // Server-side limit on the find and the reading of its results (maxTimeMS); 0: none.
  std::chrono::milliseconds max_time{0};
};

struct FindOneOptions {
  std::optional<Doc> sort{};
  int64_t skip = 0;
  std::optional<Doc> projection{};
};

struct UpdateOptions {
  bool upsert = false;
};

struct UpdateResult {
  int64_t matched_count = 0;
  int64_t modified_count = 0;
  int64_t upserted_count = 0;
  std::optional<Doc> upserted_id{};  // {"_id": value} when the upsert inserted a document
};

struct InsertOneResult {
  Doc id;  // {"_id": value}: the document's own _id or the ObjectId generated for it
};

struct InsertManyResult {
  int64_t inserted_count = 0;
  std::vector<Doc> ids;  // {"_id": value} per document, in input order
};

enum class ReturnDocument { kBefore, kAfter };

struct FindOneAndUpdateOptions {
  std::optional<Doc> sort{};
  std::optional<Doc> projection{};
  bool upsert = false;
  ReturnDocument return_document = ReturnDocument::kBefore;
};

struct FindOneAndDeleteOptions {
  std::optional<Doc> sort{};
  std::optional<Doc> projection{};
};

struct CountOptions {
  int64_t skip = 0;
  int64_t limit = 0;  // 0: no limit
};

struct AggregateOptions {
  int32_t batch_size = 0;
  bool allow_disk_use = false;
};

// Results of a find or aggregate, fetched batch by batch. Move-only; one thread at a time.
// Holds the client it reads from: destroy it before the Session it was opened in, if any.
class Cursor {
 public:
  Cursor(Cursor&& other) noexcept;
  Cursor& operator=(Cursor&& other) noexcept;
  ~Cursor();

  // The next document, std::nullopt at the end, or the error that ended the cursor.
  absl::StatusOr<std::optional<Doc>> Next();
  // All remaining documents.
  absl::StatusOr<std::vector<Doc>> ToVector();

  struct State;  // implementation

 private:
  friend class Collection;
  explicit Cursor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct ChangeStreamOptions {
  // Start after the change this token stands for (an event's "_id", or ResumeToken() of an
  // earlier stream); unset: with the changes committed from now on.
  std::optional<Doc> resume_after{};
  // Update events also carry the whole document as it is when the event is read ("fullDocument":
  // "updateLookup"; null when the document is gone by then).
  bool update_lookup = false;
  // How long one Next waits on the server for a change (the getMore's maxAwaitTimeMS). Keep it
  // well below the pool's socket time-out, and short enough for a caller that must stop.
  std::chrono::milliseconds max_await_time{1000};
  int32_t batch_size = 0;  // 0: the server's default
};

// A change stream (Collection::Watch): a collection's changes in commit order, each an event
// document with "_id" (its resume token), "operationType" ("insert", "update", "replace",
// "delete", "drop", "invalidate", ...), "ns", "documentKey", "fullDocument", ... as the server
// sends them, after the caller's pipeline. Move-only; one thread at a time. Holds the client it
// reads from until destroyed, and kills its server cursor then.
//
// After a network error, or a server error that the server marks resumable, libmongoc reopens the
// stream by itself from its last token before Next returns; an error that Next returns has ended
// the stream for good: open a new one (from ResumeToken(), or from now on).
class ChangeStream {
 public:
  ChangeStream(ChangeStream&& other) noexcept;
  ChangeStream& operator=(ChangeStream&& other) noexcept;
  ~ChangeStream();

  // The next event; std::nullopt when none came within max_await_time (call again), or the error
  // that ended the stream. An "invalidate" event (the collection was dropped or renamed) is the
  // last: the server closes the stream after it, whether or not the pipeline passed it on.
  absl::StatusOr<std::optional<Doc>> Next();

  // Where the stream stands: the token to resume after everything Next has returned, also past
  // changes that the pipeline filtered out. std::nullopt before the server sent any.
  std::optional<Doc> ResumeToken() const;

  struct State;  // implementation

 private:
  friend class Collection;
  explicit ChangeStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Collection {
 public:
  Collection(Pool* pool, std::string database, std::string name, CollectionOptions options);

  const std::string& database_name() const { return database_; }
  const std::string& name() const { return name_; }

  // Inserts `doc`; an ObjectId `_id` is put first when the document has none.
  absl::StatusOr<InsertOneResult> InsertOne(Ctx ctx, const Doc& doc) const;
  // Ordered insert; stops at the first failing document.
  absl::StatusOr<InsertManyResult> InsertMany(Ctx ctx, const std::vector<Doc>& docs) const;

  absl::StatusOr<std::optional<Doc>> FindOne(Ctx ctx, const Doc& filter, const FindOneOptions& options = {}) const;
  absl::StatusOr<Cursor> Find(Ctx ctx, const Doc& filter, const FindOptions& options = {}) const;
  absl::StatusOr<std::vector<Doc>> FindAll(Ctx ctx, const Doc& filter, const FindOptions& options = {}) const;

  // `update` holds update operators ($set, $inc, $unset, $push, ...).
  absl::StatusOr<UpdateResult> UpdateOne(Ctx ctx, const Doc& filter, const Doc& update,
                                         const UpdateOptions& options = {}) const;
  absl::StatusOr<UpdateResult> UpdateMany(Ctx ctx, const Doc& filter, const Doc& update,
                                          const UpdateOptions& options = {}) const;
  // `replacement` is a whole document without operators.
  absl::StatusOr<UpdateResult> ReplaceOne(Ctx ctx, const Doc& filter, const Doc& replacement,
                                          const UpdateOptions& options = {}) const;

  // findAndModify: the document before or after the update, std::nullopt when none matched (and
  // no upsert, or an upsert with kBefore).
  absl::StatusOr<std::optional<Doc>> FindOneAndUpdate(Ctx ctx, const Doc& filter, const Doc& update,
                                                      const FindOneAndUpdateOptions& options = {}) const;
  absl::StatusOr<std::optional<Doc>> FindOneAndDelete(Ctx ctx, const Doc& filter,
                                                      const FindOneAndDeleteOptions& options = {}) const;

  // Return the number of documents deleted.
  absl::StatusOr<int64_t> DeleteOne(Ctx ctx, const Doc& filter) const;
  absl::StatusOr<int64_t> DeleteMany(Ctx ctx, const Doc& filter) const;

  absl::StatusOr<int64_t> CountDocuments(Ctx ctx, const Doc& filter, const CountOptions& options = {}) const;

  // `pipeline` is the list of stages, e.g. {$match: ...}, {$group: ...}.
  absl::StatusOr<Cursor> Aggregate(Ctx ctx, const std::vector<Doc>& pipeline,
                                   const AggregateOptions& options = {}) const;
  absl::StatusOr<std::vector<Doc>> AggregateAll(Ctx ctx, const std::vector<Doc>& pipeline,
                                                const AggregateOptions& options = {}) const;

  // Opens a change stream on this collection: `pipeline` stages ($match, $project, ...) run on the
  // server over each event. Not inside a transaction. Fails when the server has no change
  // streams (not a replica set), or cannot start from `options.resume_after` (too old: error
  // 286 ChangeStreamHistoryLost; not a token: 260).
  absl::StatusOr<ChangeStream> Watch(Ctx ctx, const std::vector<Doc>& pipeline,
                                     const ChangeStreamOptions& options = {}) const;

  // The distinct values of `field` among documents matching `filter`, as an array document.
  absl::StatusOr<Doc> Distinct(Ctx ctx, std::string_view field, const Doc& filter) const;

  // createIndexes with one index; `keys` e.g. {"uid": 1, "createTime": -1}.
  absl::Status CreateIndex(const Doc& keys, std::string_view name, bool unique = false) const;
  // Drops the collection; a missing collection is not an error.
  absl::Status Drop() const;

 private:
  Pool* pool_;
  std::string database_;
  std::string name_;
  CollectionOptions options_;
};

}  // namespace kavrel::mongo
