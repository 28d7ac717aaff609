#include "imagegen/pkg/sidecar/health_channel.h"

namespace imagegen::sidecar {
namespace {

// Waits for `pred` under `lock` until `ctx` is cancelled or past its deadline.
template <typename Pred>
bool WaitWhileLive(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                   const ContextPtr& ctx, Pred pred) {
  std::stop_token stop = ctx->StopToken();
  if (auto deadline = ctx->Deadline()) return cv.wait_until(lock, stop, *deadline, pred);
  return cv.wait(lock, stop, pred);
}

}  // namespace

bool HealthChannel::Send(bool healthy, const ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  // One sender at a time owns the slot.
  if (!WaitWhileLive(cv_, lock, ctx, [&] { return !slot_.has_value(); })) return false;
  slot_ = healthy;
  const unsigned long ticket = taken_ + 1;
  cv_.notify_all();
  if (WaitWhileLive(cv_, lock, ctx, [&] { return taken_ >= ticket; })) return true;
  // The context ended while offering: withdraw the value (no reader took it).
  slot_.reset();
  cv_.notify_all();
  return false;
}

std::optional<bool> HealthChannel::Receive(const ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  if (!WaitWhileLive(cv_, lock, ctx, [&] { return slot_.has_value(); })) return std::nullopt;
  const bool value = *slot_;
  slot_.reset();
  ++taken_;
  cv_.notify_all();
  return value;
}

}  // namespace imagegen::sidecar
