// Request pools: where client calls wait for an idle sidecar session of their queue, and the
// supply passes through which idle sessions offer themselves to the waiting calls.
//
// A call puts an AcquireRequest into the pool of its queue (Aquire) and gets the session through
// its callback. Matching is driven from the sessions' side: in a supply pass an idle session walks
// a copy of its pool's waiting list in offer order (priority, with 0 counted as 1; then affinity
// weight; then arrival) and offers itself to each in turn until one takes it. A session that finds
// its own pool empty while a queue of its resource pool that the slot table can assign has waiting
// calls releases itself, so that its sidecar attaches anew and is placed where the work is.
//
// When passes run:
//   - at once when the session registers with the pool;
//   - at once when a call is pushed into the pool: one idle session is woken, the one whose labels
//     best match the call's preference (oldest idle first among equals), so a push costs one pass
//     however many sessions are idle. Whenever a session's supply ends (handed over, released,
//     ended) while calls still wait, another idle session is woken, so a wake that met a session
//     busy with another call, or gone, is not lost;
//   - every `supply_pause` per idle session, as a fall-back poll (and to notice busier queues).
// A session never runs two passes at once: a wake that arrives during a pass makes it look again.
//
//   RequestPoolManager manager(metrics, timers, executor, std::chrono::milliseconds(300));
//   auto request = manager.GetPool("free")->Aquire(preference, priority,
//       [](std::shared_ptr<Session> session) { /* the session is ours, marked acquired */ });
//   ...
//   if (call_cancelled && request->pool().Cancel(request)) { /* still waiting: counts undone */ }
//
// Thread-safety: every member may be called from any thread. A pass holds no lock while the
// hand-over callback, a session's release by its supply or the supply's log lines run; on the
// timer thread these are posted to the executor, so the timer thread never waits on them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/any_invocable.h"
#include "absl/strings/string_view.h"
#include "base/mutex.h"
#include "imagegen/pkg/common/named_counters.h"

namespace imagegen::broker {

class Executor;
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
  kavrel::Mutex mu_;
  State state_ ABSL_GUARDED_BY(mu_) = State::kWaiting;
  OnAcquired on_acquired_ ABSL_GUARDED_BY(mu_);  // moved out at hand-over
};

using AcquireRequestPtr = std::shared_ptr<AcquireRequest>;

class RequestPool {
 public:
  RequestPool(std::string queue, RequestPoolManager* manager)
      : queue_(std::move(queue)), manager_(manager) {}
  ~RequestPool();

  const std::string& queue() const { return queue_; }

  // Puts a request into the waiting list, counts it (pending counter and gauge) and wakes one idle
  // session of the pool, whose pass runs on the calling thread. The callback runs once, when a
  // session that is not released takes the request, on the thread of the pass that found it:
  // possibly this one, before Aquire returns (so the caller must not hold a lock the callback
  // takes), another caller's, or the executor; never the timer thread, and never after Cancel
  // returned true. There is no time limit.
  AcquireRequestPtr Aquire(std::map<std::string, std::string> preference, int64_t priority,
                           AcquireRequest::OnAcquired on_acquired);

  // The caller's call ended while waiting: true when the request was still waiting (it leaves the
  // list, its counts are undone, the callback will never run); false when a session took it
  // first (the callback has run, is running or is queued).
  bool Cancel(const AcquireRequestPtr& request);

  // Makes the session an idle supplier of this pool and runs its first pass on the calling
  // thread; afterwards it is polled every supply pause and woken by pushes.
  void RegisterSidecar(std::shared_ptr<Session> session);

  // The waiting list: push appends, remove keeps the order of the others, list copies.
  void Push(AcquireRequestPtr request) ABSL_LOCKS_EXCLUDED(mux_);
  void Remove(const AcquireRequest* request) ABSL_LOCKS_EXCLUDED(mux_);
  std::vector<AcquireRequestPtr> List() const ABSL_LOCKS_EXCLUDED(mux_);
  size_t Length() const ABSL_LOCKS_EXCLUDED(mux_);

  // Sessions registered with the pool whose supply has not ended (the idle ones).
  size_t IdleSessionsForTest() ABSL_LOCKS_EXCLUDED(idle_mu_);

 private:
  struct Supplier;
  using SupplierPtr = std::shared_ptr<Supplier>;
  enum class PassOutcome { kStillIdle, kSupplyOver };
  enum class OfferOutcome { kTaken, kDiscarded, kNotWaiting };
  enum class WakeMode { kPoll, kWake };
  enum class WakeWhere { kHere, kPostPass };

  // Where a pass runs. On the timer thread, whatever follows from it (the hand-over callback, a
  // release, a log line) is posted to the executor; elsewhere it runs at once, on this thread.
  enum class PassThread { kTimer, kOther };

  // Runs the supplier's pass on this thread unless one is running: then a kWake makes the running
  // pass look again, a kPoll is dropped (the running pass does its work).
  void Wake(const SupplierPtr& supplier, WakeMode mode, PassThread thread);
  void RunPasses(const SupplierPtr& supplier, PassThread thread);
  PassOutcome SupplyPass(const SupplierPtr& supplier, PassThread thread);
  OfferOutcome Offer(const std::shared_ptr<Session>& session, const AcquireRequestPtr& request,
                     PassThread thread);
  void Follow(PassThread thread, absl::AnyInvocable<void()> work);
  // Wakes the idle supplier that suits `target` best (any, when null); with kPostPass its pass
  // runs on the executor instead of this thread.
  void WakeOne(const AcquireRequest* target, WakeWhere where);
  void SchedulePoll(SupplierPtr supplier);
  void FinishWaiting(const AcquireRequest* request);

  const std::string queue_;
  RequestPoolManager* const manager_;
  mutable kavrel::SharedMutex mux_;
  std::vector<AcquireRequestPtr> requests_ ABSL_GUARDED_BY(mux_);  // in arrival order

  kavrel::Mutex idle_mu_;
  std::vector<SupplierPtr> idle_ ABSL_GUARDED_BY(idle_mu_);  // in order of registration
};

// The offer order for one session: a stable sort by priority (0 as 1) descending, then by the
// affinity weight against the session's labels descending; otherwise arrival order.
int64_t CalculateRequestAffinityWeight(const std::map<std::string, std::string>& labels,
                                       const AcquireRequest& request);
std::vector<AcquireRequestPtr> SortRequestsByAffinityWeight(
    const std::map<std::string, std::string>& labels, std::vector<AcquireRequestPtr> requests);

class RequestPoolManager {
 public:
  RequestPoolManager(BrokerMetrics* metrics, TimerQueue* timers, Executor* executor,
                     std::chrono::milliseconds supply_pause)
      : metrics_(metrics), timers_(timers), executor_(executor), supply_pause_(supply_pause) {}

  // The pool of `name` ("" means "free"), created on first use and kept for the process's life.
  RequestPool* GetPool(std::string_view name) ABSL_LOCKS_EXCLUDED(mu_);

  int64_t AddPending(std::string_view queue, int64_t delta);
  int64_t AddRunning(std::string_view queue, int64_t delta);
  int64_t AddAvailable(std::string_view queue, int64_t delta);
  int64_t Pending(std::string_view queue);
  std::map<std::string, int64_t> PendingSnapshot();
  std::map<std::string, int64_t> RunningSnapshot();
  std::map<std::string, int64_t> AvailableSnapshot();

  BrokerMetrics& metrics() { return *metrics_; }
  TimerQueue& timers() { return *timers_; }
  Executor& executor() { return *executor_; }
  std::chrono::milliseconds supply_pause() const { return supply_pause_; }

  // Supply passes run so far, in every pool.
  int64_t SupplyPassesForTest() const { return supply_passes_.load(); }

 private:
  friend class RequestPool;
  void CountSupplyPass() { supply_passes_.fetch_add(1, std::memory_order_relaxed); }

  BrokerMetrics* const metrics_;
  TimerQueue* const timers_;
  Executor* const executor_;
  const std::chrono::milliseconds supply_pause_;
  std::atomic<int64_t> supply_passes_{0};

  kavrel::SharedMutex mu_;
  absl::flat_hash_map<std::string, std::unique_ptr<RequestPool>> pool_map_ ABSL_GUARDED_BY(mu_);
  common::NamedCounters queue_pending_req_map_;
  common::NamedCounters queue_running_sidecar_map_;
  common::NamedCounters queue_avail_sidecar_map_;
};

}  // namespace imagegen::broker
