// The preprocessor: turns one execution in "PreProcess" into what the unit executor needs, the
// web UI payload (stored in the file store) and the inference options (stored on the execution),
// with the builder chosen by the task's agent name and the execution's parameter type.
//
//   Preprocessor p = NewProcessor(execution);
//   absl::Status s = p.Process(ctx);   // the first failure of the lookup, build or save
//
// Thread-safety: a preprocessor serves one attempt in one thread.
#pragma once

#include "absl/status/status.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "base/context.h"

namespace kavrel::preprocess {

// `preprocessor`.
class Preprocessor {
 public:
  explicit Preprocessor(model::AgentTaskExecution execution) : execution_(std::move(execution)) {}

  // Loads the task, builds with the chosen builder, adds the plan's queue options and saves,
  // under a child of `ctx` that ends when Process returns. An unserved combination fails with
  // "not supported paramType:%v,taskId:%v,executionId:%v"; an execution without request
  // parameters fails too. Adds no log line of its own.
  absl::Status Process(const ContextPtr& ctx);

 private:
  model::AgentTaskExecution execution_;
};

Preprocessor NewProcessor(model::AgentTaskExecution execution);

}  // namespace kavrel::preprocess
