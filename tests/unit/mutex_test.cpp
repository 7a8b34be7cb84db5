// Mutex, MutexLock and CondVar: waits end on the predicate or the time limit, and a lock that
// stepped out and back in is released exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/mutex.h"

namespace wendloft {
namespace {

using namespace std::chrono_literals;

class Flag {
 public:
  void set() {
    {
      MutexLock lock(mu_);
      set_ = true;
    }
    cv_.notifyAll();
  }
  // How each wait is asked for; all answer whether the flag was seen set.
  enum class Wait { kUntilSet, kFor, kUntil };
  bool wait(Wait how, std::chrono::milliseconds limit) {
    MutexLock lock(mu_);
    const auto isSet = [this]() WL_REQUIRES(mu_) { return set_; };
    switch (how) {
      case Wait::kUntilSet:
        cv_.wait(lock, isSet);
        return set_;
      case Wait::kFor:
        return cv_.waitFor(lock, limit, isSet);
      case Wait::kUntil:
        return cv_.waitUntil(lock, std::chrono::steady_clock::now() + limit, isSet);
    }
    return false;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool set_ WL_GUARDED_BY(mu_) = false;
};

TEST(CondVar, WaitsEndWhenTheFlagIsSetOrTimeRunsOut) {
  struct Case {
    Flag::Wait how;
    bool setByOtherThread;
    bool seen;
  };
  const Case cases[] = {
      {Flag::Wait::kUntilSet, true, true}, {Flag::Wait::kFor, true, true},
      {Flag::Wait::kFor, false, false},    {Flag::Wait::kUntil, true, true},
      {Flag::Wait::kUntil, false, false},
  };
  for (const auto& c : cases) {
    Flag flag;
    std::thread setter;
    if (c.setByOtherThread) {
      setter = std::thread([&] {
        std::this_thread::sleep_for(20ms);
        flag.set();
      });
    }
    // Long enough that a set flag is always seen in time, short when it never comes.
    const auto limit = c.setByOtherThread ? 10s : 50ms;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(flag.wait(c.how, limit), c.seen) << static_cast<int>(c.how);
    if (!c.seen) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, limit);
    }
    if (setter.joinable()) setter.join();
  }
}

TEST(MutexLock, StepsOutAndBackInAndReleasesOnce) {
  Mutex mu;
  {
    MutexLock lock(mu);
    lock.unlock();
    // Another thread can take the mutex while this lock is stepped out.
    std::thread([&] { MutexLock other(mu); }).join();
    lock.lock();
  }
  {
    MutexLock lock(mu);
    lock.unlock();
  }  // released by unlock() only: the destructor leaves it alone
  std::thread([&] { MutexLock other(mu); }).join();
}

}  // namespace
}  // namespace wendloft
