#include "appserver/pkg/mongodb/transaction.h"

#include "appserver/internal/log/log.h"

namespace kavrel::mongodb {

absl::Status ExecuteWithTransaction(mongo::Session* ctx, const mongo::Database& database,
                                    const TransactionFn& fn) {
  if (ctx != nullptr && ctx->InTransaction()) return fn(*ctx);
  absl::StatusOr<mongo::Session> session = database.pool()->StartSession();
  if (!session.ok()) {
    log::Errorf("error occurred while starting mongo session error,err:%v", session.status());
    return session.status();
  }
  // The session ends (and any open transaction aborts) when `session` goes out of scope.
  return session->WithTransaction(fn);
}

}  // namespace kavrel::mongodb
