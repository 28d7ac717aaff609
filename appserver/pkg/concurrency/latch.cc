#include "appserver/pkg/concurrency/latch.h"

#include <utility>

namespace kavrel::concurrency {

Releasable::Releasable(Releasable&& other) noexcept : l_(std::exchange(other.l_, nullptr)) {}

Releasable& Releasable::operator=(Releasable&& other) noexcept {
  if (this != &other) {
    Release();
    l_ = std::exchange(other.l_, nullptr);
  }
  return *this;
}

void Releasable::Release() {
  if (ConcurrencyLatch* latch = std::exchange(l_, nullptr)) latch->Free();
}

absl::StatusOr<Releasable> ConcurrencyLatch::Aquire(const ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  while (in_use_ >= concurrency_) {
    if (absl::Status err = ctx->Err(); !err.ok()) return err;
    // The stop token wakes the wait on cancellation; a deadline is checked at each wake-up.
    std::stop_token stop = ctx->StopToken();
    if (std::optional<Context::Clock::time_point> deadline = ctx->Deadline()) {
      freed_.wait_until(lock, stop, *deadline, [&] { return in_use_ < concurrency_; });
    } else {
      freed_.wait(lock, stop, [&] { return in_use_ < concurrency_; });
    }
  }
  ++in_use_;
  return Releasable(this);
}

int64_t ConcurrencyLatch::InUse() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

void ConcurrencyLatch::Free() {
  {
    std::lock_guard lock(mu_);
    --in_use_;
  }
  freed_.notify_one();
}

}  // namespace kavrel::concurrency
