// Resource checks of the batch strategies: whether the generation back end has room for one more
// split of a batch task before the off-peak strategy releases it.
//
//   dependent_resource::Init("db", settings.scheduler.off_peak);   // scheduler start-up
//   if (dependent_resource::CurrentResourceLoadService()->ResourcesIsEnough(queue, n, ctx)) ...
//
// Two checks, chosen once by Init:
// - "db" (and every name but "webui"), `loadBasedDb`: the pre-process, inference and running load
//   counts are each at most their line. Nothing in the system moves the counts from 0, so with the
//   lines the built-in layer fixes (0, 0, 3) the answer is always yes.
// - "webui", `loadBasedWebUI`: asks the broker for its load (SdClient::Load) and answers yes when
//   the queue has at most `pendingReqNum` requests waiting and at least `batch_count` idle
//   sidecars; a queue missing from either map is no. When the broker cannot be asked it logs
//   "judge resource is enough failed err:%v" and falls back to the "db" rule.
//
// Lines (given to Init): `scheduler.offPeak.line.preProcessCount`, `.inferenceCount`,
// `.runningCount`, `.pendingReqNum`.
//
// Thread-safety: Init runs during start-up before the strategy loops; afterwards everything here
// is only read and may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "absl/status/statusor.h"
#include "appserver/pkg/configs/settings.h"
#include "base/context.h"
#include "imagegen/proto/broker/broker.pb.h"

namespace kavrel::dependent_resource {

using ResourceLines = configs::OffPeakLines;

// The three load counts that `loadBasedDb` compares with its lines; they start at 0.
struct LoadCounts {
  std::atomic<int64_t> pre_process{0};
  std::atomic<int64_t> inference{0};
  std::atomic<int64_t> running{0};
};
LoadCounts& PackageLoadCounts();

// `ResourceLoadService`: the check the off-peak strategy asks.
class ResourceLoadService {
 public:
  virtual ~ResourceLoadService() = default;
  // Whether `queue` has room for `batch_count` images now. `ctx` bounds any outgoing call (it ends
  // when the asking strategy stops).
  virtual bool ResourcesIsEnough(std::string_view queue, int64_t batch_count,
                                 const ContextPtr& ctx) const = 0;
};

// `loadBasedDb`: both arguments are ignored.
class LoadBasedDb : public ResourceLoadService {
 public:
  LoadBasedDb(ResourceLines lines, const LoadCounts& counts) : lines_(lines), counts_(counts) {}
  bool ResourcesIsEnough(std::string_view queue, int64_t batch_count,
                         const ContextPtr& ctx) const override;

 private:
  ResourceLines lines_;
  const LoadCounts& counts_;
};

// The broker's load report, or the call's error; the call ends when `ctx` does.
using LoadFunction = std::function<absl::StatusOr<::broker::LoadReply>(const ContextPtr& ctx)>;

// `loadBasedWebUI`.
class LoadBasedWebUI : public ResourceLoadService {
 public:
  LoadBasedWebUI(LoadFunction load, ResourceLines lines, const LoadCounts& counts)
      : load_(std::move(load)), lines_(lines), fallback_(lines, counts) {}
  bool ResourcesIsEnough(std::string_view queue, int64_t batch_count,
                         const ContextPtr& ctx) const override;

 private:
  LoadFunction load_;
  ResourceLines lines_;
  LoadBasedDb fallback_;
};

// Selects the package's check by name, with `lines`. "webui" asks `load`, or, when it is empty,
// the scheduler's broker client (sd::BrokerSdClient(), which must exist by then), with no deadline
// of its own.
void Init(std::string_view name, const ResourceLines& lines, LoadFunction load = nullptr);

// The check selected by Init; the "db" check with zero lines before Init.
std::shared_ptr<const ResourceLoadService> CurrentResourceLoadService();

}  // namespace kavrel::dependent_resource
