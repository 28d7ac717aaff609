/*
 * Reads task executions from the main MongoDB database and turns one of them into the flat record
 * kept with a starred image. GetRequestParams is the main path: it loads an execution by id,
 * decides whose parameters describe the picture, then resolves the ids in them to names and
 * pictures through the fashion model, tag and location services. For a replicate run without
 * stored source parameters it goes through GetExecutionByTaskNumAndSeq, which needs the task first
 * because executions refer to it by id, not by number. Nothing here writes to the database.
 */
#include "appserver/pkg/agent/execution_queries.h"

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/agent/fashion_model/fashion_model.h"
#include "appserver/pkg/agent/tag/tag.h"
#include "appserver/pkg/common/sprintf.h"
#include "appserver/pkg/mongodb/codec/json_codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/template/template.h"

namespace kavrel::agent {
namespace {

using mongo::Doc;
using Json = nlohmann::ordered_json;

}  // namespace

// Key order and the omission of empty values come from CodecFields in the header, so a new
// StarParams field shows up here only once it is listed there.
Json ToJson(const StarParams& p) { return mongodb::codec::ToJson<Json>(p); }

absl::StatusOr<model::AgentTaskExecution> AgentExecutionQueriesImpl::GetExecutionByTaskNumAndSeq(
    mongo::Ctx ctx, int64_t task_number, int64_t execute_seq) const {
  absl::StatusOr<model::AgentTask> task = AgentTaskService().GetTaskByNumber(ctx, task_number);
  if (!task.ok()) return task.status();
  // The execution's taskId is matched as hexadecimal text, hence ToHex. There is no isDeleted
  // condition, so a replicate run can still reach a source execution that was deleted.
  Doc filter{{"taskId", task->id.ToHex()}, {"executeSeq", execute_seq}};
  auto execution = mongodb::FindOneAs<model::AgentTaskExecution>(
      ctx, mongodb::MainDB().agent_task_execution, filter);
  if (!execution.ok()) {
    log::Errorf("get Execution by task number and seq failed, filter:%v, err:%v", filter,
                execution.status());
  }
  return execution;
}

absl::StatusOr<std::vector<std::string>> AgentExecutionQueriesImpl::GetExecutionIdsByTaskId(
    mongo::Ctx ctx, std::string_view task_id) const {
  // Only _id is fetched, since the loop reads nothing else from the documents.
  auto cursor = mongodb::MainDB().agent_task_execution.Find(
      ctx, Doc{{"taskId", task_id}, {"isDeleted", false}}, {.projection = Doc{{"_id", 1}}});
  if (!cursor.ok()) {
    log::Errorf("query Agent task execution error,taskId:%v,err:%v", task_id, cursor.status());
    return cursor.status();
  }
  std::vector<std::string> ids;
  for (;;) {
    // Next answers in two layers, an error status and an optional that is empty at the end, so
    // both must be tested before the document is dereferenced below.
    absl::StatusOr<std::optional<Doc>> next = cursor->Next();
    // A failure of the database ends the walk with what was gathered so far.
    if (!next.ok() || !next->has_value()) break;
    absl::StatusOr<mongo::ObjectId> id = (*next)->GetObjectId("_id");
    if (!id.ok()) {
      log::Infof("error occurred while querying task execution, %v", id.status());
      continue;
    }
    ids.push_back(id->ToHex());
  }
  return ids;
}

absl::StatusOr<StarParams> AgentExecutionQueriesImpl::GetRequestParams(
    mongo::Ctx ctx, std::string_view execution_id, std::string_view agent_name) const {
  // The _id filter needs an ObjectId rather than text, and a malformed id fails here before any
  // query.
  absl::StatusOr<mongo::ObjectId> id = mongo::ObjectId::FromHex(execution_id);
  if (!id.ok()) {
    log::Errorf("ToObjectID err=%v", id.status());
    return id.status();
  }
  absl::StatusOr<model::AgentTaskExecution> execution =
      mongodb::FindOneAs<model::AgentTaskExecution>(ctx, mongodb::MainDB().agent_task_execution,
                                                    Doc{{"_id", *id}});
  if (!execution.ok()) return execution.status();

  // Static, so the reference below can bind to it without a copy when the execution has no
  // recorded parameters.
  static const model::AgentRequestParams kNoParams;
  const model::AgentRequestParams& own =
      execution->request_params.has_value() ? *execution->request_params : kNoParams;
  StarParams out;
  out.execution_id = id->ToHex();
  out.task_id = execution->task_id;
  out.execute_seq = execution->execute_seq;
  out.agent_name = std::string(agent_name);
  out.param_type = own.param_type;
  out.text_description = own.text_description;
  out.pos_prompt = own.pos_prompt;
  out.neg_prompt = own.neg_prompt;
  out.image = own.show_image.value_or("");
  out.mask_base64 = own.mask_base64.value_or("");

  // The names below describe what was generated: for a replicate run, the source's parameters.
  model::AgentRequestParams source = own;
  // A stored copy of the source's parameters wins. Otherwise, with task number 120 and run number
  // 3, run 3 of task 120 is loaded and its own request parameters are used as they stand; a source
  // that is itself a replicate is not followed further.
  if (own.param_type == model::param_type::kReplicate) {
    if (execution->replicate_request_params.has_value()) {
      source = *execution->replicate_request_params;
    } else {
      if (!own.replicate_from_task_no.has_value() || !own.replicate_from_execute_seq.has_value()) {
        std::string text = common::Sprintf(
            "ReplicateFromTaskNo or ReplicateFromExecuteSeq is nil, executionId: %v", id->ToHex());
        log::Errorf("%v", text);
        return absl::FailedPreconditionError(text);
      }
      absl::StatusOr<model::AgentTaskExecution> replicated = GetExecutionByTaskNumAndSeq(
          ctx, *own.replicate_from_task_no, *own.replicate_from_execute_seq);
      if (!replicated.ok()) return replicated.status();
      source = replicated->request_params.value_or(model::AgentRequestParams{});
    }
    // Replaces the values taken from the run itself above; image and mask are left alone, so they
    // stay the run's own.
    out.param_type = source.param_type;
    out.pos_prompt = source.pos_prompt;
    out.neg_prompt = source.neg_prompt;
    out.text_description = source.text_description;
  }

  if (source.fashion_model_id.has_value()) {
    auto fashion = fashion_model::GetFashionModelById(ctx, *source.fashion_model_id);
    if (!fashion.ok()) {
      log::Errorf("GetTemplateNameById Error %v", fashion.status());
      return fashion.status();
    }
    out.fashion_model_image = fashion->image;
  }
  // Tag names are optional: a failed lookup is neither logged nor returned, unlike the other
  // lookups here.
  if (!source.tag_ids.empty()) {
    auto names = tag::Img2ImgTagService().GetTagNamesByIds(ctx, source.tag_ids);
    if (names.ok() && !names->empty()) out.tag_names = *std::move(names);
  }
  if (source.location_id.has_value()) {
    auto location = tmpl::LocationService().GetLocationById(ctx, *source.location_id, true);
    if (!location.ok()) {
      log::Errorf("GetTemplateNameById Error %v", location.status());
      return location.status();
    }
    out.location_name = location->name;
  }
  // The denoise type is itself a tag id, so the tag service resolves it.
  if (source.denoise_type.has_value()) {
    auto denoise = tag::Img2ImgTagService().GetTagById(ctx, *source.denoise_type);
    if (!denoise.ok()) {
      log::Errorf("GetOriginImgDiffNameById Error %v", denoise.status());
      return denoise.status();
    }
    out.denoise_name = denoise->name;
  }
  return out;
}

const AgentExecutionQueriesImpl& AgentExecutionQueries() {
  // Built once, on the first call, even when several threads arrive together.
  static const AgentExecutionQueriesImpl queries;
  return queries;
}

}  // namespace kavrel::agent
