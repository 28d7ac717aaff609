// Segmentation of a task's picture by the outside segmentation services: the named endpoints, the
// HTTP client (`segmentApiInvoker`) and the store of results (`segmentService`). `web` uses Init
// and GetSegmentServer too; the scheduler's executor is segment_executor.h.
//
//   segment::Init(settings.segment);   // at start-up
//   const segment::SegmentServiceEndpoint& ep = segment::ImageSegmentService().GetSegmentServer(task);
//   segment::SegmentCall call = segment::SegmentApiInvoker().ImageSegment(ep, address, ctx);
//   if (!call.status.ok() && call.retryable) ... // try again later
//
// Endpoints (`segment.apiServer.<name>.endpoint`, `.version`, `.concurrency`; version and
// concurrency below 1 count as 1) are built once by Init and only read afterwards. Each endpoint
// bounds the requests under way at its server with its latch.
//
// Results go to "image_segment_new" under the task's id: the answer's data as JSON text in
// `data`, or, with `segmentDataToCos`, in the file store under "<task id>.segmentAnythingData"
// with the key in `segmentDataCosKey`; a failure as its text in `error`. The task's
// `segmentStatus` becomes "Success" or "Error", and both are written only while the task is still
// "Pending", so a result never overwrites a state that was set meanwhile.
//
// Thread-safety: after Init everything here may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "appserver/pkg/concurrency/latch.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/fileserver/fileserver.h"
#include "appserver/pkg/mongodb/driver/ctx.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "base/context.h"
#include "nlohmann/json.hpp"

namespace kavrel::segment {

// One named segmentation server.
struct SegmentServiceEndpoint {
  std::string name{};
  std::string endpoint{};  // base URL, used unchanged
  int64_t version = 1;   // at least 1
  std::shared_ptr<concurrency::ConcurrencyLatch> latch{};  // at least one slot
};

// The endpoint `name` of the settings `server` (`segment.apiServer.<name>.*`).
SegmentServiceEndpoint MakeEndpoint(std::string_view name,
                                    const configs::SegmentServerSettings& server);

// Builds the endpoints "fine", "default" and "body", the invoker and the service (which copies
// `segmentDataToCos`).
void Init(const configs::SegmentSettings& settings);
const SegmentServiceEndpoint& FineEndpoint();
const SegmentServiceEndpoint& DefaultEndpoint();
const SegmentServiceEndpoint& BodyEndpoint();

// The segmentation service's answer.
struct SegmentRawResponse {
  nlohmann::json data{};
  std::string message{};
  bool success = false;
};

// The outcome of one exchange: a response, or an error and whether a later try may succeed.
struct SegmentCall {
  std::optional<SegmentRawResponse> response{};
  absl::Status status{};
  bool retryable = false;
};

// `segmentApiInvoker`.
class SegmentApiInvokerImpl {
 public:
  explicit SegmentApiInvokerImpl(std::chrono::milliseconds timeout = std::chrono::seconds(180))
      : timeout_(timeout) {}

  // Downloads the picture at `image_address` (not retryable when that fails), then POSTs
  // {"image_url", "image"} to the endpoint's "/api/imgseg-base64" holding a slot of its latch.
  // Every failure of the exchange is retryable; a transport failure keeps its mark
  // (httpclient::IsTransportError). The duration is observed in "ai_backend_image_segment".
  SegmentCall ImageSegment(const SegmentServiceEndpoint& endpoint, const std::string& image_address,
                           const ContextPtr& ctx) const;

 private:
  std::chrono::milliseconds timeout_{};
};
const SegmentApiInvokerImpl& SegmentApiInvoker();

// `segmentService`.
class SegmentServiceImpl {
 public:
  // `data_store` null: SegmentDataFileServer(), looked up at use.
  explicit SegmentServiceImpl(bool segment_data_to_cos,
                              const fileserver::IFileServer* data_store = nullptr)
      : segment_data_to_cos_(segment_data_to_cos), data_store_(data_store) {}

  // "fine" for tasks of agent "accessory", else "default".
  const SegmentServiceEndpoint& GetSegmentServer(const model::AgentTask& task) const;

  // Stores one result of `task`: exactly one of `error_text` and `data_text` is not empty;
  // `version` is written with data only. Writes nothing when the task is no longer "Pending".
  absl::Status SaveImageSegment(const model::AgentTask& task, const std::string& error_text,
                                const std::string& data_text, int64_t version) const;

 private:
  bool segment_data_to_cos_{};
  const fileserver::IFileServer* data_store_;
};
const SegmentServiceImpl& ImageSegmentService();

// The file-store name of a task's segmentation data.
std::string SegmentDataFileName(const mongo::ObjectId& task_id);

}  // namespace kavrel::segment
