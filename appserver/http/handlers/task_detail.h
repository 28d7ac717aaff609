// GET /api/v1/agent/task/detail?taskId=&executionId=: the parameters of one task (or of one of
// its runs) as the task page shows them, with the playground's defaults for a playground task
// without a checkpoint (never stored), the segmentation state and the price of a run; for a batch
// task that has not run, its batch choices and the price of the whole batch.
//
// The default checkpoint (`defaultCheckpoint`, empty when unset) is given to InitTaskDetail at
// start-up; the default VAE is the catalogue's.
//
// Thread-safety: no state besides the start-up value.
#pragma once

#include <string>

#include "appserver/http/context.h"
#include "appserver/http/handler.h"
#include "appserver/pkg/mongodb/model/tasks.h"

namespace kavrel::http {

void InitTaskDetail(const std::string& default_checkpoint);

class TaskDetailHandler : public Handler {
 public:
  void TaskDetail(Context& c) const;

  // Replaces the playground parameters of a playground task without a checkpoint with the
  // defaults, and sets the batch count to 4; other tasks are left as they are.
  static void populatePlaygroundDefaultParams(const model::AgentTask& task,
                                              model::AgentRequestParams& params);
};

}  // namespace kavrel::http
