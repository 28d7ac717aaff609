// `Ctx`: the session a store call runs in. Every operation of this layer takes one first, so each
// call site says whether it belongs to a transaction.
//
//   users.UpdateOne(session, filter, update);          // inside a transaction callback
//   users.FindOne(mongo::Background(), filter);          // plain call, no transaction around it
//   audit.InsertOne(mongo::OutsideTransaction(), doc);   // on purpose, even inside a callback
//
// Inside a transaction callback every call must be given the callback's Session: a call made
// without it would run outside the transaction on a second pooled client, so its writes would
// survive an abort, and with every pooled client held by a transaction the program would wait for
// a client that never comes back. Background() is for code that runs outside any transaction; in
// builds with assertions on (the test builds) a store call made with Background() on a thread
// that is running a transaction callback stops the process with a message naming the mistake.
// OutsideTransaction() is the explicit way to leave the transaction when that is what is meant.
//
// A plain value; it refers to the session, which must outlive every call made with it.
#pragma once

namespace kavrel::mongo {

class Session;

class Ctx {
 public:
  // The call runs in `session`, and in its transaction when one is open.
  Ctx(Session& session) : session_(&session), mode_(Mode::kSession) {}

  // Service code that takes a context passes `ctx.session()` on; null means no session.
  Session* session() const { return session_; }
  bool HasSession() const { return session_ != nullptr; }
  bool IsOutsideTransaction() const { return mode_ == Mode::kOutsideTransaction; }

  friend Ctx Background();
  friend Ctx OutsideTransaction();

 private:
  enum class Mode { kSession, kBackground, kOutsideTransaction };
  explicit Ctx(Mode mode) : mode_(mode) {}

  Session* session_ = nullptr;
  Mode mode_;
};

// No session: the call leases a client of its own for its duration.
inline Ctx Background() { return Ctx(Ctx::Mode::kBackground); }
// No session, chosen on purpose: the call runs outside any transaction the thread is in.
inline Ctx OutsideTransaction() { return Ctx(Ctx::Mode::kOutsideTransaction); }

namespace internal {
// Called by every operation given a context without a session: in builds with assertions on it
// stops the process when a Background() call is made inside a transaction callback.
void CheckSessionlessCall(const Ctx& ctx, const char* operation);
// Counts the transaction callbacks running on this thread (kept by Session::WithTransaction).
class TransactionCallbackScope {
 public:
  TransactionCallbackScope();
  ~TransactionCallbackScope();
  TransactionCallbackScope(const TransactionCallbackScope&) = delete;
  TransactionCallbackScope& operator=(const TransactionCallbackScope&) = delete;
};
bool InTransactionCallback();
}  // namespace internal

}  // namespace kavrel::mongo
