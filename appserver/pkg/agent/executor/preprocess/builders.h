// The parameter builders of the preprocess, one per kind of execution: what they build (a holder
// of the web UI payload and the inference options) and how they store it.
//
//   std::unique_ptr<ParamsBuilders> b = NewParamsBuilder(param_type, task, execution);
//   KAVREL_ASSIGN_OR_RETURN(std::unique_ptr<ParamsHolder> holder, b->Build(ctx));
//   OfferPlanBenefit(execution, holder->GetSdOptions(), ctx);
//   KAVREL_RETURN_IF_ERROR(b->Save(*holder, ctx));
//
// A builder lives for one attempt of one execution: made, built once, saved once with the holder
// its build returned, dropped. It refers to the task and the execution of the attempt, which must
// outlive it; the replicate builders change the execution's request parameters in memory (never
// in the store) so that their inner builder builds from the replicated settings. Nothing is
// stored before Save; Save writes the payload file, then the execution's options with the
// filter {_id, status "PreProcess"} (an execution that has left "PreProcess" is not changed, and
// that is no error).
//
// Thread-safety: a builder and its holder belong to one thread; builders share nothing but the
// catalogue (see playground/reload.h). Builds may start helper threads, which end before Build
// returns.
#pragma once

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/agent/executor/preprocess/payload.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "base/context.h"

namespace kavrel::preprocess {

// `paramsHolder`: what a build made.
class ParamsHolder {
 public:
  virtual ~ParamsHolder() = default;
  // The web UI payload.
  virtual Payload& GetParams() = 0;
  // The inference options; the same object on every call, so changes reach Save.
  virtual model::WebuiInferenceOptions& GetSdOptions() = 0;
};

class HolderBase : public ParamsHolder {
 public:
  HolderBase(Payload params, model::WebuiInferenceOptions options)
      : params_(std::move(params)), sd_options_(std::move(options)) {}
  Payload& GetParams() override { return params_; }
  model::WebuiInferenceOptions& GetSdOptions() override { return sd_options_; }

 private:
  Payload params_;
  model::WebuiInferenceOptions sd_options_;
};

class TextParamsHolder : public HolderBase {
  using HolderBase::HolderBase;
};
class TemplateParamsHolder : public HolderBase {
  using HolderBase::HolderBase;
};
class PlaygroundText2ImageHolder : public HolderBase {
  using HolderBase::HolderBase;
};
class PlaygroundImage2ImageHolder : public HolderBase {
  using HolderBase::HolderBase;
};
// The text-description holder also keeps whether the rewrite ran and the payload before it.
class CommandParamsHolder : public HolderBase {
 public:
  CommandParamsHolder(Payload params, model::WebuiInferenceOptions options, bool params_rewrite,
                      Payload original_inference_params)
      : HolderBase(std::move(params), std::move(options)),
        params_rewrite(params_rewrite),
        original_inference_params(std::move(original_inference_params)) {}
  bool params_rewrite = false;
  Payload original_inference_params;
};

// `paramsBuilders`.
class ParamsBuilders {
 public:
  virtual ~ParamsBuilders() = default;
  // Builds the payload and the options; on failure nothing is kept.
  virtual absl::StatusOr<std::unique_ptr<ParamsHolder>> Build(const ContextPtr& ctx) = 0;
  // Stores what Build made (`holder` is the one Build returned).
  virtual absl::Status Save(ParamsHolder& holder, const ContextPtr& ctx) = 0;
};

// Constructors (the task and the execution must outlive the builder).
std::unique_ptr<ParamsBuilders> NewPromptParamsBuilder(const model::AgentTask& task,
                                                       model::AgentTaskExecution& execution);
std::unique_ptr<ParamsBuilders> NewTemplateParamsBuilder(const model::AgentTask& task,
                                                         model::AgentTaskExecution& execution);
std::unique_ptr<ParamsBuilders> NewTextDescriptionParamsBuilder(const model::AgentTask& task,
                                                                model::AgentTaskExecution& execution);
std::unique_ptr<ParamsBuilders> NewReplicateParamsBuilder(const model::AgentTask& task,
                                                          model::AgentTaskExecution& execution);
std::unique_ptr<ParamsBuilders> NewAgentReplicateParamsBuilder(const model::AgentTask& task,
                                                               model::AgentTaskExecution& execution);
std::unique_ptr<ParamsBuilders> NewPlaygroundText2ImageParamsBuilder(
    const model::AgentTask& task, model::AgentTaskExecution& execution);
std::unique_ptr<ParamsBuilders> NewPlaygroundImage2ImageParamsBuilder(
    const model::AgentTask& task, model::AgentTaskExecution& execution);

// `newParamsBuilder`: by the task's agent name, then `param_type` (both exact); null when the
// combination is not served.
std::unique_ptr<ParamsBuilders> NewParamsBuilder(const std::string& param_type,
                                                 const model::AgentTask& task,
                                                 model::AgentTaskExecution& execution);
// `newReplicateBuilder`: by `param_type` alone; null for a type it does not know.
std::unique_ptr<ParamsBuilders> NewReplicateBuilder(const std::string& param_type,
                                                    const model::AgentTask& task,
                                                    model::AgentTaskExecution& execution);

// `OfferPlanBenefit`: queue "default" for an execution made through an API key; otherwise "free",
// then the queue, priority (stored as a 32- or 64-bit integer) and string preferences of every
// "InferOpt" benefit of the user's current plan, later ones winning. Never fails: a plan that
// cannot be read leaves "free" with the builder's priority and preference.
void OfferPlanBenefit(const model::AgentTaskExecution& execution,
                      model::WebuiInferenceOptions& options, const ContextPtr& ctx);

// Steps of the playground builders (exposed for tests).
std::string PopulatePlaygroundPrompt(const model::AgentTaskExecution& execution);
// The next three need the execution's playgroundParams.
absl::Status PopulatePlaygroundParams(Payload& payload, const model::AgentTaskExecution& execution,
                                      const ContextPtr& ctx);
absl::Status PopulatePlaygroundCtlNet(Payload& payload, const model::AgentTaskExecution& execution,
                                      const ContextPtr& ctx);
absl::Status PopulatePlaygroundADetailer(Payload& payload, const model::AgentTaskExecution& execution,
                                         const ContextPtr& ctx);

namespace internal {

// Writes {$set: updateTime, inferenceParamsCosKey, webuiInferenceOptions, and `extra`'s fields}
// on the execution while it is "PreProcess", after storing the payload. The common Save.
absl::Status SaveBuild(const model::AgentTaskExecution& execution, const Payload& payload,
                       const model::WebuiInferenceOptions& options, const mongo::Doc& extra,
                       const ContextPtr& ctx);

// A JSON payload as the typed map the store keeps (numbers keep their kind).
absl::StatusOr<mongo::Doc> PayloadToDoc(const Payload& payload);

// The execution's request parameters (an empty set when it has none).
const model::AgentRequestParams& RequestParams(const model::AgentTaskExecution& execution);
model::AgentRequestParams& MutableRequestParams(model::AgentTaskExecution& execution);

}  // namespace internal

}  // namespace kavrel::preprocess
