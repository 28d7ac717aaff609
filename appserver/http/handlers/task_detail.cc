/*
 * Builds the task page's detail view by choosing one parameter set to show and writing it, with
 * the task's own fields and a price, into a JSON object that is put in page order at the end. Two
 * sets run side by side in TaskDetail: t_params, from the task, feeds the price, while p, from a
 * run or from the task, is what the page shows. An optional execution e records that a run was
 * found and steers the pricing. Playground defaults are filled into these copies only.
 * InitTaskDetail must have finished before requests are served, because the checkpoint it sets is
 * read without a lock.
 */
#include "appserver/http/handlers/task_detail.h"

#include <optional>
#include <string>
#include <vector>

#include "appserver/biz/agent/create_task.h"
#include "appserver/biz/codes/answer.h"
#include "appserver/biz/schema/schema.h"
#include "appserver/pkg/agent/agent_batch_task_service.h"
#include "appserver/pkg/agent/agent_queries.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/agent/playground/catalogue.h"
#include "appserver/pkg/agent/playground/queries.h"
#include "appserver/pkg/mongodb/codec/json_codec.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/power/pricing.h"
#include "appserver/pkg/tools/json_tools.h"
#include "appserver/pkg/tools/tools.h"

namespace kavrel::http {
namespace {

namespace pt = model::param_type;
using mongodb::codec::PutJsonMembers;
using Params = model::AgentRequestParams;
using tools::PutOptional;
using tools::PutText;

// The string is allocated once and not freed, so it stays usable while other statics are destroyed
// at exit. The returned reference is writable, which is how InitTaskDetail replaces the value.
std::string& DefaultCheckpoint() {
  static auto* value = new std::string();
  return *value;
}

// Gates both the filling of defaults and the playground view, so a type added here gets both.
bool IsPlaygroundType(const std::string& type) {
  return type == pt::kText2Image || type == pt::kImage2Image;
}

// `populateResponseVoForPlayground`: every stored setting under its JSON key, but the LoRAs,
// which are shown with their catalogue names and pictures (unknown ones left out), and the
// batch count as text, as the page's batch count list names it.
void PlaygroundView(const model::AgentRequestParams& p, Json& v) {
  // The shared empty value lets a reference stand in for missing settings without a copy, and such
  // a task takes the same path as the others.
  static const model::PlaygroundParams kNone;
  const model::PlaygroundParams& pp = p.playground_params.has_value() ? *p.playground_params : kNone;
  // Must run before the LoRA step below, which replaces or removes the stored form of sdLora that
  // this call can write.
  mongodb::codec::PutJsonFields(v, pp);
  v["batchCount"] = std::to_string(p.batch_count);
  Json loras = Json::array();
  for (const model::SdLora& lora : pp.sd_lora) {
    // Without an id there is no catalogue entry to look up, so the LoRA is dropped like an unknown
    // one.
    if (!lora.id.has_value()) continue;
    playground::LoraConfigPtr entry = playground::GetLora(*lora.id);
    if (!entry) continue;
    Json l = Json::object();
    l["id"] = *lora.id;
    // The weight is the task's own choice; name and image come from the catalogue at the time of
    // the request.
    PutOptional(l, "weight", lora.weight);
    l["name"] = entry->name;
    l["image"] = entry->image;
    loras.push_back(std::move(l));
  }
  // When no LoRA survives the lookup the key has to go, or the stored list with its unknown
  // entries would still reach the page.
  if (loras.empty()) {
    v.erase("sdLora");
  } else {
    v["sdLora"] = std::move(loras);
  }
  // The prompts sit beside the playground settings in the request parameters, not inside them, so
  // the field walk above does not reach them.
  PutJsonMembers<&Params::pos_prompt, &Params::neg_prompt>(v, p);
}

// Keys in the order the page expects them, whichever step filled them: the playground settings
// in their table order, with the batch count after the checkpoint.
const std::vector<std::string>& KeyOrder() {
  // Built on first use and then shared read-only by later requests. It also acts as a filter: a
  // key missing here is dropped by Ordered, so a new response field must be added to this list as
  // well.
  static const auto* order = [] {
    auto* keys = new std::vector<std::string>{
        "paramType", "taskId", "name", "number", "executionSeq", "agentName", "segmentStatus",
        "segmentBodyStatus", "createTime", "updateTime", "image", "showImage", "mask",
        "textDescription", "posPrompt", "negPrompt", "denoiseType", "locationId",
        "fashionModelId", "tagIds", "replicateFromUnitId", "replicateFromImage",
        "replicateFromTaskNo", "replicateFromExecuteSeq", "replicateFromTaskAgentName"};
    mongodb::codec::ForEachField<model::PlaygroundParams>([&](const auto& f) {
      keys->emplace_back(f.json_key);
      // The batch count is not part of the playground table, so it is slotted in by hand when the
      // walk passes the checkpoint.
      if (f.json_key == "sdCheckpoint") keys->emplace_back("batchCount");
    });
    keys->insert(keys->end(), {"batchTask", "sdCheckpoints", "sdSamplingMethods",
                               "scheduleStrategy", "power", "powerDetail"});
    return keys;
  }();
  return *order;
}

// Moves values across in KeyOrder's sequence and skips keys that were not filled. It empties its
// argument, which must not be used afterwards.
Json Ordered(Json&& v) {
  Json out = Json::object();
  for (const std::string& key : KeyOrder()) {
    if (auto it = v.find(key); it != v.end()) out[key] = std::move(*it);
  }
  return out;
}

// Only a pending state is renamed, and only when the task has a picture to show; other states, the
// empty one included, pass through as stored.
std::string ShownSegmentStatus(const std::string& status, bool has_show_image) {
  if (has_show_image && status == model::segment_status::kPending) return "Segmenting";
  return status;
}

// `assembleAgentBatchTaskInfo`: false when the batch document cannot be read.
bool BatchView(const model::AgentTask& t, const model::AgentRequestParams& t_params, Json& v) {
  // Both a failed read and a missing document return false, at a point where v has not been
  // touched yet.
  absl::StatusOr<std::optional<model::AgentBatchTask>> found =
      agent::AgentBatchTaskService().GetAgentBatchTaskById(mongo::Background(), t.batch_id);
  if (!found.ok() || !found->has_value()) return false;
  const model::AgentBatchTask& b = **found;
  static const model::AgentBatchTaskRequestParams kNone;
  const model::AgentBatchTaskRequestParams& lists =
      b.request_params.has_value() ? *b.request_params : kNone;
  // An empty list is shown as one default method, so the page gets an array with at least one
  // entry. The single-value key is erased next, since the list takes its place.
  v["sdSamplingMethods"] = lists.sd_sampling_methods.empty()
                               ? Json::array({std::string(model::kDefaultBatchSamplingMethod)})
                               : Json(lists.sd_sampling_methods);
  v.erase("sdSamplingMethod");
  // Checkpoints have no such default: with an empty list the plural key is left out, and the
  // single key is removed in either case.
  if (!lists.sd_checkpoints.empty()) v["sdCheckpoints"] = lists.sd_checkpoints;
  v.erase("sdCheckpoint");
  v["batchTask"] = true;
  PutText(v, "scheduleStrategy", b.schedule_strategy);
  // Pricing receives the lists as stored, so the default method put in for display above is not
  // passed on.
  power::BatchAgentTaskParam batch{t_params.pos_prompt, true, b.schedule_strategy,
                                   lists.sd_checkpoints, lists.sd_sampling_methods};
  absl::StatusOr<power::PowerQuote> quote = power::CalculatePowerCommon(t_params, batch);
  // A failed quote, or one without a split, does not fail the request: the view goes out without
  // these two price keys and the result is still true.
  if (quote.ok() && quote->split.has_value()) {
    const power::BatchTaskSplitInfo& s = *quote->split;
    if (s.total_execute_power_consume != 0) v["power"] = s.total_execute_power_consume;
    v["powerDetail"] = schema::ToJson(biz::CopyPowerDetail(s));
  }
  return true;
}

}  // namespace

void InitTaskDetail(const std::string& default_checkpoint) {
  DefaultCheckpoint() = default_checkpoint;
}

void TaskDetailHandler::populatePlaygroundDefaultParams(const model::AgentTask& task,
                                                       model::AgentRequestParams& params) {
  const std::string& type = params.param_type;
  if (!IsPlaygroundType(type)) return;
  // A stored checkpoint marks the settings as chosen, and they are kept whole. Without one the
  // entire struct is replaced below, not merged, so other stored playground values do not show
  // through.
  if (params.playground_params.has_value() && params.playground_params->sd_checkpoint.has_value()) {
    return;
  }
  (void)task;
  model::PlaygroundParams pp;
  pp.sd_clip_stop_at_last_layers = "1";
  // Set even when the start-up value is empty, so a second call finds a checkpoint present and
  // changes nothing.
  pp.sd_checkpoint = DefaultCheckpoint();
  pp.sd_vae = playground::DefaultVae;
  pp.sd_sampling_method = std::string(model::kDefaultBatchSamplingMethod);
  pp.sd_sampling_steps = "20";
  pp.sd_width_and_height = {.width = 512, .height = 512};
  pp.sd_restore_faces = 1;
  pp.sd_cfg_scale = 7;
  pp.sd_controller = "cannyControl";
  // Denoising and the mask settings apply only when there is an input image; for text-to-image
  // they stay unset.
  if (type == pt::kImage2Image) {
    pp.sd_denoising_strength = 0.75;
    pp.sd_mask_blur = 4;
    pp.sd_inpainting_mask_invert = "inpaintMasked";
    pp.sd_inpainting_fill = "baseOnOrign";
    pp.sd_inpaint_full_res = "wholePicture";
    pp.sd_inpaint_full_res_padding = 32;
  }
  params.playground_params = std::move(pp);
  // This also feeds the price: TaskDetail multiplies the power of one image by the batch count.
  params.batch_count = 4;
}

void TaskDetailHandler::TaskDetail(Context& c) const {
  const std::string task_id = c.request().QueryOr("taskId");
  if (task_id.empty()) return WriteErrorResponse(c, codes::ResParamError);
  absl::StatusOr<model::AgentTask> t = agent::AgentTaskService().GetTask(mongo::Background(), task_id);
  if (!t.ok()) {
    return WriteErrorResponse(c, codes::WithFallback(t.status(), codes::ResParamError));
  }
  const std::string uid = Uid(c).first;
  // Ownership is settled before any of the task's data goes into a response.
  if (t->uid != uid) return WriteErrorResponse(c, codes::ResDenial);

  // The task's parameters as the power is computed from them (with defaults on the default path).
  model::AgentRequestParams t_params =
      t->request_params.has_value() ? *t->request_params : model::AgentRequestParams{};
  // Taken from the task even when a run is shown, because the segmentation states it adjusts
  // belong to the task.
  const bool has_show_image = t_params.show_image.has_value();

  model::AgentRequestParams p;
  std::optional<model::AgentTaskExecution> e;
  bool replicate_params = false;
  const std::string execution_id = c.request().QueryOr("executionId");
  if (!execution_id.empty()) {
    absl::StatusOr<model::AgentTaskExecution> found =
        agent::AgentTaskService().GetTaskExecution(mongo::Background(), execution_id);
    if (!found.ok()) return WriteErrorResponse(c, codes::ResParamError);
    // The execution id comes from the client separately from the task id, so the run's owner needs
    // its own check.
    if (found->uid != uid) return WriteErrorResponse(c, codes::ResDenial);
    e = *std::move(found);
    p = e->request_params.value_or(model::AgentRequestParams{});
    replicate_params = e->replicate_request_params.has_value();
  } else if (t->batch_id.empty() || !t_params.playground_params.has_value()) {
    // Defaults go into t_params before it is copied to p, so the price below is computed from the
    // same values the page shows.
    populatePlaygroundDefaultParams(*t, t_params);
    p = t_params;
  } else {
    // The projection loads only the parameters and the task id. Other fields of these runs, such
    // as the sequence number, must not be read from e on this path.
    absl::StatusOr<std::vector<model::AgentTaskExecution>> runs =
        agent::AgentTaskQueries().GetTaskExecutions(
            mongo::Background(), t->id.ToHex(), mongo::Doc{{"requestParams", 1}, {"taskId", 1}});
    if (!runs.ok()) return WriteErrorResponse(c, codes::ResParamError);
    if (!runs->empty()) {
      e = runs->front();
      p = e->request_params.value_or(model::AgentRequestParams{});
    } else {
      // With no runs e stays empty, which later selects the batch view and its price for the whole
      // batch.
      p = t_params;
    }
  }

  Json v = Json::object();
  PutJsonMembers<&Params::param_type>(v, p);
  v["taskId"] = t->id.ToHex();
  PutText(v, "name", t->name);
  if (t->number != 0) v["number"] = t->number;
  // Restricted to an explicitly requested run, since a run picked for a batch task was loaded
  // without its sequence number.
  if (e.has_value() && !execution_id.empty() && e->execute_seq != 0) v["executionSeq"] = e->execute_seq;
  PutText(v, "agentName", t->agent_name);
  PutText(v, "segmentStatus", ShownSegmentStatus(t->segment_status, has_show_image));
  PutText(v, "segmentBodyStatus", ShownSegmentStatus(t->segment_body_status, has_show_image));
  v["createTime"] = tools::FormatDateTime(t->create_time.ToAbsl());
  v["updateTime"] = tools::FormatDateTime(t->update_time.ToAbsl());
  PutJsonMembers<&Params::image, &Params::show_image, &Params::mask_base64>(v, p);
  const std::string& type = p.param_type;
  if (type == pt::kPrompt) {
    PutJsonMembers<&Params::denoise_type, &Params::pos_prompt, &Params::neg_prompt>(v, p);
  } else if (type == pt::kTemplate) {
    PutJsonMembers<&Params::location_id, &Params::fashion_model_id, &Params::tag_ids>(v, p);
  } else if (type == pt::kReplicate) {
    // The flag is set only for a requested run that carries replicate parameters. A replicate task
    // viewed without an execution id therefore shows none of these fields.
    if (replicate_params) {
      PutJsonMembers<&Params::location_id, &Params::fashion_model_id, &Params::tag_ids,
                     &Params::denoise_type, &Params::pos_prompt, &Params::neg_prompt,
                     &Params::text_description>(v, p);
    }
  } else if (type == pt::kTextDescription) {
    PutJsonMembers<&Params::text_description>(v, p);
  } else if (IsPlaygroundType(type)) {
    PlaygroundView(p, v);
  }
  PutJsonMembers<&Params::replicate_from_unit_id, &Params::replicate_from_image,
                 &Params::replicate_from_task_no, &Params::replicate_from_execute_seq,
                 &Params::replicate_from_task_agent_name>(v, p);

  // A plain task, or one with a run in hand, is priced as power times batch count: power 3 with
  // the default count of 4 gives 12. A batch task gets here without a run either because none was
  // found or because it has no playground settings, and then BatchView supplies the price.
  if (t->batch_id.empty() || e.has_value()) {
    const int64_t power = power::CalculatePower(t_params) * t_params.batch_count;
    if (power != 0) v["power"] = power;
  } else if (!BatchView(*t, t_params, v)) {
    return WriteErrorResponse(c, codes::ResFail);
  }
  WriteSuccessResponse(c, Ordered(std::move(v)));
}

}  // namespace kavrel::http
