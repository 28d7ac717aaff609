// The bells between the scheduler's jobs (concurrency/wakeup.h): which job waits on which bell,
// and which event rings it. Each bell has one waiting job; a job rings a bell only after the
// write that made the work is committed, so the woken job's query sees it.
//
//   bell                 waited on by (its poll)              rung when
//   units_pending        unit executor's producer (1 s)       preprocess moved units to "Pending"
//   units_finished       finisher (1 s)                       a unit finished ("Success" or
//                                                             "Failed"), a preprocess failure
//                                                             failed an execution's units, the
//                                                             suspend cleaner handled executions
//   balance_strategy,    the batch strategies' loops (1 s     an execution stopped counting
//   off_peak_strategy,   after a pass that published          against its owner's run limit
//   immediate_strategy   nothing)                             (finished, failed in preprocess,
//                                                             deleted by the suspend cleaner)
//
// The asynchronous-task dispatcher keeps a bell per task type of its own (async_task/dispatcher.h,
// Notify), rung by a strategy that published a split, by the dispatcher's own retries and by its
// watch of the records that other processes write (a MongoDB change stream).
//
// Thread-safety: the bells may be rung and waited on from any thread.
#pragma once

#include "appserver/pkg/concurrency/wakeup.h"

namespace kavrel::executor {

struct JobWakeups {
  concurrency::Wakeup units_pending;
  concurrency::Wakeup units_finished;
  concurrency::Wakeup balance_strategy;
  concurrency::Wakeup off_peak_strategy;
  concurrency::Wakeup immediate_strategy;

  // Rings the three strategies' bells: a run slot of some owner may have come free.
  void NotifyStrategies() {
    balance_strategy.Notify();
    off_peak_strategy.Notify();
    immediate_strategy.Notify();
  }
};

// The bells of this process's scheduler jobs.
JobWakeups& SchedulerWakeups();

}  // namespace kavrel::executor
