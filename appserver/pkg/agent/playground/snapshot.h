// Snapshot<T>: a value that is replaced as a whole while readers keep using the copy they took.
//
// Readers never lock: Load() hands out a shared_ptr to an immutable value, which stays valid for
// as long as the reader holds it, even after a writer has published a newer one. Writers build
// the new value completely and then Publish() it in one atomic replacement; when two writers
// publish at once the later store wins and no reader ever sees a mixture.
//
//   Snapshot<std::vector<int>> list;
//   list.Publish(std::make_shared<const std::vector<int>>(std::vector<int>{1, 2}));
//   auto current = list.Load();   // {1, 2}, also after the next Publish
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace kavrel::playground {

template <typename T>
class Snapshot {
 public:
  Snapshot() : value_(std::make_shared<const T>()) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // Never null.
  std::shared_ptr<const T> Load() const { return value_.load(std::memory_order_acquire); }

  void Publish(std::shared_ptr<const T> value) {
    if (!value) value = std::make_shared<const T>();
    value_.store(std::move(value), std::memory_order_release);
  }
  void Publish(T value) { Publish(std::make_shared<const T>(std::move(value))); }

 private:
  std::atomic<std::shared_ptr<const T>> value_;
};

}  // namespace kavrel::playground
