// The text-description builder (parameter type "textDescription"): the user described the wanted
// picture in their own words; the payload built from the agent's special prompt template goes to
// the prompt-rewrite service with the description, and the description, translated into English,
// leads the final prompt.
#include <chrono>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/executor/preprocess/builders.h"
#include "appserver/pkg/agent/executor/preprocess/internal/async_value.h"
#include "appserver/pkg/agent/executor/preprocess/metrics.h"
#include "appserver/pkg/agent/executor/preprocess/outside.h"
#include "appserver/pkg/agent/sd/params_rewrite.h"
#include "appserver/pkg/template/template.h"
#include "appserver/pkg/tools/json_tools.h"
#include "base/status_macros.h"

namespace kavrel::preprocess {
namespace {

using json = nlohmann::json;
using internal::AsyncValue;
using internal::RequestParams;

// Ends with a comma and a space because the translated description is appended directly.
constexpr std::string_view kPromptPrefix = "8k, raw photo, best quality, ";

// `textDescriptionParamsBuilder`.
class TextDescriptionParamsBuilder : public ParamsBuilders {
 public:
  // Keeps references, so the task and the execution must outlive the builder.
  TextDescriptionParamsBuilder(const model::AgentTask& task, model::AgentTaskExecution& execution)
      : task_(task), execution_(execution) {}

  // Fills `params_` step by step: basics, pictures, special template, then the rewrite. The
  // rewrite comes last because it sends the whole payload gathered so far. At the end the payload
  // is moved into the holder, so one builder object serves one build.
  absl::StatusOr<std::unique_ptr<ParamsHolder>> Build(const ContextPtr& ctx) override {
    // Started first so that the options can be worked out while the payload is built; `Take` at
    // the end collects the result.
    AsyncValue<model::WebuiInferenceOptions> options(
        ctx, [this](const ContextPtr& c) { return GetSdOptions(execution_, c); });
    params_ = PopulateBasicI2IParams();
    const model::AgentRequestParams& p = RequestParams(execution_);
    KAVREL_RETURN_IF_ERROR(PopulateImage(p.show_image, params_));
    if (absl::Status s = PopulateMask(p.mask_base64, p.mask_type, params_, execution_.task_id, ctx);
        !s.ok()) {
      log::Errorf("populateMask failed, executionId:%v, err:%v", execution_.id.ToHex(), s);
      return s;
    }
    std::optional<tmpl::Location> special = tmpl::LocationService().GetSpecialTemplateIdByAgentAndVersionAndType(
        mongo::Background(), task_.agent_name, task_.agent_version, std::string(tmpl::kTemplateTypePrompt));
    if (!special.has_value()) {
      return absl::FailedPreconditionError(common::Sprintf(
          "can't find special template for command task of agentName:%v,taskId:%v,executionId:%v",
          task_.agent_name, task_.id.ToHex(), execution_.id.ToHex()));
    }
    // Takes the template by id, after the pictures are in place, and adds to the same payload.
    KAVREL_RETURN_IF_ERROR(PopulateTemplateParams(special->id, params_, ctx));
    KAVREL_RETURN_IF_ERROR(SpecialOperation(ctx));
    return std::unique_ptr<ParamsHolder>(std::make_unique<CommandParamsHolder>(
        std::move(params_), options.Take(), params_rewrite_, std::move(original_inference_params_)));
  }

  // When the prompt was rewritten, the payload from before the rewrite is stored next to the final
  // one. The holder carries both, so this method does not read the builder's own members for them.
  absl::Status Save(ParamsHolder& holder, const ContextPtr& ctx) override {
    mongo::Doc extra;
    auto* command = dynamic_cast<CommandParamsHolder*>(&holder);
    if (command != nullptr && command->params_rewrite) {
      // A copy, because the holder's payload is left untouched; the large pictures are dropped
      // before it goes into the database document.
      Payload original = command->original_inference_params;
      if (original.is_object()) {
        original.erase("init_images");
        original.erase("mask");
      }
      KAVREL_ASSIGN_OR_RETURN(mongo::Doc stored, internal::PayloadToDoc(original));
      extra.AppendDocument("originalInferenceParams", stored);
      extra.AppendBool("paramsRewrite", true);
    }
    return internal::SaveBuild(execution_, holder.GetParams(), holder.GetSdOptions(), extra, ctx);
  }

 private:
  // The payload is rewritten first and the translated description put in front afterwards. The
  // other way round, the service's answer, which replaces `params_` as a whole, would replace that
  // prompt too.
  absl::Status SpecialOperation(const ContextPtr& ctx) {
    const std::optional<std::string>& description = RequestParams(execution_).text_description;
    // The translation runs beside the rewrite call.
    AsyncValue<std::optional<std::string>> translation(
        ctx, [&description](const ContextPtr& c) -> std::optional<std::string> {
          if (!description.has_value()) return std::nullopt;  // nothing to translate
          return TranslateDescription(*description, c);
        });
    KAVREL_RETURN_IF_ERROR(PopulateManuallyPromptParams(ctx));
    std::optional<std::string> english = translation.Take();
    // A missing description ends here as well: the rewrite is skipped without an error, the
    // translation yields nothing, and the build fails.
    if (!english.has_value()) return absl::FailedPreconditionError("translate to en failed");
    std::string prompt = std::string(kPromptPrefix) + *english;
    // With the translation "red bottle" and a payload prompt "studio light", the result is "8k,
    // raw photo, best quality, red bottle, studio light". Without a prompt in the payload the text
    // ends after "red bottle". A prompt that is not a string is refused, since reading it as one
    // would throw.
    if (auto it = params_.find("prompt"); it != params_.end()) {
      if (!it->is_string()) {
        return absl::FailedPreconditionError("the rewritten prompt is not a text, executionId:" +
                                             execution_.id.ToHex());
      }
      prompt += ", " + it->get<std::string>();
    }
    params_["prompt"] = std::move(prompt);
    return absl::OkStatus();
  }

  absl::Status PopulateManuallyPromptParams(const ContextPtr& ctx) {
    const std::optional<std::string>& description = RequestParams(execution_).text_description;
    if (!description.has_value()) return absl::OkStatus();
    // Has to be set before the call below: the service reads the description from the payload, and
    // the test for "replicate" looks for this key.
    params_["textDescription"] = *description;
    return TextDescriptionRewrite(ctx);
  }

  absl::Status TextDescriptionRewrite(const ContextPtr& ctx) {
    const std::string& type = RequestParams(execution_).param_type;
    // A replicate of a described picture uses this builder too, but its execution still has the
    // type "replicate"; the key in the payload then shows that a description is there.
    const bool rewrite = type == "textDescription" || (type == "replicate" && params_.contains("textDescription"));
    if (!rewrite) return absl::OkStatus();
    const std::string id = execution_.id.ToHex();
    // Taken before the call because `params_` is replaced by the answer; this copy is what Save
    // later stores as the original.
    absl::StatusOr<json> copy = tools::Copy(params_);
    if (!copy.ok()) {
      log::Errorf("copy originalInferenceParams failed ,executionId:%v , err:%v", id, copy.status());
      return copy.status();
    }
    const auto start = std::chrono::steady_clock::now();
    absl::StatusOr<std::optional<json>> rewritten =
        sd::ParamsRewriteService().TextDescriptionParamsRewrite(params_, ctx);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!rewritten.ok()) {
      log::Errorf("rewrite TextDescription failed ,executionId:%v , err:%v", id, rewritten.status());
      // Failed calls are timed as well, under their own outcome, and the time covers nothing but
      // the service call.
      Observe(PromptRewriteHistogram(), false, elapsed);
      return rewritten.status();
    }
    Observe(PromptRewriteHistogram(), true, elapsed);
    if (!rewritten->has_value()) {
      // The prompt goes into the rewritten object; a success without one leaves nothing to build.
      return absl::FailedPreconditionError("ParamsRewrite returned no params, executionId:" + id);
    }
    // The members change together and only after every check has passed, so a failed rewrite
    // leaves `params_rewrite_` false.
    params_ = **std::move(rewritten);
    params_rewrite_ = true;
    original_inference_params_ = *std::move(copy);
    return absl::OkStatus();
  }

  const model::AgentTask& task_;
  model::AgentTaskExecution& execution_;
  Payload params_;
  bool params_rewrite_ = false;
  Payload original_inference_params_;
};

}  // namespace

std::unique_ptr<ParamsBuilders> NewTextDescriptionParamsBuilder(const model::AgentTask& task,
                                                                model::AgentTaskExecution& execution) {
  return std::make_unique<TextDescriptionParamsBuilder>(task, execution);
}

}  // namespace kavrel::preprocess
