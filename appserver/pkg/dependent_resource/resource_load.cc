/*
 * Keeps one resource check for the whole process in a mutex-guarded slot. Init builds the check
 * and swaps it in, and CurrentResourceLoadService copies the shared pointer out under the same
 * lock, so the check itself, broker call included, runs without holding it. The broker check
 * carries a line-based check inside it, and both kinds are given the same process-wide counts.
 */
#include "appserver/pkg/dependent_resource/resource_load.h"

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/sd/inference.h"
#include "base/mutex.h"

namespace kavrel::dependent_resource {
namespace {

// Replaced only by Init (start-up, or between tests); a reader keeps the instance it took alive.
struct SelectedSlot {
  Mutex mu;
  // With zero lines and zero counts each comparison is 0 <= 0, so this initial check answers yes.
  std::shared_ptr<const ResourceLoadService> selected ABSL_GUARDED_BY(mu) =
      std::make_shared<LoadBasedDb>(ResourceLines{}, PackageLoadCounts());
};
SelectedSlot& Selected() {
  static SelectedSlot slot;
  return slot;
}

}  // namespace

LoadCounts& PackageLoadCounts() {
  static LoadCounts counts;
  return counts;
}

bool LoadBasedDb::ResourcesIsEnough(std::string_view, int64_t, const ContextPtr&) const {
  // The three counts are loaded one after another, not as one snapshot.
  return counts_.pre_process.load() <= lines_.pre_process_count &&
         counts_.inference.load() <= lines_.inference_count &&
         counts_.running.load() <= lines_.running_count;
}

bool LoadBasedWebUI::ResourcesIsEnough(std::string_view queue, int64_t batch_count,
                                       const ContextPtr& ctx) const {
  absl::StatusOr<::broker::LoadReply> load = load_(ctx);
  if (!load.ok()) {
    log::Errorf("judge resource is enough failed err:%v", load.status());
    return fallback_.ResourcesIsEnough(queue, batch_count, ctx);
  }
  const std::string key(queue);
  const auto& pending = load->queuependingreqnum();
  auto waiting = pending.find(key);
  // A count equal to the line goes on: with a line of 2, 2 waiting requests pass and 3 are
  // refused.
  if (waiting == pending.end() || waiting->second > lines_.pending_req_num) return false;
  const auto& idle = load->queueidlesidecarnum();
  auto free = idle.find(key);
  // Even a batch_count of 0 needs an entry for the queue in this map.
  return free != idle.end() && free->second >= batch_count;
}

void Init(std::string_view name, const ResourceLines& lines, LoadFunction load) {
  std::shared_ptr<const ResourceLoadService> chosen;
  if (name == "webui") {
    if (!load) {
      load = [](const ContextPtr& ctx) {
        return sd::BrokerSdClient().Load(sd::CallContextOf(ctx));
      };
    }
    chosen = std::make_shared<LoadBasedWebUI>(std::move(load), lines, PackageLoadCounts());
  } else {
    chosen = std::make_shared<LoadBasedDb>(lines, PackageLoadCounts());
  }
  SelectedSlot& slot = Selected();
  MutexLock lock(slot.mu);
  slot.selected = std::move(chosen);
}

std::shared_ptr<const ResourceLoadService> CurrentResourceLoadService() {
  SelectedSlot& slot = Selected();
  MutexLock lock(slot.mu);
  return slot.selected;
}

}  // namespace kavrel::dependent_resource
