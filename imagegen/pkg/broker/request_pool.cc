#include "imagegen/pkg/broker/request_pool.h"

#include <algorithm>

#include "imagegen/pkg/broker/metrics.h"
#include "imagegen/pkg/broker/session.h"
#include "imagegen/pkg/broker/text.h"
#include "imagegen/pkg/broker/timer_queue.h"
#include "imagegen/pkg/log/log.h"

namespace imagegen::broker {
namespace {

int64_t OrderedPriority(int64_t priority) { return priority == 0 ? 1 : priority; }

}  // namespace

int64_t AffinityWeightOfKey(std::string_view key) {
  if (key == "checkpoint") return 10;
  if (key == "vae") return 2;
  return 1;
}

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
  weighted.reserve(requests.size());
  for (auto& request : requests) {
    const int64_t weight = CalculateRequestAffinityWeight(labels, *request);
    const int64_t priority = OrderedPriority(request->priority());
    weighted.push_back(Weighted{std::move(request), priority, weight});
  }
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

AcquireRequestPtr RequestPool::Aquire(std::map<std::string, std::string> preference,
                                      int64_t priority, AcquireRequest::OnAcquired on_acquired) {
  auto request = std::make_shared<AcquireRequest>(priority, std::move(preference), this,
                                                  std::move(on_acquired));
  Push(request);
  manager_->AddPending(queue_, 1);
  BrokerMetrics::AddGauge(manager_->metrics().pending_requests, {{"queue", queue_}}, 1);
  return request;
}

void RequestPool::FinishWaiting(const AcquireRequest* request) {
  BrokerMetrics::AddGauge(manager_->metrics().pending_requests, {{"queue", queue_}}, -1);
  manager_->AddPending(queue_, -1);
  Remove(request);
}

bool RequestPool::Cancel(const AcquireRequestPtr& request) {
  {
    std::lock_guard lock(request->mu_);
    if (request->state_ != AcquireRequest::State::kWaiting) {
      return false;
    }
    request->state_ = AcquireRequest::State::kCancelled;
    request->on_acquired_ = nullptr;
  }
  FinishWaiting(request.get());
  return true;
}

bool RequestPool::Offer(const std::shared_ptr<Session>& session,
                        const AcquireRequestPtr& request) {
  AcquireRequest::OnAcquired on_acquired;
  {
    std::lock_guard lock(request->mu_);
    if (request->state_ != AcquireRequest::State::kWaiting) {
      return false;
    }
    if (!session->TryMarkAcquired()) {
      ILOG_WARN("Sidecar:{} was discarded because it had stopped", session->Text());
      return true;
    }
    request->state_ = AcquireRequest::State::kTaken;
    on_acquired = std::move(request->on_acquired_);
    request->on_acquired_ = nullptr;
  }
  FinishWaiting(request.get());
  on_acquired(session);
  return true;
}

void RequestPool::RegisterSidecar(std::shared_ptr<Session> session) {
  manager_->timers().Schedule(std::chrono::milliseconds(0),
                              [this, session = std::move(session)] { SupplyPass(session); });
}

void RequestPool::SupplyPass(const std::shared_ptr<Session>& session) {
  auto exit_if_done = [&session] {
    if (!session->ContextDone()) {
      return false;
    }
    ILOG_ERROR("Sidecar supply goroutin exit, sidecar:{},context canceled", session->Text());
    return true;
  };
  if (exit_if_done()) {
    return;
  }
  for (const AcquireRequestPtr& request :
       SortRequestsByAffinityWeight(session->labels(), List())) {
    if (exit_if_done()) {
      return;
    }
    if (Offer(session, request)) {
      return;
    }
  }
  if (Length() == 0) {
    for (const std::string& queue : session->concern_queues()) {
      if (manager_->Pending(queue) > 0) {
        session->Release();
        return;
      }
    }
  }
  manager_->timers().Schedule(manager_->supply_pause(),
                              [this, session] { SupplyPass(session); });
}

void RequestPool::Push(AcquireRequestPtr request) {
  std::unique_lock lock(mux_);
  requests_.push_back(std::move(request));
}

void RequestPool::Remove(const AcquireRequest* request) {
  std::unique_lock lock(mux_);
  std::erase_if(requests_, [request](const AcquireRequestPtr& r) { return r.get() == request; });
}

std::vector<AcquireRequestPtr> RequestPool::List() const {
  std::shared_lock lock(mux_);
  return requests_;
}

size_t RequestPool::Length() const {
  std::shared_lock lock(mux_);
  return requests_.size();
}

RequestPool* RequestPoolManager::GetPool(std::string_view name) {
  if (name.empty()) {
    name = kFreeQueue;
  }
  {
    std::shared_lock lock(mu_);
    if (auto it = pool_map_.find(ToAbsl(name)); it != pool_map_.end()) {
      return it->second.get();
    }
  }
  std::unique_lock lock(mu_);
  auto& pool = pool_map_[ToAbsl(name)];
  if (pool == nullptr) {
    pool = std::make_unique<RequestPool>(std::string(name), this);
  }
  return pool.get();
}

int64_t RequestPoolManager::AddPending(std::string_view queue, int64_t delta) {
  return common::AddCount(mu_, queue_pending_req_map_, ToAbsl(queue), delta);
}
int64_t RequestPoolManager::AddRunning(std::string_view queue, int64_t delta) {
  return common::AddCount(mu_, queue_running_sidecar_map_, ToAbsl(queue), delta);
}
int64_t RequestPoolManager::AddAvailable(std::string_view queue, int64_t delta) {
  return common::AddCount(mu_, queue_avail_sidecar_map_, ToAbsl(queue), delta);
}
int64_t RequestPoolManager::Pending(std::string_view queue) {
  return common::Count(mu_, queue_pending_req_map_, ToAbsl(queue));
}
std::map<std::string, int64_t> RequestPoolManager::PendingSnapshot() {
  return common::DumpAtomicMap(mu_, queue_pending_req_map_);
}
std::map<std::string, int64_t> RequestPoolManager::RunningSnapshot() {
  return common::DumpAtomicMap(mu_, queue_running_sidecar_map_);
}
std::map<std::string, int64_t> RequestPoolManager::AvailableSnapshot() {
  return common::DumpAtomicMap(mu_, queue_avail_sidecar_map_);
}

}  // namespace imagegen::broker
