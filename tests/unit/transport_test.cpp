// Transport rules that need no network: the WebSocket origin check, listen addresses, and the
// per-stream work queues (ordering, back-pressure, draining on close), and the cap on connections
// that have not upgraded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "server/http_listener.h"
#include "server/origin_check.h"
#include "server/stream_dispatcher.h"
#include "server/waiting_connections.h"

namespace wendloft::server {
namespace {

TEST(OriginCheck, Rules) {
  struct Case {
    const char* origin;
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"", "localhost:8765", true},
      {"   ", "localhost:8765", true},
      {"http://localhost:8765", "LOCALHOST:8765", true},
      {"http://localhost:8765", "localhost:9999", false},
      {"http://localhost", "localhost:8765", false},
      {"null", "localhost:8765", false},
      {"not a url", "localhost:8765", false},
      {"file:///etc", "localhost:8765", false},
      {"https://[::1]:8765", "[::1]:8765", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(allowedWebSocketOrigin(c.origin, c.host), c.allowed) << c.origin;
}

// A queued message that carries `id` as its request id, and back.
IncomingMessage message(const std::string& id) {
  return IncomingMessage::parse(R"({"type":"request","requestId":")" + id + R"("})");
}
std::string idOf(IncomingMessage& m) { return m.envelope()->requestId; }

TEST(StreamDispatcher, KeepsOrderPerStreamAndRunsStreamsSideBySide) {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> seen;
  std::promise<void> release;
  auto released = release.get_future().share();
  StreamDispatcher d([&](const std::string& stream, IncomingMessage m) {
    if (stream == "slow") released.wait();  // a blocked stream must not hold up the other
    std::lock_guard lock(mu);
    seen[stream].push_back(idOf(m));
  });
  for (int i = 0; i < 100; ++i) {
    for (const char* stream : {"slow", "fast"}) {
      auto m = message(std::to_string(i));
      ASSERT_EQ(d.offer(stream, m, nullptr), StreamDispatcher::Offer::kQueued);
    }
  }
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mu);
      if (seen["fast"].size() == 100) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen["fast"].size(), 100u);
    EXPECT_TRUE(seen["slow"].empty());
  }
  release.set_value();
  d.close();
  for (const char* stream : {"slow", "fast"}) {
    ASSERT_EQ(seen[stream].size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[stream][i], std::to_string(i));
  }
}

TEST(StreamDispatcher, FullQueuePushesBackAndCloseDrains) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> handled{0};
  StreamDispatcher d([&](const std::string&, IncomingMessage) {
    released.wait();
    ++handled;
  });
  auto m = message("first");
  ASSERT_EQ(d.offer("direct", m, nullptr), StreamDispatcher::Offer::kQueued);
  // The worker holds "first"; fill the queue behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (std::size_t i = 0; i < StreamDispatcher::kQueueLength; ++i) {
    auto x = message("x");
    ASSERT_EQ(d.offer("direct", x, nullptr), StreamDispatcher::Offer::kQueued);
  }
  std::promise<void> space;
  auto over = message("one too many");
  ASSERT_EQ(d.offer("direct", over, [&] { space.set_value(); }), StreamDispatcher::Offer::kFull);
  EXPECT_EQ(idOf(over), "one too many");  // not taken: the caller keeps it
  release.set_value();
  EXPECT_EQ(space.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  d.close();
  EXPECT_EQ(handled.load(), 1 + static_cast<int>(StreamDispatcher::kQueueLength));
  auto late = message("late");
  EXPECT_EQ(d.offer("direct", late, nullptr), StreamDispatcher::Offer::kStopped);
}

TEST(WaitingConnections, OneTooManyCutsTheOldestStillWaiting) {
  // Connections 1..5 arrive in turn with a cap of 3; some leave (upgraded or ended) on the way.
  // Each step: connections that leave first, the one that arrives, the ones cut as a result.
  struct Step {
    std::vector<int> leaving;
    int arriving;
    std::vector<int> cut;
  };
  const Step steps[] = {
      {{}, 1, {}},
      {{}, 2, {}},
      {{}, 3, {}},
      {{}, 4, {1}},     // over the cap: the oldest goes
      {{2}, 5, {}},     // one left, so the newcomer fits
      {{}, 6, {3}},     // 2 is gone: 3 is now the oldest
      {{6}, 7, {}},     // the newest leaving makes room as well
      {{1, 2}, 8, {4}}, // leaving twice, or after being cut, changes nothing
  };
  WaitingConnections waiting(3);
  std::map<int, std::uint64_t> tickets;
  std::vector<int> cut;
  for (const Step& step : steps) {
    for (int id : step.leaving) waiting.remove(tickets[id]);
    cut.clear();
    tickets[step.arriving] = waiting.add([&cut, id = step.arriving] { cut.push_back(id); });
    EXPECT_EQ(cut, step.cut) << "when " << step.arriving << " arrived";
    EXPECT_LE(waiting.size(), waiting.cap());
  }
}

TEST(WaitingConnections, CloserMayReenterTheTable) {
  // A closer runs without the lock held, so it may deregister its own connection as the real
  // one does when its socket closes.
  WaitingConnections waiting(1);
  std::uint64_t first = 0;
  bool closed = false;
  first = waiting.add([&] {
    waiting.remove(first);
    closed = true;
  });
  waiting.add([] {});
  EXPECT_TRUE(closed);
  EXPECT_EQ(waiting.size(), 1u);
}

}  // namespace
}  // namespace wendloft::server
