// StreamDispatcher: the work queues of one socket session. Each named stream gets a queue of at
// most 256 messages and its own worker thread, so requests on one stream run one after
// another while streams run side by side. A full queue pushes back on the session's reader
// instead of dropping messages. offer() may be called from any thread; close() waits for every
// worker to finish the messages already queued.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "server/incoming_message.h"

namespace wendloft::server {

class StreamDispatcher {
 public:
  static constexpr std::size_t kQueueLength = 256;
  using Handler = std::function<void(const std::string& stream, IncomingMessage message)>;

  explicit StreamDispatcher(Handler handler) : handler_(std::move(handler)) {}
  ~StreamDispatcher() { close(); }
  StreamDispatcher(const StreamDispatcher&) = delete;
  StreamDispatcher& operator=(const StreamDispatcher&) = delete;

  enum class Offer { kQueued, kFull, kStopped };
  // Queues `message` on `stream` (starting its worker when the stream is new). On kFull the
  // message stays with the caller and `onSpace` runs once, from a worker thread, when that
  // stream's queue has room again; on kStopped the message is to be dropped.
  Offer offer(const std::string& stream, IncomingMessage& message, std::function<void()> onSpace);
  // True when nothing offered on `stream` is waiting or being handled: what the offering thread
  // does itself then cannot overtake an earlier message of that stream.
  bool idle(const std::string& stream);
  // Stops taking messages, lets every worker finish its queue, and waits for them.
  void close();

 private:
  // A stream's fields are guarded by the dispatcher's mu_.
  struct Stream {
    std::deque<IncomingMessage> queue;
    std::function<void()> onSpace;
    bool busy = false;  // the worker is handling a message
    CondVar ready;
    std::thread worker;
  };
  void work(const std::string& name, Stream& stream) WL_EXCLUDES(mu_);

  const Handler handler_;
  Mutex mu_;
  bool stopped_ WL_GUARDED_BY(mu_) = false;
  std::map<std::string, std::unique_ptr<Stream>> streams_ WL_GUARDED_BY(mu_);
};

}  // namespace wendloft::server
