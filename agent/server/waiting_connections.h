// WaitingConnections: the HTTP connections that have not (yet) become WebSocket sessions, oldest
// first, at most `cap` of them. Taking one more beyond the cap cuts the oldest, so that idle
// connections nobody upgrades can fill neither the descriptor table nor the memory, and a good
// client's connection still finds a place. Any thread may call it; the closers run on the caller's
// thread without the lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace wendloft::server {

class WaitingConnections {
 public:
  using Closer = std::function<void()>;

  explicit WaitingConnections(std::size_t cap) : cap_(cap == 0 ? 1 : cap) {}
  WaitingConnections(const WaitingConnections&) = delete;
  WaitingConnections& operator=(const WaitingConnections&) = delete;

  // Registers a connection that `close` cuts; returns its ticket for remove(). When that makes
  // one too many, the oldest registered connection is removed and its closer called.
  std::uint64_t add(Closer close) WL_EXCLUDES(mu_);
  // Forgets a connection (upgraded or ended); an unknown or already removed ticket is ignored.
  void remove(std::uint64_t ticket) WL_EXCLUDES(mu_);
  std::size_t size() const WL_EXCLUDES(mu_);
  std::size_t cap() const { return cap_; }

 private:
  const std::size_t cap_;
  mutable Mutex mu_;
  std::uint64_t next_ WL_GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, Closer> open_ WL_GUARDED_BY(mu_);  // by ticket, which is by age
};

}  // namespace wendloft::server
