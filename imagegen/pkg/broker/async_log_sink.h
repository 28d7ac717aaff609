// A log sink that queues lines and writes them to the wrapped sinks from a thread of its own, so
// that a slow or stalled standard output delays no thread of the broker: neither the gRPC threads
// (whose completions re-arm heartbeats) nor the executor.
//
//   spdlog::logger& logger = imagegen::log::ProcessLogger();
//   auto sink = std::make_shared<AsyncLogSink>(logger.sinks());   // before other threads log
//   logger.sinks() = {sink};
//   ...
//   sink->Drain();   // before the process ends: every queued line written and flushed
//
// Lines keep their order and the time they were logged at. Nothing is dropped: when the queue
// holds `max_queued_bytes` of text, loggers wait for the writer (a bound on memory, reached only
// when the output has stalled for a long time). A fatal line is written before log() returns,
// after everything queued before it, since the process ends right after it.
//
// Thread-safety: log, flush and Drain may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "spdlog/details/log_msg_buffer.h"
#include "spdlog/sinks/sink.h"

namespace imagegen::broker {

class AsyncLogSink final : public spdlog::sinks::sink {
 public:
  static constexpr size_t kDefaultMaxQueuedBytes = size_t{16} << 20;

  explicit AsyncLogSink(std::vector<spdlog::sink_ptr> targets,
                        size_t max_queued_bytes = kDefaultMaxQueuedBytes);
  // Writes what is queued, then ends the writer.
  ~AsyncLogSink() override;

  void log(const spdlog::details::log_msg& msg) override ABSL_LOCKS_EXCLUDED(mu_);
  // Lines are flushed by the writer as it writes them; a logger's flush-on-every-line would
  // otherwise make each line wait for the output again.
  void flush() override {}
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  // Blocks until every line queued so far is written and the targets are flushed.
  void Drain() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  void Run() ABSL_LOCKS_EXCLUDED(mu_);
  // Waits until the first `position` lines queued are written.
  void WaitWritten(uint64_t position) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::vector<spdlog::sink_ptr> targets_;
  const size_t max_queued_bytes_;
  kavrel::Mutex mu_;
  // Signalled only when someone waits on it, so a line costs no system call while the writer is
  // busy and nobody waits for room.
  kavrel::CondVar writer_cv_;  // the writer: lines to write, or stop
  kavrel::CondVar done_cv_;    // loggers: room in the queue, or lines written
  std::deque<spdlog::details::log_msg_buffer> queue_ ABSL_GUARDED_BY(mu_);
  size_t queued_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t enqueued_ ABSL_GUARDED_BY(mu_) = 0;      // lines ever queued
  uint64_t written_ ABSL_GUARDED_BY(mu_) = 0;       // lines written and flushed
  bool writer_idle_ ABSL_GUARDED_BY(mu_) = false;   // waiting on writer_cv_
  int done_waiters_ ABSL_GUARDED_BY(mu_) = 0;       // waiting on done_cv_
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::thread writer_;  // last: started once the fields it uses exist
};

}  // namespace imagegen::broker
