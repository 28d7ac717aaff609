// Whether a kavrel::Mutex is held, seen from another thread: tests of code that must hand a mutex
// back held (a wait, a clock's wait) check it this way.
//
//   kavrel::MutexLock lock(mu);
//   cv.WaitFor(mu, 1ms);
//   EXPECT_FALSE(kavrel::FreeForAnotherThread(mu));  // the wait gave it back held
//
// Thread-safety: call it from the thread whose hold is in question; it blocks until a second
// thread has looked.
#pragma once

#include <future>

#include "base/mutex.h"

namespace kavrel {

// True when another thread can take `mu` (which it then lets go of at once). A held mutex always
// answers false; a free one answers true unless the try fails spuriously, which std::mutex allows
// but glibc's does not do.
inline bool FreeForAnotherThread(Mutex& mu) {
  return std::async(std::launch::async, [&mu] {
           if (!mu.TryLock()) return false;
           mu.Unlock();
           return true;
         }).get();
}

}  // namespace kavrel
