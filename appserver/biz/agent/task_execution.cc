/*
 * Builds the JSON page of a task's executions for the task's owner. TaskExecutions loads and
 * checks the task, reads one page of executions with their units, and sets up two helpers for the
 * request: NameCache resolves ids to display data while the views are built, and WaitingCounts
 * works out queue positions beforehand. Each item passes through PendingExecutionView, which
 * settles status and position, to ExecutionView and UnitViews for its body. Failed name and queue
 * look-ups are absorbed, while a failed read of the task, page or batch ends the call with an
 * error.
 */
#include "appserver/biz/agent/task_execution.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_batch_task_service.h"
#include "appserver/pkg/agent/agent_queries.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/agent/fashion_model/fashion_model.h"
#include "appserver/pkg/agent/playground/queries.h"
#include "appserver/pkg/agent/tag/tag.h"
#include "appserver/pkg/common/sprintf.h"
#include "appserver/pkg/configs/consts.h"
#include "appserver/pkg/mongodb/codec/json_codec.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/template/template.h"
#include "appserver/pkg/tools/json_tools.h"
#include "appserver/pkg/tools/tools.h"

namespace kavrel::biz {
namespace {

using Json = nlohmann::ordered_json;
using mongodb::codec::PutJsonMembers;
using Params = model::AgentRequestParams;
using tools::PutOptional;
using tools::PutText;
using tools::PutTrue;
namespace es = model::execution_status;
namespace us = model::unit_status;

// Display names read during one request: every id is looked up once, however many executions
// of the page name it. A failed look-up is remembered as a failure for the rest of the request.
class NameCache {
 public:
  // Deleted locations are included, so an old execution can still show the name of one removed
  // since. The execution id is used for the log line only; a remembered failure is logged again
  // for each execution that asks.
  std::optional<std::string> LocationName(int64_t id, const std::string& execution_id) {
    auto it = locations_.find(id);
    if (it == locations_.end()) {
      absl::StatusOr<tmpl::Location> loc =
          tmpl::LocationService().GetLocationById(mongo::Background(), id, /*with_deleted=*/true);
      if (!loc.ok()) {
        it = locations_.emplace(id, Lookup{std::nullopt, loc.status()}).first;
      } else {
        it = locations_.emplace(id, Lookup{loc->name, absl::OkStatus()}).first;
      }
    }
    if (!it->second.error.ok()) {
      log::Errorf("get templates error, executionId:%v, id:%v , err:%v", execution_id, id,
                  it->second.error);
    }
    return it->second.value;
  }

  std::optional<std::string> DenoiseName(int64_t id, const std::string& execution_id) {
    auto it = tags_.find(id);
    if (it == tags_.end()) {
      absl::StatusOr<model::Img2ImgTag> tag = tag::Img2ImgTagService().GetTagById(mongo::Background(), id);
      it = tag.ok() ? tags_.emplace(id, Lookup{tag->name, absl::OkStatus()}).first
                    : tags_.emplace(id, Lookup{std::nullopt, tag.status()}).first;
    }
    if (!it->second.error.ok()) {
      log::Errorf("get tag error, executionId:%v, id:%v , err:%v", execution_id, id,
                  it->second.error);
    }
    return it->second.value;
  }

  // A failure is cached as an empty optional without its cause, so unlike the two methods above
  // this one logs nothing.
  std::optional<std::string> FashionModelImage(int64_t id) {
    auto it = models_.find(id);
    if (it == models_.end()) {
      absl::StatusOr<model::AgentFashionModel> m =
          fashion_model::GetFashionModelById(mongo::Background(), id);
      it = models_.emplace(id, m.ok() ? std::optional<std::string>(m->image) : std::nullopt).first;
    }
    return it->second;
  }

  // The whole list is the key, order included: {3, 5} and {5, 3} are looked up separately. A
  // failed read is cached as an empty list.
  std::vector<std::string> TagNames(const std::vector<int64_t>& ids) {
    if (ids.empty()) return {};
    auto it = tag_lists_.find(ids);
    if (it == tag_lists_.end()) {
      std::vector<std::string> names;
      absl::StatusOr<std::vector<model::Img2ImgTag>> tags =
          tag::Img2ImgTagService().GetTagByIds(mongo::Background(), ids);
      if (tags.ok()) {
        for (const model::Img2ImgTag& t : *tags) names.push_back(t.name);
      }
      it = tag_lists_.emplace(ids, std::move(names)).first;
    }
    return it->second;
  }

 private:
  // After a successful look-up error is OK and value is set; after a failed one value is empty and
  // error keeps the cause for later log lines.
  struct Lookup {
    std::optional<std::string> value;
    absl::Status error;
  };
  std::map<int64_t, Lookup> locations_;
  // Separate from locations_ because the same number can be the id of a location and of a tag.
  std::map<int64_t, Lookup> tags_;
  std::map<int64_t, std::optional<std::string>> models_;
  std::map<std::vector<int64_t>, std::vector<std::string>> tag_lists_;
};

// Entries do not match units one to one: a successful unit adds one entry per result, and none if
// it has no results, while a unit in another state adds exactly one. A successful unit with 4
// results and a running one give 5 entries.
Json UnitViews(const std::vector<model::AgentTaskExecutionUnit>& units) {
  const consts::Values& c = consts::Get();
  Json list = Json::array();
  auto placeholder = [&](const model::AgentTaskExecutionUnit& u, std::string_view status,
                         const std::string& image) {
    Json v = Json::object();
    PutText(v, "id", u.id.ToHex());
    v["status"] = status;
    PutText(v, "finalImage", image);
    PutText(v, "previewImage", image);
    return v;
  };
  for (const model::AgentTaskExecutionUnit& u : units) {
    if (u.status == us::kFailed) {
      Json v = placeholder(u, us::kFailed, c.task_status_image_failed);
      PutText(v, "error", u.show_error_msg);
      list.push_back(std::move(v));
    } else if (u.status == us::kRunning) {
      Json v = Json::object();
      PutText(v, "id", u.id.ToHex());
      v["status"] = us::kRunning;
      v["progress"] = ProgressText(u.progress);
      PutText(v, "finalImage", c.task_status_image_running);
      PutText(v, "previewImage", c.task_status_image_running);
      list.push_back(std::move(v));
    } else if (u.status == us::kSuccess) {
      // Read once per unit and repeated on each of its results.
      const std::string seed = SeedOf(u.debug_info);
      for (const model::AgentTaskExecutionUnitResult& r : u.results) {
        Json v = Json::object();
        PutText(v, "id", u.id.ToHex());
        PutTrue(v, "blocked", r.is_nsfw);
        v["status"] = us::kSuccess;
        PutText(v, "finalImage", r.final_image);
        // The preview is the final image's text plus a suffix; a blocked result gets the same text
        // in both fields.
        PutText(v, "previewImage", r.is_nsfw ? r.final_image : r.final_image + c.suffix_preview);
        v["success"] = true;
        PutTrue(v, "isStar", r.is_star);
        PutText(v, "seed", seed);
        list.push_back(std::move(v));
      }
    } else {
      // Statuses other than the three above, the waiting ones among them, are all shown as
      // pending.
      list.push_back(placeholder(u, us::kPending, c.task_status_image_pending));
    }
  }
  return list;
}

// `taskExecutionToVo`.
Json ExecutionView(const model::AgentTaskExecution& e,
                   const std::vector<model::AgentTaskExecutionUnit>& units,
                   const model::AgentTask& task, NameCache& names) {
  static const model::AgentRequestParams kNoParams;
  // Both arms are const lvalues of one type, so p refers to the stored parameters without copying
  // them. The default object is static so that the reference stays valid when the execution has
  // none.
  const model::AgentRequestParams& p = e.request_params.has_value() ? *e.request_params : kNoParams;
  const std::string execution_id = e.id.ToHex();
  Json v = Json::object();
  PutText(v, "agentName", e.agent_name);
  PutText(v, "agentVersion", e.agent_version);
  PutText(v, "executionId", execution_id);
  // Zero counts as not set and leaves the key out, as it does for taskNumber below.
  if (e.execute_seq != 0) v["executeSeq"] = e.execute_seq;
  v["executionTime"] = tools::FormatDateTime(e.create_time.ToAbsl());
  // Unlike the other parameters, an empty picture text is left out.
  if (p.image.has_value()) PutText(v, "image", *p.image);
  if (p.show_image.has_value()) PutText(v, "showImage", *p.show_image);
  PutText(v, "taskName", task.name);
  if (task.number != 0) v["taskNumber"] = task.number;
  PutText(v, "status", e.status);
  PutJsonMembers<&Params::param_type, &Params::text_description, &Params::pos_prompt,
                 &Params::neg_prompt>(v, p);
  // The names of the ids follow, the checkpoint's and the sampler's among them in the page's
  // order, so they are written one by one rather than as a model::MyStatParams.
  if (p.denoise_type.has_value()) {
    PutOptional(v, "denoiseName", names.DenoiseName(*p.denoise_type, execution_id));
  }
  if (p.playground_params.has_value()) {
    const model::PlaygroundParams& pp = *p.playground_params;
    if (pp.sd_checkpoint.has_value()) {
      // A null pointer leaves the key out, and the sampler below is treated the same way.
      if (playground::CheckpointPtr ckpt = playground::GetCheckpoint(*pp.sd_checkpoint)) {
        v["sdCheckpoint"] = ckpt->name;
      }
    }
    if (pp.sd_sampling_method.has_value()) {
      if (playground::SamplingMethodPtr s = playground::GetSamplingMethod(*pp.sd_sampling_method)) {
        v["sdSamplingMethod"] = s->name;
      }
    }
  }
  if (p.location_id.has_value()) {
    PutOptional(v, "locationName", names.LocationName(*p.location_id, execution_id));
  }
  if (p.fashion_model_id.has_value()) {
    PutOptional(v, "fashionModelImage", names.FashionModelImage(*p.fashion_model_id));
  }
  // No ids and a failed read both give an empty list here, and in either case tagNames is left
  // out.
  if (std::vector<std::string> tags = names.TagNames(p.tag_ids); !tags.empty()) {
    v["tagNames"] = std::move(tags);
  }
  PutJsonMembers<&Params::replicate_from_task_no, &Params::replicate_from_execute_seq,
                 &Params::replicate_from_image>(v, p);
  Json result = UnitViews(units);
  // An execution with no entries to show has no "result" key, rather than an empty array.
  if (!result.empty()) v["result"] = std::move(result);
  return v;
}

// Queue positions of the page's waiting executions: for each, the number of executions of every
// user and task, not deleted and not finished, created before it. The oldest one is counted; the
// others add the unfinished executions between it and them, read once as ids, so a page costs two
// reads instead of one count per waiting execution.
class WaitingCounts {
 public:
  // Does all the reading, so that Of works from memory. With nothing waiting no query is made,
  // with one waiting execution only the count is, and with two or more the ids between them are
  // read too. A failed read sets error_ and skips the remaining steps.
  explicit WaitingCounts(const std::vector<agent::TaskExecutionAndUnits>& page) {
    for (const agent::TaskExecutionAndUnits& item : page) {
      const std::string& s = item.execution.status;
      // Both states are collected because PendingExecutionView shows PreProcess as Pending and
      // asks for its position as well.
      if (s == es::kPreProcess || s == es::kPending) waiting_.push_back(item.execution.id);
    }
    if (waiting_.empty()) return;
    // An ObjectId begins with its creation time in seconds, so id order stands for age and front()
    // is the oldest.
    std::sort(waiting_.begin(), waiting_.end());
    // The count takes an execution, of which only the id is filled in here.
    model::AgentTaskExecution oldest;
    oldest.id = waiting_.front();
    absl::StatusOr<int64_t> base =
        agent::AgentTaskQueries().GetWaitingTaskCount(mongo::Background(), oldest);
    if (!base.ok()) {
      error_ = base.status();
      return;
    }
    base_ = *base;
    if (waiting_.size() == 1) return;
    // Sorted here rather than by the server: the index on the state then bounds the read to
    // the unfinished executions, with no sort over them.
    mongo::FindOptions options;
    options.projection = mongo::Doc{{"_id", 1}};
    // The range is half-open: it includes the oldest waiting id, which is ahead of the others, and
    // excludes the newest, which is ahead of none of them.
    absl::StatusOr<std::vector<mongo::Doc>> between = mongodb::MainDB().agent_task_execution.FindAll(
        mongo::Background(),
        mongo::Doc{{"isDeleted", false},
                   {"status", mongo::Doc{{"$ne", es::kSuccess}}},
                   {"_id", mongo::Doc{{"$gte", waiting_.front()}, {"$lt", waiting_.back()}}}},
        options);
    if (!between.ok()) {
      error_ = between.status();
      return;
    }
    for (const mongo::Doc& d : *between) {
      // A document whose id cannot be read is passed over, which lowers the positions behind it by
      // one instead of failing the page.
      if (absl::StatusOr<mongo::ObjectId> id = d.GetObjectId("_id"); id.ok()) ahead_.push_back(*id);
    }
    // Of searches this list by bisection, which needs ascending order.
    std::sort(ahead_.begin(), ahead_.end());
  }

  // The position of a waiting execution, at least 1.
  int64_t Of(const mongo::ObjectId& id) const {
    // A failed read in the constructor affects the whole page: each waiting execution then gets
    // position 1 and a log line of its own.
    if (!error_.ok()) {
      log::Errorf("get pending task count error , %v", error_);
      return 1;
    }
    // lower_bound gives the number of collected ids below this one. With base_ 5 and ahead_ {a, b,
    // c}, a gets 5 + 0 = 5 and c gets 5 + 2 = 7. With a single waiting execution ahead_ is empty
    // and base_ alone counts.
    const int64_t count =
        base_ + (std::lower_bound(ahead_.begin(), ahead_.end(), id) - ahead_.begin());
    // Without this floor a count of 0 at the head of the queue would make PendingExecutionView
    // leave waitingCnt out.
    return std::max<int64_t>(1, count);
  }

 private:
  std::vector<mongo::ObjectId> waiting_;
  std::vector<mongo::ObjectId> ahead_;  // unfinished, from the oldest waiting one on, ascending
  // The count for the oldest waiting execution, which every other position builds on.
  int64_t base_ = 0;
  absl::Status error_;
};

// `assembleExecutionVO`.
Json PendingExecutionView(agent::TaskExecutionAndUnits& item, const model::AgentTask& task,
                          const WaitingCounts& waiting_counts, NameCache& names) {
  model::AgentTaskExecution& e = item.execution;
  // Must come before status is read below: it gives a PreProcess execution a position and shows it
  // as Pending. The caller's item is changed in place.
  if (e.status == es::kPreProcess) e.status = std::string(es::kPending);
  // 0 marks an execution that is not waiting; it cannot be mistaken for a position, as Of answers
  // at least 1.
  const int64_t waiting = e.status == es::kPending ? waiting_counts.Of(e.id) : 0;
  Json v = ExecutionView(e, item.units, task, names);
  if (waiting != 0) v["waitingCnt"] = waiting;
  return v;
}

}  // namespace

// Finds the first "seed" key followed by bare digits anywhere in the text, so {"seed": 42,
// "steps": 20} gives "42". With no match the result is empty. The digits stay text, so a long seed
// cannot overflow.
std::string SeedOf(const std::string& debug_info) {
  // Compiled once and shared between calls; matching against a const RE2 is thread-safe.
  static const RE2 kSeed("\"seed\"\\s*:\\s*(\\d+)");
  std::string seed;
  RE2::PartialMatch(debug_info, kSeed, &seed);
  return seed;
}

std::string ProgressText(double progress) {
  return common::Sprintf("%.2f", progress >= 1.0 ? 0.99 : progress);
}

absl::StatusOr<nlohmann::ordered_json> TaskExecutionServiceImpl::TaskExecutions(
    const std::string& uid, const std::string& task_id, int64_t /*timestamp*/, int64_t page) const {
  absl::StatusOr<model::AgentTask> task =
      agent::AgentTaskService().GetTask(mongo::Background(), task_id);
  if (!task.ok()) return task.status();
  // Ownership is settled before any execution is read; the log names both users, the caller only
  // learns ResDenial.
  if (task->uid != uid) {
    log::Warnf("task.uid is not equal uid, taskId:%v, task.uid:%v, uid:%v", task_id, task->uid, uid);
    return codes::Error(codes::ResDenial);
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Pages count from 1, and a page of 0 or -3 is read as page 1.
  absl::StatusOr<agent::GetTaskExecutionAndUnitsResponse> found =
      agent::AgentTaskQueries().GetTaskExecutionAndUnits(
          mongo::Background(),
          // The stored spelling: executions name their task so, the lookup accepts any case.
          {.task_id = task->id.ToHex(), .page = std::max<int64_t>(1, page),
           .page_size = kExecutionPageSize},
          std::nullopt, std::nullopt);
  if (!found.ok()) return codes::WithCode(found.status(), codes::ResFail);

  NameCache names;
  // Needs the whole page before the first view is built, since the oldest waiting execution on it
  // sets the base for all positions.
  const WaitingCounts waiting_counts(found->task_execution_and_units);
  // The first push_back turns null into an array, so a page without executions answers null for
  // "list", not [].
  Json list = nullptr;
  int64_t batch_start_at = -1;
  for (size_t i = 0; i < found->task_execution_and_units.size(); ++i) {
    agent::TaskExecutionAndUnits& item = found->task_execution_and_units[i];
    // Keeps the index of the first execution on this page that has a batch id: for batch ids "",
    // "b1", "b1" it is 1. It stays -1 if there is none.
    if (batch_start_at < 0 && !item.execution.batch_id.empty()) {
      batch_start_at = static_cast<int64_t>(i);
    }
    list.push_back(PendingExecutionView(item, *task, waiting_counts, names));
  }
  Json answer = Json::object();
  answer["list"] = std::move(list);
  answer["timestamp"] = now;
  answer["isLastPage"] = found->is_last_page;
  // A task outside a batch ends here, without batchStartAt and executeSummary.
  if (task->batch_id.empty()) return answer;

  absl::StatusOr<std::optional<model::AgentBatchTask>> batch =
      agent::AgentBatchTaskService().GetAgentBatchTaskById(mongo::Background(), task->batch_id);
  // The task names a batch, so a batch that is not found is an error just as a failed read is, and
  // the page built so far is dropped.
  if (!batch.ok() || !batch->has_value()) return codes::Error(codes::ResFail);
  const model::AgentBatchTask& b = **batch;
  // Progress adds successes and failures: 6 successes and 1 failure out of 10 read as 7/10,
  // followed by 6 and 1.
  std::string summary = common::Sprintf(
      "%v 执行进度：%v/%v 完成：%v 失败：%v", playground::GetSchedulerStrategyByKey(b.schedule_strategy),
      b.success_count + b.failed_count, b.total_count, b.success_count, b.failed_count);
  // The suspended count is not part of the progress figure and is mentioned only when it is not
  // zero.
  if (b.suspend_count != 0) summary += common::Sprintf(" 提前终止：%v", b.suspend_count);
  answer["batchStartAt"] = batch_start_at;
  answer["executeSummary"] = summary;
  return answer;
}

const TaskExecutionServiceImpl& TaskExecutionService() {
  static const TaskExecutionServiceImpl service;
  return service;
}

}  // namespace kavrel::biz
