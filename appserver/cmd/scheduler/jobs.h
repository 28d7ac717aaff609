// The scheduler's background work, registered on the job host in its start order: the
// asynchronous-task handlers first, then the jobs.
//
//   host.Configure([](scheduler::Scheduler& s, const ContextPtr& jobs) { RegisterJobs(s, jobs); });
//
// Not thread-safe: called once by the host, before any job starts.
#pragma once

#include "appserver/cmd/scheduler/scheduler.h"
#include "base/context.h"

namespace kavrel::scheduler {

// Adds the asynchronous-task handlers to the package dispatcher, then the jobs in their order,
// each with the wait for its threads at the stop.
void RegisterJobs(Scheduler& host, const ContextPtr& jobs_ctx);

}  // namespace kavrel::scheduler
