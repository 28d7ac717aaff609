/*
 * Counts taken slots under a mutex and ties each one to a move-only handle, whose release lowers
 * the count and wakes a waiter.
 */
#include "appserver/pkg/concurrency/latch.h"

#include <utility>

namespace kavrel::concurrency {

Releasable::Releasable(Releasable&& other) noexcept : l_(std::exchange(other.l_, nullptr)) {}

Releasable& Releasable::operator=(Releasable&& other) noexcept {
  if (this != &other) {
    // Frees the slot already held before taking over the other; without this it would stay taken
    // for good.
    Release();
    l_ = std::exchange(other.l_, nullptr);
  }
  return *this;
}

void Releasable::Release() {
  // Clearing the pointer first makes a second call do nothing.
  if (ConcurrencyLatch* latch = std::exchange(l_, nullptr)) latch->Free();
}

absl::StatusOr<Releasable> ConcurrencyLatch::Aquire(const ContextPtr& ctx) {
  MutexLock lock(mu_);
  auto free_slot = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return in_use_ < concurrency_; };
  while (in_use_ >= concurrency_) {
    // Checked only while all slots are taken, so an ended context still gets a free slot.
    if (absl::Status err = ctx->Err(); !err.ok()) return err;
    // The stop token wakes the wait on cancellation; a deadline is checked at each wake-up.
    std::stop_token stop = ctx->StopToken();
    if (std::optional<Context::Clock::time_point> deadline = ctx->Deadline()) {
      freed_.WaitUntil(mu_, stop, *deadline, free_slot);
    } else {
      freed_.Wait(mu_, stop, free_slot);
    }
  }
  ++in_use_;
  return Releasable(this);
}

int64_t ConcurrencyLatch::InUse() const {
  MutexLock lock(mu_);
  return in_use_;
}

void ConcurrencyLatch::Free() {
  {
    MutexLock lock(mu_);
    --in_use_;
  }
  freed_.NotifyOne();
}

}  // namespace kavrel::concurrency
