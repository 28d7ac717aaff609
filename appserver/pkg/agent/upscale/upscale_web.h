// The upscale operations that only `web` has: checking that a caller may upscale an image,
// creating (or retrying) the image's upscale task with its power and job, and waiting for the
// scheduler's "UpScale" handler (upscale.h) to give it an outcome.
//
//   std::optional<model::AgentTaskExecutionUnit> unit =
//       upscale::UpscaleWebService().CheckPermission(ctx, unit_id, image, uid);
//   if (!unit) return denied;
//   absl::StatusOr<model::UpscaleTask> done = upscale::UpscaleWebService().UpscaleImage(
//       {.image = image, .uid = uid, .unit_id = unit_id, .description = text}, Context::Background());
//   if (upscale::IsTooManyFaces(done.status())) ...      // "error 2001": final, nothing charged
//
// One task per image, keyed by the image's absolute address (AddCdnPrefix), so the same picture
// asked for with and without the origin is one job and one charge. Creation and retry each store
// the task change, the 10-power reservation ("UpscaleImage", the unit id) and the job record
// ("UpScale_" + address, armed "Pending") in one transaction, or nothing.
//
// Thread-safety: no state; any number of requests may wait at once (each in its own thread).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/driver/ctx.h"
#include "appserver/pkg/mongodb/model/records.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "base/context.h"

namespace kavrel::upscale {

// The price of one upscale.
inline constexpr int64_t kUpscalePower = 10;
// The failure text of an image the upscale service refused (too many faces).
inline constexpr std::string_view kErrTooManyFaces = "error 2001";

// `UpscaleTaskRequest`.
struct UpscaleTaskRequest {
  std::string image{};  // as the page gave it; keyed by its absolute address
  std::string uid{};
  std::string unit_id{};
  std::string description{};  // the translated "Upscale2kImageDescription"
};

// How long UpscaleImage waits: `rounds` times a pause of `interval`, then a look at the task.
struct UpscaleWaitOptions {
  static constexpr int kDefaultRounds = 100;
  static constexpr std::chrono::milliseconds kDefaultInterval{2000};
  int rounds = kDefaultRounds;
  std::chrono::milliseconds interval = kDefaultInterval;
};

// Whether `status` is the "error 2001" refusal.
bool IsTooManyFaces(const absl::Status& status);

// The web side of `upscaleService`.
class UpscaleWebServiceImpl {
 public:
  // The unit (with "_id", "uid", "results", "taskId", "executionId") when it exists (deleted or
  // not), belongs to `uid` and one of its results is the image (tools::SameStoredImage); nullopt
  // otherwise (a malformed id included).
  std::optional<model::AgentTaskExecutionUnit> CheckPermission(mongo::Ctx ctx,
                                                               std::string_view unit_id,
                                                               std::string_view image,
                                                               std::string_view uid) const;

  // The image's completed task: at once when it is "Completed"; otherwise after creating the
  // task (none yet) or retrying it (failed for another reason than too many faces), by waiting
  // until the scheduler completes or fails it. Errors: power::ErrInsufficientBalance() on
  // creation, kErrTooManyFaces, "upscale task status Failed", "while upscaling image failed,
  // reached maximum number of polls", `ctx`'s error when it ends, store and publish errors.
  absl::StatusOr<model::UpscaleTask> UpscaleImage(const UpscaleTaskRequest& req,
                                                  const ContextPtr& ctx,
                                                  const UpscaleWaitOptions& wait = {}) const;

  // Inserts the "Pending" task and reserves its power (joins `ctx`'s transaction, if any).
  // `req.image` is used as it is.
  absl::Status NewUpscaleTask(mongo::Ctx ctx, const UpscaleTaskRequest& req) const;

  // In one transaction: the task from "Failed" back to "Pending", its power reserved again, and
  // its job record, ended "Error" or "Success", armed "Pending" with its attempts reset
  // (published anew when it is missing). Fails, changing nothing, while the task is not "Failed"
  // or its job has not ended.
  absl::Status ReUpscaleFailedTask(mongo::Ctx ctx, const UpscaleTaskRequest& req) const;
};
const UpscaleWebServiceImpl& UpscaleWebService();

}  // namespace kavrel::upscale
