// Trusted device store: the two key encodings, the signed text and its time window, the file
// it keeps (format, permissions, loading) and concurrent use.
#include "auth/device_store.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/encoding.h"
#include "test_device_keys.h"

namespace wendloft::auth {
namespace {

namespace fs = std::filesystem;
using testing::TestDeviceKey;

// The fixture's clock starts at this instant, so the tests can expect exact time strings and place
// timestamps a known number of seconds away from it.
constexpr std::int64_t kNow = 1'714'555'800;  // 2024-05-01T09:30:00Z

using TempFolder = testing::TempDir;

// Reads the whole file byte for byte. A file that cannot be opened gives an empty text rather than
// an error, so a comparison with the expected text still fails.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces whatever the file held. The temporary stream closes at the end of the statement, so the
// text is in place when the function returns. The folder must exist already, as a failed open goes
// unreported.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Permission bits including setuid, setgid and sticky, so an extra one of those fails a comparison
// too. A missing path gives 0, which matches none of the modes expected below.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The clock reads `now_` through `this` at each call, so a test moves time for a store that
// already exists just by adding to `now_`. Stores are locals of the test bodies and so are gone
// before the fixture they read from.
class DeviceStoreTest : public ::testing::Test {
 protected:
  std::int64_t now_ = kNow;
  Clock clock_ = [this] { return now_; };
  TempFolder dir_;
};

TEST(DeviceTime, FormatsUtcWithWholeSecondsAndZ) {
  EXPECT_EQ(formatTime(kNow), "2024-05-01T09:30:00Z");
  EXPECT_EQ(formatTime(0), "1970-01-01T00:00:00Z");
}

TEST_F(DeviceStoreTest, BothKeyEncodingsPairAndVerify) {
  const TestDeviceKey key;
  // An uncompressed P-256 point is one prefix byte and two 32-byte coordinates: 1 + 32 + 32 = 65.
  ASSERT_EQ(key.rawPoint().size(), 65u);
  // Each encoding gets a store of its own, so the second pairing cannot lean on the key left by
  // the first.
  for (const std::string& encoded : {key.spki(), key.raw()}) {
    SCOPED_TRACE(encoded);
    DeviceStore store("", clock_);
    store.pair("ipad", "iPad", encoded);
    const std::string ts = std::to_string(kNow);
    EXPECT_TRUE(store.verify("ipad", ts, key.signProof("ipad", ts, "/ws"), "/ws"));
  }
}

// SubjectPublicKeyInfo names its curve, so a P-384 key can be told apart and used. The bare
// 65-byte point carries no curve name, which is why this test uses only the SPKI form.
TEST_F(DeviceStoreTest, AnyEcdsaCurveInSubjectPublicKeyInfoIsAccepted) {
  const TestDeviceKey key("P-384");
  DeviceStore store("", clock_);
  store.pair("mac", "Mac", key.spki());
  const std::string ts = std::to_string(kNow);
  EXPECT_TRUE(store.verify("mac", ts, key.signProof("mac", ts, "/ws"), "/ws"));
}

TEST_F(DeviceStoreTest, PairRefusesBadInput) {
  const TestDeviceKey key;
  const TestDeviceKey ed("ED25519");
  std::string padded = encoding::base64(key.spkiDer());
  ASSERT_NE(padded.find('='), std::string::npos) << "a 91-byte SPKI needs one padding character";
  // Right length and right prefix, but x = 0 and y = 0. The curve equation y² = x³ - 3x + b would
  // then need b = 0, which P-256 does not have, so only a check of the point itself can refuse
  // this key.
  std::string offCurve(65, '\0');
  offCurve[0] = 4;
  // Prefix 2 and a genuine x coordinate make a well-formed compressed point. It is refused for its
  // form, not because the point is bad.
  std::string compressed = key.rawPoint().substr(0, 33);
  compressed[0] = 2;
  // The key in front is intact, so a parser that stops at the end of the structure would accept
  // it. The case demands that the input be used up completely.
  std::string trailing = key.spkiDer() + "x";

  struct Case {
    const char* name;
    std::string id;
    std::string publicKey;
    std::string error;
  };
  // The byte in the base64 messages counts from 0 and names the first character that cannot stand:
  // in "ab!d" that is 2. In "abcde" the first four characters form a full group and the fifth,
  // alone at 4, holds too few bits for a byte. The padded key may hold a + or / before its
  // padding, so its position is searched for.
  const Case cases[] = {
      {"empty id", "", key.spki(), "device id and public key are required"},
      {"empty key", "ipad", "", "device id and public key are required"},
      {"standard base64 with padding", "ipad", padded,
       "illegal base64 data at input byte " + std::to_string(padded.find_first_of("+/="))},
      {"not base64", "ipad", "ab!d", "illegal base64 data at input byte 2"},
      {"impossible length", "ipad", "abcde", "illegal base64 data at input byte 4"},
      {"point off the curve", "ipad", encoding::base64UrlNoPad(offCurve),
       "invalid P-256 public key"},
      {"compressed point", "ipad", encoding::base64UrlNoPad(compressed),
       "invalid P-256 public key"},
      {"not an EC key", "ipad", ed.spki(), "invalid P-256 public key"},
      {"data after the key", "ipad", encoding::base64UrlNoPad(trailing),
       "invalid P-256 public key"},
      {"random bytes", "ipad", encoding::base64UrlNoPad("hello world"), "invalid P-256 public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceStore store("", clock_);
    // Only a std::runtime_error with the exact message passes. An exception of another type leaves
    // the try block and fails the test.
    try {
      store.pair(c.id, "iPad", c.publicKey);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // A refused pairing must leave no half-made entry behind.
    EXPECT_EQ(store.size(), 0u);
  }
}

TEST_F(DeviceStoreTest, SignatureRules) {
  const TestDeviceKey key;
  const TestDeviceKey other;
  // Timestamps are decimal seconds. An offset of -300 gives "1714555500", the oldest one the
  // window still takes.
  const auto ts = [](std::int64_t offset) { return std::to_string(kNow + offset); };
  const std::string now = ts(0);
  const std::string good = key.signProof("ipad", now, "/ws");
  // A separate signature over id, timestamp and path joined by newlines. The standard base64 row
  // may be accepted, so it must not reuse `good`, which the first row has already spent.
  const std::string goodDer = key.signDer("ipad\n" + now + "\n/ws");

  struct Case {
    const char* name;
    std::string id;
    std::string timestamp;
    std::string signature;
    std::string path;
    bool accepted;
  };
  // The window includes both ends: 300 seconds off passes and 301 fails, in the past and in the
  // future. The most negative 64-bit number parses, but its distance from now does not fit in 64
  // bits, so a plain subtraction would overflow. Standard base64 equals the URL-safe form only
  // without padding, + or /; a 72-byte signature, for example, gives 96 characters and no padding.
  const Case cases[] = {
      {"now", "ipad", now, good, "/ws", true},
      {"300 s old", "ipad", ts(-300), key.signProof("ipad", ts(-300), "/ws"), "/ws", true},
      {"301 s old", "ipad", ts(-301), key.signProof("ipad", ts(-301), "/ws"), "/ws", false},
      {"300 s ahead", "ipad", ts(300), key.signProof("ipad", ts(300), "/ws"), "/ws", true},
      {"301 s ahead", "ipad", ts(301), key.signProof("ipad", ts(301), "/ws"), "/ws", false},
      {"explicit plus sign", "ipad", "+" + now, key.signProof("ipad", "+" + now, "/ws"), "/ws",
       true},
      // The same instant written differently is a different signed text.
      {"leading zero signed, plain sent", "ipad", now, key.signProof("ipad", "0" + now, "/ws"),
       "/ws", false},
      {"leading zero signed and sent", "ipad", "0" + now, key.signProof("ipad", "0" + now, "/ws"),
       "/ws", true},
      {"other path", "ipad", now, good, "/relay-device-auth", false},
      {"other device's key", "ipad", now, other.signProof("ipad", now, "/ws"), "/ws", false},
      {"unknown device", "phone", now, key.signProof("phone", now, "/ws"), "/ws", false},
      {"timestamp not a number", "ipad", "soon", key.signProof("ipad", "soon", "/ws"), "/ws",
       false},
      {"timestamp with blank", "ipad", " " + now, key.signProof("ipad", " " + now, "/ws"), "/ws",
       false},
      {"timestamp with fraction", "ipad", now + ".0", key.signProof("ipad", now + ".0", "/ws"),
       "/ws", false},
      {"timestamp beyond 64 bits", "ipad", "99999999999999999999", good, "/ws", false},
      {"extreme negative timestamp", "ipad", "-9223372036854775808", good, "/ws", false},
      {"signature with padding", "ipad", now, good + "=", "/ws", false},
      // Accepted only when the standard form happens to be valid URL-safe text as well.
      {"signature in standard base64", "ipad", now, encoding::base64(goodDer), "/ws",
       encoding::base64(goodDer) == encoding::base64UrlNoPad(goodDer)},
      {"signature not base64", "ipad", now, "!!!!", "/ws", false},
      {"signature not DER", "ipad", now, encoding::base64UrlNoPad("not a signature"), "/ws", false},
      {"signature cut short", "ipad", now,
       encoding::base64UrlNoPad(goodDer.substr(0, goodDer.size() - 1)), "/ws", false},
      {"empty signature", "ipad", now, "", "/ws", false},
  };
  // One store serves all rows in order, and it takes a signature only once. A new row that expects
  // acceptance therefore needs a signature of its own.
  DeviceStore store("", clock_);
  store.pair("ipad", "iPad", key.raw());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.verify(c.id, c.timestamp, c.signature, c.path), c.accepted);
  }
}

// The same signature with s replaced by n - s: just as valid, and made without the key.
std::string malleated(const std::string& der) {
  // d2i_ECDSA_SIG moves the pointer it is given past the bytes read, so it gets this copy.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* s = BN_new();
  // Negating s modulo the group order n negates the point computed in verification. Its x
  // coordinate, the only part compared with r, stays the same, so the new pair verifies as well.
  BN_sub(s, EC_GROUP_get0_order(group), ECDSA_SIG_get0_s(sig));
  // ECDSA_SIG_set0 frees the old r and s and takes ownership of the new ones. Handing back the
  // borrowed r would leave the signature with a freed number, hence the copy; afterwards freeing
  // `sig` frees both.
  BIGNUM* r = BN_dup(ECDSA_SIG_get0_r(sig));
  ECDSA_SIG_set0(sig, r, s);
  unsigned char* out = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, and it has to be released with
  // OPENSSL_free.
  const int n = i2d_ECDSA_SIG(sig, &out);
  std::string text(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  ECDSA_SIG_free(sig);
  EC_GROUP_free(group);
  return text;
}

TEST_F(DeviceStoreTest, EachSignatureOpensOnce) {
  const TestDeviceKey key;
  const std::string ts = std::to_string(kNow);
  const std::string text = signedText("ipad", ts, "/ws");
  // The DER bytes are kept because the altered twin is made from them; base64 is applied only when
  // a row sends them.
  const std::string der = key.signDer(text);
  DeviceStore store("", clock_);
  store.pair("ipad", "iPad", key.raw());
  struct Case {
    const char* name;
    std::string id;
    std::string signature;
    bool accepted;
  };
  // The order matters: the first row spends the signature that the next two try again. The twin
  // has different bytes, so remembering the bytes as sent would let it through. The last row shows
  // that the signature is spent and not the text: ECDSA signs with a fresh random number, so
  // signing the same text again gives another signature.
  const Case cases[] = {
      {"first use", "ipad", encoding::base64UrlNoPad(der), true},
      {"the same again", "ipad", encoding::base64UrlNoPad(der), false},
      {"the same made high-s", "ipad", encoding::base64UrlNoPad(malleated(der)), false},
      {"a fresh signature of the same text", "ipad", key.sign(text), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.verify(c.id, ts, c.signature, "/ws"), c.accepted);
  }
  // Long after its window the remembered signature is gone, and the timestamp refuses it.
  now_ += 3600;
  // The proof is now 3600 seconds old against a window of 300.
  EXPECT_FALSE(store.verify("ipad", ts, encoding::base64UrlNoPad(der), "/ws"));
  const std::string later = std::to_string(now_);
  EXPECT_TRUE(store.verify("ipad", later, key.signProof("ipad", later, "/ws"), "/ws"));
}

TEST_F(DeviceStoreTest, StoredKeyThatNoLongerParsesIsRefused) {
  const std::string file = dir_.file("devices.json");
  writeText(
      file,
      R"([{"id":"ipad","name":"iPad","publicKey":"garbage!","createdAt":"","lastSeenAt":""}])");
  // Opening must succeed although the key is unusable. The bad key shows only at verification, as
  // a plain refusal and not as an exception.
  auto store = DeviceStore::open(file, clock_);
  const TestDeviceKey key;
  const std::string ts = std::to_string(kNow);
  EXPECT_FALSE(store->verify("ipad", ts, key.signProof("ipad", ts, "/ws"), "/ws"));
}

TEST_F(DeviceStoreTest, RepairingKeepsCreatedAtAndReplacesNameAndKey) {
  const TestDeviceKey first;
  const TestDeviceKey second;
  DeviceStore store(dir_.file("devices.json"), clock_);
  store.pair("ipad", "Old name", first.spki());
  now_ += 3600;
  store.pair("ipad", "New name", second.raw());

  const auto device = store.find("ipad");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->createdAt, formatTime(kNow));
  // Pairing again counts as being seen, so this time moves while `createdAt` stays.
  EXPECT_EQ(device->lastSeenAt, formatTime(kNow + 3600));
  EXPECT_EQ(device->name, "New name");
  // The key is kept in the encoding it was sent in, here the raw point in place of the earlier
  // SPKI.
  EXPECT_EQ(device->publicKey, second.raw());
  const std::string ts = std::to_string(now_);
  EXPECT_FALSE(store.verify("ipad", ts, first.signProof("ipad", ts, "/ws"), "/ws"));
  EXPECT_TRUE(store.verify("ipad", ts, second.signProof("ipad", ts, "/ws"), "/ws"));
}

TEST_F(DeviceStoreTest, AcceptedSignatureUpdatesLastSeenInMemoryAndOnDisk) {
  const TestDeviceKey key;
  const std::string file = dir_.file("devices.json");
  DeviceStore store(file, clock_);
  store.pair("ipad", "iPad", key.spki());
  now_ += 90;
  const std::string ts = std::to_string(now_);
  ASSERT_TRUE(store.verify("ipad", ts, key.signProof("ipad", ts, "/ws"), "/ws"));

  const auto list = store.list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].lastSeenAt, formatTime(kNow + 90));
  // A second store reads the file while the first is still alive, so the new time must have been
  // saved by `verify` itself and not on destruction.
  auto reopened = DeviceStore::open(file, clock_);
  EXPECT_EQ(reopened->find("ipad")->lastSeenAt, formatTime(kNow + 90));
  EXPECT_EQ(reopened->find("ipad")->createdAt, formatTime(kNow));

  // A refused proof leaves it alone.
  now_ += 90;
  // "AAAA" is valid base64 and `ts` is only 90 seconds old, so neither the decoding nor the window
  // refuses this proof: the signature does.
  EXPECT_FALSE(store.verify("ipad", ts, "AAAA", "/ws"));
  EXPECT_EQ(store.find("ipad")->lastSeenAt, formatTime(kNow + 90));
}

TEST_F(DeviceStoreTest, FileIsIndentedOwnerOnlyAndItsFolderIsCreated) {
  // Neither `home` nor the folder in it exists yet, so the save has to create two levels, and both
  // must be closed to others.
  const std::string folder = dir_.file("home/.wendloft");
  const std::string file = folder + "/trusted-devices.json";
  const TestDeviceKey key;
  DeviceStore store(file, clock_);
  store.pair("ipad<1>", "Anna's iPad & co", key.raw());

  EXPECT_EQ(readText(file),
            "[\n"
            "  {\n"
            "    \"id\": \"ipad\\u003c1\\u003e\",\n"
            "    \"name\": \"Anna's iPad \\u0026 co\",\n"
            "    \"publicKey\": \"" +
                key.raw() +
                "\",\n"
                "    \"createdAt\": \"2024-05-01T09:30:00Z\",\n"
                "    \"lastSeenAt\": \"2024-05-01T09:30:00Z\"\n"
                "  }\n"
                "]");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(dir_.file("home")), 0700u);
  // Nothing but the file itself is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(DeviceStoreTest, ExistingLooserFileBecomesOwnerOnly) {
  const std::string file = dir_.file("devices.json");
  // "null" opens as an empty store, so the later save is what has to tighten the mode.
  writeText(file, "null");
  ::chmod(file.c_str(), 0644);
  auto store = DeviceStore::open(file, clock_);
  store->pair("ipad", "iPad", TestDeviceKey().spki());
  EXPECT_EQ(modeOf(file), 0600u);
}

TEST_F(DeviceStoreTest, OpenReadsWhatPairWrote) {
  const std::string file = dir_.file("devices.json");
  const TestDeviceKey a;
  const TestDeviceKey b;
  {
    DeviceStore store(file, clock_);
    store.pair("a", "A", a.spki());
    store.pair("b", "B", b.raw());
  }
  // The first store is gone, so names and keys can come only from the file, which holds one key in
  // each encoding.
  auto store = DeviceStore::open(file, clock_);
  EXPECT_EQ(store->size(), 2u);
  const std::string ts = std::to_string(kNow);
  EXPECT_TRUE(store->verify("b", ts, b.signProof("b", ts, "/ws"), "/ws"));
  EXPECT_EQ(store->find("a")->name, "A");
}

TEST_F(DeviceStoreTest, OpenCases) {
  struct Case {
    // Also part of the file name, so it must be unique and free of slashes.
    const char* name;
    std::optional<std::string> content;  // nothing: no file at all
    bool opens;
    // Checked only for rows that open.
    std::size_t devices;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, true, 0},
      {"null", "null", true, 0},
      {"empty array", " [ ]\n", true, 0},
      {"later duplicate wins",
       R"([{"id":"x","name":"first"},{"id":"y","name":"other"},{"id":"x","name":"second"}])", true,
       2},
      {"empty file", "", false, 0},
      {"damaged", "[{\"id\":", false, 0},
      {"object instead of array", R"({"id":"x"})", false, 0},
      {"wrong field type", R"([{"id":1}])", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.file(std::string("case-") + c.name + ".json");
    if (c.content) writeText(file, *c.content);
    if (!c.opens) {
      // A missing file is a fresh start, but a file that exists and cannot be understood is an
      // error, even when it is empty. Starting with no devices there would let the next save
      // overwrite the old contents.
      EXPECT_THROW(DeviceStore::open(file, clock_), std::runtime_error);
      continue;
    }
    const auto store = DeviceStore::open(file, clock_);
    EXPECT_EQ(store->size(), c.devices);
    if (c.devices == 2) {
      EXPECT_EQ(store->find("x")->name, "second");
    }
    // Opening never writes: a missing file stays missing until the first save.
    EXPECT_EQ(fs::exists(file), c.content.has_value());
  }
}

// A folder cannot be read as a file even by root, whom a file of mode 0 would not stop, so the
// test holds whoever runs it.
TEST_F(DeviceStoreTest, UnreadableStoreIsAnErrorNamingThePath) {
  const std::string folder = dir_.file("a-folder");
  fs::create_directory(folder);
  try {
    DeviceStore::open(folder, clock_);
    ADD_FAILURE() << "opened a folder";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(folder), std::string::npos) << e.what();
  }
}

TEST_F(DeviceStoreTest, EmptyPathIsMemoryOnly) {
  auto store = DeviceStore::open("", clock_);
  store->pair("ipad", "iPad", TestDeviceKey().spki());
  EXPECT_EQ(store->size(), 1u);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(DeviceStoreTest, FailedSaveIsReportedButTheDeviceStaysPaired) {
  // With a regular file in the middle of the path the folder can never be created, so every save
  // of this store fails.
  writeText(dir_.file("blocker"), "a file where a folder should be");
  DeviceStore store(dir_.file("blocker/devices.json"), clock_);
  const TestDeviceKey key;
  // The device enters the table before the save is tried, so a caller that catches this error has
  // a paired device that a restart would forget.
  EXPECT_THROW(store.pair("ipad", "iPad", key.spki()), std::runtime_error);
  EXPECT_EQ(store.size(), 1u);
  const std::string ts = std::to_string(kNow);
  // A failed save of the last-seen time does not refuse a good proof.
  EXPECT_TRUE(store.verify("ipad", ts, key.signProof("ipad", ts, "/ws"), "/ws"));
}

// Pairings and proofs from many threads at once (each of them saving): the table stays whole and
// the file left behind holds every device.
TEST_F(DeviceStoreTest, ConcurrentPairAndVerifyKeepEveryDevice) {
  const std::string file = dir_.file("devices.json");
  DeviceStore store(file, clock_);
  // Signing happens in all threads with this one key. They also share `now_` through the clock,
  // which is free of races only because nothing here changes it after the threads start.
  const TestDeviceKey key;
  store.pair("known", "Known", key.spki());
  const std::string ts = std::to_string(kNow);

  constexpr int kThreads = 8;
  constexpr int kPerThread = 6;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, since the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        store.pair("dev-" + std::to_string(t) + "-" + std::to_string(i), "D", key.raw());
        // All threads prove the same text, so each call must sign anew: a shared signature would
        // be refused from its second use on.
        if (!store.verify("known", ts, key.signProof("known", ts, "/ws"), "/ws")) ++refused;
        (void)store.list();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(store.size(), 1u + kThreads * kPerThread);
  // 8 threads with 6 devices each plus the known one make 49. If an older copy of the table were
  // saved over a newer one at the end, the count in memory would still be right and only this one
  // would fall short.
  EXPECT_EQ(DeviceStore::open(file, clock_)->size(), 1u + kThreads * kPerThread);
}

}  // namespace
}  // namespace wendloft::auth
