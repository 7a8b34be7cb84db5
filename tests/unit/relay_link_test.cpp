// An established relay connection that stalls: a relay that stops answering pings is left at
// the read deadline, one that stops reading is left at the write deadline, and one that answers
// pings keeps the connection however long it is quiet. Short timings stand in for the 30 s,
// 75 s and 10 s of a real connection.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "relay/endpoint.h"
#include "relay/link.h"

namespace wendloft::relay {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

enum class RelayManner {
  kAnswersPings,  // reads (and so answers pings) until the connection ends
  kStopsReading,  // completes the handshake, then reads nothing, so pings go unanswered too
};

// One relay connection on loopback, served on its own thread as `manner` says.
class StallingRelay {
 public:
  explicit StallingRelay(RelayManner manner)
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, manner] { serve(manner); });
  }
  ~StallingRelay() {
    release_.set_value();
    thread_.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v2/mac";
  }

 private:
  void serve(RelayManner manner) {
    tcp::socket socket(ioc_);
    acceptor_.accept(socket);
    websocket::stream<tcp::socket> ws(std::move(socket));
    // A small receive buffer, so that a client writing to a relay that does not read is
    // stuck after a few megabytes rather than after what the kernel would let it queue.
    ws.next_layer().set_option(net::socket_base::receive_buffer_size(4096));
    ws.accept();
    if (manner == RelayManner::kAnswersPings) {
      boost::beast::flat_buffer buffer;
      boost::system::error_code ec;
      while (!ec) {
        ws.read(buffer, ec);
        buffer.clear();
      }
    }
    release_.get_future().wait();
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::promise<void> release_;
  std::thread thread_;
};

constexpr LinkTimings kShort{.pingInterval = 100ms, .readDeadline = 400ms, .writeDeadline = 400ms};

std::shared_ptr<Link> dialRelay(const StallingRelay& relay) {
  return Link::dial(std::make_shared<net::io_context>(), dialTarget(relay.url()), std::nullopt, {},
                    kShort);
}

TEST(RelayLink, UnansweredPingsEndTheConnectionAtTheReadDeadline) {
  StallingRelay relay(RelayManner::kStopsReading);
  auto link = dialRelay(relay);
  EXPECT_EQ(link->run([](std::string&) { return true; }), "read deadline passed");
}

TEST(RelayLink, AnsweredPingsKeepAQuietConnection) {
  StallingRelay relay(RelayManner::kAnswersPings);
  auto link = dialRelay(relay);
  // Quiet for many read deadlines; only the pongs move it.
  std::thread closer([link] {
    std::this_thread::sleep_for(2s);
    link->close("closed by the test");
  });
  EXPECT_EQ(link->run([](std::string&) { return true; }), "closed by the test");
  closer.join();
}

TEST(RelayLink, AWriteThatCannotGoOutEndsTheConnectionAtTheWriteDeadline) {
  StallingRelay relay(RelayManner::kStopsReading);
  // Pings would end it at the read deadline first; with them far off, only writes can.
  LinkTimings timings = kShort;
  timings.pingInterval = 1h;
  timings.readDeadline = 1h;
  auto link = Link::dial(std::make_shared<net::io_context>(), dialTarget(relay.url()),
                         std::nullopt, {}, timings);
  auto message = std::make_shared<const std::string>(1 << 20, 'x');
  std::promise<boost::system::error_code> lastWrite;
  for (int i = 0; i < 63; ++i) link->send(message, nullptr);
  link->send(message, [&](const boost::system::error_code& ec) { lastWrite.set_value(ec); });
  EXPECT_EQ(link->run([](std::string&) { return true; }), "write deadline passed");
  // What was queued behind the stuck write is failed, not left waiting.
  EXPECT_TRUE(lastWrite.get_future().get());
}

}  // namespace
}  // namespace wendloft::relay
