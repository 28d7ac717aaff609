/*
 * Loggers copy lines into a queue under mu_; one writer thread swaps the whole queue out and
 * writes it with mu_ released, so a stalled target never holds the lock. enqueued_ and written_
 * number the lines, which lets Drain and critical lines wait for a position. Each condition
 * variable is paired with a flag or count under mu_ that tells whether anyone is waiting.
 */
#include "imagegen/pkg/broker/async_log_sink.h"

namespace imagegen::broker {

AsyncLogSink::AsyncLogSink(std::vector<spdlog::sink_ptr> targets, size_t max_queued_bytes)
    : targets_(std::move(targets)),
      max_queued_bytes_(max_queued_bytes > 0 ? max_queued_bytes : 1),
      writer_([this] { Run(); }) {}

AsyncLogSink::~AsyncLogSink() {
  {
    kavrel::MutexLock lock(mu_);
    stopping_ = true;
  }
  writer_cv_.NotifyOne();
  writer_.join();
}

void AsyncLogSink::log(const spdlog::details::log_msg& msg) {
  const size_t bytes = msg.payload.size();
  const bool fatal = msg.level >= spdlog::level::critical;
  kavrel::MutexLock lock(mu_);
  // A line larger than the whole budget still goes, once the queue is empty.
  if (!queue_.empty() && queued_bytes_ + bytes > max_queued_bytes_) {
    ++done_waiters_;
    done_cv_.Wait(mu_, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return stopping_ || queue_.empty() || queued_bytes_ + bytes <= max_queued_bytes_;
    });
    --done_waiters_;
  }
  queue_.emplace_back(msg);
  queued_bytes_ += bytes;
  const uint64_t position = ++enqueued_;
  // Clearing the flag here lets only the first line after an idle spell notify; later ones find it
  // false until the writer waits again.
  if (writer_idle_) {
    writer_idle_ = false;
    writer_cv_.NotifyOne();
  }
  if (fatal) {
    WaitWritten(position);
  }
}

void AsyncLogSink::set_pattern(const std::string& pattern) {
  for (const auto& target : targets_) {
    target->set_pattern(pattern);
  }
}

void AsyncLogSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  for (const auto& target : targets_) {
    target->set_formatter(formatter->clone());
  }
}

void AsyncLogSink::Drain() {
  kavrel::MutexLock lock(mu_);
  WaitWritten(enqueued_);
}

void AsyncLogSink::WaitWritten(uint64_t position) {
  ++done_waiters_;
  done_cv_.Wait(mu_, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return written_ >= position; });
  --done_waiters_;
}

void AsyncLogSink::Run() {
  kavrel::MutexLock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) {
        return;  // everything is written
      }
      writer_idle_ = true;
      writer_cv_.Wait(mu_, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return stopping_ || !queue_.empty();
      });
      writer_idle_ = false;
      continue;
    }
    std::deque<spdlog::details::log_msg_buffer> batch;
    batch.swap(queue_);
    // Swapped-out lines stop counting at once, so a full further budget can queue up while this
    // batch is being written.
    queued_bytes_ = 0;
    if (done_waiters_ > 0) {
      done_cv_.NotifyAll();  // room again
    }
    lock.Unlock();
    for (const auto& line : batch) {
      for (const auto& target : targets_) {
        if (target->should_log(line.level)) {
          target->log(line);
        }
      }
    }
    for (const auto& target : targets_) {
      target->flush();
    }
    lock.Lock();
    // Raised only after the flush, so a caller released by WaitWritten knows its line is past the
    // targets' buffers too.
    written_ += batch.size();
    if (done_waiters_ > 0) {
      done_cv_.NotifyAll();
    }
  }
}

}  // namespace imagegen::broker
