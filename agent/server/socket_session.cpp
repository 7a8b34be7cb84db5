#include "server/socket_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

#include "common/log.h"

namespace wendloft::server {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using boost::system::error_code;

SocketSession::SocketSession(Server& server, beast::tcp_stream&& stream)
    : server_(server),
      ws_(std::move(stream)),
      readTimer_(ws_.get_executor()),
      writeTimer_(ws_.get_executor()) {}

// Watches normally end with the session (Server::sessionEnded); this covers a session whose
// handshake never completed.
SocketSession::~SocketSession() { endWatches(); }

void SocketSession::accept(Request request) {
  // The HTTP phase had its own time limit; from here on our own deadlines apply.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  ws_.read_message_max(kMaxIncomingMessage);
  ws_.auto_fragment(false);
  ws_.text(true);
  // Only pings and pongs move the read deadline; ordinary messages do not. Pings are answered
  // with a pong carrying the same payload by the WebSocket layer itself.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping || kind == websocket::frame_type::pong)
      armReadDeadline();
  });
  ws_.async_accept(request, [self = shared_from_this()](error_code ec) { self->onAccept(ec); });
}

void SocketSession::onAccept(error_code ec) {
  if (ec) return;  // the WebSocket layer has answered the client
  auto weak = weak_from_this();
  dispatcher_ =
      std::make_unique<StreamDispatcher>([weak](const std::string&, IncomingMessage message) {
        if (auto self = weak.lock()) self->answer(std::move(message));
      });
  server_.registerSession(shared_from_this());
  armReadDeadline();
  readNext();
}

void SocketSession::armReadDeadline() {
  readTimer_.expires_after(kReadDeadline);
  readTimer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;  // re-armed or cancelled
    if (auto self = weak.lock()) self->closeSocket();
  });
}

void SocketSession::readNext() {
  ws_.async_read(
      buffer_, [self = shared_from_this()](error_code ec, std::size_t n) { self->onRead(ec, n); });
}

void SocketSession::onRead(error_code ec, std::size_t) {
  if (ec) return finish();
  parked_ = IncomingMessage::read(beast::buffers_to_string(buffer_.data()));
  buffer_.consume(buffer_.size());
  if (answerParkedOnStrand()) {
    if (!closed_) readNext();
    return;
  }
  offerParked();
}

bool SocketSession::answerParkedOnStrand() {
  // A ping answered here saves two thread hand-offs, which is most of its cost. Only while
  // nothing of this session is queued or running, so that answers keep the order of the
  // requests.
  if (!parked_->answersAtOnce() || !dispatcher_->idle("direct")) return false;
  Answer answer = server_.handleForSession(*this, *parked_);
  parked_.reset();
  SharedMessage bytes = shareMessage(encodeMessage(answer.response));
  if (postedWrites_.load() == 0) {
    enqueue({std::move(bytes), nullptr});
  } else {
    // An answer a worker posted just before it became idle has not reached the queue yet: go
    // behind it.
    queueMessage(std::move(bytes));
  }
  answer.finish(*this);
  return true;
}

void SocketSession::offerParked() {
  // Local sessions have the single stream "direct": their messages are handled in order.
  auto weak = weak_from_this();
  const auto outcome = dispatcher_->offer("direct", *parked_, [weak] {
    if (auto self = weak.lock())
      net::post(self->ws_.get_executor(), [self] { self->offerParked(); });
  });
  if (outcome == StreamDispatcher::Offer::kFull) return;  // resumes when the worker makes room
  parked_.reset();
  if (outcome == StreamDispatcher::Offer::kQueued && !closed_) readNext();
}

void SocketSession::answer(IncomingMessage message) {
  Answer answer = server_.handleForSession(*this, message);
  SharedMessage bytes = shareMessage(encodeMessage(answer.response));
  if (queuedBytesNow_.load(std::memory_order_relaxed) + bytes->size() <= kAnswerBackPressureBytes) {
    // The answer joins the write queue and the worker moves on: a write that fails or stalls
    // closes the session from the write path itself, and whatever follows (watch events, the
    // next answer) queues behind it, so the order holds.
    queueMessage(std::move(bytes));
  } else {
    // Large answers waiting for a slow client: wait for the wire, so the worker (and through
    // the full request queue, the reader) slows down with the client instead of piling up
    // memory.
    if (writeAndWait(std::move(bytes))) return;  // the write path has closed the session
  }
  answer.finish(*this);
}

void SocketSession::writeJSON(std::string_view message) {
  std::string bytes;
  bytes.reserve(message.size() + 1);
  bytes.append(message);
  if (const error_code ec = writeAndWait(shareMessage(std::move(bytes)))) {
    throw boost::system::system_error(ec, "write");
  }
}

error_code SocketSession::writeAndWait(SharedMessage bytes) {
  auto promise = std::make_shared<std::promise<error_code>>();
  auto result = promise->get_future();
  net::post(
      ws_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes), promise]() mutable {
        self->enqueue({std::move(bytes), [promise](error_code ec) { promise->set_value(ec); }});
      });
  return result.get();
}

void SocketSession::sendEvent(SharedMessage message) { queueMessage(std::move(message)); }

void SocketSession::queueMessage(SharedMessage message) {
  postedWrites_.fetch_add(1);
  net::post(ws_.get_executor(), [self = shared_from_this(), bytes = std::move(message)]() mutable {
    self->enqueue({std::move(bytes), nullptr});
    self->postedWrites_.fetch_sub(1);
  });
}

void SocketSession::enqueue(PendingWrite write) {
  if (closed_) {
    if (write.done) write.done(net::error::operation_aborted);
    return;
  }
  if (queuedBytes_ + write.bytes->size() > kMaxQueuedBytes) {
    log::line("closing a WebSocket client that stopped reading");
    if (write.done) write.done(net::error::no_buffer_space);
    return closeSocket();
  }
  queuedBytes_ += write.bytes->size();
  queuedBytesNow_.store(queuedBytes_, std::memory_order_relaxed);
  writes_.push_back(std::move(write));
  if (!writing_) writeNext();
}

void SocketSession::writeNext() {
  writing_ = true;
  writeStarted_ = std::chrono::steady_clock::now();
  if (!writeTimerArmed_) armWriteDeadline(writeStarted_ + kWriteDeadline);
  ws_.async_write(net::buffer(*writes_.front().bytes),
                  [self = shared_from_this()](error_code ec, std::size_t) { self->onWrite(ec); });
}

// One timer watches every write: instead of being set and cancelled for each message (a timer
// queue insertion and a cancelled completion per answer), it stays armed while writes go on and,
// when it fires, checks the write in flight against its own deadline.
void SocketSession::armWriteDeadline(std::chrono::steady_clock::time_point due) {
  writeTimerArmed_ = true;
  writeTimer_.expires_at(due);
  writeTimer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (auto self = weak.lock()) self->onWriteDeadline(ec);
  });
}

void SocketSession::onWriteDeadline(error_code ec) {
  writeTimerArmed_ = false;
  if (ec || closed_ || !writing_) return;  // cancelled, or no write in flight: the next one re-arms
  const auto due = writeStarted_ + kWriteDeadline;
  if (std::chrono::steady_clock::now() >= due) return closeSocket();
  armWriteDeadline(due);
}

void SocketSession::onWrite(error_code ec) {
  PendingWrite done = std::move(writes_.front());
  writes_.pop_front();
  queuedBytes_ -= done.bytes->size();
  queuedBytesNow_.store(queuedBytes_, std::memory_order_relaxed);
  if (done.done) done.done(ec);
  if (ec) {
    closeSocket();
    return;
  }
  if (writes_.empty()) {
    writing_ = false;
    return;
  }
  writeNext();
}

void SocketSession::closeSocket() {
  if (closed_) return;
  closed_ = true;
  readTimer_.cancel();
  writeTimer_.cancel();
  // Fail what still waits; the write in flight completes with an error once the socket closes.
  for (std::size_t i = writing_ ? 1 : 0; i < writes_.size(); ++i) {
    if (writes_[i].done) writes_[i].done(net::error::operation_aborted);
  }
  if (writing_) {
    writes_.erase(writes_.begin() + 1, writes_.end());
  } else {
    writes_.clear();
  }
  error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

void SocketSession::finish() {
  closeSocket();
  server_.unregisterSession(this);
  // Workers finish the requests already queued (their answers can no longer be delivered, but
  // a save in progress completes); that wait happens off the I/O threads.
  std::thread([self = shared_from_this()] {
    if (self->dispatcher_) self->dispatcher_->close();
    self->server_.sessionEnded(*self);
  }).detach();
}

}  // namespace wendloft::server
