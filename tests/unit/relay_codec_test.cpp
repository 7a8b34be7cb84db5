// Secure relay codec: round trips under each key schedule, tampered and truncated envelopes,
// the replay window and remembered nonces, recovery from a restarted peer, the saved state
// (file, reservation of send counters, restarts) and peer key shares. Interop with an
// independent implementation is in tests/e2e/test_relay_codec_interop.py.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "common/encoding.h"
#include "relay/codec.h"
#include "relay/key_schedule.h"
#include "test_support.h"

namespace wendloft::relay::secure {
namespace {

// Both ends in these tests are built with this one token and context, so the role, the schedule
// and the counters are what differ between two codecs.
constexpr std::string_view kToken = "host-token";
const std::string kContext = relayContext("session-1");

// Each call gives an independent codec. Two calls with the same role derive the same keys but keep
// separate counters and windows, which is how the tests stand in for a peer that restarts. With no
// saved state, sending starts at counter 0.
std::unique_ptr<Codec> make(std::string_view role, const State& saved = {},
                            const CodecOptions& options = {}) {
  return Codec::newWithState(kToken, kContext, role, saved, options);
}

// Dereferences the decoded result without a check, so pass it only text known to be valid unpadded
// base64url.
std::string bytesOf(std::string_view text) { return *encoding::base64UrlNoPadDecode(text); }

// Reads the counter back from bytes 4 to 11 of the nonce, most significant byte first. If the last
// two bytes are 1 and 2 and the rest are zero, the loop ends with (1 << 8) | 2 = 258. The nonce
// must decode to at least 12 bytes.
std::uint64_t counterOf(const Envelope& e) {
  const std::string nonce = bytesOf(e.nonce);
  std::uint64_t counter = 0;
  // Without the cast, a byte of 0x80 or more could be a negative char, and the OR would then set
  // all the higher bits of the counter.
  for (std::size_t i = 4; i < 12; ++i)
    counter = (counter << 8) | static_cast<unsigned char>(nonce[i]);
  return counter;
}

// An envelope as a peer with `role` sealing with `counter` would send it.
Envelope sealAt(std::string_view role, std::uint64_t counter, std::string_view plaintext) {
  // The saved send counter is the one the next seal uses. The schedule has to be named: a saved
  // state with another schedule makes a "mac" or "ipad" codec start again from 0, and the
  // requested counter would be lost.
  auto peer = make(role, State{counter, 0, std::string(kDirectionalSchedule)});
  return peer->seal(plaintext);
}

// Returns the message of a CodecError, or an empty string when nothing is thrown. Other exception
// types pass through and fail the calling test.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CodecError& e) {
    return e.what();
  }
  return "";
}

TEST(RelayCodec, RoundTripsAcrossSchedulesAndRoles) {
  struct Case {
    std::string_view sealRole, openRole;
    std::string_view type;  // "" keeps the sealed type
    bool opens;
  };
  // The named roles seal with one key per direction, so a codec cannot open what its own role
  // sealed. The type picks the key that is tried: "secure" means the shared key under every role,
  // while "secure3" and "secure4" mean the receive key in use.
  const Case cases[] = {
      {"mac", "ipad", "", true},
      {"ipad", "mac", "", true},
      {"", "", "", true},
      {"", "mac", "", true},  // "secure" uses the shared key
      {"", "ipad", "", true},
      {"mac", "mac", "", false},
      {"ipad", "ipad", "", false},
      {"mac", "", "", false},
      {"ipad", "mac", "secure4", true},  // the receive key in use
      {"ipad", "mac", "secure", false},  // the shared key is not the directional one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sealRole) + " -> " + std::string(c.openRole) + " " +
                 std::string(c.type));
    auto sender = make(c.sealRole);
    auto receiver = make(c.openRole);
    Envelope e = sender->seal("{\"id\":\"1\"}");
    EXPECT_EQ(e.type, c.sealRole.empty() ? "secure" : "secure3");
    // The type is rewritten after sealing, so nonce and ciphertext stay as they were and only the
    // choice of key changes.
    if (!c.type.empty()) e.type = c.type;
    if (c.opens) {
      EXPECT_EQ(receiver->open(e.type, e.nonce, e.body), "{\"id\":\"1\"}");
    } else {
      EXPECT_EQ(errorOf([&] { receiver->open(e.type, e.nonce, e.body); }),
                "message authentication failed");
    }
  }
}

TEST(RelayCodec, NoncesCarryTheCounterAfterFreshRandomBytes) {
  auto codec = make("mac");
  std::vector<std::string> prefixes;
  for (std::uint64_t i = 0; i < 3; ++i) {
    const Envelope e = codec->seal("m");
    EXPECT_EQ(counterOf(e), i);
    EXPECT_EQ(bytesOf(e.nonce).size(), 12u);
    // The one-byte plaintext stays one byte, and the 16-byte authentication tag follows it.
    EXPECT_EQ(bytesOf(e.body).size(), 1u + 16u);
    prefixes.push_back(bytesOf(e.nonce).substr(0, 4));
  }
  // Fresh prefixes keep nonces apart when a restarted codec counts from 0 again with the same
  // keys. Two equal 4-byte prefixes in a row would be a chance of 1 in 2^32.
  EXPECT_NE(prefixes[0], prefixes[1]);
  EXPECT_NE(prefixes[1], prefixes[2]);
}

TEST(RelayCodec, BadEnvelopesAreRefusedAndChangeNothing) {
  const Envelope good = sealAt("ipad", 3, "hello");
  const std::string nonce = bytesOf(good.nonce);
  const std::string body = bytesOf(good.body);
  // A negative position counts from the end: with -1, the unsigned sum s.size() + at wraps round
  // to the last index.
  const auto flip = [](std::string s, int at) {
    s[at < 0 ? s.size() + at : at] ^= 0x01;
    return encoding::base64UrlNoPad(s);
  };
  struct Case {
    const char* what;
    Envelope envelope;
    std::string error;
  };
  // The counter bit turns 3 into 2, which is still inside the fresh window, so the refusal has to
  // come from authentication and not from the replay check. A 12-byte nonce encodes to exactly 16
  // characters, so the first padding sign is the illegal byte 16.
  const Case cases[] = {
      {"unknown type", {"secure2", good.nonce, good.body}, "invalid secure envelope"},
      {"empty type", {"", good.nonce, good.body}, "invalid secure envelope"},
      {"body bit", {good.type, good.nonce, flip(body, 0)}, "message authentication failed"},
      {"tag bit", {good.type, good.nonce, flip(body, -1)}, "message authentication failed"},
      {"prefix bit", {good.type, flip(nonce, 0), good.body}, "message authentication failed"},
      {"counter bit", {good.type, flip(nonce, -1), good.body}, "message authentication failed"},
      {"body cut by a byte",
       {good.type, good.nonce, encoding::base64UrlNoPad(body.substr(0, body.size() - 1))},
       "message authentication failed"},
      {"body shorter than a tag",
       {good.type, good.nonce, encoding::base64UrlNoPad(body.substr(0, 15))},
       "message authentication failed"},
      {"empty body", {good.type, good.nonce, ""}, "message authentication failed"},
      {"short nonce",
       {good.type, encoding::base64UrlNoPad(nonce.substr(0, 11)), good.body},
       "invalid nonce size"},
      {"long nonce",
       {good.type, encoding::base64UrlNoPad(nonce + "x"), good.body},
       "invalid nonce size"},
      {"empty nonce", {good.type, "", good.body}, "invalid nonce size"},
      {"nonce not base64",
       {good.type, "AAAA*AAAAAAAAAAA", good.body},
       "illegal base64 data at input byte 4"},
      {"padded nonce",
       {good.type, good.nonce + "==", good.body},
       "illegal base64 data at input byte 16"},
      {"body not base64", {good.type, good.nonce, "ab/c"}, "illegal base64 data at input byte 2"},
  };
  // One codec takes all the bad envelopes in turn, so a change left behind by one of them would
  // show in a later check.
  auto codec = make("mac");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(
        errorOf([&] { codec->openOrRecover(c.envelope.type, c.envelope.nonce, c.envelope.body); }),
        c.error);
    EXPECT_EQ(codec->state().recv, 0u);
  }
  // The untouched envelope still opens after all the refusals, which shows that its nonce was not
  // remembered when altered copies failed. Counter 3 then moves the window to 4.
  EXPECT_EQ(codec->open(good.type, good.nonce, good.body), "hello");
  EXPECT_EQ(codec->state().recv, 4u);
}

TEST(RelayCodec, WindowMovesUpAndNothingOpensTwice) {
  // recv is the lowest counter still accepted. Opening 5 sets it to 6 and opening 9 sets it to 10,
  // so 7 is refused although it was never opened: envelopes that arrive late are lost, not
  // reordered.
  auto codec = make("mac");
  const Envelope five = sealAt("ipad", 5, "5"), nine = sealAt("ipad", 9, "9"),
                 seven = sealAt("ipad", 7, "7");
  EXPECT_EQ(codec->open(five.type, five.nonce, five.body), "5");
  EXPECT_EQ(codec->open(nine.type, nine.nonce, nine.body), "9");
  EXPECT_EQ(errorOf([&] { codec->open(seven.type, seven.nonce, seven.body); }),
            "replayed secure envelope");
  EXPECT_EQ(errorOf([&] { codec->open(nine.type, nine.nonce, nine.body); }),
            "replayed secure envelope");
  EXPECT_EQ(codec->state().recv, 10u);
  // One window for every type: a "secure" envelope below it is refused too.
  const Envelope legacy = make("")->seal("old");
  EXPECT_EQ(errorOf([&] { codec->open(legacy.type, legacy.nonce, legacy.body); }),
            "replayed secure envelope");
}

TEST(RelayCodec, RecoveryOnlyFromAFreshCounterZero) {
  auto codec = make("mac");
  auto firstRun = make("ipad");
  std::vector<Envelope> old;
  for (int i = 0; i < 4; ++i) old.push_back(firstRun->seal("run1"));
  // Counters 0 to 3 are opened here, which leaves the window at 4.
  for (const auto& e : old) codec->open(e.type, e.nonce, e.body);
  // Two replies move the send counter to 2, so the last check of this test can tell a counter that
  // was kept from one that was reset by the recovery.
  for (int i = 0; i < 2; ++i) codec->seal("reply");

  // Neither the earlier run's first envelope nor a later counter below the window recovers.
  EXPECT_EQ(errorOf([&] { codec->openOrRecover(old[0].type, old[0].nonce, old[0].body); }),
            "replayed secure envelope");
  // This nonce is new to the codec, so the nonzero counter is what rules out recovery.
  const Envelope lateCounter = sealAt("ipad", 1, "x");
  EXPECT_EQ(
      errorOf([&] { codec->openOrRecover(lateCounter.type, lateCounter.nonce, lateCounter.body); }),
      "replayed secure envelope");
  // A forged first envelope is not authentic: the first failure is reported.
  Envelope forged = make("mac")->seal("forged");  // sealed with the wrong direction's key
  // The borrowed nonce has counter 0 and was not seen before, so the envelope looks like a restart
  // until its body fails to authenticate. The error reported is then the replay error from the
  // first attempt.
  forged.nonce = sealAt("ipad", 0, "").nonce;
  EXPECT_EQ(errorOf([&] { codec->openOrRecover(forged.type, forged.nonce, forged.body); }),
            "replayed secure envelope");
  EXPECT_EQ(codec->state().recv, 4u);

  // A new codec for the same role has the same keys and counter 0 again, but a new random prefix.
  // That prefix sets its first envelope apart from old[0].
  auto restarted = make("ipad");
  const Envelope start = restarted->seal("run2");
  // Plain open() refuses the very envelope that openOrRecover() accepts next, so recovery happens
  // only where the caller asks for it.
  EXPECT_EQ(errorOf([&] { codec->open(start.type, start.nonce, start.body); }),
            "replayed secure envelope");
  const OpenResult recovered = codec->openOrRecover(start.type, start.nonce, start.body);
  EXPECT_EQ(recovered.plaintext, "run2");
  EXPECT_TRUE(recovered.recovered);
  // Recovery moves the window back from 4 to 1, just past the counter 0 that was accepted.
  EXPECT_EQ(codec->state().recv, 1u);
  // With the window at 1, the old counters 1 to 3 are inside it again, so their remembered nonces
  // are what refuses them. Counter 0 is below the window, and its remembered nonce keeps it from
  // starting another recovery.
  for (const auto& e : old) {
    EXPECT_EQ(errorOf([&] { codec->openOrRecover(e.type, e.nonce, e.body); }),
              "replayed secure envelope");
  }
  const Envelope next = restarted->seal("run2 again");
  EXPECT_FALSE(codec->openOrRecover(next.type, next.nonce, next.body).recovered);
  // The agent's own counter goes on: the restarted peer accepts anything at or above its window.
  EXPECT_EQ(counterOf(codec->seal("reply")), 2u);
}

TEST(RelayCodec, RememberedNoncesAreBoundedButFirstEnvelopesKeptApart) {
  // Of the five envelopes opened below, the general list keeps the nonces of counters 3 and 4. The
  // nonce with counter 0 goes to the list of first nonces, where later traffic cannot push it out.
  auto codec = make("mac", {}, {.rememberedNonces = 2, .rememberedFirstNonces = 2});
  auto firstRun = make("ipad");
  std::vector<Envelope> old;
  for (int i = 0; i < 5; ++i) old.push_back(firstRun->seal("run1"));
  for (const auto& e : old) codec->open(e.type, e.nonce, e.body);
  const State saved = codec->state();
  EXPECT_EQ(bytesOf(saved.acceptedNonces).size(), 2u * 12u);
  EXPECT_EQ(bytesOf(saved.acceptedFirstNonces).size(), 12u);

  // The earlier run's first envelope stays remembered however long that run was.
  EXPECT_EQ(errorOf([&] { codec->openOrRecover(old[0].type, old[0].nonce, old[0].body); }),
            "replayed secure envelope");
  const Envelope start = make("ipad")->seal("run2");
  ASSERT_TRUE(codec->openOrRecover(start.type, start.nonce, start.body).recovered);
  // The two most recent stay refused; older ones fall out of the bound.
  for (int i : {3, 4}) {
    EXPECT_EQ(errorOf([&] { codec->open(old[i].type, old[i].nonce, old[i].body); }),
              "replayed secure envelope");
  }
  // Counter 2 is above the window and its nonce has left the list of two, so it opens again. After
  // a recovery, the bound decides how far back old envelopes are still recognised.
  EXPECT_EQ(codec->open(old[2].type, old[2].nonce, old[2].body), "run1");
}

TEST(RelayCodec, ConstructionErrorsAndSavedSchedules) {
  EXPECT_EQ(errorOf([] { Codec::newWithState("", kContext, "mac", {}); }),
            "secure relay requires a token");
  EXPECT_EQ(errorOf([] { Codec::newWithState(kToken, kContext, "server", {}); }),
            "unknown secure relay role");
  // Both arguments are wrong here, and the token error shows that the token is checked before the
  // role.
  EXPECT_EQ(errorOf([] { Codec::newWithState("", kContext, "server", {}); }),
            "secure relay requires a token");

  // The envelope has counter 0, so it meets both kinds of case below. With recv at 0 it is inside
  // the window, and with recv at 9 it would qualify for recovery; in both, its remembered nonce is
  // what refuses it.
  const Envelope remembered = sealAt("", 0, "legacy");
  const std::string nonces = encoding::base64UrlNoPad(bytesOf(remembered.nonce));
  struct Case {
    std::string_view role, schedule;
    std::uint64_t send, recv;
    std::string_view type, keySchedule;
  };
  // A "mac" or "ipad" codec keeps the saved counters 7 and 9 only when the saved schedule is the
  // directional one, and otherwise starts from 0. The codec without a role keeps them in both of
  // its cases.
  const Case cases[] = {
      {"mac", "secure-relay-v3-directional", 7, 9, "secure3", "secure-relay-v3-directional"},
      {"mac", "legacy", 0, 0, "secure3", "secure-relay-v3-directional"},
      {"mac", "secure-relay-v4-ratchet", 0, 0, "secure3", "secure-relay-v3-directional"},
      {"ipad", "", 0, 0, "secure3", "secure-relay-v3-directional"},
      {"", "secure-relay-v3-directional", 7, 9, "secure", "legacy"},
      {"", "", 7, 9, "secure", "legacy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " from " + std::string(c.schedule));
    auto codec = make(c.role, State{7, 9, std::string(c.schedule), "", nonces});
    const State s = codec->state();
    EXPECT_EQ(s.send, c.send);
    EXPECT_EQ(s.recv, c.recv);
    EXPECT_EQ(s.keySchedule, c.keySchedule);
    EXPECT_EQ(codec->envelopeType(), c.type);
    // Remembered nonces survive a change of schedule: "secure" opens under every one.
    EXPECT_EQ(
        errorOf([&] { codec->openOrRecover(remembered.type, remembered.nonce, remembered.body); }),
        "replayed secure envelope");
  }
}

TEST(RelayCodec, StateHandlerSeesEverySavedChangeInOrder) {
  std::vector<State> seen;
  // With a reservation of 3, the seal at counter 0 first saves send = 3, which covers counters 0
  // to 2. The seal at 3 saves 6 and the seal at 6 saves 9. A restart from the saved 9 skips
  // counters 7 and 8 instead of risking a reused one.
  auto codec = make("mac", {}, {.sendReservation = 3});
  codec->setStateChangeHandler([&](const State& s) { seen.push_back(s); });
  ASSERT_EQ(seen.size(), 1u);  // called at once
  EXPECT_EQ(seen.back().send, 0u);

  // Every counter handed out is below the `send` saved before the seal returned.
  for (int i = 0; i < 7; ++i) {
    const std::uint64_t counter = counterOf(codec->seal("m"));
    EXPECT_LT(counter, seen.back().send);
  }
  EXPECT_EQ(seen.size(), 1u + 3u);  // reservations at counters 0, 3 and 6
  EXPECT_EQ(seen.back().send, 9u);

  const Envelope in = sealAt("ipad", 4, "x");
  codec->open(in.type, in.nonce, in.body);
  // Unlike a seal, an accepted envelope is saved each time: the window and the nonce must survive
  // a restart for the replay check to hold.
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.back().recv, 5u);
  EXPECT_EQ(seen.back().acceptedNonces, encoding::base64UrlNoPad(bytesOf(in.nonce)));

  // A failed open changes nothing and saves nothing; a throwing handler fails nothing.
  EXPECT_FALSE(errorOf([&] { codec->open(in.type, in.nonce, in.body); }).empty());
  EXPECT_EQ(seen.size(), 5u);
  // Setting a handler calls it at once, so the throwing handler already runs on this line, and an
  // exception that got out would end the test here.
  codec->setStateChangeHandler([](const State&) { throw std::runtime_error("disk full"); });
  EXPECT_NO_THROW(codec->seal("m"));
}

TEST(RelayCodec, RestartFromSavedStateNeverReusesOrReaccepts) {
  testing::TempDir dir;
  const std::string path = dir / "relay/codec-state.json";
  // The file does not exist yet, so loadState() gives an empty state and the codec starts from 0.
  auto codec = make("mac", loadState(path), {.sendReservation = 4});
  codec->setStateChangeHandler([&](const State& s) { saveState(path, s); });

  std::uint64_t highestSent = 0;
  // Counters 0 to 5 are used. With a reservation of 4, the file holds send = 4 after the first
  // seal and 8 after the fifth.
  for (int i = 0; i < 6; ++i) highestSent = counterOf(codec->seal("m"));
  auto peer = make("ipad");
  std::vector<Envelope> accepted;
  for (int i = 0; i < 3; ++i) {
    accepted.push_back(peer->seal("p"));
    codec->open(accepted.back().type, accepted.back().nonce, accepted.back().body);
  }
  // The process dies here without a word: the codec is simply dropped.
  codec.reset();

  auto restarted = make("mac", loadState(path), {.sendReservation = 4});
  // The new codec starts at the saved 8, above the highest counter used, 5. Counters 6 and 7 are
  // given up.
  EXPECT_GT(counterOf(restarted->seal("after")), highestSent);
  // These go through openOrRecover() because counter 0 below the window could pass for a restarted
  // peer; the nonce read from the file prevents it.
  for (const auto& e : accepted) {
    EXPECT_EQ(errorOf([&] { restarted->openOrRecover(e.type, e.nonce, e.body); }),
              "replayed secure envelope");
  }
  // The peer did not restart, so its counter 3 meets the saved window of 3 exactly and needs no
  // recovery.
  const Envelope next = peer->seal("next");
  EXPECT_EQ(restarted->open(next.type, next.nonce, next.body), "next");
}

TEST(RelayCodec, StateFile) {
  testing::TempDir dir;
  const std::string path = dir / "nested/state.json";
  const State state{1030, 12, "secure-relay-v3-directional", "AAAAAAAAAAAAAAAA", ""};
  ASSERT_TRUE(saveState(path, state));
  // The exact text matters because the file is read by later runs. The empty list of first nonces
  // is left out and not written as an empty string.
  EXPECT_EQ(
      testing::readFile(path),
      R"({"send":1030,"recv":12,"keySchedule":"secure-relay-v3-directional","acceptedNonces":"AAAAAAAAAAAAAAAA"})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(loadState(path), state);
  EXPECT_TRUE(saveState("", state));

  struct Case {
    const char* content;
    State expected;
  };
  // Keys match whatever their case, unknown keys are ignored and a missing schedule loads as
  // empty. One invalid value discards the whole file: with send = -1, the valid recv = 4 is
  // dropped as well.
  const Case cases[] = {
      {R"({"send":3,"recv":4,"keySchedule":"legacy"})", {3, 4, "legacy"}},  // an older agent's file
      {R"({"Send":3,"recv":4,"future":[1]})", {3, 4, ""}},
      {R"({"send":-1,"recv":4})", {}},
      {R"({"send":"3"})", {}},
      {"not json", {}},
      {"", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    testing::writeFile(path, c.content);
    EXPECT_EQ(loadState(path), c.expected);
  }
  EXPECT_EQ(loadState(dir / "missing.json"), State{});
  EXPECT_EQ(loadState(""), State{});
  // Remembered nonces that are not whole nonces are ignored; the counters still hold.
  auto codec = make("mac", State{5, 6, "secure-relay-v3-directional", "AAAA", "not base64!"});
  EXPECT_EQ(codec->state().recv, 6u);
  EXPECT_EQ(codec->state().acceptedNonces, "");
}

TEST(RelayCodec, ConcurrentSealsAndOpensSaveMonotonicState) {
  auto codec = make("mac", {}, {.sendReservation = 8});
  std::mutex mu;
  std::vector<State> seen;
  // The states must reach the handler in the order in which they arose. Otherwise a handler that
  // writes a file could replace a newer state with an older one, and counters could be used again
  // after a restart.
  codec->setStateChangeHandler([&](const State& s) {
    std::lock_guard lock(mu);
    seen.push_back(s);
  });
  auto peer = make("ipad");
  std::vector<Envelope> incoming;
  // Sealing all the input beforehand leaves only opens on this thread, so they overlap with the
  // seals on the other one.
  for (int i = 0; i < 200; ++i) incoming.push_back(peer->seal("in"));
  std::vector<std::uint64_t> sent;
  std::thread sealer([&] {
    for (int i = 0; i < 200; ++i) sent.push_back(counterOf(codec->seal("out")));
  });
  for (const auto& e : incoming) codec->open(e.type, e.nonce, e.body);
  // Until this join, sent belongs to the sealing thread alone and must not be read.
  sealer.join();
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_LE(seen[i - 1].send, seen[i].send);
    EXPECT_LE(seen[i - 1].recv, seen[i].recv);
  }
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], i);
  EXPECT_EQ(seen.back().recv, 200u);
  // Reservations of 8 are made at counters 0, 8 and so on up to 192, so the last one covers
  // counter 199.
  EXPECT_GE(seen.back().send, 200u);
}

// A fresh P-256 public key as an uncompressed point.
std::string p256Point() {
  // EXPECT is used because the ASSERT macros need a function that returns void.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  EXPECT_NE(key, nullptr);
  // An uncompressed P-256 point is a tag byte followed by 32 bytes each for X and Y.
  unsigned char buffer[65];
  std::size_t size = 0;
  EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", buffer, sizeof buffer, &size);
  EVP_PKEY_free(key);
  return std::string(reinterpret_cast<char*>(buffer), size);
}

TEST(RelayCodec, PeerKeyShares) {
  const std::string point = p256Point();
  ASSERT_EQ(point.size(), 65u);
  std::string offCurve = point;
  // Changing the lowest bit of Y while X stays the same takes the point off the curve but leaves
  // tag and length valid, so the curve equation itself has to be checked.
  offCurve.back() ^= 0x01;
  // The same point compressed: the parity of Y in the tag, then X.
  const std::string compressed = static_cast<char>(0x02 | (point.back() & 1)) + point.substr(1, 32);
  struct Case {
    const char* what;
    std::string share;
    std::string error;
  };
  // Decoding comes first: the share with "+" reports the base64 error at index 2, while shares
  // that decode to something else than a valid uncompressed point share one message.
  const Case cases[] = {
      {"valid point", encoding::base64UrlNoPad(point), ""},
      {"off the curve", encoding::base64UrlNoPad(offCurve), "invalid P-256 public key"},
      {"infinity", encoding::base64UrlNoPad(std::string(1, '\0')), "invalid P-256 public key"},
      {"short", encoding::base64UrlNoPad(point.substr(0, 64)), "invalid P-256 public key"},
      {"long", encoding::base64UrlNoPad(point + "x"), "invalid P-256 public key"},
      {"compressed", encoding::base64UrlNoPad(compressed), "invalid P-256 public key"},
      {"all zero", encoding::base64UrlNoPad("\x04" + std::string(64, '\0')),
       "invalid P-256 public key"},
      {"empty", "", "invalid P-256 public key"},
      {"standard alphabet", "ab+d", "illegal base64 data at input byte 2"},
  };
  auto codec = make("mac");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorOf([&] { codec->applyPeerRatchetKeyShare(c.share); }), c.error);
  }
  // The list includes a valid share, so this also shows that accepting one leaves the envelope
  // type and the schedule as they were.
  EXPECT_EQ(codec->envelopeType(), "secure3");
  EXPECT_EQ(codec->state().keySchedule, "secure-relay-v3-directional");
}

}  // namespace
}  // namespace wendloft::relay::secure
