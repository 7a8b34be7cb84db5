// The relay connection's decisions that need no network: the framing version an endpoint
// names, where and through which proxy it is dialled, the back-off between attempts, the
// version 2 frame and the stream of each outgoing message, the sequence tables, and the
// background saving of the codec state. The connection itself is exercised end to end against
// a stand-in relay in tests/e2e/test_relay.py.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "relay/endpoint.h"
#include "relay/frames.h"
#include "relay/sequence.h"
#include "relay/state_saver.h"
#include "test_support.h"

namespace wendloft::relay {
namespace {

// The path needs "relay" and "v2" as neighbouring segments, in lower case, with a non-empty
// segment after them. Empty segments from doubled or trailing slashes do not count, and a prefix
// is allowed. Whatever fails this, even text that is no URL, falls back to version 1.
TEST(RelayEndpoint, VersionFromThePath) {
  const struct {
    const char* url;
    int want;
  } cases[] = {
      {"wss://r.example/relay/v2/abc", 2},
      {"wss://r.example/relay/v2/abc/", 2},
      {"wss://r.example//relay/v2/abc?x=1", 2},
      {"wss://r.example/prefix/relay/v2/abc", 2},
      {"wss://r.example/relay/v2", 1},  // no session segment after it
      {"wss://r.example/relay/abc", 1},
      {"wss://r.example/RELAY/V2/abc", 1},
      {"::not a url::", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(relayProtocol(c.url), c.want) << c.url;
  EXPECT_EQ(relayVersionName(2), "elixirV2");
  EXPECT_EQ(relayVersionName(1), "goV1");
}

// The host to connect to loses its IPv6 brackets while the Host header keeps them. The header
// names a port only where the URL does, and the path stays percent-encoded, so "a%2Fb" remains one
// segment.
TEST(RelayEndpoint, DialTargets) {
  const struct {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
    const char* hostHeader;
  } cases[] = {
      {"wss://relay.example/relay/v2/a%2Fb?region=eu", true, "relay.example", "443",
       "/relay/v2/a%2Fb?region=eu", "relay.example"},
      {"ws://127.0.0.1:9000/relay/x", false, "127.0.0.1", "9000", "/relay/x", "127.0.0.1:9000"},
      {"WSS://[::1]:8443/relay/x", true, "::1", "8443", "/relay/x", "[::1]:8443"},
      {"ws://host", false, "host", "80", "/", "host"},
  };
  for (const auto& c : cases) {
    const DialTarget t = dialTarget(c.url);
    EXPECT_EQ(t.tls, c.tls) << c.url;
    EXPECT_EQ(t.host, c.host) << c.url;
    EXPECT_EQ(t.port, c.port) << c.url;
    EXPECT_EQ(t.target, c.target) << c.url;
    EXPECT_EQ(t.hostHeader, c.hostHeader) << c.url;
  }
  // A scheme other than ws or wss and a missing host both throw, so a bad endpoint is reported
  // before any connection is tried.
  for (const char* bad : {"https://relay.example/relay/x", "ws:///relay/x", "no url", ""}) {
    EXPECT_THROW(dialTarget(bad), std::invalid_argument) << bad;
  }
}

TEST(RelayEndpoint, ProxyFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  // The endpoint's scheme picks the variable: wss uses HTTPS_PROXY, ws uses HTTP_PROXY, and
  // neither falls back to the other. Upper case wins over lower case. A NO_PROXY entry covers the
  // host itself and its subdomains, so "relay.example" covers "sub.relay.example" but not
  // "notrelay.example". Loopback hosts bypass the proxy without an entry.
  const struct {
    const char* url;
    Env env;
    // The space is present even without credentials, so "proxy:3128 " with its trailing space
    // means an empty authorization.
    std::optional<std::string> want;  // "host:port auth" of the proxy, or none
  } cases[] = {
      {"wss://relay.example/r", {{"HTTPS_PROXY", "http://proxy:3128"}}, "proxy:3128 "},
      {"wss://relay.example/r", {{"https_proxy", "proxy:8080"}}, "proxy:8080 "},
      {"wss://relay.example/r", {{"HTTP_PROXY", "http://proxy:3128"}}, std::nullopt},
      {"ws://relay.example/r", {{"HTTP_PROXY", "http://u:p@proxy"}}, "proxy:80 Basic dTpw"},
      {"ws://relay.example/r",
       {{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"}},
       "upper:1 "},
      {"wss://relay.example/r",
       {{"HTTPS_PROXY", "http://proxy:1"}, {"NO_PROXY", "other.org, .example"}},
       std::nullopt},
      {"wss://relay.example/r",
       {{"HTTPS_PROXY", "http://proxy:1"}, {"no_proxy", "*"}},
       std::nullopt},
      {"wss://relay.example/r",
       {{"HTTPS_PROXY", "http://proxy:1"}, {"NO_PROXY", "relay.example:80"}},
       "proxy:1 "},  // the entry's port differs
      {"wss://notrelay.example/r",
       {{"HTTPS_PROXY", "http://proxy:1"}, {"NO_PROXY", "relay.example"}},
       "proxy:1 "},
      {"wss://sub.relay.example/r",
       {{"HTTPS_PROXY", "http://proxy:1"}, {"NO_PROXY", "relay.example"}},
       std::nullopt},
      {"ws://localhost:1/r", {{"HTTP_PROXY", "http://proxy:1"}}, std::nullopt},
      {"ws://127.0.0.1:1/r", {{"HTTP_PROXY", "http://proxy:1"}}, std::nullopt},
      {"ws://[::1]:1/r", {{"HTTP_PROXY", "http://proxy:1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A variable that is not set reads as an empty string, so unset and empty are the same to
    // proxyFor().
    const auto env = [&](const char* name) {
      const auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    const auto proxy = proxyFor(dialTarget(c.url), env);
    // This has to stop the test on a mismatch, because the comparison below dereferences c.want.
    ASSERT_EQ(proxy.has_value(), c.want.has_value()) << c.url;
    if (proxy) {
      EXPECT_EQ(proxy->host + ":" + proxy->port + " " + proxy->authorization, *c.want) << c.url;
    }
  }
  // The same text answers every variable, so it does not matter which one is asked. An unsupported
  // proxy scheme must throw; dialling directly would quietly go round the configured proxy.
  const auto socks = [](const char*) { return std::string("socks5://proxy:1080"); };
  EXPECT_THROW(proxyFor(dialTarget("wss://r.example/x"), socks), std::invalid_argument);
}

TEST(RelayEndpoint, BackOffDoublesToTheCeilingWithJitter) {
  using std::chrono::milliseconds;
  // The delay is 500 ms times 2 to the power of the attempt, so attempt 5 gives 16000. Attempt 6
  // would give 32000 and is held at 30000.
  const milliseconds want[] = {milliseconds(500),   milliseconds(1000),  milliseconds(2000),
                               milliseconds(4000),  milliseconds(8000),  milliseconds(16000),
                               milliseconds(30000), milliseconds(30000), milliseconds(30000)};
  for (int attempt = 0; attempt < 9; ++attempt) {
    EXPECT_EQ(reconnectDelay(attempt, 1.0), want[attempt]) << attempt;
  }
  // A negative attempt counts as attempt 0.
  EXPECT_EQ(reconnectDelay(-3, 1.0), milliseconds(500));
  EXPECT_EQ(reconnectDelay(1, 0.8), milliseconds(800));
  // The jitter is applied after the ceiling: 30000 * 1.2 = 36000, so a real delay can exceed 30
  // seconds. Jittering first would make the capped delays of many agents bunch together.
  EXPECT_EQ(reconnectDelay(6, 1.2), milliseconds(36000));
  for (int i = 0; i < 1000; ++i) {
    const double j = randomJitter();
    ASSERT_GE(j, 0.8);
    ASSERT_LT(j, 1.2);
  }
}

TEST(RelayEndpoint, ConnectionIdsAreFreshAndUrlSafe) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = newConnectionId();
    // Twenty-four characters from an alphabet of 64 carry 6 bits each, 144 bits in all, so a
    // repeat among 100 ids would point to a broken random source.
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RelayFrames, EncodesInFieldOrderAndLeavesEmptyFieldsOut) {
  // seq is left at 0, which counts as empty and is not written. The line feed that ends the frame
  // is part of the encoding.
  V2Frame ack;
  ack.sessionId = "s";
  ack.connectionId = "c";
  ack.role = "mac";
  ack.stream = "control";
  ack.ack["control"] = 3;
  ack.type = "ack";
  EXPECT_EQ(encodeFrame(ack),
            R"({"version":2,"sessionId":"s","connectionId":"c","role":"mac","stream":"control",)"
            R"("ack":{"control":3},"type":"ack"})"
            "\n");

  V2Frame data;
  data.sessionId = "s<&>";
  data.seq = 7;
  data.type = "data";
  data.body = protocol::RawJson::fromText(R"({"type":"secure3","nonce":"n","body":"b"})");
  EXPECT_EQ(encodeFrame(data),
            R"({"version":2,"sessionId":"s\u003c\u0026\u003e","seq":7,"type":"data",)"
            R"("body":{"type":"secure3","nonce":"n","body":"b"}})"
            "\n");
}

TEST(RelayFrames, DecodesWhatThePeerSendsAndRefusesTheRest) {
  // Keys match whatever their case, and the unknown "extra" is skipped. The seq is the largest
  // 64-bit value, 2^64 - 1; reading it through a double would round it to 2^64.
  const V2Frame f =
      decodeFrame(R"({"Version":2,"sessionId":"s","stream":"editor","seq":18446744073709551615,)"
                  R"("resumeFrom":{"a":1},"type":"resumeGap","from":2,"to":9,"extra":[1,2]})");
  EXPECT_EQ(f.stream, "editor");
  EXPECT_EQ(f.seq, 18446744073709551615ull);
  EXPECT_EQ(f.resumeFrom.at("a"), 1u);
  EXPECT_EQ(f.type, "resumeGap");
  EXPECT_EQ(f.to, 9u);

  // A negative or quoted number, a field of the wrong type, text after the object and a cut-off
  // object each refuse the whole frame, so no partly filled frame reaches the caller.
  for (const char* bad : {"", "not json", "[1,2]", "\"text\"", R"({"seq":-1})", R"({"seq":"1"})",
                          R"({"ack":{"a":"x"}})", R"({"type":5})", R"({"type":"data"} trailing)",
                          R"({"type":"data")"}) {
    EXPECT_THROW(decodeFrame(bad), std::invalid_argument) << bad;
  }
}

TEST(RelayFrames, StreamOfEachOutgoingMessage) {
  // Events are sorted by their type and requests by their top-level operation. The payload that
  // comes first and holds a brace inside a string checks that nesting is followed properly.
  // Operation names match in full, so "openFileX" goes to "control", as does anything unknown or
  // unreadable.
  const struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"type":"terminalEvent","event":{"operation":"codexRun"}})", "terminal"},
      {R"({"type":"codexEvent","harness":"claude","message":{}})", "codex"},
      {R"({"type":"watchEvent","payload":{}})", "watch"},
      // Answers carry no operation, whatever their payload holds.
      {R"({"type":"response","requestId":"1","ok":true,"payload":{"operation":"codexRun"}})",
       "control"},
      {R"({"type":"request","requestId":"1","operation":"codexRequest"})", "codex"},
      {R"({"payload":{"a":[1,{"b":"}"}]},"type":"request","operation":"terminalInput"})",
       "terminal"},
      {R"({"type":"request","operation":"attachment/upload/chunk"})", "codex"},
      {R"({"type":"request","operation":"watchSubscribe"})", "watch"},
      {R"({"type":"request","operation":"projectListDirectory"})", "editor"},
      {R"({"type":"request","operation":"saveFile"})", "editor"},
      {R"({"type":"request","operation":"openFileX"})", "control"},
      {R"({"type":"request","operation":"hostInfo"})", "control"},
      {R"({"type":"request","operation":"attachment/upload"})", "control"},
      {R"([1,2])", "control"},
      {"", "control"},
  };
  for (const auto& c : cases) EXPECT_EQ(streamForMessage(c.json), c.want) << c.json;
}

TEST(RelaySequence, OrdersRepeatsGapsAndSkips) {
  using A = SequenceTables::Arrival;
  SequenceTables t;
  // A stream that is not in the tables expects 1, so 2 is a gap. Classifying records nothing,
  // which is why 1 is still next on the line below.
  EXPECT_EQ(t.classify("control", 2), A::kGap);
  EXPECT_EQ(t.classify("control", 1), A::kNext);
  EXPECT_EQ(t.classify("control", 0), A::kUnnumbered);
  t.accept("control", 1);
  EXPECT_EQ(t.classify("control", 1), A::kRepeat);
  EXPECT_EQ(t.classify("control", 2), A::kNext);

  t.accept("editor", 2);
  // The number given is the next one expected, so skipping to 5 records 4 as the last accepted.
  t.skipTo("editor", 5);
  EXPECT_EQ(t.lastAccepted("editor"), 4u);
  EXPECT_EQ(t.classify("editor", 5), A::kNext);
  t.skipTo("editor", 3);  // lower: nothing changes
  EXPECT_EQ(t.lastAccepted("editor"), 4u);
  t.skipTo("codex", 1);  // "1 is next" is what a new stream already says
  // Zero has no number before it, and subtracting 1 from an unsigned 0 would wrap to the largest
  // value. Neither call may create an entry, as the comparison below confirms.
  t.skipTo("codex", 0);

  EXPECT_EQ(t.resumeFrom(), (std::map<std::string, std::uint64_t>{{"control", 1}, {"editor", 4}}));
  // Two streams are already in the table, so the loop adds new names until it is exactly full.
  for (std::size_t n = t.resumeFrom().size(); n < SequenceTables::kMaxStreams; ++n) {
    t.accept("s" + std::to_string(n), 1);
  }
  EXPECT_FALSE(t.hasRoomFor("new"));
  EXPECT_TRUE(t.hasRoomFor("editor"));
  t.skipTo("new", 9);  // the relay cannot grow the tables without end
  EXPECT_EQ(t.lastAccepted("new"), 0u);
  EXPECT_EQ(t.resumeFrom().size(), SequenceTables::kMaxStreams);

  // Send numbers are counted apart from the accepted ones: "codex" gets a number although the
  // table is full, and "control" starts at 1 although 1 was already accepted on it.
  EXPECT_EQ(t.nextSend("codex"), 1u);
  EXPECT_EQ(t.nextSend("codex"), 2u);
  EXPECT_EQ(t.nextSend("control"), 1u);
}

// What the codec would report: the saver reads it when it writes.
struct FakeCodec {
  // Guards state, which the test's threads change while the saver may be reading it for a write.
  std::mutex mu;
  secure::State state;
  secure::State read() {
    std::lock_guard lock(mu);
    return state;
  }
  // Changes the state and tells the saver, as the codec does after a seal or an open.
  void change(StateSaver& saver, std::uint64_t send, std::uint64_t recv) {
    {
      // The lock must be released before changed() is called. That call may wait for a write, the
      // write calls read(), and read() takes this same mutex, so holding it here would deadlock.
      std::lock_guard lock(mu);
      state.send = send;
      state.recv = recv;
    }
    saver.changed(send);
  }
};

TEST(RelayStateSaver, WritesReservationsAtOnceAndTheRestWithinTheInterval) {
  testing::TempDir dir;
  const std::string path = dir / "state/codec.json";
  FakeCodec codec;
  StateSaver saver(
      path, [&] { return codec.read(); }, std::chrono::milliseconds(200));
  codec.change(saver, 1024, 0);
  EXPECT_EQ(secure::loadState(path).send, 1024u);  // the first change is written before it returns

  // send stays at 1024, so these changes need not wait for the disk and can share a write. Only
  // the window moves, and the newest value replaces the ones before it.
  for (std::uint64_t recv = 1; recv <= 200; ++recv) codec.change(saver, 1024, recv);
  // The write reads the state afresh, so the recv of 201 set in the same change is in the file as
  // well.
  codec.change(saver, 2048, 201);
  EXPECT_EQ(secure::loadState(path).send, 2048u);  // a new reservation is waited for
  EXPECT_EQ(secure::loadState(path).recv, 201u);
  codec.change(saver, 2048, 202);  // an open does not wait for its save ...
  saver.flush();
  EXPECT_EQ(secure::loadState(path).recv, 202u);  // ... which flush() waits for

  codec.change(saver, 2048, 203);
  // The write is due within 200 ms; the 20 seconds only leave room for a slow machine. Polling
  // ends as soon as the value appears.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (secure::loadState(path).recv != 203u && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(secure::loadState(path).recv, 203u);  // ... and then written on its own

  StateSaver none("", [] { return secure::State{.send = 1}; });
  none.changed(1);  // no path: nothing to write, nothing to wait for
  none.flush();
}

TEST(RelayStateSaver, ChangesFromManyThreadsEndInTheNewestState) {
  testing::TempDir dir;
  const std::string path = dir / "codec.json";
  FakeCodec codec;
  {
    StateSaver saver(
        path, [&] { return codec.read(); }, std::chrono::milliseconds(1));
    // The saver is declared before the threads and joined threads no longer use it, so it outlives
    // every changed() call.
    std::vector<std::thread> threads;
    std::atomic<std::uint64_t> recv{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          const std::uint64_t mine = ++recv;
          {
            std::lock_guard lock(codec.mu);
            // A thread that drew a lower number may get the lock later, for example 10 after 11.
            // Taking the maximum keeps the state from going backwards.
            codec.state.recv = std::max(codec.state.recv, mine);
            // Now and then a new reservation; counters only grow, as in the codec.
            codec.state.send = std::max<std::uint64_t>(codec.state.send, 1024 * (1 + mine / 64));
          }
          // Called after the lock is released, as in FakeCodec::change(), and possibly with a
          // lower reservation than another thread has already reported.
          saver.changed(1024 * (1 + mine / 64));
        }
      });
    }
    for (auto& th : threads) th.join();
  }  // the destructor writes what is pending
  // Four threads of 50 rounds draw the numbers 1 to 200. Those from 192 on give 1024 * (1 + 3),
  // the last reservation.
  EXPECT_EQ(secure::loadState(path).recv, 200u);
  EXPECT_EQ(secure::loadState(path).send, 1024u * 4);
}

}  // namespace
}  // namespace wendloft::relay
