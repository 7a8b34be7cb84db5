// Link: one WebSocket connection from the agent to the relay service, over TLS for wss://
// (system trust store, host name verified, SNI) or plain TCP for ws://, optionally through an
// HTTP proxy. Everything runs on one io_context driven by the relay task's thread, which calls
// dial() and then run(); send(), resumeReading() and close() may be called from any thread.
// Everything read is handed on as it came: the caller treats it as untrusted.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "relay/endpoint.h"

namespace wendloft::relay {

inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::chrono::seconds kKeepAlivePeriod{30};
inline constexpr std::chrono::seconds kPingInterval{30};
inline constexpr std::chrono::seconds kLinkWriteDeadline{10};
inline constexpr std::chrono::seconds kLinkReadDeadline{75};
inline constexpr std::size_t kLinkMaxMessage = 16 * 1024 * 1024;

// How an established connection is kept alive and when it counts as stalled.
struct LinkTimings {
  std::chrono::milliseconds pingInterval = kPingInterval;
  std::chrono::milliseconds readDeadline = kLinkReadDeadline;
  std::chrono::milliseconds writeDeadline = kLinkWriteDeadline;
};

// A failed dial; `status` is the HTTP status of a refused handshake, 0 for anything else.
class DialError : public std::runtime_error {
 public:
  DialError(int status, const std::string& what) : std::runtime_error(what), status(status) {}
  int status;
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  using Bytes = std::shared_ptr<const std::string>;
  using Done = std::function<void(const boost::system::error_code&)>;
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Takes one message read from the relay. False: it cannot be taken yet; the same message is
  // offered again after resumeReading(), and nothing more is read until then.
  using OnMessage = std::function<bool(std::string& message)>;

  // Connects (10 s), tunnels through `proxy` when given, does TLS for wss:// and the WebSocket
  // handshake (10 s) with `headers`, running `ioc` on the calling thread. Throws DialError.
  static std::shared_ptr<Link> dial(std::shared_ptr<boost::asio::io_context> ioc,
                                    const DialTarget& target, const std::optional<Proxy>& proxy,
                                    const Headers& headers, LinkTimings timings = {});
  // A link that never connected and takes nothing: sends fail at once and close() does
  // nothing. For driving a Connection's reading side without a network (tests, fuzzing).
  static std::shared_ptr<Link> unconnectedForTest();
  ~Link();

  // Reads until the connection ends, pinging every 30 s; messages over 16 MiB, a read deadline
  // of 75 s (moved by every ping and pong) and a write stuck for 10 s end it (the times are the
  // default LinkTimings). Runs `ioc` on the
  // calling thread, then fails every write still waiting. Returns why the connection ended.
  std::string run(OnMessage onMessage);

  // Queues `bytes` as one text message, in order; `done` (may be empty) receives the result on
  // the I/O thread, or at once when the link has ended. Any thread.
  void send(Bytes bytes, Done done) WL_EXCLUDES(sendMu_);
  // After an OnMessage that returned false. Any thread.
  void resumeReading() WL_EXCLUDES(sendMu_);
  // Ends the connection with `reason` (the first reason given wins). Any thread.
  void close(std::string reason) WL_EXCLUDES(sendMu_);

 private:
  using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using TlsWs = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
  struct PendingWrite {
    Bytes bytes;
    Done done;
  };

  Link(std::shared_ptr<boost::asio::io_context> ioc, LinkTimings timings);
  boost::asio::awaitable<void> connect(DialTarget target, std::optional<Proxy> proxy,
                                       Headers headers, int& status);
  boost::asio::awaitable<void> readLoop();
  boost::asio::awaitable<void> pingLoop();
  template <class F>
  decltype(auto) withWs(F&& f) {
    return tls_ ? f(*tls_) : f(*plain_);
  }
  boost::beast::tcp_stream& lowest();
  void configure();
  void armReadDeadline();
  void enqueue(PendingWrite write);
  void writeNext();
  void armWriteDeadline(std::chrono::steady_clock::time_point due);
  void onWriteDeadline(const boost::system::error_code& ec);
  void onWrite(const boost::system::error_code& ec);
  void closeOnIo(std::string reason);

  const std::shared_ptr<boost::asio::io_context> iocHolder_;
  boost::asio::io_context& ioc_;
  const LinkTimings timings_;
  std::unique_ptr<boost::asio::ssl::context> tlsContext_;
  std::unique_ptr<PlainWs> plain_;
  std::unique_ptr<TlsWs> tls_;
  OnMessage onMessage_;

  // Touched only on the I/O thread.
  boost::asio::steady_timer readTimer_;
  boost::asio::steady_timer writeTimer_;
  boost::asio::steady_timer pingTimer_;
  boost::asio::steady_timer resumeTimer_;
  std::deque<PendingWrite> writes_;
  bool writing_ = false;
  std::chrono::steady_clock::time_point writeStarted_;  // of the write in flight
  bool writeTimerArmed_ = false;
  bool resumed_ = false;
  bool closed_ = false;
  std::string reason_;

  Mutex sendMu_;
  bool acceptsSends_ WL_GUARDED_BY(sendMu_) = true;
};

}  // namespace wendloft::relay
