/*
 * Reads stored segmentations for the web side and moves tasks back to "Pending" for the executor.
 * GetSegmentAnythingDataAndStatus joins the stored record, its data (inline or from the file
 * store) and the version of the task's current server into one state. StartAutoSeg changes a task
 * only from the permitted earlier state, while ResetImageSegment does so from any state and
 * deletes the record with it. Nothing is cached between calls, so each answer comes from the
 * database.
 */
#include "appserver/pkg/agent/segment/segment_web.h"

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/segment/segment_service.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "nlohmann/json.hpp"

namespace kavrel::segment {
namespace {

using mongo::Doc;
using mongodb::codec::Time;

// The stored data as the page gets it: a text as it is, any other value as its JSON text.
std::optional<std::string> DataText(const mongodb::codec::Value& data) {
  if (data.IsNull()) return std::nullopt;
  // Text is returned directly because dump() would add quotes and escapes. A stored object {"a":1}
  // becomes the text {"a":1}.
  if (const std::string* text = data.Get<std::string>()) return *text;
  return data.ToJson().dump();
}

}  // namespace

absl::Status SegmentWebServiceImpl::StartAutoSeg(mongo::Ctx ctx, std::string_view task_id) const {
  absl::StatusOr<mongo::ObjectId> id = mongo::ObjectId::FromHex(task_id);
  if (!id.ok()) {
    log::Errorf("start Auto Seg, whlie building taskId to object error, error:%v, taskId:%v",
                id.status(), task_id);
    return id.status();
  }
  Doc filter{{"_id", *id}};
  // Restricts the update to the states the start transition may leave, so a finished or pending
  // task is not queued again by a repeated call.
  model::AppendFromFilter(filter, "segmentStatus", model::segment_transition::kStart);
  // The executor only takes tasks updated within its look-back window: without a fresh
  // updateTime a task switched on long after its creation would never be segmented.
  Doc update{{"$set", Doc{{"segmentStatus", model::segment_transition::kStart.to},
                          {"updateTime", Time::Now()}}}};
  absl::StatusOr<mongo::UpdateResult> updated =
      mongodb::MainDB().agent_task.UpdateOne(ctx, filter, update);
  if (!updated.ok()) {
    log::Errorf(
        "error occurred while start auto segment, update Status to mongo , taskId%v ,err:%v",
        task_id, updated.status());
    return updated.status();
  }
  // matched_count is not looked at, so a task in another state, or no task, also ends here as
  // success.
  return absl::OkStatus();
}

absl::StatusOr<std::optional<model::ImageSegment>> SegmentWebServiceImpl::GetImageSegment(
    mongo::Ctx ctx, std::string_view task_id) const {
  // Records are keyed by the hex text, so the id is not parsed. A malformed id simply finds
  // nothing and gives nullopt, not an error.
  absl::StatusOr<model::ImageSegment> found = mongodb::FindOneAs<model::ImageSegment>(
      ctx, mongodb::MainDB().image_segment, Doc{{"_id", std::string(task_id)}},
      {.sort = Doc{{"createTime", -1}}});
  // "Not found" arrives as an error status and must be sorted out before the general failure
  // check.
  if (mongodb::IsNoDocuments(found.status())) return std::nullopt;
  if (!found.ok()) {
    log::Errorf("error occurred while query image segment , taskId:%v , err:%v", task_id,
                found.status());
    return found.status();
  }
  return *std::move(found);
}

absl::StatusOr<std::optional<SegmentAnythingDataAndStatus>>
SegmentWebServiceImpl::GetSegmentAnythingDataAndStatus(mongo::Ctx ctx,
                                                       std::string_view task_id) const {
  absl::StatusOr<std::optional<model::ImageSegment>> stored = GetImageSegment(ctx, task_id);
  if (!stored.ok()) {
    log::Errorf("error occurred while query image segment, taskId:%v, err:%v", task_id,
                stored.status());
    return stored.status();
  }
  if (!stored->has_value()) return std::nullopt;
  const model::ImageSegment& seg = **stored;
  // The server's version is not known yet, so 0 is passed and only the error state is used from
  // this call. A failed segmentation is thus answered without reading the file store or the task.
  if (model::SegmentRecordState(seg, 0) == model::segment_status::kError) {
    return SegmentAnythingDataAndStatus{std::string(model::segment_status::kError), std::nullopt};
  }
  std::optional<std::string> data;
  // The key takes precedence over inline data. A file that can't be read fails the whole call
  // instead of giving a state without data.
  if (seg.segment_data_cos_key.has_value()) {
    absl::StatusOr<std::string> text = GetSegmentAnythingData(*seg.segment_data_cos_key);
    if (!text.ok()) return text.status();
    data = *std::move(text);
  } else {
    data = DataText(seg.data);
  }
  absl::StatusOr<mongo::ObjectId> id = mongo::ObjectId::FromHex(task_id);
  if (!id.ok()) return id.status();
  // The task is needed because its agent decides which server's version applies. For a deleted
  // task this returns an error, not nullopt, even though a segmentation is stored.
  absl::StatusOr<model::AgentTask> task = mongodb::FindOneAs<model::AgentTask>(
      ctx, mongodb::MainDB().agent_task, Doc{{"_id", *id}, {"isDeleted", false}});
  if (!task.ok()) return task.status();
  // With a record of version 2 and a server now at 3, the state is "OutOfDate", and the old data
  // is still returned. Needs segment::Init, or the endpoint accessor aborts.
  const int64_t current = ImageSegmentService().GetSegmentServer(*task).version;
  return SegmentAnythingDataAndStatus{std::string(model::SegmentRecordState(seg, current)),
                                      std::move(data)};
}

absl::Status SegmentWebServiceImpl::ResetImageSegment(mongo::Ctx ctx, const model::AgentTask& task,
                                                      std::string_view /*image*/) const {
  const std::string task_id = task.id.ToHex();
  // Both changes share a transaction, so that a task is not seen as "Pending" beside its old
  // result. Unlike StartAutoSeg, the filter has no status condition.
  return mongodb::MainDB().ExecuteWithTransaction(ctx, [&](mongo::Session& s) -> absl::Status {
    absl::StatusOr<mongo::UpdateResult> updated = mongodb::MainDB().agent_task.UpdateOne(
        s, Doc{{"_id", task.id}},
        Doc{{"$set", Doc{{"updateTime", Time::Now()},
                         {"segmentStatus", model::segment_transition::kReset.to}}}});
    if (!updated.ok()) {
      log::Errorf("error occurred while updating AgentTask segmentStatus to mongo , taskId%v ,err:%v",
                  task_id, updated.status());
      return updated.status();
    }
    absl::StatusOr<int64_t> deleted =
        mongodb::MainDB().image_segment.DeleteOne(s, Doc{{"_id", task_id}});
    if (!deleted.ok()) {
      log::Errorf("error occurred while deleting ImageSegment, taskId%v ,err:%v", task_id,
                  deleted.status());
      return deleted.status();
    }
    return absl::OkStatus();
  });
}

absl::StatusOr<std::string> SegmentWebServiceImpl::GetSegmentAnythingData(
    std::string_view key) const {
  const fileserver::IFileServer& store =
      data_store_ != nullptr ? *data_store_ : fileserver::SegmentDataFileServer();
  absl::StatusOr<std::string> content = store.Get(key);
  if (!content.ok()) {
    log::Errorf("read segment anything data in cos error, key:%v, err:%v", key, content.status());
    return content.status();
  }
  // Parsed only to detect a file that is one JSON string. Content "\"[1,2]\"" comes back as [1,2];
  // content [1,2], or text that is no JSON, is returned byte for byte, without being parsed and
  // written anew.
  nlohmann::json decoded = nlohmann::json::parse(*content, nullptr, /*allow_exceptions=*/false);
  if (!decoded.is_discarded() && decoded.is_string()) {
    log::Warnf("read segment anything from cos, file formate wrong, key:%v, err:%v", key, "");
    return decoded.get<std::string>();
  }
  return content;
}

const SegmentWebServiceImpl& ImageSegmentWebService() {
  // Built on first use without a store of its own; the file server is looked up at each read.
  static const SegmentWebServiceImpl service;
  return service;
}

}  // namespace kavrel::segment
