/*
 * Keeps the closers in a map under rising tickets, so the first entry is the oldest; add() inserts
 * the new one before it looks for one to cut.
 */
#include "server/waiting_connections.h"

#include <utility>

namespace wendloft::server {

std::uint64_t WaitingConnections::add(Closer close) {
  std::uint64_t ticket = 0;
  Closer oldest;
  {
    MutexLock lock(mu_);
    ticket = ++next_;
    open_.emplace(ticket, std::move(close));
    if (open_.size() > cap_) {
      auto first = open_.begin();
      oldest = std::move(first->second);
      open_.erase(first);
    }
  }
  // Unlocked by now, so the closer may itself call remove().
  if (oldest) oldest();
  return ticket;
}

void WaitingConnections::remove(std::uint64_t ticket) {
  MutexLock lock(mu_);
  open_.erase(ticket);
}

std::size_t WaitingConnections::size() const {
  MutexLock lock(mu_);
  return open_.size();
}

}  // namespace wendloft::server
