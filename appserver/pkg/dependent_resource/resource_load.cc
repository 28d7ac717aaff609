#include "appserver/pkg/dependent_resource/resource_load.h"

#include <mutex>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/sd/inference.h"
#include "appserver/pkg/configs/config_store.h"

namespace kavrel::dependent_resource {
namespace {

std::mutex& ServiceMutex() {
  static std::mutex mu;
  return mu;
}

// Replaced only by Init (start-up, or between tests); a reader keeps the instance it took alive.
std::shared_ptr<const ResourceLoadService>& Selected() {
  static std::shared_ptr<const ResourceLoadService> selected =
      std::make_shared<LoadBasedDb>(ResourceLines{}, PackageLoadCounts());
  return selected;
}

}  // namespace

ResourceLines ReadResourceLines() {
  const configs::ConfigStore& store = configs::Store();
  return ResourceLines{
      .pre_process_count = store.GetInt64("scheduler.offPeak.line.preProcessCount"),
      .inference_count = store.GetInt64("scheduler.offPeak.line.inferenceCount"),
      .running_count = store.GetInt64("scheduler.offPeak.line.runningCount"),
      .pending_req_num = store.GetInt64("scheduler.offPeak.line.pendingReqNum"),
  };
}

LoadCounts& PackageLoadCounts() {
  static LoadCounts counts;
  return counts;
}

bool LoadBasedDb::ResourcesIsEnough(std::string_view, int64_t, const ContextPtr&) const {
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
  if (waiting == pending.end() || waiting->second > lines_.pending_req_num) return false;
  const auto& idle = load->queueidlesidecarnum();
  auto free = idle.find(key);
  return free != idle.end() && free->second >= batch_count;
}

void Init(std::string_view name, LoadFunction load) {
  const ResourceLines lines = ReadResourceLines();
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
  std::lock_guard lock(ServiceMutex());
  Selected() = std::move(chosen);
}

std::shared_ptr<const ResourceLoadService> CurrentResourceLoadService() {
  std::lock_guard lock(ServiceMutex());
  return Selected();
}

}  // namespace kavrel::dependent_resource
