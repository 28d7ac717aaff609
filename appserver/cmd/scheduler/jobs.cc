#include "appserver/cmd/scheduler/jobs.h"

#include "appserver/pkg/agent/executor/finisher/finisher.h"
#include "appserver/pkg/agent/executor/inference/unit_executor.h"
#include "appserver/pkg/agent/executor/preprocess/handler.h"
#include "appserver/pkg/agent/executor/scheduler/batch_scheduler.h"
#include "appserver/pkg/agent/executor/suspend/suspend_cleaner.h"
#include "appserver/pkg/agent/segment/segment_executor.h"
#include "appserver/pkg/agent/upscale/upscale.h"
#include "appserver/pkg/async_task/dispatcher.h"

namespace kavrel::scheduler {

void RegisterJobs(Scheduler& host, const ContextPtr& /*jobs_ctx*/) {
  // Handlers of the dispatcher, before it starts, in this order: "UpScale", then
  // "AgentTaskExecution_PreProcess".
  async_task::AsyncTaskDispatcher().AddHandler(upscale::NewUpScaleTaskHandler());
  async_task::AsyncTaskDispatcher().AddHandler(preprocess::NewPreProcessAsyncTaskHandler());

  // Jobs, in their start order. Each starts its threads and returns at once.
  // 1. The asynchronous-task dispatcher.
  host.AddCustomJob([](const ContextPtr& ctx) {
        return async_task::AsyncTaskDispatcher().Start(ctx);
      })
      .AddStopWait([] {
        async_task::AsyncTaskDispatcher().Join();
        // The upscale handler's calls run in threads of their own, beside the dispatcher's.
        upscale::JoinUpscaleCalls();
      });
  // 2. The execution finisher.
  host.AddCustomJob([](const ContextPtr& ctx) { return executor::FinishExecutor().Start(ctx); })
      .AddStopWait([] { executor::FinishExecutor().Join(); });
  // 3. The execution-unit executor.
  host.AddCustomJob([](const ContextPtr& ctx) {
        return inference::TaskExecutionUnitExecutor().Start(ctx);
      })
      .AddStopWait([] { inference::TaskExecutionUnitExecutor().Join(); });
  // 4. The suspend cleaner.
  host.AddCustomJob([](const ContextPtr& ctx) { return executor::SuspendCleaner().Start(ctx); })
      .AddStopWait([] { executor::SuspendCleaner().Join(); });
  // 5. The segmentation executor.
  host.AddCustomJob([](const ContextPtr& ctx) {
        return segment::DefaultSegmentExecutor().Start(ctx);
      })
      .AddStopWait([] { segment::DefaultSegmentExecutor().Join(); });
  // 6. The balance strategy of batch tasks.
  host.AddCustomJob([](const ContextPtr& ctx) { return executor::BalanceScheduler().Start(ctx); })
      .AddStopWait([] { executor::BalanceScheduler().Join(); });
  // 7. The off-peak strategy of batch tasks.
  host.AddCustomJob([](const ContextPtr& ctx) { return executor::OffPeakScheduler().Start(ctx); })
      .AddStopWait([] { executor::OffPeakScheduler().Join(); });
  // 8. The immediate strategy of batch tasks. Without it a batch saved with "immediate" is
  // charged its (fourfold) price when run and then waits for ever.
  host.AddCustomJob([](const ContextPtr& ctx) { return executor::ImmediateScheduler().Start(ctx); })
      .AddStopWait([] { executor::ImmediateScheduler().Join(); });
}

}  // namespace kavrel::scheduler
