/*
 * Joins a relay connection to the server: opened messages go through deliver() to the dispatcher,
 * whose workers call answer(), which sends the server's response back over the connection.
 * Broadcast events take the shorter way through sendEvent(). start() must come before any message
 * is delivered, and end() detaches the session once the connection is over.
 */
#include "server/relay_session.h"

#include <future>
#include <thread>

#include "common/log.h"

namespace wendloft::server {

RelaySession::RelaySession(Server& server, std::shared_ptr<relay::Connection> connection)
    : server_(server), connection_(std::move(connection)) {}

RelaySession::~RelaySession() { endWatches(); }

void RelaySession::start() {
  // The session owns both the dispatcher and its share of the connection, so callbacks holding it
  // strongly could keep it alive in a cycle. The dispatcher is made before setDeliver() because
  // deliver() uses it at once.
  auto weak = weak_from_this();
  dispatcher_ =
      std::make_unique<StreamDispatcher>([weak](const std::string&, IncomingMessage message) {
        if (auto self = weak.lock()) self->answer(std::move(message));
      });
  connection_->setDeliver([weak](const std::string& stream, std::string& plaintext) {
    auto self = weak.lock();
    return self ? self->deliver(stream, plaintext) : true;
  });
  server_.registerSession(shared_from_this());
}

bool RelaySession::deliver(const std::string& stream, std::string& plaintext) {
  // The text is copied, so the caller's string is unchanged when the offer is refused.
  IncomingMessage message = IncomingMessage::read(plaintext);
  const auto outcome =
      dispatcher_->offer(stream, message, [link = connection_->link().weak_from_this()] {
        if (auto l = link.lock()) l->resumeReading();
      });
  // kStopped: the session is ending and the message goes with it.
  return outcome != StreamDispatcher::Offer::kFull;
}

void RelaySession::answer(IncomingMessage message) {
  Answer answer = server_.handleForSession(*this, message);
  try {
    // The answer joins the connection's queue in order; whatever the watch it may start sends
    // later queues behind it.
    connection_->send(encodeMessage(answer.response), nullptr);
  } catch (const std::exception& e) {
    log::line(std::string("relay answer not sent: ") + e.what());
    // finish() is skipped, so no watch starts for a client that never got the answer.
    return;
  }
  answer.finish(*this);
}

void RelaySession::writeJSON(std::string_view message) {
  // Shared with the callback, which may still be inside set_value() when get() wakes this thread
  // and the function returns.
  auto written = std::make_shared<std::promise<boost::system::error_code>>();
  auto result = written->get_future();
  connection_->send(message,
                    [written](const boost::system::error_code& ec) { written->set_value(ec); });
  if (const auto ec = result.get()) throw boost::system::system_error(ec, "relay write");
}

void RelaySession::sendEvent(SharedMessage message) {
  // Only the view is shortened; the bytes are shared with other sessions.
  std::string_view json(*message);
  if (!json.empty() && json.back() == '\n') json.remove_suffix(1);
  try {
    connection_->send(json, nullptr);
  } catch (const std::exception& e) {
    log::line(std::string("relay event not sent: ") + e.what());
  }
}

void RelaySession::end() {
  // Unregistering comes first so that new broadcasts pass this session by. The thread holds the
  // session alive, and closes the dispatcher before the watches are ended, since a request still
  // finishing may start one.
  server_.unregisterSession(this);
  std::thread([self = shared_from_this()] {
    self->dispatcher_->close();
    self->server_.sessionEnded(*self);
  }).detach();
}

std::string serveRelaySessions(Server& server, const relay::RelayTaskOptions& options) {
  return relay::serveRelay(
      options, [&server](std::shared_ptr<relay::Connection> connection) -> std::function<void()> {
        auto session = std::make_shared<RelaySession>(server, std::move(connection));
        session->start();
        return [session] { session->end(); };
      });
}

}  // namespace wendloft::server
