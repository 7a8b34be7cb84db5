#include "relay/state_saver.h"

namespace wendloft::relay {

StateSaver::StateSaver(std::string path) : path_(std::move(path)) {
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

void StateSaver::save(const secure::State& state) {
  if (path_.empty()) return;
  MutexLock lock(mu_);
  const bool reserve = !highestSend_ || state.send > *highestSend_;
  if (reserve) highestSend_ = state.send;
  pending_ = state;
  const std::uint64_t mine = ++handed_;
  changed_.notifyAll();
  if (reserve) changed_.wait(lock, [&]() WL_REQUIRES(mu_) { return written_ >= mine; });
}

void StateSaver::flush() {
  if (path_.empty()) return;
  MutexLock lock(mu_);
  const std::uint64_t target = handed_;
  changed_.wait(lock, [&]() WL_REQUIRES(mu_) { return written_ >= target; });
}

void StateSaver::run() {
  MutexLock lock(mu_);
  while (true) {
    changed_.wait(lock, [&]() WL_REQUIRES(mu_) { return stopping_ || pending_.has_value(); });
    if (!pending_) return;  // stopping, nothing left
    const secure::State state = std::move(*pending_);
    pending_.reset();
    const std::uint64_t covers = handed_;
    lock.unlock();
    // A failed save is only a lost save: the next state written covers it.
    secure::saveState(path_, state);
    lock.lock();
    written_ = covers;
    changed_.notifyAll();
  }
}

}  // namespace wendloft::relay
