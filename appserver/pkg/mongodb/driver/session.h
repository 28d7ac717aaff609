// A client session with multi-document transactions.
//
//   KAVREL_ASSIGN_OR_RETURN(Session session, pool->StartSession());
//   absl::Status status = session.WithTransaction([&](Session& s) -> absl::Status {
//     KAVREL_ASSIGN_OR_RETURN(auto r, users.UpdateOne(filter, update, {}, &s));
//     if (r.matched_count == 0) return InsufficientBalance();  // comes back to the caller unchanged
//     return accounts.InsertOne(record, &s).status();
//   });
//
// A Session owns the client it was started on (a lease) for its whole life: the session comes
// from that client and libmongoc requires cursor -> session -> client teardown order. Destroying
// a session with an open transaction aborts it. Move-only; one thread at a time; every call
// blocks (see pool.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "absl/status/status.h"
#include "appserver/pkg/mongodb/driver/collection.h"
#include "appserver/pkg/mongodb/driver/pool.h"

extern "C" {
typedef struct _mongoc_client_session_t mongoc_client_session_t;
}

namespace kavrel::mongo {

struct SessionOptions {
  // Causal consistency is libmongoc's default; the store uses default session options.
  std::optional<bool> causal_consistency{};
};

struct TransactionOptions {
  std::optional<WriteConcern> write_concern{};  // unset: the client's default
  std::optional<std::chrono::milliseconds> max_commit_time{};
};

class Session {
 public:
  ~Session();
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  absl::Status StartTransaction(const TransactionOptions& options = {});
  absl::Status CommitTransaction();
  absl::Status AbortTransaction();
  bool InTransaction() const;

  // mongoc_client_session_with_transaction: starts a transaction, runs `fn`, commits. `fn` runs
  // again from the start when it fails with an error labelled "TransientTransactionError" (e.g.
  // a write conflict) and the commit is retried on "UnknownTransactionCommitResult", for at most
  // 120 seconds in all (libmongoc's limit). When `fn` fails the transaction is aborted and `fn`'s
  // Status is returned unchanged (code, message and payloads), so callers can recognise their own
  // errors; otherwise the commit's Status.
  // `fn` must pass this session to every operation it performs; it may be called several times.
  using TransactionFn = std::function<absl::Status(Session&)>;
  absl::Status WithTransaction(const TransactionFn& fn, const TransactionOptions& options = {});

  mongoc_client_session_t* native() const { return session_; }
  mongoc_client_t* client() const { return lease_.native(); }

 private:
  friend class Pool;
  Session(ClientLease lease, mongoc_client_session_t* session);

  // Declared before session_ so it is destroyed after it: the session must end before its client
  // goes back to the pool.
  ClientLease lease_;
  mongoc_client_session_t* session_ = nullptr;
};

}  // namespace kavrel::mongo
