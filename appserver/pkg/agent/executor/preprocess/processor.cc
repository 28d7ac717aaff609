/*
 * Chooses a params builder for an execution, lets it build, adds the queue options of the user's
 * plan and has the same builder save the result. The choice looks at the task's agent name first
 * and at the parameter type second; an unknown combination gives a null builder, which Process
 * turns into an error. The holder returned by Build links the steps: OfferPlanBenefit changes its
 * options in place, so it must run between Build and Save.
 */
#include "appserver/pkg/agent/executor/preprocess/processor.h"

#include <array>

#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/agent/executor/preprocess/builders.h"
#include "appserver/pkg/common/sprintf.h"
#include "appserver/pkg/mongodb/codec/value.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/plan/plan.h"
#include "base/status_macros.h"

namespace kavrel::preprocess {
namespace {

// "replicate" is absent because NewParamsBuilder handles it before asking this list. Keep the
// count in step with the names: a spare slot would be an empty entry, and an empty agent name
// would then pass as ordinary.
constexpr std::array<std::string_view, 8> kOrdinaryAgents = {
    "toy", "model", "product", "children", "accessory", "mannequin", "text2image", "image2image"};

bool IsOrdinaryAgent(std::string_view name) {
  for (std::string_view a : kOrdinaryAgents) {
    if (a == name) return true;
  }
  return false;
}

}  // namespace

// Types are matched exactly, case included: "Text2Image" is served, "text2image" gives null.
// Callers have to check for null.
std::unique_ptr<ParamsBuilders> NewReplicateBuilder(const std::string& param_type,
                                                    const model::AgentTask& task,
                                                    model::AgentTaskExecution& execution) {
  if (param_type == "prompt") return NewPromptParamsBuilder(task, execution);
  if (param_type == "template") return NewTemplateParamsBuilder(task, execution);
  if (param_type == "replicate") return NewReplicateParamsBuilder(task, execution);
  if (param_type == "Text2Image") return NewPlaygroundText2ImageParamsBuilder(task, execution);
  if (param_type == "Image2Image") return NewPlaygroundImage2ImageParamsBuilder(task, execution);
  if (param_type == "textDescription") return NewTextDescriptionParamsBuilder(task, execution);
  return nullptr;
}

std::unique_ptr<ParamsBuilders> NewParamsBuilder(const std::string& param_type,
                                                 const model::AgentTask& task,
                                                 model::AgentTaskExecution& execution) {
  // For this agent the parameter type plays no part in the choice.
  if (task.agent_name == "replicate") return NewAgentReplicateParamsBuilder(task, execution);
  if (!IsOrdinaryAgent(task.agent_name)) return nullptr;
  return NewReplicateBuilder(param_type, task, execution);
}

// Best effort: a failed plan lookup just leaves the queue at "free", so it can't fail the build.
// Executions with a nonzero API key id go to "default" and their plan is never read.
void OfferPlanBenefit(const model::AgentTaskExecution& execution,
                      model::WebuiInferenceOptions& options, const ContextPtr& ctx) {
  (void)ctx;
  if (execution.api_key_id != 0) {
    options.queue = "default";
    return;
  }
  options.queue = "free";
  absl::StatusOr<model::UserPlan> user_plan =
      plan::UserPlanService().GetActiveUserPlan(mongo::Background(), execution.uid);
  if (!user_plan.ok()) return;
  absl::StatusOr<model::Plan> p = plan::PlanQueryService().GetPlan(mongo::Background(), user_plan->plan);
  if (!p.ok()) return;
  using mongodb::codec::Lookup;
  using mongodb::codec::ValueMap;
  // Benefits apply in order, so a later one overwrites queue, priority and equal preference keys,
  // while fields it lacks keep their value. With {"queue": "a", "priority": 5} and then {"queue":
  // "b"}, the result is queue "b" with priority 5.
  for (const model::PlanBenefits& benefit : p->benefits) {
    if (benefit.type != model::plan_benefit_type::kInferOpt) continue;
    if (const std::string* queue = Lookup<std::string>(benefit.data, "queue")) options.queue = *queue;
    // The stored number may be a 32-bit or a 64-bit integer, so both are tried; if neither is
    // found, the priority stays as it was.
    if (const int32_t* priority = Lookup<int32_t>(benefit.data, "priority")) {
      options.priority = *priority;
    } else if (const int64_t* priority64 = Lookup<int64_t>(benefit.data, "priority")) {
      options.priority = *priority64;
    }
    if (const ValueMap* preference = Lookup<ValueMap>(benefit.data, "preference")) {
      for (const auto& [key, value] : *preference) {
        if (const std::string* text = value.Get<std::string>()) options.preference[key] = *text;
      }
    }
  }
}

absl::Status Preprocessor::Process(const ContextPtr& ctx) {
  ContextPtr run = Context::WithCancel(ctx);
  // The destructor cancels the child context on every way out, including the early returns hidden
  // in the macros, so work started under it is told to stop.
  struct CancelOnReturn {
    ContextPtr ctx;
    ~CancelOnReturn() { ctx->Cancel(); }
  } cancel{run};

  KAVREL_ASSIGN_OR_RETURN(model::AgentTask task,
                          agent::AgentTaskService().GetTask(mongo::Background(), execution_.task_id));
  if (!execution_.request_params.has_value()) {
    return absl::FailedPreconditionError(
        common::Sprintf("execution has no requestParams, taskId:%v,executionId:%v", task.id.ToHex(),
                        execution_.id.ToHex()));
  }
  const std::string param_type = execution_.request_params->param_type;
  // The prompt and template builders keep references to task and execution_, so both must stay
  // alive until Save has returned.
  std::unique_ptr<ParamsBuilders> builder = NewParamsBuilder(param_type, task, execution_);
  if (!builder) {
    return absl::FailedPreconditionError(
        common::Sprintf("not supported paramType:%v,taskId:%v,executionId:%v", param_type,
                        task.id.ToHex(), execution_.id.ToHex()));
  }
  KAVREL_ASSIGN_OR_RETURN(std::unique_ptr<ParamsHolder> holder, builder->Build(run));
  OfferPlanBenefit(execution_, holder->GetSdOptions(), run);
  return builder->Save(*holder, run);
}

Preprocessor NewProcessor(model::AgentTaskExecution execution) {
  return Preprocessor(std::move(execution));
}

}  // namespace kavrel::preprocess
