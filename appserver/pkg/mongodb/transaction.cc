#include "appserver/pkg/mongodb/transaction.h"

#include "appserver/internal/log/log.h"

namespace kavrel::mongodb {

absl::Status ExecuteWithTransaction(mongo::Ctx ctx, const mongo::Database& database,
                                    const TransactionFn& fn) {
  if (mongo::Session* session = ctx.session(); session != nullptr && session->InTransaction()) {
    return fn(*session);
  }
  // A second transaction on another client while this thread runs a transaction callback is the
  // same mistake as a plain call without the session.
  if (!ctx.HasSession()) mongo::internal::CheckSessionlessCall(ctx, "transaction");
  absl::StatusOr<mongo::Session> session = database.pool()->StartSession();
  if (!session.ok()) {
    log::Errorf("error occurred while starting mongo session error,err:%v", session.status());
    return session.status();
  }
  // The session ends (and any open transaction aborts) when `session` goes out of scope.
  return session->WithTransaction(fn);
}

}  // namespace kavrel::mongodb
