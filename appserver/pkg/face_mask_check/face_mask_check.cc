/*
 * Keeps one MongoDB record per execution, using the execution id as the document's _id. The unique
 * _id refuses a second insert, and each status change names the old status in its filter, so the
 * database settles races between callers and no lock is needed here. ReDetFailedTask is
 * UpdateFaceDetTaskStatus with a fixed pair of statuses.
 */
#include "appserver/pkg/face_mask_check/face_mask_check.h"

#include "appserver/internal/log/log.h"
#include "appserver/pkg/common/sprintf.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/codec/time.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/words.h"

namespace kavrel::face_mask_check {

using mongo::Doc;
using mongodb::codec::Time;
namespace fs = model::face_detect_status;

absl::StatusOr<std::optional<model::FaceDetectTask>> FaceMaskServiceImpl::GetFaceDetTask(
    mongo::Ctx ctx, std::string_view execution_id) const {
  absl::StatusOr<model::FaceDetectTask> found = mongodb::FindOneAs<model::FaceDetectTask>(
      ctx, mongodb::MainDB().face_detect_task,
      Doc{{"_id", std::string(execution_id)}, {"isDeleted", false}});
  // Tested before the general error branch, because a missing record is a normal answer and must
  // be neither logged nor returned as a failure.
  if (mongodb::IsNoDocuments(found.status())) return std::nullopt;
  if (!found.ok()) {
    log::Errorf("error occurred while query face detect task, executionId:%v, err:%v", execution_id,
                found.status());
    return found.status();
  }
  return *std::move(found);
}

absl::Status FaceMaskServiceImpl::NewFaceDetTask(mongo::Ctx ctx, std::string_view execution_id,
                                                 std::string_view image,
                                                 std::string_view mask) const {
  // Read once, so a new record starts with equal create and update times.
  const Time now = Time::Now();
  model::FaceDetectTask record{.execution_id = std::string(execution_id),
                               .image = std::string(image),
                               .mask_base64 = std::string(mask),
                               .status = std::string(fs::kPending),
                               .is_deleted = false,
                               .create_time = now,
                               .update_time = now};
  // There is no lookup first: of two simultaneous inserts for one execution, one gets the
  // duplicate key error. A record marked deleted still occupies its _id, so it blocks a new insert
  // even though GetFaceDetTask no longer returns it.
  absl::StatusOr<mongo::InsertOneResult> inserted =
      mongodb::MainDB().face_detect_task.InsertOne(ctx, mongodb::codec::ToBson(record));
  if (!inserted.ok()) {
    log::Errorf("error occurred while create face detect task, err:%v, executionId:%v, image:%v",
                inserted.status(), execution_id, image);
    return inserted.status();
  }
  return absl::OkStatus();
}

absl::Status FaceMaskServiceImpl::ReDetFailedTask(mongo::Ctx ctx,
                                                  std::string_view execution_id) const {
  // A record in any status but "Failed" is left untouched and gives an error, so a check that is
  // waiting or completed can't be restarted by this call.
  return UpdateFaceDetTaskStatus(ctx, execution_id, fs::kFailed, fs::kPending);
}

absl::Status FaceMaskServiceImpl::UpdateFaceDetTaskStatus(mongo::Ctx ctx,
                                                          std::string_view execution_id,
                                                          std::string_view from,
                                                          std::string_view to) const {
  // The match and the write are one atomic step on the document. If two callers both move "Failed"
  // to "Pending", the second no longer matches. Only these two fields are set, so the others keep
  // their stored values.
  absl::StatusOr<mongo::UpdateResult> updated = mongodb::MainDB().face_detect_task.UpdateOne(
      ctx, Doc{{"_id", std::string(execution_id)}, {"status", from}, {"isDeleted", false}},
      Doc{{"$set", Doc{{"status", to}, {"updateTime", Time::Now()}}}});
  if (!updated.ok()) {
    log::Errorf("error occurred while updating FaceDetTask status to mongo , executionId:%v , err:%v",
                execution_id, updated.status());
    return updated.status();
  }
  // A missing record, a deleted one and one in another status all end here and can't be told apart
  // by the error.
  if (updated->modified_count == 0) {
    std::string text =
        common::Sprintf("updating FaceDetTask failed, executionId:%v, rawStatus:%v, newStatus:%v",
                        execution_id, from, to);
    log::Errorf("%v", text);
    return absl::FailedPreconditionError(text);
  }
  return absl::OkStatus();
}

const FaceMaskServiceImpl& FaceMaskService() {
  static const FaceMaskServiceImpl service;
  return service;
}

}  // namespace kavrel::face_mask_check
