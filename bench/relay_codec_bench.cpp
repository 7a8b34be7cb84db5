// Sealing and opening through the secure relay codec against OpenSSL's own AES-256-GCM on the
// same sizes (a context keyed once, output into a ready buffer: the limit), for a short request
// (136 bytes) and a 16 KiB message. Also the cost of what the codec keeps for restarts: encoding
// its state with the remembered nonces after every open, and one atomic save of that state.
// bench/relay_codec_ratios.py runs it and prints each codec figure as a share of its limit.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "relay/codec.h"
#include "relay/key_schedule.h"

namespace {

using wendloft::relay::secure::Codec;
using wendloft::relay::secure::Envelope;
using wendloft::relay::secure::State;

constexpr std::size_t kBatch = 1024;
const std::string kContext = wendloft::relay::secure::relayContext("bench-session");

std::string message(std::size_t size) {
  std::string text =
      "{\"type\":\"request\",\"requestId\":\"r1\",\"operation\":\"readTree\",\"payload\":{";
  text.resize(size, 'x');
  return text;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// The limit: one GCM seal per message with the key already set, nothing else.
void BM_OpenSslSeal(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string plaintext = message(size);
  unsigned char key[32], nonce[12];
  RAND_bytes(key, sizeof key);
  RAND_bytes(nonce, sizeof nonce);
  CipherCtx c;
  EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
  std::vector<unsigned char> out(size + 16);
  for (auto _ : state) {
    int len = 0, tail = 0;
    ++nonce[11];
    EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(c.ctx, out.data(), &len,
                      reinterpret_cast<const unsigned char*>(plaintext.data()),
                      static_cast<int>(size));
    EVP_EncryptFinal_ex(c.ctx, out.data() + len, &tail);
    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + size);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void BM_OpenSslOpen(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string plaintext = message(size);
  unsigned char key[32], nonce[12];
  RAND_bytes(key, sizeof key);
  RAND_bytes(nonce, sizeof nonce);
  CipherCtx enc, dec;
  EVP_EncryptInit_ex(enc.ctx, EVP_aes_256_gcm(), nullptr, key, nonce);
  std::vector<unsigned char> sealed(size + 16), out(size);
  int len = 0, tail = 0;
  EVP_EncryptUpdate(enc.ctx, sealed.data(), &len,
                    reinterpret_cast<const unsigned char*>(plaintext.data()),
                    static_cast<int>(size));
  EVP_EncryptFinal_ex(enc.ctx, sealed.data() + len, &tail);
  EVP_CIPHER_CTX_ctrl(enc.ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + size);
  EVP_DecryptInit_ex(dec.ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
  for (auto _ : state) {
    EVP_DecryptInit_ex(dec.ctx, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(dec.ctx, out.data(), &len, sealed.data(), static_cast<int>(size));
    EVP_CIPHER_CTX_ctrl(dec.ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + size);
    if (EVP_DecryptFinal_ex(dec.ctx, out.data() + len, &tail) != 1) state.SkipWithError("tag");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

// The codec from plaintext to envelope texts: nonce, counter, encryption and Base64.
void BM_CodecSeal(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string plaintext = message(size);
  auto codec = Codec::newWithState("bench-token", kContext, "mac", {});
  for (auto _ : state) {
    Envelope e = codec->seal(plaintext);
    benchmark::DoNotOptimize(e.body.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

// The codec from envelope texts to plaintext: window, remembered nonces, Base64, decryption.
// Envelopes are made in untimed batches, since none opens twice. With `withState`, a state
// callback encodes the saved form (counters and remembered nonces) after each open, as the
// relay connection's save does before writing the file.
void openBench(benchmark::State& state, bool withState) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string plaintext = message(size);
  auto peer = Codec::newWithState("bench-token", kContext, "ipad", {});
  auto codec = Codec::newWithState("bench-token", kContext, "mac", {});
  std::size_t encoded = 0;
  if (withState) {
    codec->setStateChangeHandler([&](const State& s) {
      encoded = wendloft::relay::secure::encodeState(s).size();
      benchmark::DoNotOptimize(encoded);
    });
  }
  std::vector<Envelope> batch;
  std::size_t next = kBatch;
  // Fill the remembered nonces first, so the figure is for a codec in its steady state.
  for (std::size_t i = 0; i < 2 * kBatch; ++i) {
    const Envelope e = peer->seal("warm");
    codec->open(e.type, e.nonce, e.body);
  }
  for (auto _ : state) {
    if (next == batch.size() || batch.empty()) {
      state.PauseTiming();
      batch.clear();
      for (std::size_t i = 0; i < kBatch; ++i) batch.push_back(peer->seal(plaintext));
      next = 0;
      state.ResumeTiming();
    }
    const Envelope& e = batch[next++];
    std::string opened = codec->open(e.type, e.nonce, e.body);
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  if (withState) state.counters["stateBytes"] = static_cast<double>(encoded);
}

void BM_CodecOpen(benchmark::State& state) { openBench(state, false); }
void BM_CodecOpenWithStateEncode(benchmark::State& state) { openBench(state, true); }

// One atomic save of a full state (1,024 + 64 remembered nonces) in the temporary folder:
// what writing after every seal would cost, and what each open costs when a path is set.
void BM_SaveFullState(benchmark::State& state) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/wendloft-bench-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  auto peer = Codec::newWithState("bench-token", kContext, "ipad", {});
  auto codec = Codec::newWithState("bench-token", kContext, "mac", {});
  for (std::size_t i = 0; i < 2 * kBatch; ++i) {
    const Envelope e = i % 1000 == 0
                           ? Codec::newWithState("bench-token", kContext, "ipad", {})->seal("start")
                           : peer->seal("warm");
    codec->openOrRecover(e.type, e.nonce, e.body);
  }
  const State full = codec->state();
  const std::string path = folder + "/codec-state.json";
  for (auto _ : state) {
    if (!wendloft::relay::secure::saveState(path, full)) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["stateBytes"] =
      static_cast<double>(wendloft::relay::secure::encodeState(full).size());
  std::filesystem::remove_all(folder);
}

BENCHMARK(BM_OpenSslSeal)->Arg(136)->Arg(16384);
BENCHMARK(BM_CodecSeal)->Arg(136)->Arg(16384);
BENCHMARK(BM_OpenSslOpen)->Arg(136)->Arg(16384);
BENCHMARK(BM_CodecOpen)->Arg(136)->Arg(16384);
BENCHMARK(BM_CodecOpenWithStateEncode)->Arg(136)->Arg(16384);
BENCHMARK(BM_SaveFullState)->UseRealTime();

}  // namespace
