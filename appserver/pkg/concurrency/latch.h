// `ConcurrencyLatch`: a bound on how many calls to one outside service this process makes at a
// time. A caller takes a slot before calling the service and gives it back afterwards; with every
// slot taken, the caller waits until one is freed or its context ends.
//
//   static ConcurrencyLatch* latch = new ConcurrencyLatch(2);   // made once, shared
//   KAVREL_ASSIGN_OR_RETURN(Releasable slot, latch->Aquire(ctx));
//   auto answer = CallTheService();
//   slot.Release();   // as soon as the service answered; the destructor releases otherwise
//
// Thread-safety: Aquire and Release may be called from any thread. Waiting callers get a freed
// slot in no particular order.
#pragma once

#include <cstdint>

#include "absl/status/statusor.h"
#include "base/context.h"
#include "base/mutex.h"

namespace kavrel::concurrency {

class ConcurrencyLatch;

// One taken slot. Release() frees it once; later calls, and the destructor after a Release(), do
// nothing. Move-only: the slot belongs to the one call that took it.
class Releasable {
 public:
  Releasable(Releasable&& other) noexcept;
  Releasable& operator=(Releasable&& other) noexcept;
  Releasable(const Releasable&) = delete;
  Releasable& operator=(const Releasable&) = delete;
  ~Releasable() { Release(); }

  void Release();

 private:
  friend class ConcurrencyLatch;
  explicit Releasable(ConcurrencyLatch* latch) : l_(latch) {}
  ConcurrencyLatch* l_;  // null once released or moved from
};

class ConcurrencyLatch {
 public:
  // `concurrency` slots, all free. With 0 slots every Aquire waits until its context ends.
  explicit ConcurrencyLatch(int64_t concurrency) : concurrency_(concurrency) {}
  ConcurrencyLatch(const ConcurrencyLatch&) = delete;
  ConcurrencyLatch& operator=(const ConcurrencyLatch&) = delete;

  // Waits for a free slot or the end of `ctx`, whichever comes first; in the second case returns
  // the context's error and takes no slot.
  absl::StatusOr<Releasable> Aquire(const ContextPtr& ctx) ABSL_LOCKS_EXCLUDED(mu_);

  int64_t concurrency() const { return concurrency_; }
  // Slots taken now (for tests and metrics).
  int64_t InUse() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  friend class Releasable;
  void Free() ABSL_LOCKS_EXCLUDED(mu_);

  const int64_t concurrency_;
  mutable Mutex mu_;
  StoppableCondVar freed_;
  int64_t in_use_ ABSL_GUARDED_BY(mu_) = 0;
};

// `NewConcurrencyLatch`.
inline ConcurrencyLatch* NewConcurrencyLatch(int64_t n) { return new ConcurrencyLatch(n); }

}  // namespace kavrel::concurrency
