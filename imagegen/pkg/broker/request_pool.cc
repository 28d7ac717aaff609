/*
 * Matches waiting requests with idle sessions. Aquire appends a request to the pool's list and
 * wakes one session, whose supply pass sorts a copy of that list and offers the session to the
 * requests in turn. Offer settles each match under the request's own mutex, so Cancel and
 * competing passes agree on a single outcome. The atomic state in Supplier lets one thread at a
 * time run passes for a session, and a pass that ends a supply wakes another session if requests
 * remain. RequestPoolManager owns the pools and the counters that passes consult to decide whether
 * a session should move to another queue.
 */
#include "imagegen/pkg/broker/request_pool.h"

#include <algorithm>

#include "imagegen/pkg/broker/executor.h"
#include "imagegen/pkg/broker/metrics.h"
#include "imagegen/pkg/broker/session.h"
#include "imagegen/pkg/broker/text.h"
#include "imagegen/pkg/broker/timer_queue.h"
#include "imagegen/pkg/log/log.h"

namespace imagegen::broker {
namespace {

// A negative priority is kept, so it sorts after the requests that gave 0 or 1.
int64_t OrderedPriority(int64_t priority) { return priority == 0 ? 1 : priority; }

}  // namespace

// The gaps decide what wins: a matching checkpoint (10) outweighs a matching vae together with
// seven other keys (2 + 7 = 9).
int64_t AffinityWeightOfKey(std::string_view key) {
  if (key == "checkpoint") return 10;
  if (key == "vae") return 2;
  return 1;
}

// A preference the session lacks or holds with a different value adds nothing and takes nothing
// away, so even a session with weight 0 may serve the request.
int64_t CalculateRequestAffinityWeight(const std::map<std::string, std::string>& labels,
                                       const AcquireRequest& request) {
  int64_t weight = 0;
  for (const auto& [key, value] : request.preference()) {
    auto it = labels.find(key);
    if (it != labels.end() && it->second == value) {
      weight += AffinityWeightOfKey(key);
    }
  }
  return weight;
}

std::vector<AcquireRequestPtr> SortRequestsByAffinityWeight(
    const std::map<std::string, std::string>& labels, std::vector<AcquireRequestPtr> requests) {
  struct Weighted {
    AcquireRequestPtr request;
    int64_t priority;
    int64_t weight;
  };
  std::vector<Weighted> weighted;
  // Priority and weight are computed once per request up front, so the comparator does no map
  // lookups.
  weighted.reserve(requests.size());
  for (auto& request : requests) {
    const int64_t weight = CalculateRequestAffinityWeight(labels, *request);
    // Both values are read before the request pointer is moved into the entry below.
    const int64_t priority = OrderedPriority(request->priority());
    weighted.push_back(Weighted{std::move(request), priority, weight});
  }
  // Stability is what keeps arrival order among equals; a plain sort could let a later request
  // overtake an earlier one.
  std::stable_sort(weighted.begin(), weighted.end(), [](const Weighted& a, const Weighted& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.weight > b.weight;
  });
  std::vector<AcquireRequestPtr> out;
  out.reserve(weighted.size());
  for (auto& entry : weighted) {
    out.push_back(std::move(entry.request));
  }
  return out;
}

// One idle session's supply on one pool. `state` keeps a session to one pass at a time and
// carries wakes that arrive during a pass.
struct RequestPool::Supplier {
  // Wake moves kIdle to kRunning and kRunning to kRerun; RunPasses moves back to kIdle or on to
  // kOver. Nothing leaves kOver, so an ended supplier is never revived.
  enum State : int {
    kIdle,     // between passes
    kRunning,  // a pass is running
    kRerun,    // a pass is running and must look again when it is done
    kOver,     // the supply has ended: handed over, released, or the session ended
  };
  explicit Supplier(std::shared_ptr<Session> s) : session(std::move(s)) {}
  const std::shared_ptr<Session> session;
  std::atomic<int> state{kIdle};
};

RequestPool::~RequestPool() = default;

AcquireRequestPtr RequestPool::Aquire(std::map<std::string, std::string> preference,
                                      int64_t priority, AcquireRequest::OnAcquired on_acquired) {
  auto request = std::make_shared<AcquireRequest>(priority, std::move(preference), this,
                                                  std::move(on_acquired));
  // Pushed before the wake, so the woken pass copies a list that already holds this request.
  Push(request);
  manager_->AddPending(queue_, 1);
  BrokerMetrics::AddGauge(manager_->metrics().pending_requests, {{"queue", queue_}}, 1);
  WakeOne(request.get(), WakeWhere::kHere);
  return request;
}

// Undoes what Aquire counted. It runs once per request, because just the thread that moved the
// state out of kWaiting calls it, and after the request's mutex is released.
void RequestPool::FinishWaiting(const AcquireRequest* request) {
  BrokerMetrics::AddGauge(manager_->metrics().pending_requests, {{"queue", queue_}}, -1);
  manager_->AddPending(queue_, -1);
  Remove(request);
}

bool RequestPool::Cancel(const AcquireRequestPtr& request) {
  {
    kavrel::MutexLock lock(request->mu_);
    if (request->state_ != AcquireRequest::State::kWaiting) {
      return false;
    }
    request->state_ = AcquireRequest::State::kCancelled;
    // Dropping the callback frees what it captured, even if the caller keeps the request for
    // longer.
    request->on_acquired_ = nullptr;
  }
  FinishWaiting(request.get());
  return true;
}

RequestPool::OfferOutcome RequestPool::Offer(const std::shared_ptr<Session>& session,
                                             const AcquireRequestPtr& request,
                                             PassThread thread) {
  AcquireRequest::OnAcquired on_acquired;
  bool discarded = false;
  {
    // The lock spans both the state check and the marking of the session, so a Cancel cannot slip
    // in between and leave a session acquired for a request that is gone.
    kavrel::MutexLock lock(request->mu_);
    if (request->state_ != AcquireRequest::State::kWaiting) {
      return OfferOutcome::kNotWaiting;
    }
    if (session->TryMarkAcquired()) {
      request->state_ = AcquireRequest::State::kTaken;
      on_acquired = std::move(request->on_acquired_);
      request->on_acquired_ = nullptr;
    } else {
      // The request stays in kWaiting and in the list, so another session can still take it.
      discarded = true;
    }
  }
  if (discarded) {
    if (!session->acquired()) {  // released, not taken by another request
      Follow(thread, [session] {
        ILOG_WARN("Sidecar:{} was discarded because it had stopped", session->Text());
      });
    }
    return OfferOutcome::kDiscarded;
  }
  FinishWaiting(request.get());
  // The callback runs after the mutex is released, so it may use the request, even call Cancel on
  // it, without deadlock. The session is captured by value because posted work can outlive the
  // pass.
  Follow(thread, [on_acquired = std::move(on_acquired), session]() mutable {
    on_acquired(session);
  });
  return OfferOutcome::kTaken;
}

void RequestPool::Follow(PassThread thread, absl::AnyInvocable<void()> work) {
  if (thread == PassThread::kTimer) {
    manager_->executor().Post(std::move(work));
  } else {
    work();
  }
}

void RequestPool::RegisterSidecar(std::shared_ptr<Session> session) {
  auto supplier = std::make_shared<Supplier>(std::move(session));
  {
    kavrel::MutexLock lock(idle_mu_);
    idle_.push_back(supplier);
  }
  // Registered before the first pass: a push from now on either finds this session among the
  // idle ones or lands in the list before the pass copies it.
  Wake(supplier, WakeMode::kWake, PassThread::kOther);
  // Comes after the first pass, so a session handed over at once sets no timer.
  SchedulePoll(std::move(supplier));
}

// Each poll arms the next one after its own pass, so polls of one session do not pile up. The
// chain stops at the first call that finds kOver.
void RequestPool::SchedulePoll(SupplierPtr supplier) {
  if (supplier->state.load() == Supplier::kOver) {
    return;
  }
  manager_->timers().Schedule(manager_->supply_pause(),
                              [this, supplier = std::move(supplier)]() mutable {
                                Wake(supplier, WakeMode::kPoll, PassThread::kTimer);
                                SchedulePoll(std::move(supplier));
                              });
}

// The thread that wins the change from kIdle to kRunning runs the passes itself. Wakes that meet
// kRerun merge: three during one pass lead to one further pass, which copies the list afresh.
void RequestPool::Wake(const SupplierPtr& supplier, WakeMode mode, PassThread thread) {
  int state = supplier->state.load();
  while (true) {
    if (state == Supplier::kOver || state == Supplier::kRerun) {
      return;
    }
    if (state == Supplier::kRunning) {
      // A poll during a pass has nothing to add; a wake may have pushed after the pass copied
      // the list.
      if (mode == WakeMode::kPoll ||
          supplier->state.compare_exchange_weak(state, Supplier::kRerun)) {
        return;
      }
      // The failed exchange reloaded `state`, so the case is judged again; if the pass has ended
      // meanwhile, this thread may start one.
      continue;
    }
    if (supplier->state.compare_exchange_weak(state, Supplier::kRunning)) {
      break;
    }
  }
  RunPasses(supplier, thread);
}

void RequestPool::RunPasses(const SupplierPtr& supplier, PassThread thread) {
  while (true) {
    if (SupplyPass(supplier, thread) == PassOutcome::kSupplyOver) {
      // Set before the supplier leaves the idle list, so a WakeOne that still finds it there skips
      // it.
      supplier->state.store(Supplier::kOver);
      {
        kavrel::MutexLock lock(idle_mu_);
        std::erase(idle_, supplier);
      }
      // A wake meant for this session (or a request it could not serve) goes to another idle one.
      AcquireRequestPtr head;
      {
        kavrel::ReaderMutexLock lock(mux_);
        if (!requests_.empty()) {
          head = requests_.front();
        }
      }
      if (head != nullptr) {
        // Posted instead of run here: a row of ending sessions would otherwise nest passes ever
        // deeper on this stack, possibly on the timer thread. The head serves just to choose a
        // session, which then sorts the whole list itself.
        WakeOne(head.get(), WakeWhere::kPostPass);
      }
      return;
    }
    int expected = Supplier::kRunning;
    // The strong form matters: a spurious failure would be taken for a wake and cost a needless
    // pass.
    if (supplier->state.compare_exchange_strong(expected, Supplier::kIdle)) {
      return;
    }
    supplier->state.store(Supplier::kRunning);  // woken during the pass: look again
  }
}

void RequestPool::WakeOne(const AcquireRequest* target, WakeWhere where) {
  // Holds its own reference, so the supplier outlives the lock. Wake must run without idle_mu_,
  // because RunPasses takes that mutex when a supply ends.
  SupplierPtr chosen;
  {
    kavrel::MutexLock lock(idle_mu_);
    // For a preference naming checkpoint, vae and env the ceiling is 10 + 2 + 1 = 13, and the
    // first session between passes that matches all three ends the scan. With a null target it is
    // 0, so the first such session is chosen.
    int64_t ceiling = 0;  // the weight no session can beat: stop looking when it is met
    if (target != nullptr) {
      for (const auto& [key, value] : target->preference()) {
        ceiling += AffinityWeightOfKey(key);
      }
    }
    int64_t best_weight = -1;
    bool best_idle = false;
    for (const SupplierPtr& supplier : idle_) {
      const int state = supplier->state.load();
      // A session that will look again anyway, or whose supply is ending, needs no wake.
      if (state == Supplier::kOver || state == Supplier::kRerun) {
        continue;
      }
      const Session& session = *supplier->session;
      if (session.ContextDone() || session.released() || session.acquired()) {
        continue;
      }
      const bool idle = state == Supplier::kIdle;
      const int64_t weight =
          target != nullptr ? CalculateRequestAffinityWeight(session.labels(), *target) : 0;
      // A session between passes before one in a pass; then the higher weight; then the oldest.
      if (chosen == nullptr || (idle && !best_idle) ||
          (idle == best_idle && weight > best_weight)) {
        chosen = supplier;
        best_weight = weight;
        best_idle = idle;
        if (idle && weight >= ceiling) {
          break;
        }
      }
    }
  }
  // With nobody to wake, the request simply stays listed until a session registers or polls.
  if (chosen == nullptr) {
    return;
  }
  if (where == WakeWhere::kPostPass) {
    manager_->executor().Post(
        [this, chosen] { Wake(chosen, WakeMode::kWake, PassThread::kOther); });
  } else {
    Wake(chosen, WakeMode::kWake, PassThread::kOther);
  }
}

RequestPool::PassOutcome RequestPool::SupplyPass(const SupplierPtr& supplier,
                                                 PassThread thread) {
  manager_->CountSupplyPass();
  const std::shared_ptr<Session>& session = supplier->session;
  auto exit_if_done = [this, &session, thread] {
    if (!session->ContextDone()) {
      return false;
    }
    Follow(thread, [session] {
      ILOG_ERROR("Sidecar supply goroutin exit, sidecar:{},context canceled", session->Text());
    });
    return true;
  };
  if (exit_if_done()) {
    return PassOutcome::kSupplyOver;
  }
  // Works on a sorted copy without holding the list's lock. Requests taken or cancelled since the
  // copy answer kNotWaiting and are passed over.
  for (const AcquireRequestPtr& request :
       SortRequestsByAffinityWeight(session->labels(), List())) {
    if (exit_if_done()) {
      return PassOutcome::kSupplyOver;
    }
    // Both other outcomes end the supply: the session now belongs to a request, or it can no
    // longer be given to one.
    if (Offer(session, request, thread) != OfferOutcome::kNotWaiting) {
      return PassOutcome::kSupplyOver;
    }
  }
  // Reads the live list, not the copy, so a request pushed during the pass keeps the session here.
  // One pushed just after this check is covered by RunPasses, which wakes another session for it.
  if (Length() == 0) {
    for (const std::string& queue : session->release_targets()) {
      if (manager_->Pending(queue) > 0) {
        Follow(thread, [session] { session->Release(); });
        return PassOutcome::kSupplyOver;
      }
    }
  }
  return PassOutcome::kStillIdle;
}

size_t RequestPool::IdleSessionsForTest() {
  kavrel::MutexLock lock(idle_mu_);
  return idle_.size();
}

void RequestPool::Push(AcquireRequestPtr request) {
  kavrel::WriterMutexLock lock(mux_);
  requests_.push_back(std::move(request));
}

void RequestPool::Remove(const AcquireRequest* request) {
  kavrel::WriterMutexLock lock(mux_);
  // Compares addresses, so requests with equal contents are not confused, and removing an absent
  // one changes nothing.
  std::erase_if(requests_, [request](const AcquireRequestPtr& r) { return r.get() == request; });
}

std::vector<AcquireRequestPtr> RequestPool::List() const {
  kavrel::ReaderMutexLock lock(mux_);
  return requests_;
}

size_t RequestPool::Length() const {
  kavrel::ReaderMutexLock lock(mux_);
  return requests_.size();
}

RequestPool* RequestPoolManager::GetPool(std::string_view name) {
  if (name.empty()) {
    name = kFreeQueue;
  }
  {
    kavrel::ReaderMutexLock lock(mu_);
    if (auto it = pool_map_.find(ToAbsl(name)); it != pool_map_.end()) {
      return it->second.get();
    }
  }
  // Another thread may have created the pool between the two locks, so the map is looked up again
  // and a pool is built only if the entry is still null. Callers may keep the pointer: a rehash
  // moves the owning unique_ptr, not the pool.
  kavrel::WriterMutexLock lock(mu_);
  auto& pool = pool_map_[ToAbsl(name)];
  if (pool == nullptr) {
    pool = std::make_unique<RequestPool>(std::string(name), this);
  }
  return pool.get();
}

// The counters take the name as given; unlike GetPool, they do not turn "" into "free".
int64_t RequestPoolManager::AddPending(std::string_view queue, int64_t delta) {
  return queue_pending_req_map_.Add(ToAbsl(queue), delta);
}
int64_t RequestPoolManager::AddRunning(std::string_view queue, int64_t delta) {
  return queue_running_sidecar_map_.Add(ToAbsl(queue), delta);
}
int64_t RequestPoolManager::AddAvailable(std::string_view queue, int64_t delta) {
  return queue_avail_sidecar_map_.Add(ToAbsl(queue), delta);
}
int64_t RequestPoolManager::Pending(std::string_view queue) {
  return queue_pending_req_map_.Count(ToAbsl(queue));
}
std::map<std::string, int64_t> RequestPoolManager::PendingSnapshot() {
  return queue_pending_req_map_.Dump();
}
std::map<std::string, int64_t> RequestPoolManager::RunningSnapshot() {
  return queue_running_sidecar_map_.Dump();
}
std::map<std::string, int64_t> RequestPoolManager::AvailableSnapshot() {
  return queue_avail_sidecar_map_.Dump();
}

}  // namespace imagegen::broker
