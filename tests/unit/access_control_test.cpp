// Access control: the upgrade check (token and signed device), the pairing nonce and its
// single use under concurrent pairings, the pairing operations and the relay admission rule.
#include "server/access_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <thread>

#include "protocol/auth_records.h"
#include "protocol/core_records.h"
#include "server/server.h"
#include "server/wiring.h"
#include "test_device_keys.h"

namespace wendloft::server {
namespace {

namespace fs = std::filesystem;
using testing::TestDeviceKey;

// The tests run at one fixed instant. The clock of memoryStore returns this value and the proofs
// are signed over its decimal text, so a proof has the same time as the store that checks it, and
// no result depends on the real clock.
constexpr std::int64_t kNow = 1'714'555'800;
const std::string kToken = "host-token-123";

// Stands in for a connection. The relay flag is fixed at construction and written messages are
// dropped, so a test can observe just the authentication mark, which the base class keeps.
class FakeSession : public ProtocolSession {
 public:
  explicit FakeSession(bool relay) : relay_(relay) {}
  void writeJSON(std::string_view) override {}
  bool isRelay() const override { return relay_; }

 private:
  bool relay_;
};

// Gives a new store on every call, so devices paired in one test or table row are not seen by the
// next.
std::unique_ptr<auth::DeviceStore> memoryStore() {
  return std::make_unique<auth::DeviceStore>("", [] { return kNow; });
}

// The payload is spliced in as raw JSON, so callers must pass text that is already encoded. The
// operation goes between quotes without escaping and must hold no quote or backslash.
protocol::Envelope requestEnvelope(const std::string& operation, const std::string& payload) {
  return protocol::parseEnvelope(R"({"type":"request","requestId":"r1","operation":")" + operation +
                                 R"(","payload":)" + payload + "}");
}

std::string pairPayload(const std::string& id, const std::string& key, const std::string& nonce) {
  return protocol::encode(protocol::PairDeviceRequest{id, "Device " + id, key, nonce});
}

// The error code of a response, or "" when it succeeded.
std::string codeOf(const protocol::Envelope& response) {
  return response.error ? response.error->code : std::string();
}

// An AccessControl with its store and the pairing operations, as the server wires them.
struct Pairing {
  explicit Pairing(std::unique_ptr<auth::DeviceStore> store, std::string token = kToken)
      : devices(std::move(store)), access(std::move(token), devices.get()) {
    registerPairingOperations(dispatcher, access);
  }
  // A null session stands for a local one that nobody inspects afterwards.
  protocol::Envelope run(ProtocolSession* session, const std::string& op,
                         const std::string& payload) {
    // The dispatcher takes a reference, so a null pointer needs a real object behind it. This one
    // is new for every call and dies on return, so an authentication mark set on it never carries
    // over to a later run.
    FakeSession local(false);
    return dispatcher.request(session != nullptr ? *session : local, requestEnvelope(op, payload))
        .response;
  }
  // The order of these members matters. They are initialised in declaration order, and access is
  // built from devices.get(), so the store has to come first. Destruction runs backwards, so the
  // store also outlives the AccessControl that holds its raw pointer.
  std::unique_ptr<auth::DeviceStore> devices;
  AccessControl access;
  Dispatcher dispatcher;
};

TEST(AccessControl, UpgradeRequests) {
  const TestDeviceKey key;
  const std::string ts = std::to_string(kNow);
  // One proof serves all the signed rows. It covers the device "ipad", the time and the path
  // "/ws", so a row that changes the path to "/healthz" or the device to "phone" while keeping the
  // proof must be refused.
  const std::string proof = key.signProof("ipad", ts, "/ws");
  auto store = memoryStore();
  store->pair("ipad", "iPad", key.spki());

  struct Case {
    const char* name;
    UpgradeRequest request;
    bool withStore;
    bool authorized;
  };
  // The request fields are, in order, the authorisation header, the optional query token, the
  // device id, the timestamp, the signature and the path. std::nullopt means that no query token
  // was sent, while "" is one that was sent empty, which must not match. The accepted token rows
  // run without a store, which shows that the token check does not need one.
  const Case cases[] = {
      {"nothing", {}, true, false},
      {"bearer token", {"Bearer " + kToken}, false, true},
      {"lower-case scheme", {"bearer " + kToken}, false, false},
      {"two blanks", {"Bearer  " + kToken}, false, false},
      {"token with extra byte", {"Bearer " + kToken + "x"}, false, false},
      {"token one byte short", {"Bearer " + kToken.substr(1)}, false, false},
      {"scheme only", {"Bearer "}, false, false},
      {"bare token", {kToken}, false, false},
      {"query token", {"", kToken}, false, true},
      {"wrong query token", {"", "nope"}, false, false},
      {"empty query token", {"", ""}, false, false},
      {"signed device", {"", std::nullopt, "ipad", ts, proof, "/ws"}, true, true},
      {"signed device without store", {"", std::nullopt, "ipad", ts, proof, "/ws"}, false, false},
      {"signed for another path", {"", std::nullopt, "ipad", ts, proof, "/healthz"}, true, false},
      {"unknown device", {"", std::nullopt, "phone", ts, proof, "/ws"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is shared by the rows, but the AccessControl is new, so a row without a store
    // differs from its signed neighbour in that one respect.
    AccessControl access(kToken, c.withStore ? store.get() : nullptr);
    EXPECT_EQ(access.authorized(c.request), c.authorized);
  }
}

TEST(AccessControl, NoTokenAuthorisesEverything) {
  AccessControl access("", nullptr);
  EXPECT_TRUE(access.authorized({}));
  // Using up a nonce normally ends access by token. On a host without a token there is nothing to
  // withdraw, so a request without any credentials must still pass afterwards.
  access.setPairingNonce("n");
  access.consumePairingNonce();
  EXPECT_TRUE(access.authorized({}));
}

TEST(AccessControl, NonceStates) {
  struct Case {
    const char* name;
    std::string configured;
    bool consumed;
    std::string candidate;
    bool valid;
  };
  // Both sides are trimmed before they are compared: "  abc123\n" and "\tabc123 " both become
  // "abc123". A configured value of blanks alone trims to nothing and counts as no nonce, and then
  // any candidate passes, even after a consume. With a nonce set, the comparison is exact in
  // length and letter case, and a used nonce refuses even the right text.
  const Case cases[] = {
      {"none configured, empty candidate", "", false, "", true},
      {"none configured, any candidate", "", false, "whatever", true},
      {"blank configured is none", "  \t", false, "", true},
      {"none configured, after consume", "", true, "", true},
      {"exact", "abc123", false, "abc123", true},
      {"blanks around both", "  abc123\n", false, "\tabc123 ", true},
      {"one byte short", "abc123", false, "abc12", false},
      {"one byte long", "abc123", false, "abc1234", false},
      {"same length, last byte differs", "abc123", false, "abc124", false},
      {"letter case differs", "abc123", false, "ABC123", false},
      {"empty candidate", "abc123", false, "", false},
      {"blank candidate", "abc123", false, "   ", false},
      {"used", "abc123", true, "abc123", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccessControl access(kToken, nullptr);
    access.setPairingNonce(c.configured);
    if (c.consumed) access.consumePairingNonce();
    // The plain check comes before the claim, so its answer cannot be affected by what the claim
    // does to the nonce. Both must agree on every row.
    EXPECT_EQ(access.pairingNonceValid(c.candidate), c.valid);
    EXPECT_EQ(access.claimPairingNonce(c.candidate).has_value(), c.valid);
  }
}

TEST(AccessControl, BearerTokenStopsWorkingOnceTheNonceIsUsed) {
  const TestDeviceKey key;
  Pairing p(memoryStore());
  p.access.setPairingNonce("setup-nonce");
  const UpgradeRequest bearer{"Bearer " + kToken};
  EXPECT_TRUE(p.access.bearerTokenAllowed());
  EXPECT_TRUE(p.access.authorized(bearer));

  // This is an ASSERT because the rest of the test describes the state after a successful pairing.
  // The blanks around the nonce also show that trimming applies on the way through the operation.
  ASSERT_EQ(codeOf(p.run(nullptr, "pairDevice", pairPayload("ipad", key.spki(), " setup-nonce "))),
            "");

  // A pairing that uses the nonce closes the token in both of its forms, the header and the query
  // parameter. The device that has just paired gets in with its signature instead, so the host
  // stays reachable for it.
  EXPECT_FALSE(p.access.bearerTokenAllowed());
  EXPECT_FALSE(p.access.authorized(bearer));
  EXPECT_FALSE(p.access.authorized({"", kToken}));
  const std::string ts = std::to_string(kNow);
  EXPECT_TRUE(
      p.access.authorized({"", std::nullopt, "ipad", ts, key.signProof("ipad", ts, "/ws"), "/ws"}));
  // The nonce is single-use.
  EXPECT_EQ(codeOf(p.run(nullptr, "pairDevice", pairPayload("other", key.spki(), "setup-nonce"))),
            "pairing_nonce_invalid");
}

// With no nonce configured, a pairing has nothing to use up, so a second device can pair and the
// token keeps working. The two devices send their keys in different encodings, spki() and raw(),
// and the store must accept both.
TEST(AccessControl, WithoutNonceTheTokenStaysValid) {
  Pairing p(memoryStore());
  p.access.setPairingNonce("");
  EXPECT_EQ(codeOf(p.run(nullptr, "pairDevice", pairPayload("a", TestDeviceKey().spki(), ""))), "");
  EXPECT_EQ(codeOf(p.run(nullptr, "pairDevice", pairPayload("b", TestDeviceKey().raw(), ""))), "");
  EXPECT_TRUE(p.access.bearerTokenAllowed());
  EXPECT_TRUE(p.access.authorized({"Bearer " + kToken}));
  EXPECT_EQ(p.devices->size(), 2u);
}

TEST(PairDevice, Errors) {
  const TestDeviceKey key;
  struct Case {
    const char* name;
    bool withStore;
    std::string payload;
    std::string code;
    std::string message;
  };
  // The rows follow the order of the checks: nonce, then store, then the device data. Rows for a
  // later check therefore carry the right nonce "n0nce" to get past the first. In "bad key" the
  // characters at offsets 0 to 2 are valid base64 and the blank at offset 3 is not, hence "input
  // byte 3" in the message.
  const Case cases[] = {
      {"wrong nonce", true, pairPayload("ipad", key.spki(), "wrong"), "pairing_nonce_invalid",
       "Setup link pairing code is missing, invalid, or already used."},
      {"missing nonce", true, pairPayload("ipad", key.spki(), ""), "pairing_nonce_invalid",
       "Setup link pairing code is missing, invalid, or already used."},
      // The nonce is checked before the store is looked for.
      {"wrong nonce, no store", false, pairPayload("ipad", key.spki(), "wrong"),
       "pairing_nonce_invalid", "Setup link pairing code is missing, invalid, or already used."},
      {"no store", false, pairPayload("ipad", key.spki(), "n0nce"), "pairing_unavailable",
       "Host pairing store is not available."},
      {"store refuses the key", true, pairPayload("ipad", "bad key", "n0nce"), "pairing_failed",
       "illegal base64 data at input byte 3"},
      {"no id", true, pairPayload("", key.spki(), "n0nce"), "pairing_failed",
       "device id and public key are required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pairing p(c.withStore ? memoryStore() : nullptr);
    p.access.setPairingNonce("n0nce");
    // The test keeps its own session instead of passing null, because it inspects the
    // authentication mark after the call.
    FakeSession session(true);
    const auto response = p.run(&session, "pairDevice", c.payload);
    EXPECT_EQ(codeOf(response), c.code);
    // EXPECT_EQ does not stop the test, so if a pairing succeeded unexpectedly there would be no
    // error to dereference here.
    if (response.error) {
      EXPECT_EQ(response.error->message, c.message);
    }
    // A failed pairing leaves the nonce and the session as they were.
    EXPECT_TRUE(p.access.pairingNonceValid("n0nce"));
    EXPECT_FALSE(session.deviceAuthenticated());
  }
}

TEST(PairDevice, SuccessMarksTheSessionAndAnswersTheIdAsGiven) {
  Pairing p(memoryStore());
  FakeSession session(true);
  const auto response =
      p.run(&session, "pairDevice", pairPayload("iPad-7", TestDeviceKey().raw(), ""));
  // The ok flag is optional, and a response without it counts as a failure.
  ASSERT_TRUE(response.ok.value_or(false));
  // Comparing the whole text pins the key order and the spelling of the id, whose capital P must
  // survive.
  EXPECT_EQ(response.payload.text(), R"({"paired":true,"deviceId":"iPad-7"})");
  EXPECT_TRUE(session.deviceAuthenticated());
}

TEST(PairDevice, FailedSaveGivesTheNonceBack) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  const fs::path dir = fs::temp_directory_path() / ("wl-access-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A regular file takes the place of the folder that should hold devices.json, so the store
  // cannot write there. The temporary stream closes at the end of this statement, so the file is
  // complete before the store is made.
  std::ofstream(dir / "blocker") << "not a folder";
  Pairing p(std::make_unique<auth::DeviceStore>((dir / "blocker" / "devices.json").string(),
                                                [] { return kNow; }));
  p.access.setPairingNonce("n0nce");
  const TestDeviceKey key;

  // The nonce, id and key are all good, so the request gets as far as the save and fails there.
  // The nonce must then be valid again and the token still allowed, or a disk error would lock the
  // user out of the setup link.
  const auto failed = p.run(nullptr, "pairDevice", pairPayload("ipad", key.spki(), "n0nce"));
  EXPECT_EQ(codeOf(failed), "pairing_failed");
  EXPECT_TRUE(p.access.pairingNonceValid("n0nce"));
  EXPECT_TRUE(p.access.bearerTokenAllowed());

  // With the file gone the store can create the folder itself. The same nonce now pairs, which
  // proves that the failed attempt did not spend it.
  fs::remove(dir / "blocker");
  EXPECT_EQ(codeOf(p.run(nullptr, "pairDevice", pairPayload("ipad", key.spki(), "n0nce"))), "");
  EXPECT_FALSE(p.access.pairingNonceValid("n0nce"));
  EXPECT_TRUE(fs::exists(dir / "blocker" / "devices.json"));
  // The checks above are EXPECT and not ASSERT, so this clean-up is still reached when one of them
  // fails.
  fs::remove_all(dir);
}

// Many clients racing with the same setup link: exactly one pairs, the rest are refused.
TEST(PairDevice, ConcurrentPairingsWithOneNonceLetExactlyOneThrough) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  const TestDeviceKey key;
  const std::string publicKey = key.raw();
  for (int round = 0; round < kRounds; ++round) {
    // Every round needs a new store and nonce, since the winner of the previous round has used its
    // own up.
    Pairing p(memoryStore());
    p.access.setPairingNonce("race-nonce");
    std::barrier start(kThreads);
    std::atomic<int> paired{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value because the loop changes it while threads are starting. The
      // rest is captured by reference and stays alive until the joins below.
      threads.emplace_back([&, t] {
        FakeSession session(true);
        const std::string payload =
            pairPayload("dev-" + std::to_string(t), publicKey, "race-nonce");
        // The payload is built before the barrier, so that the threads are released together
        // straight into the pairing call and overlap as much as possible.
        start.arrive_and_wait();
        const auto code = codeOf(p.run(&session, "pairDevice", payload));
        // Any other error code raises neither counter, so it shows up below as a sum smaller than
        // 8.
        if (code.empty()) ++paired;
        if (code == "pairing_nonce_invalid") ++refused;
      });
    }
    for (auto& th : threads) th.join();
    // With 8 threads the result must be 1 pairing and 7 refusals. The ids dev-0 to dev-7 differ,
    // so a second pairing that got through would also raise the store's size above 1.
    ASSERT_EQ(paired.load(), 1) << "round " << round;
    ASSERT_EQ(refused.load(), kThreads - 1) << "round " << round;
    ASSERT_EQ(p.devices->size(), 1u);
  }
}

TEST(DeviceAuth, Cases) {
  const TestDeviceKey key;
  const std::string ts = std::to_string(kNow);
  const auto payload = [&](const std::string& sig, const std::string& path) {
    return protocol::encode(protocol::DeviceAuthRequest{"ipad", ts, sig, path});
  };
  struct Case {
    const char* name;
    bool withStore;
    std::string payload;
    std::string code;
  };
  // A path that is empty after trimming is replaced by "/relay-device-auth", and the signature
  // must have been made over that text. " /custom\n" is checked as "/custom". A proof made for
  // "/ws" therefore fails when the path is left empty.
  const Case cases[] = {
      {"empty path means the relay path", true,
       payload(key.signProof("ipad", ts, "/relay-device-auth"), ""), ""},
      {"blank path means the relay path", true,
       payload(key.signProof("ipad", ts, "/relay-device-auth"), "  "), ""},
      {"path is trimmed", true, payload(key.signProof("ipad", ts, "/custom"), " /custom\n"), ""},
      {"signed for another path", true, payload(key.signProof("ipad", ts, "/ws"), ""),
       "device_auth_failed"},
      {"bad signature", true, payload("AAAA", ""), "device_auth_failed"},
      {"no store", false, payload(key.signProof("ipad", ts, "/relay-device-auth"), ""),
       "pairing_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pairing p(c.withStore ? memoryStore() : nullptr);
    // The row without a store has a null pointer here, and its request must be answered with
    // "pairing_unavailable".
    if (p.devices) p.devices->pair("ipad", "iPad", key.spki());
    FakeSession session(true);
    const auto response = p.run(&session, "deviceAuth", c.payload);
    EXPECT_EQ(codeOf(response), c.code);
    // The session is marked exactly when the call succeeds, so a refused proof must leave it
    // unproven.
    EXPECT_EQ(session.deviceAuthenticated(), c.code.empty());
    if (c.code.empty()) {
      EXPECT_EQ(response.payload.text(), R"({"authenticated":true,"deviceId":"ipad"})");
    }
  }
  // Without a session (standard input and output) it still answers.
  Pairing p(memoryStore());
  p.devices->pair("ipad", "iPad", key.spki());
  EXPECT_EQ(codeOf(p.run(nullptr, "deviceAuth",
                         payload(key.signProof("ipad", ts, "/relay-device-auth"), ""))),
            "");
}

TEST(Admission, Rule) {
  const TestDeviceKey key;
  auto withDevice = memoryStore();
  withDevice->pair("ipad", "iPad", key.spki());
  auto empty = memoryStore();
  FakeSession relay(true);
  FakeSession proven(true);
  proven.markDeviceAuthenticated();
  FakeSession local(false);

  struct Case {
    const char* name;
    auth::DeviceStore* store;
    const ProtocolSession* session;
    std::string operation;
    bool admitted;
  };
  // A request is refused when four things hold together: the session is a relay one, it is
  // unproven, the store has a paired device, and the operation is not ping, hostInfo, pairDevice
  // or deviceAuth. The other rows lift one condition at a time. Operation names are matched by
  // exact case, so "Ping" is refused.
  const Case cases[] = {
      {"relay, unproven, listWorkspaces", withDevice.get(), &relay, "listWorkspaces", false},
      {"relay, unproven, ping", withDevice.get(), &relay, "ping", true},
      {"relay, unproven, hostInfo", withDevice.get(), &relay, "hostInfo", true},
      {"relay, unproven, pairDevice", withDevice.get(), &relay, "pairDevice", true},
      {"relay, unproven, deviceAuth", withDevice.get(), &relay, "deviceAuth", true},
      {"relay, unproven, Ping in other case", withDevice.get(), &relay, "Ping", false},
      {"relay, unproven, unknown operation", withDevice.get(), &relay, "nope", false},
      {"relay, proven", withDevice.get(), &proven, "listWorkspaces", true},
      {"relay, no paired device", empty.get(), &relay, "listWorkspaces", true},
      {"relay, no store", nullptr, &relay, "listWorkspaces", true},
      {"local WebSocket", withDevice.get(), &local, "listWorkspaces", true},
      {"standard input and output", withDevice.get(), nullptr, "listWorkspaces", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccessControl access(kToken, c.store);
    EXPECT_EQ(access.admits(c.session, c.operation), c.admitted);
  }
}

// The rule as the server applies it: refused before the dispatcher, lifted by "deviceAuth".
TEST(Admission, ServerRefusesUnprovenRelayUntilDeviceAuth) {
  const TestDeviceKey key;
  auto store = memoryStore();
  // The device is paired before the store moves into the server, because the local pointer is null
  // after that. A paired device is also what makes the admission rule apply at all.
  store->pair("ipad", "Anna's iPad", key.spki());
  Server server(std::make_unique<workspace::Manager>(std::vector<std::string>{}), kToken,
                std::move(store));
  FakeSession relay(true);
  const auto send = [&](const std::string& op, const std::string& payload) {
    const std::string text = R"({"type":"request","requestId":"q","operation":")" + op +
                             R"(","payload":)" + payload + "}";
    auto message = IncomingMessage::parse(text);
    return server.handleForSession(relay, message).response;
  };

  const auto refused = send("listWorkspaces", "null");
  EXPECT_EQ(codeOf(refused), "device_auth_required");
  EXPECT_EQ(refused.error->message, "Relay session must authenticate a paired device.");
  // A refusal still carries the request id, so the client can match it to its request.
  EXPECT_EQ(refused.requestId, "q");
  EXPECT_EQ(codeOf(send("ping", "null")), "");
  const auto info = send("hostInfo", "null");
  ASSERT_EQ(codeOf(info), "");
  protocol::HostInfoResponse host;
  ASSERT_TRUE(protocol::decode(info.payload.parsed(), host));
  // This must stop the test on failure, because the lines below index the first element.
  ASSERT_EQ(host.trustedDevices.size(), 1u);
  EXPECT_EQ(host.trustedDevices[0].id, "ipad");
  EXPECT_EQ(host.trustedDevices[0].name, "Anna's iPad");
  EXPECT_EQ(host.trustedDevices[0].lastSeenAt, auth::formatTime(kNow));
  // Hellos are never restricted.
  auto hello = IncomingMessage::parse(
      R"({"type":"clientHello","payload":{"supportedProtocolVersions":[1]}})");
  EXPECT_EQ(codeOf(server.handleForSession(relay, hello).response), "");

  const std::string ts = std::to_string(kNow);
  // The empty path selects the relay path that the proof was signed for. Success marks the relay
  // session object that every send shares, which is why the same listWorkspaces call that was
  // refused at the start passes below.
  ASSERT_EQ(codeOf(send("deviceAuth",
                        protocol::encode(protocol::DeviceAuthRequest{
                            "ipad", ts, key.signProof("ipad", ts, "/relay-device-auth"), ""}))),
            "");
  EXPECT_EQ(codeOf(send("listWorkspaces", "null")), "");
}

TEST(Admission, HostInfoOmitsDevicesWithoutStoreOrDevices) {
  for (const bool withStore : {false, true}) {
    Server server(std::make_unique<workspace::Manager>(std::vector<std::string>{}), kToken,
                  withStore ? memoryStore() : nullptr);
    FakeSession local(false);
    auto message = IncomingMessage::parse(R"({"type":"request","operation":"hostInfo"})");
    const auto info = server.handleForSession(local, message).response;
    ASSERT_TRUE(info.ok.value_or(false));
    // The search runs over the raw text, so the key must be missing altogether. An empty list
    // would fail the test.
    EXPECT_EQ(info.payload.text().find("trustedDevices"), std::string::npos);
  }
}

}  // namespace
}  // namespace wendloft::server
