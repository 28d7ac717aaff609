/*
 * Runs multi-document transactions on a leased client, either step by step or through
 * WithTransaction, where libmongoc drives the caller's function by way of Trampoline. Trampoline
 * turns each returned Status into the bool, error and reply that libmongoc understands, and keeps
 * the Status itself in a context on WithTransaction's stack. A per-thread counter marks the time a
 * callback is running, so that debug builds can stop an operation issued without the session.
 */
#include "appserver/pkg/mongodb/driver/session.h"

#include <mongoc/mongoc.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "absl/strings/str_cat.h"
#include "appserver/pkg/mongodb/driver/errors.h"
#include "appserver/pkg/mongodb/driver/internal/convert.h"
#include "appserver/pkg/mongodb/driver/internal/wrappers.h"

namespace kavrel::mongo {
namespace {

// Options left unset are not passed on, so libmongoc's defaults hold for them. The setter copies
// the write concern, which is why `wc` may be freed at the end of its block.
internal::TransactionOptPtr MakeTransactionOpts(const TransactionOptions& options) {
  internal::TransactionOptPtr opts(mongoc_transaction_opts_new());
  if (options.write_concern) {
    internal::WriteConcernPtr wc = internal::MakeWriteConcern(*options.write_concern);
    mongoc_transaction_opts_set_write_concern(opts.get(), wc.get());
  }
  if (options.max_commit_time) {
    mongoc_transaction_opts_set_max_commit_time_ms(opts.get(), options.max_commit_time->count());
  }
  return opts;
}

// State shared with the C trampoline of mongoc_client_session_with_transaction.
struct WithTransactionContext {
  Session* session;
  const Session::TransactionFn* fn;
  // Overwritten by each run of the callback, so after a retry it holds the result of the latest
  // run only.
  absl::Status last_callback_status;
};

// Per thread because libmongoc runs the callback on the thread that called it. A count, not a
// flag: when a nested callback ends, 2 drops to 1 and the outer one stays marked.
thread_local int transaction_callbacks_running = 0;

bool Trampoline(mongoc_client_session_t*, void* ctx, bson_t** reply, bson_error_t* error) {
  auto* context = static_cast<WithTransactionContext*>(ctx);
  absl::Status status;
  internal::TransactionCallbackScope scope;
  // Exceptions must stop here, since they cannot unwind through libmongoc's C frames; they become
  // an unlabelled kInternal failure.
  try {
    status = (*context->fn)(*context->session);
  } catch (const std::exception& e) {
    status = absl::InternalError(absl::StrCat("transaction callback threw: ", e.what()));
  } catch (...) {
    status = absl::InternalError("transaction callback threw");
  }
  context->last_callback_status = status;
  if (status.ok()) return true;

  // libmongoc decides on a retry from the labels in *reply; hand over those the Status carries.
  std::vector<std::string> labels = ErrorLabels(status);
  if (!labels.empty()) {
    // Allocated on the heap because libmongoc takes ownership of the reply and destroys it.
    bson_t* doc = bson_new();
    bson_t array;
    bson_append_array_begin(doc, "errorLabels", -1, &array);
    for (size_t i = 0; i < labels.size(); ++i) {
      // BSON arrays are documents keyed "0", "1" and so on, so one label gives {"errorLabels":
      // {"0": label}} on the wire.
      std::string key = std::to_string(i);
      bson_append_utf8(&array, key.c_str(), -1, labels[i].c_str(), -1);
    }
    bson_append_array_end(doc, &array);
    *reply = doc;
  }
  // The "%s" keeps percent signs in the message from being read as formats. The Status code is
  // lost in this error, so WithTransaction reads the context instead.
  bson_set_error(error, MONGOC_ERROR_TRANSACTION, MONGOC_ERROR_TRANSACTION_INVALID_STATE, "%s",
                 std::string(status.message()).c_str());
  return false;
}

}  // namespace

namespace internal {

TransactionCallbackScope::TransactionCallbackScope() { ++transaction_callbacks_running; }
TransactionCallbackScope::~TransactionCallbackScope() { --transaction_callbacks_running; }
bool InTransactionCallback() { return transaction_callbacks_running > 0; }

// Looks at the thread's state and `ctx` only, not at a session, so it belongs on paths that were
// given none. With NDEBUG defined it does nothing.
void CheckSessionlessCall(const Ctx& ctx, const char* operation) {
#ifndef NDEBUG
  if (!ctx.IsOutsideTransaction() && InTransactionCallback()) {
    std::fprintf(stderr,
                 "FATAL: MongoDB %s without the transaction's session inside a transaction "
                 "callback: it would run outside the transaction. Pass the callback's session, or "
                 "mongo::OutsideTransaction() when leaving the transaction is meant.\n",
                 operation);
    std::abort();
  }
#else
  (void)ctx;
  (void)operation;
#endif
}

}  // namespace internal

Session::Session(ClientLease lease, mongoc_client_session_t* session)
    : lease_(std::move(lease)), session_(session) {}

Session::~Session() {
  // Ends the session (aborting an open transaction) before lease_ returns the client.
  if (session_ != nullptr) mongoc_client_session_destroy(session_);
}

Session::Session(Session&& other) noexcept
    : lease_(std::move(other.lease_)), session_(std::exchange(other.session_, nullptr)) {}

Session& Session::operator=(Session&& other) noexcept {
  // Without this test a self-move would destroy the session and then keep the dangling pointer.
  if (this != &other) {
    // The old session has to end while its client is still leased, so lease_ is replaced last.
    if (session_ != nullptr) mongoc_client_session_destroy(session_);
    session_ = std::exchange(other.session_, nullptr);
    lease_ = std::move(other.lease_);
  }
  return *this;
}

absl::Status Session::StartTransaction(const TransactionOptions& options) {
  internal::TransactionOptPtr opts = MakeTransactionOpts(options);
  bson_error_t error;
  if (!mongoc_client_session_start_transaction(session_, opts.get(), &error)) {
    return StatusFromBsonError(error);
  }
  return absl::OkStatus();
}

absl::Status Session::CommitTransaction() {
  bson_t reply;
  bson_error_t error;
  bool ok = mongoc_client_session_commit_transaction(session_, &reply, &error);
  absl::Status status = ok ? absl::OkStatus() : StatusFromBsonError(error, &reply);
  // libmongoc initialises the reply on success and failure alike, so it is destroyed on both
  // paths, after the error mapping has read it.
  bson_destroy(&reply);
  return status;
}

absl::Status Session::AbortTransaction() {
  bson_error_t error;
  if (!mongoc_client_session_abort_transaction(session_, &error)) return StatusFromBsonError(error);
  return absl::OkStatus();
}

bool Session::InTransaction() const { return mongoc_client_session_in_transaction(session_); }

absl::Status Session::WithTransaction(const TransactionFn& fn, const TransactionOptions& options) {
  internal::TransactionOptPtr opts = MakeTransactionOpts(options);
  // Starts as OK so that a failure before the first run is reported from `error`. Likewise, if run
  // 1 fails with a transient error, run 2 succeeds and the commit fails, the commit's error is
  // returned.
  WithTransactionContext context{this, &fn, absl::OkStatus()};
  bson_t reply;
  bson_error_t error;
  bool ok = mongoc_client_session_with_transaction(session_, Trampoline, opts.get(), &context, &reply,
                                                   &error);
  absl::Status status;
  if (!ok) {
    // When the last run of the callback failed, that failure is the result, unchanged; otherwise
    // the commit (or starting the transaction) failed.
    status = !context.last_callback_status.ok() ? context.last_callback_status
                                                 : StatusFromBsonError(error, &reply);
  }
  bson_destroy(&reply);
  return status;
}

}  // namespace kavrel::mongo
