// SocketSession: one client on a local WebSocket. Network I/O runs on the session's strand;
// answers are handled by the session's StreamDispatcher workers. writeJSON() may be called from
// any thread except the I/O threads and waits until the message is on the wire (10-second
// deadline); sendEvent() queues without waiting. A slow reader is disconnected rather than
// allowed to hold anyone else up.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/server.h"
#include "server/session.h"
#include "server/stream_dispatcher.h"

namespace wendloft::server {

inline constexpr std::size_t kMaxIncomingMessage = 16 * 1024 * 1024;
inline constexpr std::chrono::seconds kReadDeadline{75};
inline constexpr std::chrono::seconds kWriteDeadline{10};
// Messages waiting for a client that does not read; past this the client is disconnected.
inline constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
// Up to this many bytes waiting to be written, a worker queues its answer and goes on; beyond
// it, the worker waits for the client.
inline constexpr std::size_t kAnswerBackPressureBytes = 4 * 1024 * 1024;

class SocketSession : public ProtocolSession, public std::enable_shared_from_this<SocketSession> {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  SocketSession(Server& server, boost::beast::tcp_stream&& stream);
  ~SocketSession() override;

  // Completes the WebSocket handshake for an authorised upgrade request and starts reading.
  void accept(Request request);

  void writeJSON(std::string_view message) override;
  void sendEvent(SharedMessage message) override;

 private:
  struct PendingWrite {
    SharedMessage bytes;  // the JSON text and its line feed
    std::function<void(boost::system::error_code)> done;
  };

  void onAccept(boost::system::error_code ec);
  void armReadDeadline();
  void readNext();
  void onRead(boost::system::error_code ec, std::size_t bytes);
  void offerParked();
  bool answerParkedOnStrand();
  void queueMessage(SharedMessage message);
  // Queues `bytes` and waits until they are on the wire; the write's error, if any.
  boost::system::error_code writeAndWait(SharedMessage bytes);
  void enqueue(PendingWrite write);
  void writeNext();
  void armWriteDeadline(std::chrono::steady_clock::time_point due);
  void onWriteDeadline(boost::system::error_code ec);
  void onWrite(boost::system::error_code ec);
  void closeSocket();
  void finish();
  void answer(IncomingMessage message);

  // Constant after construction.
  Server& server_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::asio::steady_timer readTimer_;
  boost::asio::steady_timer writeTimer_;

  // Touched only on the strand.
  boost::beast::flat_buffer buffer_;
  std::optional<IncomingMessage> parked_;  // a message waiting for room in a full queue
  std::deque<PendingWrite> writes_;
  std::size_t queuedBytes_ = 0;
  std::atomic<std::size_t> queuedBytesNow_{0};  // queuedBytes_ as other threads may read it
  std::atomic<std::size_t> postedWrites_{0};    // messages posted to the strand, not yet queued
  bool writing_ = false;
  std::chrono::steady_clock::time_point writeStarted_;  // of the write in flight
  bool writeTimerArmed_ = false;
  bool closed_ = false;

  std::unique_ptr<StreamDispatcher> dispatcher_;
};

}  // namespace wendloft::server
