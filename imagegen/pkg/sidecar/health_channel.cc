#include "imagegen/pkg/sidecar/health_channel.h"

namespace imagegen::sidecar {
namespace {

// Waits for `pred` on `cv` until `ctx` is cancelled or past its deadline.
template <typename Pred>
bool WaitWhileLive(kavrel::StoppableCondVar& cv, kavrel::Mutex& mu, const ContextPtr& ctx,
                   Pred pred) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
  std::stop_token stop = ctx->StopToken();
  if (auto deadline = ctx->Deadline()) return cv.WaitUntil(mu, stop, *deadline, pred);
  return cv.Wait(mu, stop, pred);
}

}  // namespace

bool HealthChannel::Send(bool healthy, const ContextPtr& ctx) {
  kavrel::MutexLock lock(mu_);
  // One sender at a time owns the slot.
  auto slot_free = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !slot_.has_value(); };
  if (!WaitWhileLive(cv_, mu_, ctx, slot_free)) return false;
  slot_ = healthy;
  const unsigned long ticket = taken_ + 1;
  cv_.NotifyAll();
  auto taken = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return taken_ >= ticket; };
  if (WaitWhileLive(cv_, mu_, ctx, taken)) return true;
  // The context ended while offering: withdraw the value (no reader took it).
  slot_.reset();
  cv_.NotifyAll();
  return false;
}

std::optional<bool> HealthChannel::Receive(const ContextPtr& ctx) {
  kavrel::MutexLock lock(mu_);
  auto offered = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return slot_.has_value(); };
  if (!WaitWhileLive(cv_, mu_, ctx, offered)) return std::nullopt;
  const bool value = *slot_;
  slot_.reset();
  ++taken_;
  cv_.NotifyAll();
  return value;
}

}  // namespace imagegen::sidecar
