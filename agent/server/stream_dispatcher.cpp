/*
 * Gives each stream name its own queue and worker thread. offer() puts a message in the queue and
 * wakes the worker; work() takes messages out one at a time and calls the handler with the lock
 * released. The map, the queues and the stop flag are shared under one mutex. close() raises the
 * flag, and a worker leaves only when it finds its queue empty.
 */
#include "server/stream_dispatcher.h"

#include "common/log.h"

namespace wendloft::server {

StreamDispatcher::Offer StreamDispatcher::offer(const std::string& name, IncomingMessage& message,
                                                std::function<void()> onSpace) {
  Stream* stream = nullptr;
  {
    MutexLock lock(mu_);
    if (stopped_) return Offer::kStopped;
    auto& slot = streams_[name];
    if (!slot) {
      slot = std::make_unique<Stream>();
      Stream& created = *slot;
      // The new thread needs mu_ first, which is still held here, so it cannot look at the stream
      // before the handle is stored.
      created.worker = std::thread([this, name, &created] { work(name, created); });
    }
    stream = slot.get();
    if (stream->queue.size() >= kQueueLength) {
      // A later refusal replaces the callback of an earlier one.
      stream->onSpace = std::move(onSpace);
      return Offer::kFull;
    }
    stream->queue.push_back(std::move(message));
  }
  // Woken after the lock is released, so that the worker does not wake only to wait for it.
  // Streams live as long as the dispatcher.
  stream->ready.notifyOne();
  return Offer::kQueued;
}

bool StreamDispatcher::idle(const std::string& name) {
  MutexLock lock(mu_);
  const auto it = streams_.find(name);
  return it == streams_.end() || (it->second->queue.empty() && !it->second->busy);
}

void StreamDispatcher::work(const std::string& name, Stream& stream) {
  while (true) {
    IncomingMessage message;
    std::function<void()> onSpace;
    {
      MutexLock lock(mu_);
      // Cleared only after the handler has returned, and set again in the same locked step as the
      // pop, so idle() cannot miss a message in between.
      stream.busy = false;
      stream.ready.wait(lock, [&]() WL_REQUIRES(mu_) { return stopped_ || !stream.queue.empty(); });
      if (stream.queue.empty()) return;  // stopped and drained
      message = std::move(stream.queue.front());
      stream.queue.pop_front();
      stream.busy = true;
      onSpace = std::move(stream.onSpace);
      stream.onSpace = nullptr;
    }
    // Runs without the lock, so the callback may call offer() again.
    if (onSpace) onSpace();
    try {
      handler_(name, std::move(message));
    } catch (const std::exception& e) {
      log::line(std::string("stream worker: ") + e.what());
    } catch (...) {
      log::line("stream worker: unknown failure");
    }
  }
}

void StreamDispatcher::close() {
  std::vector<std::thread> workers;
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& [name, stream] : streams_) {
      stream->ready.notifyAll();
      workers.push_back(std::move(stream->worker));
    }
  }
  for (auto& w : workers) {
    if (w.joinable() && w.get_id() != std::this_thread::get_id())
      w.join();
    else if (w.joinable())
      w.detach();
  }
}

}  // namespace wendloft::server
