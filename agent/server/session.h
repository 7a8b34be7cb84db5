// ProtocolSession: what message handling and watches see of a connected client, whatever
// carries it (standard input and output, a WebSocket, a relay stream).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "server/watch_registry.h"

namespace wendloft::server {

// One event as it goes out to every session: the JSON text and its line feed, made once and
// shared by every session's write queue.
using SharedMessage = std::shared_ptr<const std::string>;
SharedMessage shareMessage(std::string json);

class ProtocolSession {
 public:
  ProtocolSession() = default;
  ProtocolSession(const ProtocolSession&) = delete;
  ProtocolSession& operator=(const ProtocolSession&) = delete;
  virtual ~ProtocolSession() = default;

  // Writes one complete JSON message to the client. Callable from any thread; writes are
  // serialised by the session. Throws on a failed write.
  virtual void writeJSON(std::string_view message) = 0;
  // Queues one message without waiting for it to be written (events and broadcasts, which must
  // not be held up by a slow client). Failures are the session's own business.
  virtual void sendEvent(SharedMessage message) {
    try {
      std::string_view json(*message);
      if (!json.empty() && json.back() == '\n') json.remove_suffix(1);
      writeJSON(json);
    } catch (...) {
    }
  }
  // True for relay sessions, which must authenticate a device before most operations.
  virtual bool isRelay() const { return false; }

  // Set when a paired device has proven itself on this session ("pairDevice" or "deviceAuth");
  // stays set until the session ends. Set by one stream's worker, read by the others.
  void markDeviceAuthenticated() { deviceAuthenticated_.store(true, std::memory_order_release); }
  bool deviceAuthenticated() const { return deviceAuthenticated_.load(std::memory_order_acquire); }

  // The session's watch subscriptions (see WatchRegistry). Watch tasks write their events with
  // writeJSON from their own threads.
  void replaceWatch(const std::string& key, WatchRegistry::Task task) {
    watches_.replaceWatch(key, std::move(task));
  }
  void cancelWatch(const std::string& key) { watches_.cancelWatch(key); }
  void cancelAllWatches() { watches_.cancelAllWatches(); }
  // Every session type calls this when the session ends, and at the latest in its own
  // destructor (watch tasks call writeJSON, which is gone once the derived part is destroyed).
  // It cancels every watch, refuses new ones and waits for their threads, so it must run on a
  // thread that no pending writeJSON waits for (not the thread that completes socket writes).
  void endWatches() { watches_.end(); }

 private:
  WatchRegistry watches_;
  std::atomic<bool> deviceAuthenticated_{false};
};

inline SharedMessage shareMessage(std::string json) {
  json += '\n';
  return std::make_shared<const std::string>(std::move(json));
}

}  // namespace wendloft::server
