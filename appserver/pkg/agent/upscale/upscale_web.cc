#include "appserver/pkg/agent/upscale/upscale_web.h"

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/upscale/upscale.h"
#include "appserver/pkg/async_task/publisher.h"
#include "appserver/pkg/common/sprintf.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/codec/time.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/power/power.h"
#include "appserver/pkg/tools/tools.h"
#include "nlohmann/json.hpp"

namespace kavrel::upscale {
namespace {

using mongo::Doc;
using mongodb::codec::Time;
namespace us = model::upscale_status;

constexpr int64_t kMaxJobRetry = 3;

absl::Status TooManyFaces() { return absl::FailedPreconditionError(std::string(kErrTooManyFaces)); }

// The outcome a finished task gives, or nullopt while it is still under way.
std::optional<absl::StatusOr<model::UpscaleTask>> Outcome(const model::UpscaleTask& task) {
  if (task.status == us::kCompleted) return task;
  if (task.status == us::kFailed) {
    if (task.error == kErrTooManyFaces) return TooManyFaces();
    return absl::AbortedError("upscale task status Failed");
  }
  return std::nullopt;
}

power::PreConsumeUserPowerRequest PowerRequest(const UpscaleTaskRequest& req) {
  return {.user_id = req.uid,
          .amount = kUpscalePower,
          .biz_type = std::string(model::power_biz_type::kUpscaleImage),
          .biz_id = req.unit_id,
          .description = common::Sprintf("%v(%s)", req.description, req.image)};
}

absl::Status PreConsume(mongo::Ctx ctx, const UpscaleTaskRequest& req) {
  absl::Status st = power::UserPowerService().PreConsumeUserPower(ctx, PowerRequest(req));
  if (!st.ok()) {
    log::Errorf(
        "while upscaling image failed, preConsumeUserPower error, err:%v, uid:%v, unitId:%v, image:%v",
        st, req.uid, req.unit_id, req.image);
  }
  return st;
}

// Puts the image's job record back in the dispatcher's queue with fresh attempts. The record has
// ended "Error", or "Success" when its "Error" mark after the last failed attempt was lost (a
// failed write, or a scheduler that died first) and the next poll found the upscale no longer
// pending: the caller has just moved the upscale from "Failed" back to "Pending" in the same
// transaction, so either way the job has nothing left to do. A record that has not ended yet (the
// scheduler is still closing the failed run) is left to finish first.
absl::Status RearmJob(mongo::Session& s, const std::string& image) {
  const std::string id =
      async_task::AsyncTaskId(model::async_task_type::kUpScale, image);
  const Time now = Time::Now();
  absl::StatusOr<mongo::UpdateResult> updated = mongodb::MainDB().async_task.UpdateOne(
      s,
      Doc{{"_id", id},
          {"status", Doc{{"$in", mongo::Array{model::async_task_status::kError,
                                              model::async_task_status::kSuccess}}}}},
      Doc{{"$set", Doc{{"status", model::async_task_status::kPending},
                       {"retryTimes", int64_t{0}},
                       {"updateTime", now}}},
          {"$unset", Doc{{"errorMsg", ""}, {"finishTime", ""}, {"lastRetryTime", ""}}}});
  if (!updated.ok()) return updated.status();
  if (updated->matched_count > 0) return absl::OkStatus();
  absl::StatusOr<std::optional<Doc>> existing =
      mongodb::MainDB().async_task.FindOne(s, Doc{{"_id", id}});
  if (!existing.ok()) return existing.status();
  if (existing->has_value()) {
    return absl::FailedPreconditionError("upscale job of the image has not ended yet");
  }
  return async_task::PublishTask(s, model::async_task_type::kUpScale, image, std::nullopt,
                                 async_task::PublishOptions{.queue = "", .max_retry = kMaxJobRetry})
      .status();
}

}  // namespace

bool IsTooManyFaces(const absl::Status& status) {
  return !status.ok() &&
         std::string_view(status.message().data(), status.message().size()) == kErrTooManyFaces;
}

std::optional<model::AgentTaskExecutionUnit> UpscaleWebServiceImpl::CheckPermission(
    mongo::Ctx ctx, std::string_view unit_id, std::string_view image, std::string_view uid) const {
  absl::StatusOr<mongo::ObjectId> id = mongo::ObjectId::FromHex(unit_id);
  if (!id.ok()) return std::nullopt;
  absl::StatusOr<model::AgentTaskExecutionUnit> unit =
      mongodb::FindOneAs<model::AgentTaskExecutionUnit>(
          ctx, mongodb::MainDB().agent_task_execution_unit, Doc{{"_id", *id}},
          {.projection = Doc{{"uid", 1}, {"results", 1}, {"taskId", 1}, {"executionId", 1}}});
  if (!unit.ok() || unit->uid != uid) return std::nullopt;
  for (const model::AgentTaskExecutionUnitResult& r : unit->results) {
    if (tools::SameStoredImage(r.final_image, image)) return *std::move(unit);
  }
  return std::nullopt;
}

absl::Status UpscaleWebServiceImpl::NewUpscaleTask(mongo::Ctx ctx,
                                                   const UpscaleTaskRequest& req) const {
  const Time now = Time::Now();
  return mongodb::MainDB().ExecuteWithTransaction(ctx, [&](mongo::Session& s) -> absl::Status {
    model::UpscaleTask task{.image = req.image,
                            .uid = req.uid,
                            .unit_id = req.unit_id,
                            .status = std::string(us::kPending),
                            .is_deleted = false,
                            .create_time = now,
                            .update_time = now};
    absl::StatusOr<mongo::InsertOneResult> inserted =
        mongodb::MainDB().upscale_task.InsertOne(s, mongodb::codec::ToBson(task));
    if (!inserted.ok()) {
      log::Errorf(
          "while upscaling image failed, new upscale task error, err:%v, uid:%v, unitId:%v, image:%v",
          inserted.status(), req.uid, req.unit_id, req.image);
      return inserted.status();
    }
    return PreConsume(s, req);
  });
}

absl::Status UpscaleWebServiceImpl::ReUpscaleFailedTask(mongo::Ctx ctx,
                                                        const UpscaleTaskRequest& req) const {
  return mongodb::MainDB().ExecuteWithTransaction(ctx, [&](mongo::Session& s) -> absl::Status {
    if (absl::Status st = UpscaleService().UpdateUpscaleTaskStatus(
            s, std::nullopt, absl::OkStatus(), req.image, us::kFailed, us::kPending);
        !st.ok()) {
      return st;
    }
    if (absl::Status st = PreConsume(s, req); !st.ok()) return st;
    // Without its job record back in the queue the retried task would never run and its power
    // would stay reserved.
    return RearmJob(s, req.image);
  });
}

absl::StatusOr<model::UpscaleTask> UpscaleWebServiceImpl::UpscaleImage(
    const UpscaleTaskRequest& request, const ContextPtr& ctx,
    const UpscaleWaitOptions& wait) const {
  UpscaleTaskRequest req = request;
  req.image = tools::AddCdnPrefix(request.image);
  absl::StatusOr<std::optional<model::UpscaleTask>> task =
      UpscaleService().GetUpscaleTask(mongo::Background(), req.image);
  if (!task.ok()) return task.status();
  if (!task->has_value()) {
    absl::Status created = mongodb::MainDB().ExecuteWithTransaction(
        mongo::Background(), [&](mongo::Session& s) -> absl::Status {
          if (absl::Status st = NewUpscaleTask(s, req); !st.ok()) return st;
          return async_task::PublishTask(
                     s, model::async_task_type::kUpScale, req.image, std::nullopt,
                     async_task::PublishOptions{.queue = "", .max_retry = kMaxJobRetry})
              .status();
        });
    if (!created.ok()) {
      log::Errorf("error occurred while create upscale task,image:%v,%v", req.image, created);
      return created;
    }
  } else {
    const model::UpscaleTask& t = **task;
    if (t.status == us::kFailed && t.error == kErrTooManyFaces) return TooManyFaces();
    if (t.status == us::kCompleted) return t;
    if (t.status == us::kFailed) {
      // A retry that cannot start (no power, the job still closing) is not reported: the wait
      // below then finds the task still failed.
      (void)ReUpscaleFailedTask(mongo::Background(), req);
    }
  }
  for (int round = 0; round < wait.rounds; ++round) {
    if (ctx->Done()) return ctx->Err();
    if (ctx->WaitFor(wait.interval)) return ctx->Err();
    absl::StatusOr<std::optional<model::UpscaleTask>> now =
        UpscaleService().GetUpscaleTask(mongo::Background(), req.image);
    if (!now.ok()) return now.status();
    if (!now->has_value()) continue;
    if (auto outcome = Outcome(**now)) return *std::move(outcome);
  }
  return absl::DeadlineExceededError(
      "while upscaling image failed, reached maximum number of polls");
}

const UpscaleWebServiceImpl& UpscaleWebService() {
  static const UpscaleWebServiceImpl service;
  return service;
}

}  // namespace kavrel::upscale
