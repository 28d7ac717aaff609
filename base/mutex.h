// Mutexes and condition variables whose use clang checks when it compiles (-Wthread-safety, an
// error in the clang builds): a field declared ABSL_GUARDED_BY(mu_) may only be touched while mu_
// is held, a function declared ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) only called with it held, and a
// function declared ABSL_LOCKS_EXCLUDED(mu_) only called without it.
//
//   class Counter {
//    public:
//     void Add() {
//       kavrel::MutexLock lock(mu_);
//       ++n_;
//       changed_.NotifyAll();
//     }
//     void AwaitAtLeast(int n) {
//       kavrel::MutexLock lock(mu_);
//       changed_.Wait(mu_, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return n_ >= n; });
//     }
//    private:
//     kavrel::Mutex mu_;
//     kavrel::CondVar changed_;
//     int n_ ABSL_GUARDED_BY(mu_) = 0;
//   };
//
// A lambda is a function of its own to the analysis, which cannot see that a wait calls its
// predicate with the mutex held: a predicate that reads guarded fields says that it needs the
// mutex, as above.
//
// The types wrap std::mutex, std::shared_mutex, std::condition_variable and
// std::condition_variable_any, which carry no annotations, and behave and cost exactly as those
// do: a wait may wake spuriously (the predicate forms loop), a timed wait reads the clock of its
// deadline, and a notify wakes one waiter or all. Not absl::Mutex: Debian's Abseil is built with
// its debug checks, so each absl::Mutex lock also updates a process-wide lock-order graph under a
// global spin lock (measured: 5 times the cost of a std::mutex lock on one thread, 8 times with
// four threads each on a mutex of its own), and none of its waits ends on a std::stop_token.
//
// Thread-safety: as the standard types underneath.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <utility>

#include "absl/base/thread_annotations.h"

namespace kavrel {

template <typename Native>
class BasicCondVar;

class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  // May fail spuriously, as std::mutex::try_lock; never succeeds while another thread holds it.
  bool TryLock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return mu_.try_lock(); }

 private:
  template <typename Native>
  friend class BasicCondVar;
  std::mutex mu_;
};

// Many readers or one writer.
class ABSL_LOCKABLE SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  void ReaderLock() ABSL_SHARED_LOCK_FUNCTION() { mu_.lock_shared(); }
  void ReaderUnlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `mu` for its scope. Unlock() and Lock() let go of it and take it again in between (to run
// a callback outside the lock, say); the destructor unlocks only when it is held.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() ABSL_UNLOCK_FUNCTION() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Holds `mu` exclusively for its scope.
class ABSL_SCOPED_LOCKABLE WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) {
    mu_.Lock();
  }
  ~WriterMutexLock() ABSL_UNLOCK_FUNCTION() { mu_.Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds `mu` shared for its scope.
class ABSL_SCOPED_LOCKABLE ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ABSL_SHARED_LOCK_FUNCTION(mu) : mu_(mu) {
    mu_.ReaderLock();
  }
  ~ReaderMutexLock() ABSL_UNLOCK_FUNCTION() { mu_.ReaderUnlock(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable tied to a Mutex that the caller holds. Each wait lets go of the mutex while
// it sleeps and holds it again when it returns, also when the predicate throws. The forms with a
// predicate return its last value (false: the deadline came or a stop was requested first).
template <typename Native>
class BasicCondVar {
 public:
  BasicCondVar() = default;
  BasicCondVar(const BasicCondVar&) = delete;
  BasicCondVar& operator=(const BasicCondVar&) = delete;

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  void Wait(Mutex& mu) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    Adopted lock(mu);
    cv_.wait(lock.native);
  }
  template <typename Predicate>
  void Wait(Mutex& mu, Predicate pred) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    Adopted lock(mu);
    cv_.wait(lock.native, std::move(pred));
  }

  template <typename Clock, typename Duration>
  std::cv_status WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    Adopted lock(mu);
    return cv_.wait_until(lock.native, deadline);
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate pred) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    Adopted lock(mu);
    return cv_.wait_until(lock.native, deadline, std::move(pred));
  }

  template <typename Rep, typename Period>
  std::cv_status WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    Adopted lock(mu);
    return cv_.wait_for(lock.native, timeout);
  }
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Predicate pred)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    Adopted lock(mu);
    return cv_.wait_for(lock.native, timeout, std::move(pred));
  }

  // StoppableCondVar only: the waits also end when `stop` is requested.
  template <typename Predicate>
  bool Wait(Mutex& mu, std::stop_token stop, Predicate pred) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    Adopted lock(mu);
    return cv_.wait(lock.native, std::move(stop), std::move(pred));
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool WaitUntil(Mutex& mu, std::stop_token stop,
                 const std::chrono::time_point<Clock, Duration>& deadline, Predicate pred)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    Adopted lock(mu);
    return cv_.wait_until(lock.native, std::move(stop), deadline, std::move(pred));
  }
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(Mutex& mu, std::stop_token stop, const std::chrono::duration<Rep, Period>& timeout,
               Predicate pred) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    Adopted lock(mu);
    return cv_.wait_for(lock.native, std::move(stop), timeout, std::move(pred));
  }

 private:
  // The standard wait takes a std::unique_lock: this one borrows the caller's held mutex and hands
  // it back held, without unlocking it at the end of the wait, whichever way the wait ends.
  struct Adopted {
    explicit Adopted(Mutex& mu) : native(mu.mu_, std::adopt_lock) {}
    ~Adopted() { native.release(); }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    std::unique_lock<std::mutex> native;
  };

  Native cv_;
};

using CondVar = BasicCondVar<std::condition_variable>;
// A CondVar whose waits a std::stop_token can end too (std::condition_variable_any underneath).
using StoppableCondVar = BasicCondVar<std::condition_variable_any>;

}  // namespace kavrel
