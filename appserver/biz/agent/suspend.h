// Task suspension: a user stops the images of a task that have not started and gets back the
// power reserved for them.
//
//   absl::Status done = SuspendTaskService().SuspendTask(task_id, uid);
//
// Every waiting unit of the task ("Pending", "waitingSchedule", "PreProcess", not deleted) is
// marked deleted and its "GenerateImage" reservation cancelled, each unit in a transaction of its
// own and oldest first; a unit that started meanwhile is left alone (its status no longer
// matches), and a unit whose refund fails stays as it was. Executions and batch tasks are not
// touched here: the scheduler's suspend cleaner retires executions left without units.
//
// Thread-safety: no state.
#pragma once

#include <string>

#include "absl/status/status.h"
#include "appserver/biz/codes/codes.h"

namespace kavrel::biz {

// `suspendTaskService`.
class SuspendTaskServiceImpl {
 public:
  // Fails answering NoTask() for a missing task, ResFail for a malformed id or a failed read,
  // ResDenial for another user's task; otherwise OK, whatever happened to single units.
  absl::Status SuspendTask(const std::string& task_id, const std::string& uid) const;
};
const SuspendTaskServiceImpl& SuspendTaskService();

}  // namespace kavrel::biz
