// Request pools: where client calls wait for an idle sidecar session of their queue, and the
// supply passes through which idle sessions offer themselves to the waiting calls.
//
// A call puts an AcquireRequest into the pool of its queue (Aquire) and gets the session through
// its callback. Matching is driven from the other side: every idle session runs a supply pass
// every `supply_pause` on the timer queue, walks a copy of its pool's waiting list in offer order
// (priority, with 0 counted as 1; then affinity weight; then arrival) and offers itself to each in
// turn until one takes it. A session that finds its own pool empty while a concern queue of its
// resource pool has waiting calls releases itself, so that its sidecar attaches anew and is placed
// where the work is.
//
//   RequestPoolManager manager(metrics, timers, std::chrono::milliseconds(300));
//   auto request = manager.GetPool("free")->Aquire(preference, priority,
//       [](std::shared_ptr<Session> session) { /* the session is ours, marked acquired */ });
//   ...
//   if (call_cancelled && request->pool().Cancel(request)) { /* still waiting: counts undone */ }
//
// Thread-safety: every member may be called from any thread. Callbacks (the hand-over) run on
// the timer queue's thread with no pool lock held; they must not block.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "absl/functional/any_invocable.h"
#include "imagegen/pkg/common/named_counters.h"

namespace imagegen::broker {

class Session;
class RequestPool;
class RequestPoolManager;
class TimerQueue;
struct BrokerMetrics;

inline constexpr std::string_view kFreeQueue = "free";

// Weights of matching preference entries: checkpoint 10, vae 2, any other key 1.
int64_t AffinityWeightOfKey(std::string_view key);

class AcquireRequest {
 public:
  using OnAcquired = absl::AnyInvocable<void(std::shared_ptr<Session>)>;

  AcquireRequest(int64_t priority, std::map<std::string, std::string> preference,
                 RequestPool* pool, OnAcquired on_acquired)
      : priority_(priority),
        preference_(std::move(preference)),
        pool_(pool),
        on_acquired_(std::move(on_acquired)) {}

  int64_t priority() const { return priority_; }
  const std::map<std::string, std::string>& preference() const { return preference_; }
  RequestPool& pool() const { return *pool_; }

 private:
  friend class RequestPool;
  enum class State { kWaiting, kTaken, kCancelled };

  const int64_t priority_;
  const std::map<std::string, std::string> preference_;
  RequestPool* const pool_;
  std::mutex mu_;
  State state_ = State::kWaiting;  // guarded by mu_
  OnAcquired on_acquired_;         // guarded by mu_; moved out at hand-over
};

using AcquireRequestPtr = std::shared_ptr<AcquireRequest>;

class RequestPool {
 public:
  RequestPool(std::string queue, RequestPoolManager* manager)
      : queue_(std::move(queue)), manager_(manager) {}

  const std::string& queue() const { return queue_; }

  // Puts a request into the waiting list and counts it (pending counter and gauge). The
  // callback runs once, when a session that is not released takes the request; never after
  // Cancel returned true. There is no time limit.
  AcquireRequestPtr Aquire(std::map<std::string, std::string> preference, int64_t priority,
                           AcquireRequest::OnAcquired on_acquired);

  // The caller's call ended while waiting: true when the request was still waiting (it leaves the
  // list, its counts are undone, the callback will never run); false when a session took it
  // first (the callback has run or is running).
  bool Cancel(const AcquireRequestPtr& request);

  // Starts the session's supply passes on this pool; the first runs at once.
  void RegisterSidecar(std::shared_ptr<Session> session);

  // The waiting list: push appends, remove keeps the order of the others, list copies.
  void Push(AcquireRequestPtr request);
  void Remove(const AcquireRequest* request);
  std::vector<AcquireRequestPtr> List() const;
  size_t Length() const;

  // Offers `session` to `request`. True when the offer was taken: the request got the session,
  // or the request discarded it because it was released (the request keeps waiting). False when
  // the request is no longer waiting.
  bool Offer(const std::shared_ptr<Session>& session, const AcquireRequestPtr& request);

  // One supply pass of `session`; schedules the next unless the pass ended its supply.
  void SupplyPass(const std::shared_ptr<Session>& session);

 private:
  void FinishWaiting(const AcquireRequest* request);

  const std::string queue_;
  RequestPoolManager* const manager_;
  mutable std::shared_mutex mux_;
  std::vector<AcquireRequestPtr> requests_;  // guarded by mux_, in arrival order
};

// The offer order for one session: a stable sort by priority (0 as 1) descending, then by the
// affinity weight against the session's labels descending; otherwise arrival order.
int64_t CalculateRequestAffinityWeight(const std::map<std::string, std::string>& labels,
                                       const AcquireRequest& request);
std::vector<AcquireRequestPtr> SortRequestsByAffinityWeight(
    const std::map<std::string, std::string>& labels, std::vector<AcquireRequestPtr> requests);

class RequestPoolManager {
 public:
  RequestPoolManager(BrokerMetrics* metrics, TimerQueue* timers,
                     std::chrono::milliseconds supply_pause)
      : metrics_(metrics), timers_(timers), supply_pause_(supply_pause) {}

  // The pool of `name` ("" means "free"), created on first use and kept for the process's life.
  RequestPool* GetPool(std::string_view name);

  int64_t AddPending(std::string_view queue, int64_t delta);
  int64_t AddRunning(std::string_view queue, int64_t delta);
  int64_t AddAvailable(std::string_view queue, int64_t delta);
  int64_t Pending(std::string_view queue);
  std::map<std::string, int64_t> PendingSnapshot();
  std::map<std::string, int64_t> RunningSnapshot();
  std::map<std::string, int64_t> AvailableSnapshot();

  BrokerMetrics& metrics() { return *metrics_; }
  TimerQueue& timers() { return *timers_; }
  std::chrono::milliseconds supply_pause() const { return supply_pause_; }

 private:
  BrokerMetrics* const metrics_;
  TimerQueue* const timers_;
  const std::chrono::milliseconds supply_pause_;

  // Not absl::Mutex: its deadlock detection, on in Debian's build, costs more than the lookups.
  std::shared_mutex mu_;
  absl::flat_hash_map<std::string, std::unique_ptr<RequestPool>> pool_map_;  // guarded by mu_
  // The counters' structure is guarded by mu_ as well (named_counters.h).
  common::AtomicMap queue_pending_req_map_;
  common::AtomicMap queue_running_sidecar_map_;
  common::AtomicMap queue_avail_sidecar_map_;
};

}  // namespace imagegen::broker
