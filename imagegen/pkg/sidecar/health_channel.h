// An unbuffered hand-over of health verdicts from the health checker to one reader at a time:
// Send() waits until a reader has taken the value, so no verdict is lost between readers.
//
//   HealthChannel ch;
//   std::thread checker([&] { ch.Send(true, ctx); });
//   std::optional<bool> healthy = ch.Receive(ctx);  // nullopt: ctx ended first
//
// Thread-safety: any number of senders and receivers; each value is taken by exactly one reader.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "imagegen/pkg/sidecar/context.h"

namespace imagegen::sidecar {

class HealthChannel {
 public:
  // Hands `healthy` over; returns false (not handed over) when `ctx` ends first.
  bool Send(bool healthy, const ContextPtr& ctx);
  // Takes the next verdict; nullopt when `ctx` ends first.
  std::optional<bool> Receive(const ContextPtr& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<bool> slot_;  // a value offered and not yet taken
  unsigned long taken_ = 0;   // how many values readers have taken
};

}  // namespace imagegen::sidecar
