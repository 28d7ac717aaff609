// An unbuffered hand-over of health verdicts from the health checker to one reader at a time:
// Send() waits until a reader has taken the value, so no verdict is lost between readers.
//
//   HealthChannel ch;
//   std::thread checker([&] { ch.Send(true, ctx); });
//   std::optional<bool> healthy = ch.Receive(ctx);  // nullopt: ctx ended first
//
// Thread-safety: any number of senders and receivers; each value is taken by exactly one reader.
#pragma once

#include <optional>

#include "base/mutex.h"
#include "imagegen/pkg/sidecar/context.h"

namespace imagegen::sidecar {

class HealthChannel {
 public:
  // Hands `healthy` over; returns false (not handed over) when `ctx` ends first.
  bool Send(bool healthy, const ContextPtr& ctx) ABSL_LOCKS_EXCLUDED(mu_);
  // Takes the next verdict; nullopt when `ctx` ends first.
  std::optional<bool> Receive(const ContextPtr& ctx) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  kavrel::Mutex mu_;
  kavrel::StoppableCondVar cv_;
  std::optional<bool> slot_ ABSL_GUARDED_BY(mu_);  // a value offered and not yet taken
  unsigned long taken_ ABSL_GUARDED_BY(mu_) = 0;   // how many values readers have taken
};

}  // namespace imagegen::sidecar
