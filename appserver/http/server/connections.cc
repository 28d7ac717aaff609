#include "appserver/http/server/connections.h"

#include <algorithm>
#include <utility>

namespace kavrel::http {

Connections::Connections(int max, std::chrono::milliseconds stall)
    : max_(std::max(1, max)), stall_(stall) {}

bool Connections::TryAdd(std::function<void()> on_room) {
  MutexLock lock(mu_);
  if (open_ < max_) {
    ++open_;
    return true;
  }
  on_room_ = std::move(on_room);
  return false;
}

bool Connections::AtCap() {
  MutexLock lock(mu_);
  return open_ >= max_;
}

void Connections::Remove() {
  std::function<void()> on_room;
  {
    MutexLock lock(mu_);
    --open_;
    on_room.swap(on_room_);
  }
  if (on_room) on_room();
}

void Connections::Close() {
  MutexLock lock(mu_);
  on_room_ = nullptr;
  max_ = 0;
}

uint64_t Connections::MarkIdle(std::weak_ptr<Evictable> connection) {
  MutexLock lock(mu_);
  idle_.emplace(++seq_, std::move(connection));
  return seq_;
}

uint64_t Connections::MarkWaiting(std::weak_ptr<Evictable> connection, Clock::time_point now) {
  MutexLock lock(mu_);
  waiting_.emplace(++seq_, Waiting{std::move(connection), now});
  return seq_;
}

void Connections::MarkBusy(uint64_t id) {
  MutexLock lock(mu_);
  if (idle_.erase(id) == 0) waiting_.erase(id);
}

std::shared_ptr<Evictable> Connections::TakeEvictable(Clock::time_point now) {
  MutexLock lock(mu_);
  while (!idle_.empty()) {
    std::shared_ptr<Evictable> c = idle_.begin()->second.lock();
    idle_.erase(idle_.begin());
    if (c) return c;
  }
  // Waits begin in the order of their numbers, give or take the moment their time was read.
  while (!waiting_.empty() && waiting_.begin()->second.since + stall_ <= now) {
    std::shared_ptr<Evictable> c = waiting_.begin()->second.connection.lock();
    waiting_.erase(waiting_.begin());
    if (c) return c;
  }
  return nullptr;
}

std::optional<Connections::Clock::time_point> Connections::NextStall() {
  MutexLock lock(mu_);
  if (waiting_.empty()) return std::nullopt;
  return waiting_.begin()->second.since + stall_;
}

}  // namespace kavrel::http
