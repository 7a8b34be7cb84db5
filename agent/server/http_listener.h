// HttpListener: the agent's HTTP server. Exactly "/healthz" (the health document, no
// authentication) and "/ws" (an authorised WebSocket upgrade) are served, for any method;
// every other path is 404. Runs on its own I/O threads; construction binds the address.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/access_control.h"
#include "server/server.h"
#include "server/waiting_connections.h"

namespace wendloft::server {

using Authorizer = std::function<bool(const UpgradeRequest&)>;

class HttpListener {
 public:
  // Binds and listens on host:port; throws boost::system::system_error on failure.
  HttpListener(Server& server, Authorizer authorize, const std::string& host, const std::string& port);
  ~HttpListener();

  // The address actually listened on, as "host:port".
  std::string localAddress() const;
  // Serves until the process ends, on `threads` I/O threads (the caller's among them).
  void run(unsigned threads);
  void close();

 private:
  void accept();
  // After an accept that failed for want of descriptors or memory: the connection is still
  // waiting and would fail the same way at once, so the next try waits a moment instead of
  // spinning; the wait is logged once for each run of such failures.
  void acceptLater(const boost::system::error_code& ec);

  Server& server_;
  Authorizer authorize_;
  // Outlives the I/O context, whose pending handlers hold connections that deregister here.
  WaitingConnections waiting_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Used only by the chain of accepts, one step at a time.
  boost::asio::steady_timer acceptRetry_;
  bool acceptStarved_ = false;
};

}  // namespace wendloft::server
