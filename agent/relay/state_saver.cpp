#include "relay/state_saver.h"

namespace wendloft::relay {

StateSaver::StateSaver(std::string path, std::function<secure::State()> source,
                       std::chrono::milliseconds interval)
    : path_(std::move(path)), source_(std::move(source)), interval_(interval) {
  if (!path_.empty()) writer_ = std::thread([this] { run(); });
}

StateSaver::~StateSaver() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  changed_.notifyAll();
  if (writer_.joinable()) writer_.join();
}

void StateSaver::changed(std::uint64_t savedSend) {
  if (path_.empty()) return;
  MutexLock lock(mu_);
  const bool reserve = !highestSend_ || savedSend > *highestSend_;
  if (reserve) {
    highestSend_ = savedSend;
    urgent_ = true;
  }
  const std::uint64_t mine = ++handed_;
  // Under load the writer is sleeping out its interval and finds this change when it wakes.
  if (idle_ || reserve) changed_.notifyAll();
  if (reserve) changed_.wait(lock, [&]() WL_REQUIRES(mu_) { return written_ >= mine; });
}

void StateSaver::flush() {
  if (path_.empty()) return;
  MutexLock lock(mu_);
  const std::uint64_t target = handed_;
  if (written_ >= target) return;
  urgent_ = true;
  changed_.notifyAll();
  changed_.wait(lock, [&]() WL_REQUIRES(mu_) { return written_ >= target; });
}

void StateSaver::run() {
  auto lastWrite = std::chrono::steady_clock::now() - interval_;
  MutexLock lock(mu_);
  while (true) {
    idle_ = true;
    changed_.wait(lock, [&]() WL_REQUIRES(mu_) { return stopping_ || handed_ > written_; });
    idle_ = false;
    if (handed_ == written_) return;  // stopping, nothing left
    changed_.waitUntil(lock, lastWrite + interval_,
                       [&]() WL_REQUIRES(mu_) { return stopping_ || urgent_; });
    urgent_ = false;
    const std::uint64_t covers = handed_;
    lock.unlock();
    // Read after the changes it covers; a failed save is only a lost save, and the next one
    // covers it.
    secure::saveState(path_, source_());
    lastWrite = std::chrono::steady_clock::now();
    lock.lock();
    written_ = covers;
    changed_.notifyAll();
  }
}

}  // namespace wendloft::relay
