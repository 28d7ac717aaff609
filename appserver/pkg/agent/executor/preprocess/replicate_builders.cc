// The replicate builders: a replicate run makes new images from one result image of an earlier
// execution (the source). The picked image becomes the reference picture of the "reference_only"
// ControlNet units of a fixed special template, and the run uses the source's checkpoint and VAE.
// Both builders hand the payload to an inner builder and then override its ControlNet units:
//  * `replicateParamsBuilder` (type "replicate" under the ordinary agents) first copies the
//    source's settings into the execution's request parameters, in memory;
//  * `agentReplicateParamsBuilder` (agent "replicate") keeps the execution's own settings.
#include <chrono>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/agent/executor/preprocess/builders.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/template/template.h"
#include "appserver/pkg/tools/image_tools.h"
#include "base/status_macros.h"

namespace kavrel::preprocess {
namespace {

using json = nlohmann::json;
using internal::MutableRequestParams;
using internal::RequestParams;

constexpr std::string_view kPrompt = "prompt";
constexpr std::string_view kTemplate = "template";
constexpr std::string_view kTextDescription = "textDescription";
constexpr std::string_view kReplicate = "replicate";

// The copy table: the fields of `from`'s parameter type; the type whose builder does the work.
void CopyReplicatedSettings(const model::AgentRequestParams& from, model::AgentRequestParams& to,
                            std::string& replicate_type) {
  // A type outside these three leaves both `to` and `replicate_type` untouched, so a second call
  // that finds nothing keeps the result of the first. The `param_type` of `to` is never changed:
  // the run stays a "replicate" and the copied type travels apart, in `replicate_type`.
  if (from.param_type == kPrompt) {
    to.pos_prompt = from.pos_prompt;
    to.neg_prompt = from.neg_prompt;
    to.denoise_type = from.denoise_type;
    replicate_type = kPrompt;
  } else if (from.param_type == kTemplate) {
    to.fashion_model_id = from.fashion_model_id;
    to.tag_ids = from.tag_ids;
    replicate_type = kTemplate;
  } else if (from.param_type == kTextDescription) {
    to.text_description = from.text_description;
    replicate_type = kTextDescription;
  }
}

// One class serves both kinds, and `kind_` decides where the settings and the inner builder come
// from. Build has to run before Save on the same object, because it fills the options and request
// parameters that Save stores. Task and execution are held by reference and must outlive the
// builder.
class ReplicateBuilder : public ParamsBuilders {
 public:
  enum class Kind { kReplicate, kAgentReplicate };

  ReplicateBuilder(Kind kind, const model::AgentTask& task, model::AgentTaskExecution& execution)
      : kind_(kind), task_(task), execution_(execution) {}

  // The order of the steps matters. The source is read before the inner builder is made, because
  // for `kReplicate` that step sets `replicate_type_` and writes the copied settings into the very
  // execution the inner builder then reads. The holder handed back is the inner builder's own,
  // changed in place, which is why Save has to find out its dynamic type.
  absl::StatusOr<std::unique_ptr<ParamsHolder>> Build(const ContextPtr& ctx) override {
    // The show image and the mask must be usable; the payload kept is the inner builder's.
    params_ = PopulateBasicI2IParams();
    const model::AgentRequestParams& p = RequestParams(execution_);
    KAVREL_RETURN_IF_ERROR(PopulateImage(p.show_image, params_));
    if (absl::Status s = PopulateMask(p.mask_base64, p.mask_type, params_, execution_.task_id, ctx);
        !s.ok()) {
      log::Errorf("populateMask failed, executionId:%v, err:%v", execution_.id.ToHex(), s);
      return s;
    }
    params_ = Payload();  // only a check; its pictures need not stay in memory
    KAVREL_RETURN_IF_ERROR(ReplicateParamsPrepare(ctx));
    if (kind_ == Kind::kAgentReplicate) {
      const std::string own_type = RequestParams(execution_).param_type;
      // A replicate of a replicate under agent "replicate" would choose this builder again as its
      // own inner builder, without end.
      if (own_type == kReplicate) return UnknownReplicateType(own_type);
      replicate_builder_ = NewReplicateBuilder(own_type, task_, execution_);
    } else {
      // `replicate_type_` was set by the preparation above. With a source of type "template", for
      // example, the template builder runs here and finds the source's `fashion_model_id` and
      // `tag_ids` already in this execution's parameters.
      replicate_builder_ = NewParamsBuilder(replicate_type_, task_, execution_);
    }
    // A null builder means that there is none for the type, so the build ends here with an error
    // instead of a call through null.
    if (!replicate_builder_) {
      return absl::FailedPreconditionError(
          common::Sprintf("not supported replicated paramType,executionId:%v,taskId:%v",
                          execution_.id.ToHex(), execution_.task_id));
    }
    KAVREL_ASSIGN_OR_RETURN(std::unique_ptr<ParamsHolder> holder, replicate_builder_->Build(ctx));
    // Last on purpose: it replaces units that the inner builder has put into the payload, so an
    // earlier call would be overwritten or find nothing to replace.
    KAVREL_RETURN_IF_ERROR(OverrideControlnetParams(holder->GetParams(), ctx));
    return holder;
  }

  // Stores the inner builder's payload, but with `replicate_sd_options_` in place of the options
  // in the holder; this is how the source's checkpoint and VAE reach the run. The inner builder's
  // own Save is not called, so what it would add for a rewritten description is added here.
  absl::Status Save(ParamsHolder& holder, const ContextPtr& ctx) override {
    // The same choice as in Build: the agent kind goes by the execution's own type, the other by
    // the type copied from the source. The casts below check that the holder really belongs to
    // that type.
    const std::string kind =
        kind_ == Kind::kAgentReplicate ? RequestParams(execution_).param_type : replicate_type_;
    if (kind == kPrompt) {
      if (dynamic_cast<TextParamsHolder*>(&holder) == nullptr) {
        return absl::InternalError("replicate Params Builder, invalid paramsHolder type for prompt");
      }
    } else if (kind == kTemplate) {
      if (dynamic_cast<TemplateParamsHolder*>(&holder) == nullptr) {
        return absl::InternalError("replicate Params Builder, invalid paramsHolder type for Template");
      }
    } else if (kind == kTextDescription) {
      auto* command = dynamic_cast<CommandParamsHolder*>(&holder);
      if (command == nullptr) {
        return absl::InternalError(
            "replicate Params Builder, invalid paramsHolder type for TextDescription");
      }
      // Of the three holders, this is the one from which rewrite results are taken; for the other
      // two `params_rewrite_` keeps its initial false.
      params_rewrite_ = command->params_rewrite;
      original_inference_params_ = command->original_inference_params;
    } else {
      return UnknownReplicateType(kind);
    }
    // Both values are set by `ReplicateParamsPrepare`, so this stops a Save on an object whose
    // preparation never ran or ended early, before the optionals are dereferenced below.
    if (!replicate_sd_options_.has_value() || !replicate_request_params_.has_value()) {
      return absl::FailedPreconditionError("replicate Params Builder, save before a successful build");
    }
    mongo::Doc extra;
    // Kept with the execution so that a later replicate of this one can find the first settings
    // again; `ReplicateParamsPrepare` reads them back from its source.
    extra.AppendDocument("replicateRequestParams", mongodb::codec::ToBson(*replicate_request_params_));
    if (kind == kTextDescription && params_rewrite_) {
      // The stripping works on a local copy, so the payload kept in the member stays whole.
      Payload original = original_inference_params_;
      StripStoredImages(original);
      KAVREL_ASSIGN_OR_RETURN(mongo::Doc stored, internal::PayloadToDoc(original));
      extra.AppendBool("paramsRewrite", true);
      extra.AppendDocument("originalInferenceParams", stored);
    }
    // The inner builder's payload, stored as it is (not copied: it holds the pictures).
    return internal::SaveBuild(execution_, holder.GetParams(), *replicate_sd_options_, extra, ctx);
  }

 private:
  static absl::Status UnknownReplicateType(const std::string& kind) {
    return absl::FailedPreconditionError(
        common::Sprintf("replicate Params Builder, unknown replicateType: %v", kind));
  }

  // The pictures of a stored copy of a payload are left out: they are kept elsewhere already.
  static void StripStoredImages(Payload& original) {
    // Each level is tested before the next is entered, because a payload may lack scripts or
    // ControlNet units; whatever is absent is skipped without an error.
    if (!original.is_object()) return;
    auto scripts = original.find("alwayson_scripts");
    if (scripts != original.end() && scripts->is_object()) {
      auto controlnet = scripts->find("controlnet");
      if (controlnet != scripts->end() && controlnet->is_object()) {
        auto args = controlnet->find("args");
        if (args != controlnet->end() && args->is_array()) {
          for (json& unit : *args) {
            if (unit.is_object()) unit.erase("image");
          }
        }
      }
    }
    // Erasing a key that is not there does nothing in this JSON library, so a payload without
    // these pictures needs no test.
    original.erase("init_images");
    original.erase("mask");
  }

  // `replicateParamsPrepare`: the source, the options and the parameters to store.
  absl::Status ReplicateParamsPrepare(const ContextPtr& ctx) {
    const std::string task_id = task_.id.ToHex();
    const std::string execution_id = execution_.id.ToHex();
    const model::AgentRequestParams& own = RequestParams(execution_);
    // These checks also protect later code: `OverrideControlnetParams` dereferences
    // `replicate_from_image` without a test of its own. An execution without parameters reads as
    // an empty set and fails here too.
    if (!own.replicate_from_image.has_value() || own.replicate_from_image->empty()) {
      return absl::FailedPreconditionError(common::Sprintf(
          "replicate Params Prepare error, ReplicateFromImage, taskId:%v,executionId:%v", task_id,
          execution_id));
    }
    KAVREL_ASSIGN_OR_RETURN(tools::DownloadedImage image,
                            tools::DownloadImageAndCrop8ToBase64(*own.replicate_from_image));
    replicate_image_base64_ = std::move(image.base64);
    if (!own.replicate_from_unit_id.has_value() || own.replicate_from_unit_id->empty()) {
      return absl::FailedPreconditionError(common::Sprintf(
          "replicate Params Prepare error, ReplicateFromUnitId, taskId:%v,executionId:%v", task_id,
          execution_id));
    }
    // The request names a unit, not an execution. The unit leads to its execution id, and that id
    // to the source whose settings are used.
    KAVREL_ASSIGN_OR_RETURN(AgentUnitInfoResp info,
                            GetDebugInfoAndExecutionIdByUnitId(ctx, *own.replicate_from_unit_id));
    // The lookup includes deleted executions, so an image can still be replicated after its
    // execution was deleted.
    KAVREL_ASSIGN_OR_RETURN(
        model::AgentTaskExecution source,
        agent::AgentTaskService().GetTaskExecutionWithDeleted(mongo::Background(), info.execution_id));

    const std::optional<model::WebuiInferenceOptions>& stored = source.webui_inference_options;
    bool webui_checkpoint = false;
    if (stored.has_value()) {
      auto it = stored->sd_webui_options.find("checkpoint");
      webui_checkpoint = it != stored->sd_webui_options.end() && !it->second.empty();
    }
    model::WebuiInferenceOptions options;
    // Three sources for the options, in this order: the separate checkpoint and VAE fields, a
    // non-empty "checkpoint" entry among the stored web UI options, and options worked out afresh
    // from the source. In the first case nothing but these two values is carried over; in the
    // second the stored options are copied whole.
    if (stored.has_value() && !stored->checkpoint.empty()) {
      options.sd_webui_options = {{"checkpoint", stored->checkpoint}, {"vae", stored->vae}};
    } else if (webui_checkpoint) {
      options = *stored;
    } else {
      options = GetSdOptions(source, ctx);
    }
    // Applied with this execution, not the source, and before the options are kept, so whatever it
    // changes in them is also what Save stores.
    OfferPlanBenefit(execution_, options, ctx);
    replicate_sd_options_ = std::move(options);

    const model::AgentRequestParams& from = RequestParams(source);
    if (kind_ == Kind::kReplicate) MutableRequestParams(execution_).location_id = from.location_id;
    // These two types have no entry in the copy table, so there would be no settings to take over.
    // The test applies to both kinds.
    if (from.param_type == "Image2Image" || from.param_type == "Text2Image") {
      return absl::FailedPreconditionError(common::Sprintf(
          "not supported replicated paramType, paramType:%v, executionId:%v,taskId:%v",
          from.param_type, execution_id, execution_.task_id));
    }
    if (kind_ == Kind::kReplicate) {
      model::AgentRequestParams& to = MutableRequestParams(execution_);
      // Two copies, the second winning. Say B replicates A, a "prompt" run, and C now replicates
      // B. B's type is "replicate", so the first copy does nothing; the second reads A's
      // parameters stored with B, and C gets A's prompts and the type "prompt".
      CopyReplicatedSettings(from, to, replicate_type_);
      // A chain of replicates leads back to the settings of its first execution.
      if (source.replicate_request_params.has_value()) {
        to.location_id = source.replicate_request_params->location_id;
        CopyReplicatedSettings(*source.replicate_request_params, to, replicate_type_);
      }
    }
    // Passing on the stored parameters unchanged keeps a chain flat: in A, B, C, both B and C
    // store A's parameters. A source with none of its own is the start of the chain, and its
    // parameters are taken.
    if (source.replicate_request_params.has_value()) {
      replicate_request_params_ = *source.replicate_request_params;
    } else {
      replicate_request_params_ = from;
      if (kind_ == Kind::kAgentReplicate) {
        replicate_request_params_->replicate_from_task_agent_name = source.agent_name;
      }
    }
    return absl::OkStatus();
  }

  // `overrideControlnetParams`: the special template's units, "reference_only" ones with the
  // replicate image, replace the inner builder's units.
  absl::Status OverrideControlnetParams(Payload& payload, const ContextPtr& ctx) {
    (void)ctx;
    // The agent name is fixed to "mannequin", whatever agent the task belongs to; the version is
    // the task's own. Without such a template the run fails, since there would be no unit to carry
    // the picture.
    std::optional<tmpl::Location> special =
        tmpl::LocationService().GetSpecialTemplateIdByAgentAndVersionAndType(
            mongo::Background(), "mannequin", task_.agent_version,
            std::string(tmpl::kTemplateTypeReplicate));
    if (!special.has_value()) {
      return absl::FailedPreconditionError(common::Sprintf(
          "can't find special template for replicated task of agentName:mannequin,taskId:%v,executionId:%v",
          task_.id.ToHex(), execution_.id.ToHex()));
    }
    if (special->ctl_net_args.has_value() && special->ctl_net_args->args.has_value()) {
      for (mongodb::codec::ValueMap& unit : *special->ctl_net_args->args) {
        const std::string* module = mongodb::codec::Lookup<std::string>(unit, "module");
        // Units with another module, or with none, stay in the template as they are and get no
        // picture here.
        if (module == nullptr || *module != "reference_only") continue;
        KAVREL_ASSIGN_OR_RETURN(tools::DownloadedImage image,
                                tools::DownloadImageAndCrop8ToBase64(
                                    *RequestParams(execution_).replicate_from_image));
        unit["image"] = std::move(image.base64);
      }
    }
    auto scripts = payload.find("alwayson_scripts");
    // Has to be read before the payload is moved away on the next line; after the move neither the
    // iterator nor the object may be relied on.
    const bool scripts_made_here = scripts != payload.end() && scripts->is_object();
    // The body is moved into the wrapper and back again, so the base64 pictures inside it are not
    // copied. Until it is moved back, `payload` must not be used.
    tmpl::WebuiPayload merged{std::move(payload), scripts_made_here};
    special->PopulateControlnetParams(merged);
    payload = std::move(merged.body);
    // Comes after the merge, so that it works on the final list of units.
    PaddingControlnetParams(payload);
    return absl::OkStatus();
  }

  const Kind kind_;
  const model::AgentTask& task_;
  model::AgentTaskExecution& execution_;
  Payload params_;
  // Set for `kReplicate` alone; with the agent kind it stays empty and the execution's own
  // `param_type` is used in its place.
  std::string replicate_type_;
  bool params_rewrite_ = false;
  Payload original_inference_params_;
  std::unique_ptr<ParamsBuilders> replicate_builder_;
  // Set once the source is known; Save refuses to work without it.
  std::optional<model::WebuiInferenceOptions> replicate_sd_options_;
  std::optional<std::string> replicate_image_base64_;
  std::optional<model::AgentRequestParams> replicate_request_params_;
};

}  // namespace

// Returns a builder that holds references to both arguments, so neither may be a temporary.
std::unique_ptr<ParamsBuilders> NewReplicateParamsBuilder(const model::AgentTask& task,
                                                          model::AgentTaskExecution& execution) {
  return std::make_unique<ReplicateBuilder>(ReplicateBuilder::Kind::kReplicate, task, execution);
}

// Differs from the factory above in the kind alone; the same lifetime rule holds.
std::unique_ptr<ParamsBuilders> NewAgentReplicateParamsBuilder(const model::AgentTask& task,
                                                               model::AgentTaskExecution& execution) {
  return std::make_unique<ReplicateBuilder>(ReplicateBuilder::Kind::kAgentReplicate, task, execution);
}

}  // namespace kavrel::preprocess
