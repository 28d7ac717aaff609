// Upscaling of a result image: the scheduler's handler of "UpScale" asynchronous tasks, the
// client of the outside upscale service, and the service that finishes upscale tasks.
//
// The web API records an upscale task ("upscale_task", `_id` the image) as "Pending", reserves its
// power ("UpscaleImage", the unit's id) and publishes an "UpScale" asynchronous task whose business
// id is the image. An attempt calls the service (GET <upscale.apiServer>?url=<absolute image URL,
// percent-encoded>) and, in one transaction, makes the task "Completed" with the answer and
// confirms the power. Every failure asks the dispatcher for another attempt; after the last one
// the task becomes "Failed" with the cause and the power is refunded, again in one transaction.
// The service's code "2001" (too many faces) fails with the error "error 2001".
//
//   async_task::AsyncTaskDispatcher().AddHandler(upscale::NewUpScaleTaskHandler());
//
// At most two upscale calls of the process are under way at a time (a latch of 2 slots), each in
// a thread of its own that a stop joins (JoinUpscaleCalls).
// Thread-safety: everything here may be used from any thread.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/async_task/dispatcher.h"
#include "appserver/pkg/mongodb/driver/ctx.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "base/context.h"

namespace kavrel::upscale {

// The upscale service's answer; successful when `success` is true and `data` is not empty.
struct UpscaleRawResponse {
  std::string code{};
  std::string data{};
  std::string message{};
  bool success = false;

  // "{code data message success}", as the log lines show a reply.
  std::string String() const;
};

// `upscaleInvoker`.
class UpscaleInvoker {
 public:
  explicit UpscaleInvoker(std::chrono::milliseconds timeout = std::chrono::seconds(180))
      : timeout_(timeout) {}

  // One upscale of `image` (a stored path or an absolute URL; made absolute with AddCdnPrefix)
  // with its metric observation and the judgement of the reply.
  absl::StatusOr<UpscaleRawResponse> ImageUpscale(const std::string& service_url,
                                                  const std::string& image,
                                                  const ContextPtr& ctx) const;
  // The bare exchange: GET service_url + "?url=" + the percent-encoded image URL.
  absl::StatusOr<UpscaleRawResponse> Upscale(const std::string& service_url,
                                             const std::string& absolute_image_url,
                                             const ContextPtr& ctx) const;

 private:
  std::chrono::milliseconds timeout_{};
};

// `upscaleService`.
class UpscaleServiceImpl {
 public:
  // The task of `image` that is not deleted; nullopt when there is none.
  absl::StatusOr<std::optional<model::UpscaleTask>> GetUpscaleTask(mongo::Ctx ctx,
                                                                   const std::string& image) const;
  // One conditional update from `from` to `to`, setting `result` when given and `error` to the
  // cause's text when `cause` is not OK. Fails when nothing was modified.
  absl::Status UpdateUpscaleTaskStatus(mongo::Ctx ctx, const std::optional<std::string>& result,
                                       const absl::Status& cause, const std::string& image,
                                       std::string_view from, std::string_view to) const;
  // Calls the service and, in one transaction, completes the task and confirms its power.
  absl::StatusOr<std::string> DoUpscale2k(const model::UpscaleTask& task, const ContextPtr& ctx,
                                          const UpscaleInvoker& invoker) const;
  // In one transaction: the task "Failed" with the cause, and its power refunded.
  absl::Status ErrorFinishTask(const model::UpscaleTask& task, const absl::Status& cause) const;
};
const UpscaleServiceImpl& UpscaleService();

// The handler of "UpScale" asynchronous tasks: concurrency 1, max retry 3.
async_task::AsyncTaskHandler NewUpScaleTaskHandler();

// The handler's two functions (`handleUpScale`, `handleUpScaleError`).
void HandleUpScale(const ContextPtr& ctx, const model::AsyncTask& task,
                   std::promise<async_task::Result> result);
void HandleUpScaleError(const ContextPtr& ctx, const model::AsyncTask& task,
                        const absl::Status& cause, std::promise<absl::Status> done);

// Waits until every upscale call that HandleUpScale started has ended and its thread is joined.
// The calls end once the context the handler was given is cancelled (or their time-out passes);
// the scheduler waits here when it stops, after cancelling its jobs.
void JoinUpscaleCalls();
// Tests: how many upscale calls have not ended yet.
int UpscaleCallsRunningForTest();

// Tests: the invoker the handler uses (default: 180 s time-out); not thread-safe with running
// handlers.
void SetInvokerForTest(const UpscaleInvoker* invoker);

}  // namespace kavrel::upscale
