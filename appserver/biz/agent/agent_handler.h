// `AgentHanlder` (spelled so): the operations of one task category, and `NewAgentHanlder`, the
// registry that hands out the handler of an agent name.
//
//   std::unique_ptr<AgentHanlder> h = NewAgentHanlder(req.agent_name);
//   if (!h) return WriteErrorResponse(c, codes::ResParamError);
//   absl::StatusOr<schema::SaveAgentTaskResponse> r =
//       req.task_id ? h->UpdateTask(uid, req) : h->CreateTask(uid, req, c.localizer());
//
// Each operation answers a response or a failure that answers its code (codes.h, answer.h).
// Handlers hold no state.
//
// A category adds itself with one line in the registry's table (registry.cc) and its
// constructor's declaration below.
//
// Thread-safety: handlers and the registry are stateless and may be used from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "appserver/biz/codes/codes.h"
#include "appserver/biz/schema/schema.h"
#include "appserver/internal/translation/translation.h"

namespace kavrel::biz {

class AgentHanlder {
 public:
  virtual ~AgentHanlder() = default;

  // The first save of a new task (no task id). `localizer` is the request's language, for the
  // generated task name; it may be null (the message key itself is used then).
  virtual absl::StatusOr<schema::SaveAgentTaskResponse> CreateTask(
      const std::string& uid, schema::SaveAgentTaskRequest req,
      const translation::Localizer* localizer) const = 0;
  // One run of a stored task.
  virtual absl::StatusOr<schema::ExecuteAgentTaskResponse> ExecuteTask(
      const std::string& uid, schema::ExecuteAgentTaskRequest req) const = 0;
  // A later save (the request carries a task id; without one, or naming a task of another
  // category: ResParamError).
  virtual absl::StatusOr<schema::SaveAgentTaskResponse> UpdateTask(
      const std::string& uid, schema::SaveAgentTaskRequest req) const = 0;
};

// The handler of exactly that agent name (no trimming, no case folding); null for any other name.
std::unique_ptr<AgentHanlder> NewAgentHanlder(std::string_view agent_name);

// Constructors of the registered categories.
std::unique_ptr<AgentHanlder> NewModelAgent();
std::unique_ptr<AgentHanlder> NewMannequinAgent();
std::unique_ptr<AgentHanlder> NewChildrenAgent();
std::unique_ptr<AgentHanlder> NewProductAgent();
std::unique_ptr<AgentHanlder> NewToyAgent();
std::unique_ptr<AgentHanlder> NewAccessoryAgent();
std::unique_ptr<AgentHanlder> NewReplicateAgent();
std::unique_ptr<AgentHanlder> NewPlaygroundTxt2ImageAgent();
std::unique_ptr<AgentHanlder> NewPlaygroundImage2ImageAgent();

}  // namespace kavrel::biz
