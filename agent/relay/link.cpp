/*
 * Carries one WebSocket connection to the relay, from dialling to teardown. dial() drives
 * connect() to its end on the calling thread; run() then drives reading, pinging and writing on
 * its own caller's thread until the connection ends, and returns the reason. Other threads use
 * send(), close() and resumeReading(), which post to the io_context under sendMu_, so the queue,
 * the timers and closed_ need no lock. Failures while running meet in closeOnIo(), where the first
 * reason wins. A closed link stays closed; a new connection needs a new dial().
 */
#include "relay/link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/files.h"

namespace wendloft::relay {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using net::use_awaitable;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

void keepAlive(tcp::socket& socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(net::socket_base::keep_alive(true), ec);
  const int seconds = static_cast<int>(kKeepAlivePeriod.count());
#if defined(TCP_KEEPIDLE)
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
#elif defined(TCP_KEEPALIVE)
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPALIVE, &seconds, sizeof seconds);
#endif
#if defined(TCP_KEEPINTVL)
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
#endif
}

bool isAddress(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// The target host is stored without brackets, so an IPv6 one gets them back here: "::1" and "443"
// give "[::1]:443". The 3 extra bytes reserved are the brackets and the colon.
std::string authority(const std::string& host, const std::string& port) {
  const bool v6 = host.find(':') != std::string::npos;
  std::string text;
  text.reserve(host.size() + port.size() + 3);
  if (v6) text.push_back('[');
  text.append(host);
  if (v6) text.push_back(']');
  text.push_back(':');
  text.append(port);
  return text;
}

// Opens a tunnel to the relay through an HTTP proxy with CONNECT.
net::awaitable<void> tunnel(beast::tcp_stream& stream, const DialTarget& target,
                            const Proxy& proxy) {
  http::request<http::empty_body> req{http::verb::connect, authority(target.host, target.port), 11};
  req.set(http::field::host, authority(target.host, target.port));
  if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
  co_await http::async_write(stream, req, use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body
  co_await http::async_read_header(stream, buffer, parser, use_awaitable);
  const unsigned status = parser.get().result_int();
  if (status != 200) {
    throw std::runtime_error("proxy refused the tunnel (status " + std::to_string(status) + ")");
  }
  // Bytes read past the header would stay in this local buffer and be missing from the handshake
  // that reads the socket next, so they end the attempt.
  if (buffer.size() != 0) throw std::runtime_error("proxy sent data before the tunnel opened");
}

}  // namespace

Link::Link(std::shared_ptr<net::io_context> ioc, LinkTimings timings)
    : iocHolder_(std::move(ioc)),
      ioc_(*iocHolder_),
      timings_(timings),
      readTimer_(ioc_),
      writeTimer_(ioc_),
      pingTimer_(ioc_),
      resumeTimer_(ioc_) {}

Link::~Link() = default;

std::shared_ptr<Link> Link::unconnectedForTest() {
  std::shared_ptr<Link> link(new Link(std::make_shared<net::io_context>(), LinkTimings{}));
  MutexLock lock(link->sendMu_);
  // With sends refused from the start, send() completes with operation_aborted on the caller's
  // thread, and close() and resumeReading() return before posting work for a socket that was never
  // opened.
  link->acceptsSends_ = false;
  return link;
}

std::shared_ptr<Link> Link::dial(std::shared_ptr<net::io_context> ioc, const DialTarget& target,
                                 const std::optional<Proxy>& proxy, const Headers& headers,
                                 LinkTimings timings) {
  std::shared_ptr<Link> link(new Link(ioc, timings));
  int status = 0;
  std::exception_ptr failure;
  // An io_context that has run out of work is stopped; without restart() the next run() would
  // return at once.
  ioc->restart();
  net::co_spawn(*ioc, link->connect(target, proxy, headers, status),
                [&failure](std::exception_ptr e) { failure = e; });
  ioc->run();
  if (!failure) return link;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    // status is still 0 unless the server declined the WebSocket upgrade, in which case it is the
    // HTTP status of that answer.
    throw DialError(status, e.code().message());
  } catch (const std::exception& e) {
    throw DialError(status, e.what());
  }
}

// The target, proxy and headers are taken by value so that they live in the coroutine frame across
// suspensions; host and port below refer into them.
net::awaitable<void> Link::connect(DialTarget target, std::optional<Proxy> proxy, Headers headers,
                                   int& status) {
  tcp::resolver resolver(ioc_);
  beast::tcp_stream stream(ioc_);
  const std::string& host = proxy ? proxy->host : target.host;
  const std::string& port = proxy ? proxy->port : target.port;
  stream.expires_after(kConnectTimeout);
  const auto endpoints = co_await resolver.async_resolve(host, port, use_awaitable);
  co_await stream.async_connect(endpoints, use_awaitable);
  // Asio opens sockets without close-on-exec; no child may hold the relay connection.
  platform::setCloseOnExec(stream.socket().native_handle());
  keepAlive(stream.socket());
  if (proxy) co_await tunnel(stream, target, *proxy);

  // The deadline set before the connect also covers the CONNECT exchange; from here TLS and the
  // WebSocket upgrade share a new one.
  stream.expires_after(kHandshakeTimeout);
  if (target.tls) {
    tlsContext_ = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
    tlsContext_->set_default_verify_paths();
    tlsContext_->set_verify_mode(net::ssl::verify_peer);
    tls_ = std::make_unique<TlsWs>(std::move(stream), *tlsContext_);
    auto& layer = tls_->next_layer();
    // The TLS server name extension carries DNS names, so it is left out for an address. The
    // certificate is checked against the relay's host even when the connection runs through a
    // proxy.
    if (!isAddress(target.host) &&
        !SSL_set_tlsext_host_name(layer.native_handle(), target.host.c_str())) {
      throw std::runtime_error("cannot set the TLS server name");
    }
    layer.set_verify_callback(net::ssl::host_name_verification(target.host));
    co_await layer.async_handshake(net::ssl::stream_base::client, use_awaitable);
  } else {
    plain_ = std::make_unique<PlainWs>(std::move(stream));
  }

  withWs([&](auto& ws) {
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
  });
  websocket::response_type response;
  error_code ec;
  co_await withWs([&](auto& ws) {
    return ws.async_handshake(response, target.hostHeader, target.target,
                              net::redirect_error(use_awaitable, ec));
  });
  if (ec) {
    if (ec == websocket::error::upgrade_declined) status = static_cast<int>(response.result_int());
    throw boost::system::system_error(ec);
  }
  // A deadline left on the TCP stream would cut off a healthy connection once the handshake time
  // ran out.
  lowest().expires_never();
  configure();
}

beast::tcp_stream& Link::lowest() {
  return withWs([](auto& ws) -> beast::tcp_stream& { return beast::get_lowest_layer(ws); });
}

void Link::configure() {
  withWs([this](auto& ws) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kHandshakeTimeout;
    // Beast's idle timeout and automatic pings are off because readTimer_ and pingLoop() do that
    // work with the link's own timings.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(kLinkMaxMessage);
    ws.auto_fragment(false);
    ws.text(true);
    // Pings and pongs keep the connection alive; the WebSocket layer answers pings itself.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping || kind == websocket::frame_type::pong) {
        // Data messages do not move the deadline, so it has to be longer than the ping interval
        // plus the time a pong takes to arrive.
        armReadDeadline();
      }
    });
  });
}

std::string Link::run(OnMessage onMessage) {
  onMessage_ = std::move(onMessage);
  ioc_.restart();
  auto self = shared_from_this();
  armReadDeadline();
  // When either loop ends the link is closed, which cancels what the other one waits for;
  // otherwise ioc_.run() would not return.
  const auto ended = [self](std::exception_ptr e) {
    if (!e) return self->closeOnIo("connection closed");
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      self->closeOnIo("read: " + err.code().message());
    } catch (const std::exception& err) {
      self->closeOnIo(err.what());
    }
  };
  net::co_spawn(ioc_, readLoop(), ended);
  net::co_spawn(ioc_, pingLoop(), ended);
  ioc_.run();
  {
    // A send that saw acceptsSends_ true has posted before this lock is taken, so the second run()
    // finds it; later ones are refused in send().
    MutexLock lock(sendMu_);
    acceptsSends_ = false;
  }
  // Sends posted before the link stopped taking them fail here, so no writer waits forever.
  ioc_.restart();
  ioc_.run();
  onMessage_ = nullptr;
  return reason_;
}

net::awaitable<void> Link::readLoop() {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  while (!closed_) {
    co_await withWs([&](auto& ws) { return ws.async_read(buffer, use_awaitable); });
    std::string message = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    while (!closed_) {
      // A message the callback refuses is kept and offered again after resumeReading(). No read is
      // under way meanwhile, so TCP flow control holds the peer back and pongs go unseen: a pause
      // that outlasts the read deadline ends the link.
      resumed_ = false;
      if (onMessage_(message)) break;
      if (!resumed_) {
        error_code ec;
        // This expiry is never reached in practice; resumeReading() or closeOnIo() ends the wait
        // by cancelling it.
        resumeTimer_.expires_at(net::steady_timer::time_point::max());
        co_await resumeTimer_.async_wait(net::redirect_error(use_awaitable, ec));
      }
    }
  }
}

void Link::resumeReading() {
  MutexLock lock(sendMu_);
  if (!acceptsSends_) return;
  net::post(ioc_, [self = shared_from_this()] {
    self->resumed_ = true;
    self->resumeTimer_.cancel();
  });
}

net::awaitable<void> Link::pingLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    error_code ec;
    pingTimer_.expires_after(timings_.pingInterval);
    co_await pingTimer_.async_wait(net::redirect_error(use_awaitable, ec));
    if (ec || closed_) co_return;
    // A ping that does not go out within the write deadline ends the connection.
    auto deadline = std::make_shared<net::steady_timer>(ioc_, timings_.writeDeadline);
    // Cancelling after a completed ping reaches this handler as an error and is ignored. If the
    // timer fires first, the socket is closed, the pending ping fails, and the later closeOnIo()
    // leaves the first reason in place.
    deadline->async_wait([weak = weak_from_this()](const error_code& e) {
      if (auto link = weak.lock(); link && !e) link->closeOnIo("ping: write deadline passed");
    });
    co_await withWs(
        [&](auto& ws) { return ws.async_ping({}, net::redirect_error(use_awaitable, ec)); });
    deadline->cancel();
    if (ec) {
      closeOnIo("ping: " + ec.message());
      co_return;
    }
  }
}

void Link::armReadDeadline() {
  // Setting a new expiry cancels the earlier wait. The weak pointer keeps the timer from holding
  // the link alive.
  readTimer_.expires_after(timings_.readDeadline);
  readTimer_.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec) return;  // moved or cancelled
    if (auto link = weak.lock()) link->closeOnIo("read deadline passed");
  });
}

void Link::send(Bytes bytes, Done done) {
  MutexLock lock(sendMu_);
  if (!acceptsSends_) {
    // Released first, so that done may call send() or close() without meeting a lock its own
    // thread holds.
    lock.unlock();
    if (done) done(net::error::operation_aborted);
    return;
  }
  // Posted under the lock: messages reach the queue in the order their senders were serialised.
  net::post(ioc_, [self = shared_from_this(),
                   write = PendingWrite{std::move(bytes), std::move(done)}]() mutable {
    self->enqueue(std::move(write));
  });
}

void Link::enqueue(PendingWrite write) {
  if (closed_) {
    if (write.done) write.done(net::error::operation_aborted);
    return;
  }
  writes_.push_back(std::move(write));
  // Beast allows one write at a time on a stream, so later messages wait in the queue and
  // onWrite() starts them.
  if (!writing_) writeNext();
}

void Link::writeNext() {
  writing_ = true;
  writeStarted_ = std::chrono::steady_clock::now();
  if (!writeTimerArmed_) armWriteDeadline(writeStarted_ + timings_.writeDeadline);
  withWs([this](auto& ws) {
    ws.async_write(
        net::buffer(*writes_.front().bytes),
        [self = shared_from_this()](const error_code& ec, std::size_t) { self->onWrite(ec); });
  });
}

// One timer watches every write: rather than being set and cancelled for each message (two
// timer updates and a cancelled completion per message, and the relay writes two per request),
// it stays armed while writes go on and, when it fires, checks the write in flight against its
// own deadline.
void Link::armWriteDeadline(std::chrono::steady_clock::time_point due) {
  writeTimerArmed_ = true;
  writeTimer_.expires_at(due);
  writeTimer_.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (auto link = weak.lock()) link->onWriteDeadline(ec);
  });
}

void Link::onWriteDeadline(const error_code& ec) {
  writeTimerArmed_ = false;
  if (ec || closed_ || !writing_) return;  // cancelled, or idle: the next write re-arms it
  // Example with a 10 s deadline: the timer is armed at 0 s, that write ends, and another starts
  // at 6 s. When the timer fires at 10 s, the write in flight is due only at 16 s, so the timer is
  // set for then.
  const auto due = writeStarted_ + timings_.writeDeadline;
  if (std::chrono::steady_clock::now() >= due) return closeOnIo("write deadline passed");
  armWriteDeadline(due);
}

void Link::onWrite(const error_code& ec) {
  // Taken off the queue before done runs. A send() made from done only posts, so the queue cannot
  // change under this method.
  PendingWrite done = std::move(writes_.front());
  writes_.pop_front();
  writing_ = false;
  if (done.done) done.done(ec);
  if (ec) return closeOnIo("write: " + ec.message());
  if (!writes_.empty() && !closed_) writeNext();
}

void Link::close(std::string reason) {
  MutexLock lock(sendMu_);
  if (!acceptsSends_) return;
  net::post(ioc_, [self = shared_from_this(), reason = std::move(reason)]() mutable {
    self->closeOnIo(std::move(reason));
  });
}

void Link::closeOnIo(std::string reason) {
  if (closed_) return;
  closed_ = true;
  reason_ = std::move(reason);
  readTimer_.cancel();
  writeTimer_.cancel();
  pingTimer_.cancel();
  resumeTimer_.cancel();
  // Writes not yet started fail now; the one in flight fails when the socket closes.
  for (std::size_t i = writing_ ? 1 : 0; i < writes_.size(); ++i) {
    if (writes_[i].done) writes_[i].done(net::error::operation_aborted);
  }
  writes_.erase(writes_.begin() + (writing_ ? 1 : 0), writes_.end());
  error_code ignored;
  lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
  // Closing makes a pending read or write complete with an error, so the loops end and run() can
  // return.
  lowest().socket().close(ignored);
}

}  // namespace wendloft::relay
