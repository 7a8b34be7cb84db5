// wendloft-echo-server: a bare Boost.Beast WebSocket echo server, the baseline the transport
// benchmark holds the agent against. It uses the agent's library, message options, thread count
// and socket options and does nothing else, so the gap between the two is the agent's own work.
// Prints "WebSocket endpoint: ws://HOST:PORT/ws" like the agent; exits after --lifetime seconds.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// One client: its operations run on the strand its socket was accepted on.
class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  // The stream takes over the socket together with its strand, so this session's handlers do not
  // overlap even when several threads run the io_context.
  explicit EchoSession(tcp::socket socket) : ws_(std::move(socket)) {}

  // Needs a shared_ptr owner already. Each pending handler holds self, so the session lives from
  // one operation to the next and is destroyed once a handler returns without starting another.
  void start() {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    // With no idle limit and no pings, a quiet client stays connected and costs no extra frames.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.read_message_max(16 * 1024 * 1024);
    ws_.auto_fragment(false);
    ws_.async_accept([self = shared_from_this()](error_code ec) {
      if (!ec) self->read();
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (!ec) self->echo();
    });
  }

  void echo() {
    // Answers with the type, text or binary, of the message just read.
    ws_.text(ws_.got_text());
    ws_.async_write(buffer_.data(), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return;
      // The write sends straight from buffer_, so it may be emptied only here, after completion.
      // It must be empty before the next read, which appends: otherwise the next echo would repeat
      // this message.
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

// The accept handler keeps a bare this, so the listener must stay alive while the io_context runs.
class Listener {
 public:
  explicit Listener(net::io_context& ioc, const tcp::endpoint& endpoint)
      : ioc_(ioc), acceptor_(ioc) {
    acceptor_.open(endpoint.protocol());
    // Has to be set before bind to have an effect on it.
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(net::socket_base::max_listen_connections);
  }

  tcp::endpoint localEndpoint() const { return acceptor_.local_endpoint(); }

  void accept() {
    // A new strand for each connection lets different sessions run in parallel.
    acceptor_.async_accept(net::make_strand(ioc_), [this](error_code ec, tcp::socket socket) {
      // An aborted accept ends the loop; after other errors the listener goes on to the next
      // connection.
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        // Small echoes go out without waiting for earlier data to be acknowledged. Passing ec
        // keeps a failure here from throwing out of the handler.
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<EchoSession>(std::move(socket))->start();
      }
      accept();
    });
  }

 private:
  net::io_context& ioc_;
  tcp::acceptor acceptor_;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: wendloft-echo-server [--addr 127.0.0.1:0] [--threads 2] [--lifetime 900]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::string port = "0";
  unsigned threads = 2;
  long lifetimeSeconds = 900;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every flag takes a value, so a lone last argument ends in the usage text.
    if (i + 1 >= argc) usage();
    const std::string value = argv[++i];
    if (arg == "--addr") {
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) usage();
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
    } else if (arg == "--threads") {
      // Text that is not a number reads as 0 and is raised to 1.
      threads = static_cast<unsigned>(std::max(1, std::atoi(value.c_str())));
    } else if (arg == "--lifetime") {
      lifetimeSeconds = std::atol(value.c_str());
    } else {
      usage();
    }
  }
  try {
    net::io_context ioc;
    const tcp::endpoint endpoint(net::ip::make_address(host),
                                 static_cast<unsigned short>(std::atoi(port.c_str())));
    Listener listener(ioc, endpoint);
    listener.accept();
    // A forgotten server must not outlive the benchmark run that started it.
    net::steady_timer lifetime(ioc, std::chrono::seconds(lifetimeSeconds));
    // The accept loop keeps the io_context supplied with work, so it is this stop that makes every
    // run call return.
    lifetime.async_wait([&ioc](error_code ec) {
      if (!ec) ioc.stop();
    });
    // Asked of the socket because port 0 lets the system choose one.
    const auto ep = listener.localEndpoint();
    std::printf("WebSocket endpoint: ws://%s:%u/ws\n", ep.address().to_string().c_str(), ep.port());
    // A piped stdout is buffered, and a reader waiting for this line would otherwise not see it.
    std::fflush(stdout);
    std::vector<std::thread> extra;
    // The main thread runs the loop too, so 2 threads means one extra.
    for (unsigned i = 1; i < threads; ++i) extra.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    for (auto& t : extra) t.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "echo server: %s\n", e.what());
    return 1;
  }
  return 0;
}
