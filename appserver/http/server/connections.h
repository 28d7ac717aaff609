// The open connections of `web`, counted against the connection cap, and the ones that may be
// closed to make room when a new connection waits at the cap. A connection may be closed when it
// waits for a request to begin (idle between requests), or when the request it has begun has not
// advanced for the stall period: a client that sends one byte and stops holds its place no better
// than one that sends nothing. A request that keeps arriving, however slowly, is not closed.
//
//   auto connections = std::make_shared<Connections>(1000, std::chrono::seconds(5));
//   if (!connections->TryAdd(on_room)) { ... a place comes free: on_room runs ... }
//   uint64_t id = connections->MarkWaiting(session, Connections::Clock::now());
//   ... some bytes arrive ...
//   connections->MarkBusy(id);
//   if (auto c = connections->TakeEvictable(Connections::Clock::now())) c->Evict();
//
// The caller passes the time to every call that needs it, so tests give their own.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "base/mutex.h"

namespace kavrel::http {

// A connection that can be told to close from any thread.
class Evictable {
 public:
  virtual ~Evictable() = default;
  // Closes the connection: its place is wanted. Returns at once; the closing may happen later.
  virtual void Evict() = 0;
};

class Connections {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `max` (at least 1) places; a begun request may be closed after `stall` without
  // progress.
  Connections(int max, std::chrono::milliseconds stall);

  // Takes a place for one more connection. At the cap answers false and keeps `on_room`, which
  // then runs once, when a connection ends.
  bool TryAdd(std::function<void()> on_room);
  bool AtCap();
  // Gives a place back.
  void Remove();
  // From now on no `on_room` runs (the server is going away).
  void Close();

  // The connection waits for a request to begin; the number identifies it to MarkBusy.
  uint64_t MarkIdle(std::weak_ptr<Evictable> connection);
  // The connection waits, since `now`, for more of the request it has begun.
  uint64_t MarkWaiting(std::weak_ptr<Evictable> connection, Clock::time_point now);
  // The wait `id` has ended (bytes came, or the connection failed).
  void MarkBusy(uint64_t id);

  // The connection to close to make room, taken off the lists: the one idle the longest, else
  // the one whose request has waited the longest, once that wait has lasted the stall period;
  // null when there is none.
  std::shared_ptr<Evictable> TakeEvictable(Clock::time_point now);
  // When the longest wait for a begun request will have lasted the stall period; nullopt when no
  // begun request waits.
  std::optional<Clock::time_point> NextStall();

 private:
  struct Waiting {
    std::weak_ptr<Evictable> connection;
    Clock::time_point since;
  };

  Mutex mu_;
  int max_ ABSL_GUARDED_BY(mu_);
  const std::chrono::milliseconds stall_;
  int open_ ABSL_GUARDED_BY(mu_) = 0;
  std::function<void()> on_room_ ABSL_GUARDED_BY(mu_);
  uint64_t seq_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::weak_ptr<Evictable>> idle_ ABSL_GUARDED_BY(mu_);  // by age
  std::map<uint64_t, Waiting> waiting_ ABSL_GUARDED_BY(mu_);                // by age
};

}  // namespace kavrel::http
