// The task routes: save (create or update), execute, suspend, delete and rename.
//
//   POST /api/v1/agent/task/save      SaveAgentTaskRequest        -> SaveAgentTaskResponse
//   POST /api/v1/agent/task/execute   {"taskId","agentName"}      -> ExecuteAgentTaskResponse
//   POST /api/v1/agent/task/suspend   {"taskId"}                  -> true
//   POST /api/v1/agent/task/delete    ?taskId=                    -> no data
//   POST /api/v1/agent/task/rename    {"taskId","name"}           -> {"name"}
//
// Thread-safety: the handler objects hold no state.
#pragma once

#include "appserver/http/context.h"
#include "appserver/http/handler.h"

namespace kavrel::http {

class SaveTaskHandler : public Handler {
 public:
  void SaveTask(Context& c) const;
};

class RunTaskHandler : public Handler {
 public:
  void RunTask(Context& c) const;
};

class SuspendTaskHandler : public Handler {
 public:
  void SuspendTask(Context& c) const;
};

// `taskHandler`.
class TaskHandler : public Handler {
 public:
  void DelTask(Context& c) const;
  void TaskRename(Context& c) const;
};

// The number of characters (code points) of a UTF-8 text; each byte that starts no valid
// character counts as one.
size_t CountCodePoints(std::string_view text);

}  // namespace kavrel::http
