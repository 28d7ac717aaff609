// The star member of the studio cases (`myStarService`).
#include <uuid/uuid.h>

#include <cmath>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/agent/execution_queries.h"
#include "appserver/pkg/configs/consts.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/fileserver/fileserver.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/studio_case/internal.h"
#include "appserver/pkg/studio_case/jpeg.h"
#include "appserver/pkg/studio_case/studio_case.h"
#include "appserver/pkg/tools/image_codec.h"
#include "appserver/pkg/tools/image_download.h"
#include "appserver/pkg/tools/tools.h"

namespace kavrel::studio_case {
namespace {

using mongo::Doc;
using mongodb::codec::Time;

std::string NewUuid() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of text plus the closing null.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// {"$set": {"results": <the list>, "updateTime": now}}.
Doc ResultsUpdate(const std::vector<model::AgentTaskExecutionUnitResult>& results) {
  // The stored list is replaced as a whole, so `results` must hold all of the unit's results, not
  // just the changed one.
  Doc set;
  mongodb::codec::AppendValue(set.mutable_native(), "results", results);
  mongodb::codec::AppendValue(set.mutable_native(), "updateTime", Time::Now());
  return Doc{{"$set", set}};
}

// Writes the unit's result flags in the star's transaction. A star that makes an image starred
// writes them only while the unit is live, else the no-document error ends the transaction: a
// task's deletion marks its units in its own transaction, so the star and the deletion conflict,
// and whichever comes second sees the other (a star after it is refused, a star before it is
// marked deleted with its task). A withdrawal clears the flags in any case.
absl::Status WriteResultFlags(mongo::Session& s, const model::AgentTaskExecutionUnit& unit,
                              const std::string& final_image, bool is_star,
                              const std::vector<model::AgentTaskExecutionUnitResult>& results,
                              std::string_view failure) {
  Doc filter{{"_id", unit.id}};
  if (is_star) filter.AppendBool("isDeleted", false);
  // Passing the session makes this write part of the caller's transaction.
  absl::StatusOr<mongo::UpdateResult> updated =
      mongodb::MainDB().agent_task_execution_unit.UpdateOne(s, filter, ResultsUpdate(results));
  if (!updated.ok()) {
    log::Errorf(failure, unit.id.ToHex(), final_image, updated.status());
    return updated.status();
  }
  // A filter that matches nothing is not a driver error, so it needs its own test. The matched
  // count is used, not the modified one, so a unit that already has these flags still passes.
  if (updated->matched_count == 0) {
    log::Warnf("star of a deleted unit refused, unitId:%v, image:%v", unit.id.ToHex(), final_image);
    // Returned from inside the transaction callback, this status also undoes what the callback
    // wrote before, such as a newly inserted star.
    return mongodb::ErrNoDocuments();
  }
  return absl::OkStatus();
}

}  // namespace

// Chooses between two paths. A star document that exists is updated in place, for starring and
// unstarring alike; only starring an image without one creates it. `results` is used by the update
// path alone, as `NewMystar` derives its own list from the unit.
absl::Status MyStarServiceImpl::DoStar(
    mongo::Ctx ctx, const model::AgentTaskExecutionUnit& unit, const std::string& final_image,
    bool is_star, const std::string& uid,
    const std::vector<model::AgentTaskExecutionUnitResult>& results) const {
  absl::StatusOr<std::optional<mongo::ObjectId>> star =
      CheckExists(ctx, final_image, unit.execution_id);
  if (!star.ok()) return star.status();
  // An unstar without a star document (its address changed since) only clears the flag: taking
  // the creation path would store a star the user just asked to remove.
  if (star->has_value() || !is_star) {
    return UpdateMystar(ctx, unit, final_image, is_star, *star, results);
  }
  return NewMystar(ctx, unit, final_image, uid);
}

// Finds the star by image and execution, whether or not it is marked deleted. A withdrawn star is
// therefore found again and revived by `UpdateMystar`, not stored a second time.
absl::StatusOr<std::optional<mongo::ObjectId>> MyStarServiceImpl::CheckExists(
    mongo::Ctx ctx, const std::string& final_image, const std::string& execution_id) const {
  absl::StatusOr<std::optional<Doc>> found = mongodb::MainDB().my_star.FindOne(
      ctx, Doc{{"finalImage", final_image}, {"executionId", execution_id}},
      {.projection = Doc{{"_id", 1}}});
  if (!found.ok()) return found.status();
  // No star is an ordinary answer here, not an error.
  if (!found->has_value()) return std::nullopt;
  absl::StatusOr<mongo::ObjectId> id = (*found)->GetObjectId("_id");
  if (!id.ok()) return id.status();
  return *id;
}

// Writes the unit's flags and the star document in one transaction, so the two cannot disagree
// after a failure. The flags go first: if the unit is refused, the star is not touched.
absl::Status MyStarServiceImpl::UpdateMystar(
    mongo::Ctx ctx, const model::AgentTaskExecutionUnit& unit, const std::string& final_image,
    bool is_star, const std::optional<mongo::ObjectId>& star,
    const std::vector<model::AgentTaskExecutionUnitResult>& results) const {
  return mongodb::MainDB().ExecuteWithTransaction(ctx, [&](mongo::Session& s) -> absl::Status {
    if (absl::Status st = WriteResultFlags(
            s, unit, final_image, is_star, results,
            "updating TaskExecutionUnit image star error, unitId:%v, image:%v, err:%v");
        !st.ok()) {
      return st;
    }
    // Reached when an image without a star document is unstarred; clearing the flags was all there
    // was to do.
    if (!star.has_value()) return absl::OkStatus();
    // Unstarring keeps the document and marks it deleted; starring again sets `isDeleted` back to
    // false. The id and the show image stay the same.
    absl::StatusOr<mongo::UpdateResult> star_updated = mongodb::MainDB().my_star.UpdateOne(
        s, Doc{{"_id", *star}},
        Doc{{"$set", Doc{{"updateTime", Time::Now()}, {"isDeleted", !is_star}}}});
    if (!star_updated.ok()) {
      log::Errorf("updating Mystar error, unitId:%v, image:%v, err:%v", unit.id.ToHex(),
                  final_image, star_updated.status());
      return star_updated.status();
    }
    return absl::OkStatus();
  });
}

// Gathers everything that needs other services first (task, request parameters, uploaded copy) and
// opens the transaction last. A retry of the transaction then repeats only the database writes,
// not the download and upload.
absl::Status MyStarServiceImpl::NewMystar(mongo::Ctx ctx,
                                          const model::AgentTaskExecutionUnit& unit,
                                          const std::string& final_image,
                                          const std::string& uid) const {
  // The task is read first because its agent name is needed to fetch the request parameters.
  absl::StatusOr<model::AgentTask> task = agent::AgentTaskService().GetTask(ctx, unit.task_id);
  if (!task.ok()) return task.status();
  absl::StatusOr<agent::StarParams> params =
      agent::AgentExecutionQueries().GetRequestParams(ctx, unit.execution_id, task->agent_name);
  if (!params.ok()) {
    log::Errorf("getting request params error while new Mystar, unitId:%v, image:%v, err:%v",
                unit.id.ToHex(), final_image, params.status());
    return params.status();
  }
  const Time now = Time::Now();
  model::MyStar star;
  star.uid = uid;
  star.task_id = unit.task_id;
  star.execution_id = unit.execution_id;
  star.execute_seq = params->execute_seq;
  star.param_type = params->param_type;
  star.unit_id = unit.id.ToHex();
  star.final_image = final_image;
  star.image = params->image;
  star.mask_base64 = params->mask_base64;
  star.agent_name = task->agent_name;
  // The cast keeps only the `MyStatParams` part of the request parameters; the members that
  // `StarParams` adds are copied one by one above.
  star.my_stat_params = static_cast<const model::MyStatParams&>(*params);
  // One clock reading serves both fields, so a new star has equal create and update times.
  star.create_time = star.update_time = now;
  star.is_deleted = false;

  absl::StatusOr<std::string> copy = UploadCos(final_image);
  if (!copy.ok()) {
    log::Errorf("uploadCos error occurred while new Mystar, unitId:%v, image:%v, err:%v",
                unit.id.ToHex(), final_image, copy.status());
    return copy.status();
  }
  star.show_image = *copy;

  // Works on a copy, as the unit is const. Every result with this address is flagged, so
  // duplicates of an image are starred together.
  std::vector<model::AgentTaskExecutionUnitResult> results = unit.results;
  for (model::AgentTaskExecutionUnitResult& r : results) {
    if (r.final_image == final_image) r.is_star = true;
  }
  // The insert and the flags succeed or fail together: if the unit was deleted meanwhile,
  // `WriteResultFlags` refuses and the inserted star is rolled back.
  return mongodb::MainDB().ExecuteWithTransaction(ctx, [&](mongo::Session& s) -> absl::Status {
    // A retried transaction inserts under a fresh id, so the retry cannot collide with itself.
    star.id = mongo::ObjectId::Generate();
    absl::StatusOr<mongo::InsertOneResult> inserted =
        mongodb::MainDB().my_star.InsertOne(s, mongodb::codec::ToBson(star));
    if (!inserted.ok()) {
      log::Errorf("InsertOne error occurred while new Mystar, unitId:%v, image:%v, err:%v",
                  unit.id.ToHex(), final_image, inserted.status());
      return inserted.status();
    }
    return WriteResultFlags(
        s, unit, final_image, /*is_star=*/true, results,
        "updating TaskExecutionUnit image star error while  new Mystar, unitId:%v, image:%v, err:%v");
  });
}

// Downloads the image, encodes it anew as JPEG and uploads it as the star's own copy. The first
// step that fails ends the method with its status, and no star is stored.
absl::StatusOr<std::string> MyStarServiceImpl::UploadCos(const std::string& final_image) const {
  absl::StatusOr<std::string> bytes = tools::DownloadImageBytes(final_image);
  if (!bytes.ok()) return bytes.status();
  absl::StatusOr<tools::Image> decoded = tools::DecodeImage(*bytes);
  if (!decoded.ok()) return decoded.status();
  // The random id keeps uploads from overwriting each other; the size is taken from the decoded
  // picture, so 512 by 768 pixels gives a name ending in `_512x768.png`.
  const std::string name = NewUuid() + "_" + std::to_string(decoded->width) + "x" +
                           std::to_string(decoded->height) + ".png";
  absl::StatusOr<std::string> jpeg = internal::EncodeJpeg(*decoded);
  if (!jpeg.ok()) return jpeg.status();
  absl::StatusOr<std::string> key =
      fileserver::UploadFileServer().Put(name, *jpeg, {.need_img_watermark = true});
  if (!key.ok()) {
    log::Errorf("upload file error,err:%v", key.status());
    return key.status();
  }
  // The result is a complete address with the preview suffix, not the bare key. `NewMystar` stores
  // it as `show_image`, while `final_image` keeps the original address.
  return tools::AddCdnPrefix(*key) + consts::Get().suffix_preview;
}

// All three conditions sit in the filter, so a star of another user, a withdrawn star and an
// unknown id give the caller the same no-document answer.
absl::StatusOr<model::MyStar> MyStarServiceImpl::GetMyStarByIdAndUid(mongo::Ctx ctx,
                                                                     std::string_view id,
                                                                     std::string_view uid) const {
  absl::StatusOr<mongo::ObjectId> oid = mongo::ObjectId::FromHex(id);
  if (!oid.ok()) return oid.status();
  absl::StatusOr<model::MyStar> star = mongodb::FindOneAs<model::MyStar>(
      ctx, mongodb::MainDB().my_star,
      Doc{{"_id", *oid}, {"uid", std::string(uid)}, {"isDeleted", false}});
  if (!star.ok()) {
    // Only logs; the failed status is still returned to the caller by the line below.
    log::Errorf("find my star error,id:%v, uid:%v, err:%v", id, uid, star.status());
  }
  return star;
}

// Lists the user's live stars of one task, oldest first and without paging, each with the page of
// the task's execution list on which its run appears.
absl::StatusOr<std::vector<MyStarByTaskResponse>> MyStarServiceImpl::GetMyStarByTaskIdAndUid(
    mongo::Ctx ctx, std::string_view requested_task_id, std::string_view uid,
    int64_t execution_page_size) const {
  absl::StatusOr<model::AgentTask> task = agent::AgentTaskService().GetTask(ctx, requested_task_id);
  if (!task.ok()) return task.status();
  // The lookup reads the id in any letter case; stars and runs name the task as stored.
  const std::string task_id = task->id.ToHex();
  absl::StatusOr<std::vector<model::MyStar>> stars = mongodb::FindAllAs<model::MyStar>(
      ctx, mongodb::MainDB().my_star,
      Doc{{"taskId", task_id}, {"uid", std::string(uid)}, {"isDeleted", false}},
      {.sort = Doc{{"_id", 1}}});
  if (!stars.ok()) {
    log::Errorf("find my star error,taskId:%v, uid:%v, err:%v", task_id, uid, stars.status());
    return stars.status();
  }
  // Counted once before the loop, so the page numbers of all rows rest on the same total.
  absl::StatusOr<int64_t> count = agent::AgentTaskService().CountLiveExecutions(ctx, task_id);
  if (!count.ok()) {
    log::Errorf("count executions error,taskId:%v, uid:%v, err:%v", task_id, uid, count.status());
    return count.status();
  }
  std::vector<MyStarByTaskResponse> out;
  out.reserve(stars->size());
  for (const model::MyStar& s : *stars) {
    MyStarByTaskResponse r;
    r.id = s.id.ToHex();
    r.execution_id = s.execution_id;
    r.execute_seq = s.execute_seq;
    // The names cross over here: the row's show image is the star's stored `image`, while the
    // uploaded copy in `show_image` becomes the preview of the result below.
    r.show_image = s.image;
    r.task_name = task->name;
    // Each star gives exactly one result, whose id is the unit's, not the star's. The query
    // returns only live stars, so `is_star` is fixed to true.
    r.result.push_back(StarResult{
        .id = s.unit_id,
        .final_image = s.final_image,
        .preview_image = s.show_image,
        .page_number = CalculateExecutionPageNumber(*count, s.execute_seq, execution_page_size),
        .is_star = true,
        .status = "Success"});
    // Any stored status counts as submitted, whatever its value.
    r.is_submitted = s.show_case_submission_status.has_value();
    out.push_back(std::move(r));
  }
  return out;
}

// Finds the star by id and owner, so another user's star is reported as missing. The deletion mark
// is not part of this filter, unlike in `GetMyStarByIdAndUid`.
absl::StatusOr<DetailResponse> MyStarServiceImpl::Detail(mongo::Ctx ctx, std::string_view id,
                                                        std::string_view uid) const {
  absl::StatusOr<mongo::ObjectId> oid = mongo::ObjectId::FromHex(id);
  if (!oid.ok()) {
    log::Errorf("query my star detail failed, id:%v, uid:%v, err=%v", id, uid, oid.status());
    return oid.status();
  }
  absl::StatusOr<model::MyStar> star = mongodb::FindOneAs<model::MyStar>(
      ctx, mongodb::MainDB().my_star, Doc{{"uid", std::string(uid)}, {"_id", *oid}});
  if (!star.ok()) {
    log::Errorf("query my star detail failed, id:%v, uid:%v, err=%v", id, uid, star.status());
    return star.status();
  }
  DetailResponse d;
  // Set before `FillParams` runs, which chooses the fields to copy by this type.
  d.param_type = star->param_type;
  d.final_image = star->final_image;
  d.image = star->image;
  d.mask_base64 = star->mask_base64;
  d.is_submitted = star->show_case_submission_status.has_value();
  internal::FillParams(d, star->my_stat_params);
  return d;
}

// Lists the user's live stars, newest first. As in the showcase list, up to one row more than
// `page_size` is returned, to show that another page follows.
absl::StatusOr<std::vector<ListShowcaseResponse>> MyStarServiceImpl::List(
    mongo::Ctx ctx, const ListStudioShowcaseRequest& req) const {
  Doc filter{{"uid", req.uid}, {"isDeleted", false}};
  if (!req.agent_name.empty()) filter.AppendUtf8("agentName", req.agent_name);
  int64_t skip = tools::CalculatePageOffset(req.page, req.page_size);
  // The offset shifts the later pages only: with a page offset of 40 for page 3 and `req.offset`
  // 2, the query skips 42 rows, while page 1 always starts at the top.
  if (req.page > 1) skip += req.offset;
  absl::StatusOr<std::vector<model::MyStar>> stars = internal::FindPage<model::MyStar>(
      ctx, mongodb::MainDB().my_star, filter,
      {.sort = Doc{{"_id", -1}},
       .skip = skip,
       .limit = req.page_size + 1,
       .projection = Doc{{"_id", 1}, {"showImage", 1}, {"finalImage", 1}, {"taskId", 1},
                         {"executionId", 1}, {"unitId", 1}}});
  if (!stars.ok()) return stars.status();
  std::vector<ListShowcaseResponse> out;
  out.reserve(stars->size());
  for (const model::MyStar& s : *stars) {
    // Unlike a showcase entry, a star also carries its original image and the ids of its task,
    // execution and unit.
    out.push_back({.id = s.id.ToHex(),
                   .show_image = s.show_image,
                   .image = s.final_image,
                   .task_id = s.task_id,
                   .execution_id = s.execution_id,
                   .unit_id = s.unit_id});
  }
  return out;
}

const MyStarServiceImpl& MyStarService() {
  // Created on the first call and never deleted, so it stays usable while the process shuts down.
  // The watermark setting is read at that moment, so the configuration must be loaded before.
  static const MyStarServiceImpl* service =
      new MyStarServiceImpl(configs::Loaded().image.watermark);
  return *service;
}

std::unique_ptr<MyStarServiceImpl> NewMyStarService() {
  // Reads the setting on each call and gives the caller an instance of its own, which
  // `NewStudioCaseList` and `NewStudioCaseDetail` use for one request.
  return std::make_unique<MyStarServiceImpl>(configs::Loaded().image.watermark);
}

// Gives the page that holds a run when runs are listed newest first and numbered from 1. With 25
// runs and 10 per page, run 25 is at position 1 on page 1, run 15 at position 11 on page 2, and
// run 1 at position 25 on page 3. A sequence number one above the count gives 0.
int64_t CalculateExecutionPageNumber(int64_t execution_count, int64_t execute_seq,
                                     int64_t page_size) {
  // Avoids dividing by zero; 0 stands for no page.
  if (page_size <= 0) return 0;
  // The division is done in doubles because an integer division would drop the fraction before
  // `ceil` could round it up.
  return static_cast<int64_t>(
      std::ceil(static_cast<double>(execution_count - execute_seq + 1) / static_cast<double>(page_size)));
}

}  // namespace kavrel::studio_case
