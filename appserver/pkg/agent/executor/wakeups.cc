#include "appserver/pkg/agent/executor/wakeups.h"

namespace kavrel::executor {

JobWakeups& SchedulerWakeups() {
  // Never destroyed: job threads may still ring or wait while the process exits.
  static JobWakeups* wakeups = new JobWakeups();
  return *wakeups;
}

}  // namespace kavrel::executor
