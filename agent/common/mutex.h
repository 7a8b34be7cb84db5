// Locks the thread-safety analysis understands: Mutex and SharedMutex, the scoped MutexLock,
// ReaderLock and WriterLock that hold them, and CondVar, which waits with a MutexLock held.
// Any thread may use them; a MutexLock, like the lock it wraps, belongs to the thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "common/thread_annotations.h"

namespace wendloft {

class WL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() WL_ACQUIRE() { mu_.lock(); }
  void unlock() WL_RELEASE() { mu_.unlock(); }
  bool tryLock() WL_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction. unlock() and lock() let a locked section step
// out of the lock for a moment (to call back, write, or join) and come back.
class WL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) WL_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() WL_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() WL_RELEASE() { lock_.unlock(); }
  void lock() WL_ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable for Mutex. A predicate that reads guarded members is written as a lambda
// that requires the mutex, e.g. [&]() WL_REQUIRES(mu_) { return stopped_; }: it is only ever
// called by the wait with the lock held, so the analysis checks its body as holding it.
class CondVar {
 public:
  void notifyOne() noexcept { cv_.notify_one(); }
  void notifyAll() noexcept { cv_.notify_all(); }

  void wait(MutexLock& lock) { cv_.wait(lock.lock_); }

  // The analysis cannot see that `lock` holds the mutex `done` requires (a scoped lock does
  // not name its mutex in its type), so it is not asked to check these three forwarders; the
  // predicates themselves are checked where they are written.
  template <class Predicate>
  void wait(MutexLock& lock, Predicate done) WL_NO_THREAD_SAFETY_ANALYSIS {
    cv_.wait(lock.lock_, std::move(done));
  }
  // Both return done() as last seen: false when the time ran out first.
  template <class Rep, class Period, class Predicate>
  bool waitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout,
               Predicate done) WL_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(lock.lock_, timeout, std::move(done));
  }
  template <class Clock, class Duration, class Predicate>
  bool waitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate done) WL_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(lock.lock_, deadline, std::move(done));
  }

 private:
  std::condition_variable cv_;
};

// A lock many readers may hold at once, or one writer.
class WL_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() WL_ACQUIRE() { mu_.lock(); }
  void unlock() WL_RELEASE() { mu_.unlock(); }
  void lockShared() WL_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlockShared() WL_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  friend class ReaderLock;
  friend class WriterLock;
  std::shared_mutex mu_;
};

class WL_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) WL_ACQUIRE_SHARED(mu) : lock_(mu.mu_) {}
  ~ReaderLock() WL_RELEASE() {}
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

class WL_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) WL_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~WriterLock() WL_RELEASE() {}
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

}  // namespace wendloft
