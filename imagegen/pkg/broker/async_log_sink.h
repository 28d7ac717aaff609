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

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

  void log(const spdlog::details::log_msg& msg) override;
  // Lines are flushed by the writer as it writes them; a logger's flush-on-every-line would
  // otherwise make each line wait for the output again.
  void flush() override {}
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  // Blocks until every line queued so far is written and the targets are flushed.
  void Drain();

 private:
  void Run();

  const std::vector<spdlog::sink_ptr> targets_;
  const size_t max_queued_bytes_;
  std::mutex mu_;
  // Signalled only when someone waits on it, so a line costs no system call while the writer is
  // busy and nobody waits for room.
  std::condition_variable writer_cv_;  // the writer: lines to write, or stop
  std::condition_variable done_cv_;    // loggers: room in the queue, or lines written
  std::deque<spdlog::details::log_msg_buffer> queue_;  // guarded by mu_
  size_t queued_bytes_ = 0;                            // guarded by mu_
  uint64_t enqueued_ = 0;                              // guarded by mu_; lines ever queued
  uint64_t written_ = 0;                               // guarded by mu_; lines written and flushed
  bool writer_idle_ = false;                           // guarded by mu_; waiting on writer_cv_
  int done_waiters_ = 0;                               // guarded by mu_; waiting on done_cv_
  bool stopping_ = false;                              // guarded by mu_
  std::thread writer_;  // last: started once the fields it uses exist
};

}  // namespace imagegen::broker
