#include "server/http_listener.h"

#include <cerrno>
#include <thread>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>

#include "common/log.h"
#include "platform/descriptor_limit.h"
#include "platform/files.h"
#include "server/origin_check.h"
#include "server/socket_session.h"

namespace wendloft::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// The whole of a request, from its first byte (or the end of the one before on a kept
// connection) to its last, must arrive within this time; so must each answer leave. A client
// sends its upgrade request at once, so a connection that is silent or trickles its headers
// this long is cut rather than kept holding a descriptor.
constexpr auto kHttpTimeout = std::chrono::seconds(10);
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;

// One HTTP connection: answers /healthz (keeping the connection for more requests) or hands a
// WebSocket upgrade to a new SocketSession. Until then it is one of the listener's waiting
// connections, which may cut it to make room for a newer one.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(Server& server, const Authorizer& authorize, WaitingConnections& waiting, tcp::socket socket)
      : server_(server),
        authorize_(authorize),
        waiting_(waiting),
        executor_(socket.get_executor()),
        stream_(std::move(socket)) {}
  ~HttpConnection() { waiting_.remove(ticket_); }

  void start() {
    ticket_ = waiting_.add([weak = weak_from_this(), executor = executor_] {
      net::post(executor, [weak] {
        if (auto self = weak.lock()) self->close();
      });
    });
    readRequest();
  }

 private:
  void readRequest() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kHttpTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->onRequest(ec); });
  }

  void onRequest(error_code ec) {
    // Headers past the limit are refused as soon as the limit is passed, with what has been
    // read so far (at most one read beyond it) and no more.
    if (ec == http::error::header_limit) return refuse(http::status::request_header_fields_too_large);
    if (ec) return close();
    SocketSession::Request req = parser_->release();
    const auto target = boost::urls::parse_origin_form(req.target());
    const std::string path = target ? std::string(target->encoded_path()) : std::string();
    if (path == "/healthz") return respond(req, http::status::ok, server_.healthDocument(), "application/json");
    if (path != "/ws") return respond(req, http::status::not_found, "404 page not found\n", "text/plain; charset=utf-8");
    if (!authorize_(upgradeRequest(req, target ? &*target : nullptr, path))) {
      return respond(req, http::status::unauthorized, "unauthorized\n", "text/plain; charset=utf-8", false);
    }
    if (!beast::websocket::is_upgrade(req)) {
      return respond(req, http::status::bad_request, "Bad Request: WebSocket upgrade expected\n",
                     "text/plain; charset=utf-8", false);
    }
    if (!allowedWebSocketOrigin(req[http::field::origin], req[http::field::host])) {
      return respond(req, http::status::forbidden, "Forbidden: origin not allowed\n",
                     "text/plain; charset=utf-8", false);
    }
    waiting_.remove(ticket_);
    upgraded_ = true;
    std::make_shared<SocketSession>(server_, std::move(stream_))->accept(std::move(req));
  }

  void refuse(http::status status) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->keep_alive(false);
    res->body() = std::string(http::obsolete_reason(status)) + "\n";
    res->prepare_payload();
    stream_.expires_after(kHttpTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](error_code, std::size_t) { self->close(); });
  }

  static UpgradeRequest upgradeRequest(const SocketSession::Request& req, const boost::urls::url_view* url,
                                       const std::string& path) {
    UpgradeRequest r;
    r.authorization = std::string(req[http::field::authorization]);
    r.deviceId = std::string(req["X-Vantrel-Device"]);
    r.timestamp = std::string(req["X-Vantrel-Timestamp"]);
    r.signature = std::string(req["X-Vantrel-Signature"]);
    r.path = path;
    if (url != nullptr) {
      const auto params = url->params();
      if (auto it = params.find("token"); it != params.end()) r.queryToken = std::string((*it).value);
    }
    return r;
  }

  void respond(const SocketSession::Request& req, http::status status, std::string body,
               const char* contentType, bool keepAlive = true) {
    auto res = std::make_shared<http::response<http::string_body>>(status, req.version());
    res->set(http::field::content_type, contentType);
    res->keep_alive(keepAlive && req.keep_alive());
    res->body() = std::move(body);
    res->prepare_payload();
    stream_.expires_after(kHttpTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](error_code ec, std::size_t) {
      if (ec || !res->keep_alive()) return self->close();
      self->readRequest();
    });
  }

  void close() {
    if (upgraded_) return;  // the stream belongs to the session now
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  // Constant after construction.
  Server& server_;
  const Authorizer& authorize_;
  WaitingConnections& waiting_;
  const net::any_io_executor executor_;  // the connection's strand, also after the upgrade

  // Touched only on the strand (ticket_ is set before the first read).
  std::uint64_t ticket_ = 0;
  bool upgraded_ = false;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

HttpListener::HttpListener(Server& server, Authorizer authorize, const std::string& host,
                           const std::string& port)
    : server_(server),
      authorize_(std::move(authorize)),
      // Half of the descriptors for connections that have not upgraded yet; the other half
      // stays for sessions, files, pipes and terminals.
      waiting_(platform::descriptorLimit() / 2),
      acceptor_(ioc_),
      acceptRetry_(ioc_) {
  tcp::resolver resolver(ioc_);
  const auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                        tcp::resolver::passive | tcp::resolver::numeric_service);
  const tcp::endpoint endpoint = results.begin()->endpoint();
  acceptor_.open(endpoint.protocol());
  // Asio opens sockets without close-on-exec; no child may hold the agent's port.
  platform::setCloseOnExec(acceptor_.native_handle());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(net::socket_base::max_listen_connections);
  accept();
}

HttpListener::~HttpListener() { close(); }

std::string HttpListener::localAddress() const {
  const auto ep = acceptor_.local_endpoint();
  const std::string host = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

namespace {

// A failed accept(2) for want of descriptors or memory leaves the connection queued. Compared by
// value: comparing with the portable error conditions goes through the generic category, which
// the undefined-behaviour sanitizer's type check trips over in Boost.System.
bool outOfResources(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

}  // namespace

void HttpListener::accept() {
  acceptor_.async_accept(net::make_strand(ioc_), [this](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (outOfResources(ec)) return acceptLater(ec);
    if (!ec) {
      if (acceptStarved_) log::line("accept: taking connections again");
      acceptStarved_ = false;
      platform::setCloseOnExec(socket.native_handle());
      // Small answers must not wait for delayed acknowledgements.
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<HttpConnection>(server_, authorize_, waiting_, std::move(socket))->start();
    }
    accept();
  });
}

void HttpListener::acceptLater(const error_code& ec) {
  if (!acceptStarved_) log::line("accept: " + ec.message() + "; trying again every 100 ms");
  acceptStarved_ = true;
  acceptRetry_.expires_after(std::chrono::milliseconds(100));
  acceptRetry_.async_wait([this](error_code waited) {
    if (!waited) accept();
  });
}

void HttpListener::run(unsigned threads) {
  std::vector<std::thread> extra;
  for (unsigned i = 1; i < threads; ++i) extra.emplace_back([this] { ioc_.run(); });
  ioc_.run();
  for (auto& t : extra) t.join();
}

void HttpListener::close() {
  error_code ignored;
  acceptor_.close(ignored);
  acceptRetry_.cancel();
}

}  // namespace wendloft::server
