/*
 * Runs reads, writes, aggregations, change streams and index work on one MongoDB collection
 * through libmongoc. An operation checks its input, has Target supply a client, a collection
 * handle and an options document, adds its own options, makes the driver call and turns a failure
 * into a status. One-shot calls give the leased client back when they return. Find, Aggregate and
 * Watch instead move the lease and the handle into the state of the object they return, which
 * keeps the client until it is destroyed.
 */
#include "appserver/pkg/mongodb/driver/collection.h"

#include <mongoc/mongoc.h>

#include <utility>

#include "absl/strings/str_cat.h"
#include "appserver/pkg/mongodb/driver/errors.h"
#include "appserver/pkg/mongodb/driver/internal/convert.h"
#include "appserver/pkg/mongodb/driver/internal/wrappers.h"
#include "appserver/pkg/mongodb/driver/session.h"

namespace kavrel::mongo {

// Members in teardown order reversed: the cursor goes first, then its collection, then the client
// returns to the pool (libmongoc: cursor -> session -> client).
struct Cursor::State {
  ClientLease lease;  // empty when the cursor runs in a session, which owns the client
  internal::CollectionPtr collection;
  internal::CursorPtr cursor;
};

// In the same teardown order as Cursor::State.
struct ChangeStream::State {
  // Empty when the stream was opened in a session. Otherwise the stream holds a pooled client for
  // its whole life, so a long-running watch takes one client away from other callers.
  ClientLease lease;
  internal::CollectionPtr collection;
  internal::ChangeStreamPtr stream;
};

namespace {

// A document to insert or replace, or an update, above what the server stores: refused before it
// is sent, whatever the server would say (and a server need not refuse an update's argument until
// the resulting document is written).
absl::Status CheckSize(const Doc& doc) { return CheckDocumentSize(doc.native()->len); }

// What one operation runs on: the session's client, or a client leased for the call; a collection
// handle on it carrying the handle's write concern; and an options document holding the session
// id when there is a session.
struct OpTarget {
  // Declared first so that it is destroyed last: the collection handle points into the client and
  // must be gone before the client returns to the pool.
  ClientLease lease;
  internal::CollectionPtr collection;
  internal::BsonPtr opts;
};

// The context decides which client is used. A session is bound to the client that started it, so
// its operations have to run there and the pool is not touched; without a session a client is
// leased. On failure nothing stays held, since the partly filled target cleans up after itself.
absl::StatusOr<OpTarget> Target(Pool* pool, const std::string& database, const std::string& name,
                                const CollectionOptions& options, const Ctx& ctx,
                                const char* operation) {
  OpTarget target;
  // Created in both cases, so callers can append their options without checking for null.
  target.opts.reset(bson_new());
  mongoc_client_t* client = nullptr;
  if (Session* session = ctx.session()) {
    client = session->client();
    bson_error_t error;
    // Adds the session id to the options. Passing these options on is what places an operation in
    // the session and its transaction; a call made without them would run outside it, even on the
    // same client.
    if (!mongoc_client_session_append(session->native(), target.opts.get(), &error)) {
      return StatusFromBsonError(error);
    }
  } else {
    internal::CheckSessionlessCall(ctx, operation);
    absl::StatusOr<ClientLease> lease = pool->Acquire();
    if (!lease.ok()) return lease.status();
    // Kept in the target so that the client stays leased until the caller has finished with it,
    // not just until this function returns.
    target.lease = *std::move(lease);
    client = target.lease.native();
  }
  // A new handle for each call, without a round trip to the server. A write concern set on it
  // therefore does not reach other operations on the same client.
  target.collection.reset(mongoc_client_get_collection(client, database.c_str(), name.c_str()));
  if (options.write_concern) {
    // libmongoc leaves a collection's default write concern out of commands inside a transaction,
    // where only the transaction's applies.
    internal::WriteConcernPtr wc = internal::MakeWriteConcern(*options.write_concern);
    // libmongoc copies the write concern, so wc may be freed at the end of this block.
    mongoc_collection_set_write_concern(target.collection.get(), wc.get());
  }
  return target;
}

// A reply document for the *_with_opts calls, which initialise it again themselves. Starting from
// an empty inline bson_t (no heap storage) makes that overwrite harmless, and the destructor safe
// whether or not the call got that far.
struct Reply {
  bson_t doc = BSON_INITIALIZER;
  Reply() = default;
  ~Reply() { bson_destroy(&doc); }
  // A copy would share the heap buffer of doc, and both destructors would free it.
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  bson_t* out() { return &doc; }
};

// Accepts a 32-bit or 64-bit integer or a double, since a count need not come as one fixed type. A
// missing or non-numeric field gives 0, as with an unacknowledged write, whose reply has no
// counts.
int64_t ReplyInt(const bson_t* reply, const char* key) {
  bson_iter_t iter;
  if (bson_iter_init_find(&iter, reply, key) && BSON_ITER_HOLDS_NUMBER(&iter)) {
    return bson_iter_as_int64(&iter);
  }
  return 0;
}

UpdateResult ParseUpdateReply(const bson_t* reply) {
  UpdateResult result;
  result.matched_count = ReplyInt(reply, "matchedCount");
  result.modified_count = ReplyInt(reply, "modifiedCount");
  result.upserted_count = ReplyInt(reply, "upsertedCount");
  bson_iter_t iter;
  // The upserted id may be of any BSON type, so it is wrapped as {_id: value} instead of being
  // converted.
  if (bson_iter_init_find(&iter, reply, "upsertedId")) {
    Doc id;
    id.AppendElement("_id", Element(iter));
    result.upserted_id = std::move(id);
    // The id alone proves an insert: a reply with matchedCount 0, an upsertedId and no
    // upsertedCount gives matched 0 and upserted 1.
    if (result.upserted_count == 0) result.upserted_count = 1;
  }
  return result;
}

// `doc` with an ObjectId _id in front when it has none, so the caller learns the id.
Doc WithId(const Doc& doc, Doc& id_out) {
  bson_iter_t iter;
  // An _id of any type counts, and the document is then stored with its fields in their given
  // order. id_out is appended to, so it must come in empty.
  if (bson_iter_init_find(&iter, doc.native(), "_id")) {
    id_out.AppendElement("_id", Element(iter));
    return doc;
  }
  ObjectId id = ObjectId::Generate();
  id_out.AppendObjectId("_id", id);
  Doc with_id;
  // For {a: 1} this gives {_id: <new id>, a: 1}, while id_out holds just the _id field.
  with_id.AppendObjectId("_id", id).Concat(doc);
  return with_id;
}

absl::Status AppendFindOptions(bson_t* opts, const std::optional<Doc>& sort, int64_t skip,
                               int64_t limit, const std::optional<Doc>& projection,
                               int32_t batch_size) {
  // Checked before anything is appended. Zero means "not set" for all three: the option is left
  // out below and the server's default applies.
  if (skip < 0 || limit < 0 || batch_size < 0) {
    return absl::InvalidArgumentError("skip, limit and batch size must not be negative");
  }
  if (sort) BSON_APPEND_DOCUMENT(opts, "sort", sort->native());
  if (projection) BSON_APPEND_DOCUMENT(opts, "projection", projection->native());
  if (skip > 0) BSON_APPEND_INT64(opts, "skip", skip);
  if (limit > 0) BSON_APPEND_INT64(opts, "limit", limit);
  if (batch_size > 0) BSON_APPEND_INT32(opts, "batchSize", batch_size);
  return absl::OkStatus();
}

}  // namespace

// ------------------------------------------------------------------------------ Cursor

Cursor::Cursor(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here, not in the class, because deleting the state
// needs its full definition. Moving hands over the state pointer and leaves the source empty,
// which Next reports as a failed precondition.
Cursor::Cursor(Cursor&& other) noexcept = default;
Cursor& Cursor::operator=(Cursor&& other) noexcept = default;
Cursor::~Cursor() = default;

// Gives a document, an empty optional at the end of the results, or an error. Callers must check
// the status first and the optional second.
absl::StatusOr<std::optional<Doc>> Cursor::Next() {
  if (!state_ || !state_->cursor) return absl::FailedPreconditionError("cursor was moved from");
  const bson_t* doc = nullptr;
  // libmongoc owns doc and may overwrite it on the next call, so the caller gets a copy.
  if (mongoc_cursor_next(state_->cursor.get(), &doc)) return Doc::CopyNative(doc);
  bson_error_t error;
  const bson_t* reply = nullptr;
  // False from mongoc_cursor_next means either the end or a failure; asking for the error is what
  // tells them apart. The reply also belongs to the cursor, so it is used here and not freed.
  if (mongoc_cursor_error_document(state_->cursor.get(), &error, &reply)) {
    return StatusFromBsonError(error, reply);
  }
  return std::optional<Doc>();
}

// Reads whatever the cursor has not returned yet. When a later batch fails, the documents already
// read are dropped and the error is returned, so a caller does not mistake part of a result for
// the whole.
absl::StatusOr<std::vector<Doc>> Cursor::ToVector() {
  std::vector<Doc> docs;
  while (true) {
    absl::StatusOr<std::optional<Doc>> next = Next();
    if (!next.ok()) return next.status();
    if (!next->has_value()) return docs;
    // The first star opens the status, the second the optional; both were checked above.
    docs.push_back(std::move(**next));
  }
}

// ------------------------------------------------------------------------------ ChangeStream

ChangeStream::ChangeStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChangeStream::ChangeStream(ChangeStream&& other) noexcept = default;
ChangeStream& ChangeStream::operator=(ChangeStream&& other) noexcept = default;
ChangeStream::~ChangeStream() = default;

// Unlike with Cursor, an empty optional is not the end: no event arrived within the wait, and the
// caller may ask again. An error means the stream has failed beyond the driver's own attempt to
// resume it.
absl::StatusOr<std::optional<Doc>> ChangeStream::Next() {
  if (!state_ || !state_->stream) return absl::FailedPreconditionError("change stream was moved from");
  const bson_t* event = nullptr;
  if (mongoc_change_stream_next(state_->stream.get(), &event)) return Doc::CopyNative(event);
  bson_error_t error;
  const bson_t* reply = nullptr;
  if (mongoc_change_stream_error_document(state_->stream.get(), &error, &reply)) {
    return StatusFromBsonError(error, reply);
  }
  return std::optional<Doc>();
}

std::optional<Doc> ChangeStream::ResumeToken() const {
  if (!state_ || !state_->stream) return std::nullopt;
  // The token belongs to the stream and changes as the stream advances, so it is copied. Passed as
  // resume_after to a later Watch, the copy continues after that point. There may be no token yet,
  // which gives an empty optional.
  const bson_t* token = mongoc_change_stream_get_resume_token(state_->stream.get());
  if (token == nullptr) return std::nullopt;
  return Doc::CopyNative(token);
}

// ------------------------------------------------------------------------------ Collection

Collection::Collection(Pool* pool, std::string database, std::string name, CollectionOptions options)
    : pool_(pool), database_(std::move(database)), name_(std::move(name)), options_(std::move(options)) {}

// Declares `var` for the rest of the scope, or returns Target's error from the enclosing method,
// so it fits methods that return a status or a StatusOr. It expands to several statements and
// cannot be the unbraced body of an if. `var` refers into `var##_or`, which owns the lease.
#define KAVREL_TARGET(var, ctx, op)                                                 \
  absl::StatusOr<OpTarget> var##_or = Target(pool_, database_, name_, options_, ctx, op); \
  if (!var##_or.ok()) return var##_or.status();                                     \
  OpTarget& var = *var##_or

absl::StatusOr<InsertOneResult> Collection::InsertOne(Ctx ctx, const Doc& doc) const {
  // Comes before the target, so an oversized document is refused without waiting for a pooled
  // client.
  if (absl::Status size = CheckSize(doc); !size.ok()) return size;
  KAVREL_TARGET(target, ctx, "insert");
  InsertOneResult result;
  // Fills result.id before the insert is sent; the caller sees it only when the insert succeeds.
  Doc to_insert = WithId(doc, result.id);
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_insert_one(target.collection.get(), to_insert.native(), target.opts.get(),
                                    reply.out(), &error)) {
    return StatusFromBsonError(error, &reply.doc);
  }
  return result;
}

absl::StatusOr<InsertManyResult> Collection::InsertMany(Ctx ctx, const std::vector<Doc>& docs) const {
  InsertManyResult result;
  // The server refuses an insert without documents, so an empty list ends here as a success,
  // without leasing a client.
  if (docs.empty()) return result;
  std::vector<Doc> to_insert;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"  // bson_t's alignment, CDRIVER-3378
  std::vector<const bson_t*> pointers;
#pragma GCC diagnostic pop
  to_insert.reserve(docs.size());
  for (const Doc& doc : docs) {
    // One oversized document stops the whole call before anything is sent, so none of the others
    // is stored.
    if (absl::Status size = CheckSize(doc); !size.ok()) return size;
    Doc id;
    to_insert.push_back(WithId(doc, id));
    // Ids are kept in input order: ids[i] belongs to docs[i].
    result.ids.push_back(std::move(id));
  }
  // Addresses are taken once to_insert is complete, so no later push_back can move a document away
  // from its pointer. The vector must stay unchanged until the driver call returns.
  for (const Doc& doc : to_insert) pointers.push_back(doc.native());
  KAVREL_TARGET(target, ctx, "insert");
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_insert_many(target.collection.get(), pointers.data(), pointers.size(),
                                     target.opts.get(), reply.out(), &error)) {
    // The insert is ordered and stops at the first failing document. Outside a transaction, the
    // documents ahead of it stay stored although the call returns an error.
    return StatusFromBsonError(error, &reply.doc);
  }
  result.inserted_count = ReplyInt(&reply.doc, "insertedCount");
  return result;
}

absl::StatusOr<Cursor> Collection::Find(Ctx ctx, const Doc& filter, const FindOptions& options) const {
  KAVREL_TARGET(target, ctx, "find");
  absl::Status valid = AppendFindOptions(target.opts.get(), options.sort, options.skip,
                                         options.limit, options.projection, options.batch_size);
  if (!valid.ok()) return valid;
  if (options.max_time.count() > 0) {
    // Limits how long the server may work on the query; zero leaves the option out, and with it
    // the limit.
    BSON_APPEND_INT64(target.opts.get(), "maxTimeMS", options.max_time.count());
  }
  auto state = std::make_unique<Cursor::State>();
  // From here the cursor's state owns the client and the handle, so target going out of scope does
  // not return the client while the cursor still needs it. In a session the lease is already
  // empty, and the session must outlive the cursor.
  state->lease = std::move(target.lease);
  state->collection = std::move(target.collection);
  // Nothing is sent yet; the query goes out with the first Next. libmongoc copies the filter and
  // the options, so both may be freed after this call.
  state->cursor.reset(mongoc_collection_find_with_opts(state->collection.get(), filter.native(),
                                                       target.opts.get(), nullptr));
  bson_error_t error;
  // Option errors are reported at once; server errors with the first Next().
  if (mongoc_cursor_error(state->cursor.get(), &error)) return StatusFromBsonError(error);
  return Cursor(std::move(state));
}

absl::StatusOr<std::vector<Doc>> Collection::FindAll(Ctx ctx, const Doc& filter,
                                                     const FindOptions& options) const {
  absl::StatusOr<Cursor> cursor = Find(ctx, filter, options);
  if (!cursor.ok()) return cursor.status();
  // The cursor is local, so a leased client is back in the pool by the time the caller gets the
  // documents.
  return cursor->ToVector();
}

absl::StatusOr<std::optional<Doc>> Collection::FindOne(Ctx ctx, const Doc& filter,
                                                       const FindOneOptions& options) const {
  // A limit of 1 lets the server finish with the first batch. With no match Next returns an empty
  // optional, which passes through as the result.
  FindOptions find{.sort = options.sort, .skip = options.skip, .limit = 1,
                   .projection = options.projection, .batch_size = 0};
  absl::StatusOr<Cursor> cursor = Find(ctx, filter, find);
  if (!cursor.ok()) return cursor.status();
  return cursor->Next();
}

namespace {

using UpdateFn = bool (*)(mongoc_collection_t*, const bson_t*, const bson_t*, const bson_t*, bson_t*,
                          bson_error_t*);

// The three libmongoc calls for updating one, updating many and replacing share a signature, so
// they differ here just by the function pointer. Appends to target.opts, so a target serves one
// call.
absl::StatusOr<UpdateResult> RunUpdate(UpdateFn fn, OpTarget& target, const Doc& filter,
                                       const Doc& update, const UpdateOptions& options) {
  if (options.upsert) BSON_APPEND_BOOL(target.opts.get(), "upsert", true);
  Reply reply;
  bson_error_t error;
  if (!fn(target.collection.get(), filter.native(), update.native(), target.opts.get(), reply.out(),
          &error)) {
    return StatusFromBsonError(error, &reply.doc);
  }
  return ParseUpdateReply(&reply.doc);
}

}  // namespace

absl::StatusOr<UpdateResult> Collection::UpdateOne(Ctx ctx, const Doc& filter, const Doc& update,
                                                   const UpdateOptions& options) const {
  if (absl::Status size = CheckSize(update); !size.ok()) return size;
  // "update" is also the name ReplaceOne passes, since a replacement is sent as an update command.
  // The name goes to the check Target makes when there is no session.
  KAVREL_TARGET(target, ctx, "update");
  return RunUpdate(mongoc_collection_update_one, target, filter, update, options);
}

absl::StatusOr<UpdateResult> Collection::UpdateMany(Ctx ctx, const Doc& filter, const Doc& update,
                                                    const UpdateOptions& options) const {
  if (absl::Status size = CheckSize(update); !size.ok()) return size;
  KAVREL_TARGET(target, ctx, "update");
  return RunUpdate(mongoc_collection_update_many, target, filter, update, options);
}

absl::StatusOr<UpdateResult> Collection::ReplaceOne(Ctx ctx, const Doc& filter, const Doc& replacement,
                                                    const UpdateOptions& options) const {
  if (absl::Status size = CheckSize(replacement); !size.ok()) return size;
  KAVREL_TARGET(target, ctx, "update");
  return RunUpdate(mongoc_collection_replace_one, target, filter, replacement, options);
}

namespace {

absl::StatusOr<std::optional<Doc>> RunFindAndModify(OpTarget& target, const Doc& filter,
                                                    mongoc_find_and_modify_opts_t* fam) {
  // Options for this command travel inside fam, so the session id has to be copied there; without
  // it the command would run outside the caller's transaction.
  if (!bson_empty(target.opts.get())) mongoc_find_and_modify_opts_append(fam, target.opts.get());
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_find_and_modify_with_opts(target.collection.get(), filter.native(), fam,
                                                   reply.out(), &error)) {
    return StatusFromBsonError(error, &reply.doc);
  }
  bson_iter_t iter;
  // When no document matched, "value" is null, not a document, and the result is empty. The same
  // happens when an upsert inserted a new document and the caller asked for the state before the
  // update, because there was none.
  if (bson_iter_init_find(&iter, &reply.doc, "value") && BSON_ITER_HOLDS_DOCUMENT(&iter)) {
    absl::StatusOr<Doc> value = Element(iter).AsDocument();
    if (!value.ok()) return value.status();
    return std::optional<Doc>(std::move(*value));
  }
  return std::optional<Doc>();
}

}  // namespace

absl::StatusOr<std::optional<Doc>> Collection::FindOneAndUpdate(
    Ctx ctx, const Doc& filter, const Doc& update, const FindOneAndUpdateOptions& options) const {
  if (absl::Status size = CheckSize(update); !size.ok()) return size;
  KAVREL_TARGET(target, ctx, "findAndModify");
  // Owned by a smart pointer, so it is freed on every return. RunFindAndModify only borrows it.
  internal::FindAndModifyOptsPtr fam(mongoc_find_and_modify_opts_new());
  mongoc_find_and_modify_opts_set_update(fam.get(), update.native());
  if (options.sort) mongoc_find_and_modify_opts_set_sort(fam.get(), options.sort->native());
  if (options.projection) mongoc_find_and_modify_opts_set_fields(fam.get(), options.projection->native());
  int flags = MONGOC_FIND_AND_MODIFY_NONE;
  if (options.upsert) flags |= MONGOC_FIND_AND_MODIFY_UPSERT;
  // Without this flag the server returns the document as it was before the update.
  if (options.return_document == ReturnDocument::kAfter) flags |= MONGOC_FIND_AND_MODIFY_RETURN_NEW;
  // Combining the flags gives an int, and C++ does not convert that back to the enum by itself.
  mongoc_find_and_modify_opts_set_flags(fam.get(), static_cast<mongoc_find_and_modify_flags_t>(flags));
  return RunFindAndModify(target, filter, fam.get());
}

absl::StatusOr<std::optional<Doc>> Collection::FindOneAndDelete(
    Ctx ctx, const Doc& filter, const FindOneAndDeleteOptions& options) const {
  KAVREL_TARGET(target, ctx, "findAndModify");
  internal::FindAndModifyOptsPtr fam(mongoc_find_and_modify_opts_new());
  if (options.sort) mongoc_find_and_modify_opts_set_sort(fam.get(), options.sort->native());
  if (options.projection) mongoc_find_and_modify_opts_set_fields(fam.get(), options.projection->native());
  // Removal replaces the update: the server accepts one or the other, so no update is set. The
  // document returned is the one that was deleted, which makes taking an item off a queue a single
  // atomic step.
  mongoc_find_and_modify_opts_set_flags(fam.get(), MONGOC_FIND_AND_MODIFY_REMOVE);
  return RunFindAndModify(target, filter, fam.get());
}

namespace {

using DeleteFn = bool (*)(mongoc_collection_t*, const bson_t*, const bson_t*, bson_t*, bson_error_t*);

absl::StatusOr<int64_t> RunDelete(DeleteFn fn, OpTarget& target, const Doc& filter) {
  Reply reply;
  bson_error_t error;
  if (!fn(target.collection.get(), filter.native(), target.opts.get(), reply.out(), &error)) {
    return StatusFromBsonError(error, &reply.doc);
  }
  // Zero deletions is a success, not an error: a filter that matches nothing returns 0.
  return ReplyInt(&reply.doc, "deletedCount");
}

}  // namespace

absl::StatusOr<int64_t> Collection::DeleteOne(Ctx ctx, const Doc& filter) const {
  KAVREL_TARGET(target, ctx, "delete");
  return RunDelete(mongoc_collection_delete_one, target, filter);
}

absl::StatusOr<int64_t> Collection::DeleteMany(Ctx ctx, const Doc& filter) const {
  KAVREL_TARGET(target, ctx, "delete");
  return RunDelete(mongoc_collection_delete_many, target, filter);
}

absl::StatusOr<int64_t> Collection::CountDocuments(Ctx ctx, const Doc& filter,
                                                   const CountOptions& options) const {
  if (options.skip < 0 || options.limit < 0) {
    return absl::InvalidArgumentError("skip and limit must not be negative");
  }
  // Named "aggregate" because libmongoc counts with an aggregation pipeline, not the count
  // command. It looks at the matching documents themselves instead of collection metadata.
  KAVREL_TARGET(target, ctx, "aggregate");
  if (options.skip > 0) BSON_APPEND_INT64(target.opts.get(), "skip", options.skip);
  // Skip applies before limit: with 12 matches, skip 10 and limit 5, the count is 2.
  if (options.limit > 0) BSON_APPEND_INT64(target.opts.get(), "limit", options.limit);
  Reply reply;
  bson_error_t error;
  int64_t count = mongoc_collection_count_documents(target.collection.get(), filter.native(),
                                                    target.opts.get(), nullptr, reply.out(), &error);
  // A negative count is libmongoc's sign of failure; 0 is a valid answer.
  if (count < 0) return StatusFromBsonError(error, &reply.doc);
  return count;
}

absl::StatusOr<Cursor> Collection::Aggregate(Ctx ctx, const std::vector<Doc>& pipeline,
                                             const AggregateOptions& options) const {
  KAVREL_TARGET(target, ctx, "aggregate");
  if (options.batch_size > 0) BSON_APPEND_INT32(target.opts.get(), "batchSize", options.batch_size);
  if (options.allow_disk_use) BSON_APPEND_BOOL(target.opts.get(), "allowDiskUse", true);
  Doc stages;
  // libmongoc takes the stages as a document with a "pipeline" array. An empty vector gives an
  // empty array, which passes every document through.
  stages.AppendArray("pipeline", MakeArray(pipeline));
  auto state = std::make_unique<Cursor::State>();
  state->lease = std::move(target.lease);
  state->collection = std::move(target.collection);
  // As with Find, the command is sent by the first Next. A pipeline ending in $out or $merge
  // therefore writes nothing until the caller reads from the cursor.
  state->cursor.reset(mongoc_collection_aggregate(state->collection.get(), MONGOC_QUERY_NONE,
                                                  stages.native(), target.opts.get(), nullptr));
  bson_error_t error;
  if (mongoc_cursor_error(state->cursor.get(), &error)) return StatusFromBsonError(error);
  return Cursor(std::move(state));
}

absl::StatusOr<std::vector<Doc>> Collection::AggregateAll(Ctx ctx, const std::vector<Doc>& pipeline,
                                                          const AggregateOptions& options) const {
  absl::StatusOr<Cursor> cursor = Aggregate(ctx, pipeline, options);
  if (!cursor.ok()) return cursor.status();
  // Reading to the end also runs the pipeline, so this form suits a writing pipeline whose result
  // is empty.
  return cursor->ToVector();
}

absl::StatusOr<ChangeStream> Collection::Watch(Ctx ctx, const std::vector<Doc>& pipeline,
                                               const ChangeStreamOptions& options) const {
  // A wait of zero is refused, while a batch size of zero passes and is left out below, so the
  // server chooses.
  if (options.max_await_time.count() <= 0 || options.batch_size < 0) {
    return absl::InvalidArgumentError("a change stream needs a positive wait and batch size");
  }
  KAVREL_TARGET(target, ctx, "aggregate");
  bson_t* opts = target.opts.get();
  if (options.resume_after) BSON_APPEND_DOCUMENT(opts, "resumeAfter", options.resume_after->native());
  // Without this an update event carries just the changed fields. The looked-up document is the
  // one current at the time of the lookup, so it may already include later changes.
  if (options.update_lookup) BSON_APPEND_UTF8(opts, "fullDocument", "updateLookup");
  // libmongoc sends this as maxTimeMS on each getMore of the stream, the field MongoCommandMonitor
  // adds to its slow limit. A wait of 1000 ms thus makes a read slow above 1150 ms.
  BSON_APPEND_INT64(opts, "maxAwaitTimeMS", options.max_await_time.count());
  if (options.batch_size > 0) BSON_APPEND_INT32(opts, "batchSize", options.batch_size);
  Doc stages;
  stages.AppendArray("pipeline", MakeArray(pipeline));
  auto state = std::make_unique<ChangeStream::State>();
  state->lease = std::move(target.lease);
  state->collection = std::move(target.collection);
  state->stream.reset(mongoc_collection_watch(state->collection.get(), stages.native(), opts));
  bson_error_t error;
  const bson_t* reply = nullptr;
  // Opening a change stream contacts the server at once, unlike Find, so a refused pipeline or
  // resume token is reported here and not by the first Next.
  if (mongoc_change_stream_error_document(state->stream.get(), &error, &reply)) {
    return StatusFromBsonError(error, reply);
  }
  return ChangeStream(std::move(state));
}

absl::StatusOr<Doc> Collection::Distinct(Ctx ctx, std::string_view field, const Doc& filter) const {
  KAVREL_TARGET(target, ctx, "distinct");
  // Built as a plain command. The command name has to be the first field, since the server reads
  // it from there.
  Doc command{{"distinct", name_}, {"key", field}, {"query", filter}};
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_read_command_with_opts(target.collection.get(), command.native(), nullptr,
                                                target.opts.get(), reply.out(), &error)) {
    return StatusFromBsonError(error, &reply.doc);
  }
  bson_iter_t iter;
  // No matching document still gives an empty "values" array, so a missing one means a malformed
  // reply and is reported as an error.
  if (!bson_iter_init_find(&iter, &reply.doc, "values") || !BSON_ITER_HOLDS_ARRAY(&iter)) {
    return absl::InternalError("distinct reply without values");
  }
  return Element(iter).AsArray();
}

// Index and collection management is start-up and test work, never part of a transaction.
absl::Status Collection::CreateIndex(const Doc& keys, std::string_view name, bool unique) const {
  Doc index{{"key", keys}, {"name", name}};
  if (unique) index.AppendBool("unique", true);
  // The command takes a list of indexes; this one holds a single entry. Repeating the call with
  // the same keys, name and options succeeds without rebuilding the index.
  Doc command{{"createIndexes", name_}, {"indexes", Array{index}}};
  KAVREL_TARGET(target, OutsideTransaction(), "createIndexes");
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_write_command_with_opts(target.collection.get(), command.native(), nullptr,
                                                 reply.out(), &error)) {
    return StatusFromBsonError(error, &reply.doc);
  }
  return absl::OkStatus();
}

// Dropping a collection that does not exist counts as success, so clean-up code can call this
// without checking first.
absl::Status Collection::Drop() const {
  KAVREL_TARGET(target, OutsideTransaction(), "drop");
  bson_error_t error;
  if (!mongoc_collection_drop_with_opts(target.collection.get(), nullptr, &error)) {
    absl::Status status = StatusFromBsonError(error);
    if (status.code() == absl::StatusCode::kNotFound) return absl::OkStatus();  // ns not found
    return status;
  }
  return absl::OkStatus();
}

#undef KAVREL_TARGET

}  // namespace kavrel::mongo
