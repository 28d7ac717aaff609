// The prompt builder (parameter type "prompt": the user's own prompts over the agent's special
// prompt template) and the template builder ("template": a scene template whose prompt carries
// the placeholders "${ethnicity}", "${gender}" and "${tags}").
#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/executor/preprocess/builders.h"
#include "appserver/pkg/agent/executor/preprocess/internal/async_value.h"
#include "appserver/pkg/agent/fashion_model/fashion_model.h"
#include "appserver/pkg/agent/tag/tag.h"
#include "appserver/pkg/template/template.h"
#include "base/status_macros.h"

namespace kavrel::preprocess {
namespace {

using json = nlohmann::json;
using internal::AsyncValue;
using internal::RequestParams;

// One pass from left to right that continues behind each match, so inserted text is never searched
// again: "a" to "aa" turns "aba" into "aabaa" and ends. An empty `from` would match at the same
// position forever, hence the early return.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos, std::string::npos);
  return out;
}

// Where the lookup finds no text the result is empty, which matches none of the rule types
// compared below.
std::string TextOf(const mongodb::codec::ValueMap& rule, const std::string& key) {
  const std::string* v = mongodb::codec::Lookup<std::string>(rule, key);
  return v ? *v : std::string();
}

// The image, mask and option steps both builders begin with.
class ImageToImageBase : public ParamsBuilders {
 public:
  ImageToImageBase(const model::AgentTask& task, model::AgentTaskExecution& execution)
      : task_(task), execution_(execution) {}

 protected:
  absl::Status PopulateImageAndMask(Payload& payload, const ContextPtr& ctx) {
    const model::AgentRequestParams& p = RequestParams(execution_);
    KAVREL_RETURN_IF_ERROR(PopulateImage(p.show_image, payload));
    // Only a mask failure is logged here, with the execution id; an image failure goes up without
    // a log line.
    if (absl::Status s = PopulateMask(p.mask_base64, p.mask_type, payload, execution_.task_id, ctx);
        !s.ok()) {
      log::Errorf("populateMask failed, executionId:%v, err:%v", execution_.id.ToHex(), s);
      return s;
    }
    return absl::OkStatus();
  }

  // The options are read from the holder at this point, so changes made to them after Build, such
  // as the plan's queue, are saved too.
  absl::Status Save(ParamsHolder& holder, const ContextPtr& ctx) override {
    return internal::SaveBuild(execution_, holder.GetParams(), holder.GetSdOptions(), mongo::Doc(), ctx);
  }

  // References, not copies: the caller's task and execution have to outlive the builder.
  const model::AgentTask& task_;
  model::AgentTaskExecution& execution_;
};

// `templateParamsBuilder`.
class TemplateParamsBuilder : public ImageToImageBase {
 public:
  using ImageToImageBase::ImageToImageBase;

  absl::StatusOr<std::unique_ptr<ParamsHolder>> Build(const ContextPtr& ctx) override {
    // The options lookup is handed over before the image and template steps and collected by
    // Take() at the end. Its lambda uses this and execution_, so neither may go away, nor
    // execution_ change, while it could still be running.
    AsyncValue<model::WebuiInferenceOptions> options(
        ctx, [this](const ContextPtr& c) { return GetSdOptions(execution_, c); });
    Payload payload = PopulateBasicI2IParams();
    KAVREL_RETURN_IF_ERROR(PopulateImageAndMask(payload, ctx));
    KAVREL_RETURN_IF_ERROR(PopulateTemplateParams(RequestParams(execution_).location_id, payload, ctx));
    // Comes last because the placeholders arrive with the template's prompt.
    ReplacePlaceholer(payload);
    return std::unique_ptr<ParamsHolder>(
        std::make_unique<TemplateParamsHolder>(std::move(payload), options.Take()));
  }

 private:
  // `replacePlaceholer`. Failed lookups leave their placeholders to be removed.
  void ReplacePlaceholer(Payload& payload) {
    auto it = payload.find("prompt");
    if (it == payload.end() || !it->is_string()) return;
    std::string prompt = it->get<std::string>();
    const model::AgentRequestParams& p = RequestParams(execution_);
    if (p.fashion_model_id.has_value()) {
      absl::StatusOr<model::AgentFashionModel> fashion =
          fashion_model::GetFashionModelById(mongo::Background(), *p.fashion_model_id);
      if (fashion.ok()) {
        // Template "a ${gender} model, ${tags}, ${ethnicity}" with gender "female", ethnicity
        // "asian" and the tag texts "red dress" and "smiling" ends as "a female model, red dress,
        // smiling, asian".
        prompt = ReplaceAll(std::move(prompt), "${ethnicity}", fashion->ethnicity);
        prompt = ReplaceAll(std::move(prompt), "${gender}", fashion->gender);
      }
    }
    if (!p.tag_ids.empty()) {
      absl::StatusOr<std::vector<model::Img2ImgTag>> tags =
          tag::Img2ImgTagService().GetTagByIds(mongo::Background(), p.tag_ids);
      if (tags.ok()) {
        std::vector<std::string> tag_texts;
        for (const model::Img2ImgTag& t : *tags) {
          for (const mongodb::codec::ValueMap& rule : t.rules) {
            const std::string type = TextOf(rule, "type");
            const std::string* value = mongodb::codec::Lookup<std::string>(rule, "value");
            if (value == nullptr) continue;  // the system's tags always hold text here
            // replaceTag texts are collected and inserted together after the loop, while
            // replaceFace rewrites the prompt at once. So "face" inside a tag text isn't touched,
            // as ${tags} is still unfilled then. Rules of other types have no effect.
            if (type == "replaceTag") {
              tag_texts.push_back(*value);
            } else if (type == "replaceFace") {
              prompt = ReplaceAll(std::move(prompt), "face", *value);
              // Matches this phrase only character for character, so a template has to spell it
              // the same way.
              prompt = ReplaceAll(std::move(prompt), "((charming big eyes, round nose, baby fat, normal teeth))",
                                  "back view");
            }
          }
        }
        prompt = ReplaceAll(std::move(prompt), "${tags}", absl::StrJoin(tag_texts, ", "));
      }
    }
    // Runs whether or not a model or tags were given, so these three names don't reach the
    // payload. Only the names go, not the punctuation around them: the template above with nothing
    // to fill in becomes "a  model, , ".
    for (std::string_view placeholder : {"${ethnicity}", "${gender}", "${tags}"}) {
      prompt = ReplaceAll(std::move(prompt), placeholder, "");
    }
    payload["prompt"] = std::move(prompt);
  }
};

// `promptParamsBuilder`.
class PromptParamsBuilder : public ImageToImageBase {
 public:
  using ImageToImageBase::ImageToImageBase;

  absl::StatusOr<std::unique_ptr<ParamsHolder>> Build(const ContextPtr& ctx) override {
    AsyncValue<model::WebuiInferenceOptions> options(
        ctx, [this](const ContextPtr& c) { return GetSdOptions(execution_, c); });
    Payload payload = PopulateBasicI2IParams();
    KAVREL_RETURN_IF_ERROR(PopulateImageAndMask(payload, ctx));
    // The template is found by the task's agent name and version, not by the request's location id
    // as in the template builder. Without one the build fails, since there is nothing to lay the
    // user's prompts over.
    std::optional<tmpl::Location> special = tmpl::LocationService().GetSpecialTemplateIdByAgentAndVersionAndType(
        mongo::Background(), task_.agent_name, task_.agent_version, std::string(tmpl::kTemplateTypePrompt));
    if (!special.has_value()) {
      return absl::FailedPreconditionError(common::Sprintf(
          "can't find special template for text task of agentName:%v,taskId:%v,executionId:%v",
          task_.agent_name, task_.id.ToHex(), execution_.id.ToHex()));
    }
    // The order of these three calls is the order of precedence, as each overwrites what the one
    // before put in the payload. A template strength of 0.5 with a denoise tag of 0.35 ends as
    // 0.35.
    KAVREL_RETURN_IF_ERROR(PopulateTemplateParams(special->id, payload, ctx));
    PopulateOriginImgDiffParams(payload);
    PopulateManuallyPromptParams(payload);
    return std::unique_ptr<ParamsHolder>(
        std::make_unique<TextParamsHolder>(std::move(payload), options.Take()));
  }

 private:
  // The denoise tag's parameters win over the template's.
  void PopulateOriginImgDiffParams(Payload& payload) {
    const model::AgentRequestParams& p = RequestParams(execution_);
    if (!p.denoise_type.has_value()) return;
    absl::StatusOr<model::Img2ImgTag> denoise =
        tag::Img2ImgTagService().GetTagById(mongo::Background(), *p.denoise_type);
    // A failed tag lookup isn't an error; the template's values simply stand.
    if (!denoise.ok()) return;
    // Copies every parameter the tag holds, whatever its key, so a tag can also replace or add
    // fields other than the denoising strength.
    for (const auto& [key, value] : denoise->params) payload[key] = value.ToJson();
  }

  // The user's prompts win over both.
  void PopulateManuallyPromptParams(Payload& payload) {
    const model::AgentRequestParams& p = RequestParams(execution_);
    // Replaces the whole prompt, with nothing kept from the template. Presence decides, not
    // content, so a prompt that is set but empty replaces it as well.
    if (p.pos_prompt.has_value()) payload["prompt"] = *p.pos_prompt;
    if (p.neg_prompt.has_value()) {
      auto it = payload.find("negative_prompt");
      // A special template without a negative prompt of its own leaves the user's alone.
      if (it != payload.end() && it->is_string()) {
        // Unlike the positive prompt, this one is joined, the user's text first: "blurry" over a
        // template's "bad hands" gives "blurry, bad hands".
        payload["negative_prompt"] = common::Sprintf("%v, %v", *p.neg_prompt, it->get<std::string>());
      } else {
        payload["negative_prompt"] = *p.neg_prompt;
      }
    }
  }
};

}  // namespace

// The builder classes are local to this source, so other code creates them through these two
// functions and sees only the ParamsBuilders interface.
std::unique_ptr<ParamsBuilders> NewPromptParamsBuilder(const model::AgentTask& task,
                                                       model::AgentTaskExecution& execution) {
  return std::make_unique<PromptParamsBuilder>(task, execution);
}

std::unique_ptr<ParamsBuilders> NewTemplateParamsBuilder(const model::AgentTask& task,
                                                         model::AgentTaskExecution& execution) {
  return std::make_unique<TemplateParamsBuilder>(task, execution);
}

}  // namespace kavrel::preprocess
