// ExecuteWithTransaction: runs a callback inside one MongoDB transaction.
//
//   absl::StatusOr<ObjectId> id = ExecuteWithTransaction(ctx, db, [&](mongo::Session& s)
//       -> absl::StatusOr<ObjectId> {
//     KAVREL_ASSIGN_OR_RETURN(int64_t seq, id_seq::DefaultIdSeqService().NextId(s, ns, 1));
//     ...every operation gets s...
//     return execution.id;
//   });
//
// `ctx` is the caller's context (driver/ctx.h): mongo::Background() outside any transaction, or
// the session that an enclosing ExecuteWithTransaction handed to its callback.
// - Inside a running transaction (ctx's session in a transaction) the callback runs once, in that
//   transaction: nothing is started, committed or retried here, and an error is only returned;
//   the work commits or aborts with the outer transaction.
// - Otherwise a new session is started (its failure is logged as "error occurred while starting
//   mongo session error,err:%v") and the callback runs through libmongoc's with-transaction: it
//   runs again from the start on errors labelled "TransientTransactionError" (write conflicts),
//   the commit is retried on "UnknownTransactionCommitResult", for at most 120 seconds. A
//   callback error aborts the transaction and comes back unchanged. The session ends on return.
// The callback may therefore run several times: keep it free of effects outside the database.
//
// Thread-safety: the session is used only on the calling thread; a callback must not hand it to
// other threads.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/driver/pool.h"
#include "appserver/pkg/mongodb/driver/session.h"

namespace kavrel::mongodb {

using TransactionFn = std::function<absl::Status(mongo::Session&)>;

absl::Status ExecuteWithTransaction(mongo::Ctx ctx, const mongo::Database& database,
                                    const TransactionFn& fn);

namespace internal {
template <typename T>
struct IsStatusOr : std::false_type {};
template <typename T>
struct IsStatusOr<absl::StatusOr<T>> : std::true_type {};
}  // namespace internal

// The same for a callback with a result: the result of its last (committed) run.
template <typename Fn>
  requires internal::IsStatusOr<std::invoke_result_t<Fn&, mongo::Session&>>::value
std::invoke_result_t<Fn&, mongo::Session&> ExecuteWithTransaction(
    mongo::Ctx ctx, const mongo::Database& database, Fn&& fn) {
  using Result = typename std::invoke_result_t<Fn&, mongo::Session&>::value_type;
  std::optional<Result> result;
  absl::Status status = ExecuteWithTransaction(
      ctx, database, TransactionFn([&](mongo::Session& session) -> absl::Status {
        auto r = fn(session);
        if (!r.ok()) return r.status();
        result.emplace(*std::move(r));
        return absl::OkStatus();
      }));
  if (!status.ok()) return status;
  return *std::move(result);
}

}  // namespace kavrel::mongodb
