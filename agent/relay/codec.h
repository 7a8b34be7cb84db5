// The secure relay codec: turns a protocol message into an encrypted envelope and back, with
// keys derived from the host token and the relay context, a per-direction counter in every
// nonce, and a replay check on receipt. It also keeps what the agent must never lose across
// reconnections and restarts: a send counter that only grows and the nonces it has accepted.
// Thread-safe: seal and open may run at once from different threads; the state callback runs
// outside the codec's counter lock, one call at a time, each with state at least as new as the
// one before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "relay/aes_gcm.h"
#include "relay/codec_state.h"
#include "relay/nonce_memory.h"

namespace wendloft::relay::secure {

// The encrypted form of one message; nonce and body in URL-safe Base64 without padding.
struct Envelope {
  std::string type;
  std::string nonce;
  std::string body;

  static constexpr auto fields() {
    return std::make_tuple(protocol::field("type", &Envelope::type),
                           protocol::field("nonce", &Envelope::nonce),
                           protocol::field("body", &Envelope::body));
  }
  bool operator==(const Envelope&) const = default;
};

// Every failure of the codec; what() is the text the peer-facing log shows.
class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CodecOptions {
  // How many send counters a save reserves ahead. The state file then holds a counter no
  // lower than any sent, while saving only once per this many seals instead of after each.
  // 1 saves after every seal.
  std::uint64_t sendReservation = 1024;
  std::size_t rememberedNonces = NonceMemory::kDefaultRecent;
  std::size_t rememberedFirstNonces = NonceMemory::kDefaultStarts;
};

struct OpenResult {
  std::string plaintext;
  // True when the envelope was accepted as the first of a restarted peer (see openOrRecover).
  bool recovered = false;
};

class Codec {
 public:
  using StateHandler = std::function<void(const State&)>;

  // Builds the keys for `role` ("mac", "ipad", or empty for the legacy shared key) and takes
  // the counters and remembered nonces of `saved`. Throws CodecError with "secure relay
  // requires a token" or "unknown secure relay role".
  static std::unique_ptr<Codec> newWithState(std::string_view token, std::string_view context,
                                             std::string_view role, const State& saved,
                                             const CodecOptions& options = {});

  // Seals `plaintext` under the send key with the next counter. Throws CodecError.
  Envelope seal(std::string_view plaintext);

  // Opens an envelope: its type must be known, its nonce 12 bytes, its counter at or above the
  // window and its nonce never accepted before ("replayed secure envelope"), and it must
  // authenticate. A failure leaves the codec unchanged. Throws CodecError.
  std::string open(std::string_view type, std::string_view nonce, std::string_view body);

  // open(), and when that fails, the one recovery a restarted peer needs: an authentic
  // envelope with counter 0 whose nonce was never accepted starts a new receive window
  // (everything above it is accepted again, except nonces remembered). Sending goes on with
  // the same counter, which the restarted peer accepts. Throws the first failure otherwise.
  OpenResult openOrRecover(std::string_view type, std::string_view nonce, std::string_view body);

  // Installs the state callback and calls it at once with the current state. It is called
  // after every open and every seal that moves the reservation, before that call returns, so
  // the saved state covers everything sent and accepted. It must not call back into the codec.
  void setStateChangeHandler(StateHandler handler);
  // The light form for a saver that reads state() itself when it writes, so that no state is
  // built per message: called at the same points (instead of the state callback) with only the
  // send counter that the file must hold before the call returns.
  using ChangeHandler = std::function<void(std::uint64_t savedSend)>;
  void setChangeHandler(ChangeHandler handler);

  // Parses the peer's key share (an uncompressed P-256 point, URL-safe Base64 without padding).
  // The agent never starts a key agreement, so a valid share changes nothing. Throws CodecError.
  void applyPeerRatchetKeyShare(std::string_view share);

  State state() const;
  std::string_view envelopeType() const { return envelopeType_; }
  std::uint64_t nextSendCounterForTest() const;

 private:
  Codec(std::string_view role, std::string sharedKey, std::string sendKey, std::string recvKey,
        const State& saved, const CodecOptions& options);

  // Decrypts after the type and nonce checks; nothing when it does not authenticate.
  std::optional<std::string> decrypt(std::string_view type, std::string_view nonce,
                                     std::string_view body) WL_REQUIRES(openMu_);
  std::string accept(std::string_view type, std::string_view nonceText, std::string_view body,
                     bool recovering);
  State stateLocked() const WL_REQUIRES(mu_);
  void notify();

  // Constant after construction.
  const std::string envelopeType_;
  const std::string keySchedule_;
  const std::uint64_t sendReservation_;

  // Lock order: sealMu_ or openMu_, then notifyMu_, then mu_.
  // Seals are serialised so that a counter is never used before the save reserving it.
  mutable Mutex sealMu_;
  std::unique_ptr<AesGcm> sendAead_ WL_GUARDED_BY(sealMu_);
  std::string randomPool_ WL_GUARDED_BY(sealMu_);
  std::string sealBuffer_ WL_GUARDED_BY(sealMu_);

  // Opens are serialised (one reading thread in practice); the keys' contexts are not shared.
  mutable Mutex openMu_;
  std::unique_ptr<AesGcm> recvAead_ WL_GUARDED_BY(openMu_);    // "secure3" and "secure4"
  std::unique_ptr<AesGcm> legacyAead_ WL_GUARDED_BY(openMu_);  // "secure"

  // Orders state callbacks; held while one runs.
  mutable Mutex notifyMu_;
  StateHandler handler_ WL_GUARDED_BY(notifyMu_);
  ChangeHandler changeHandler_ WL_GUARDED_BY(notifyMu_);

  mutable Mutex mu_;
  std::uint64_t send_ WL_GUARDED_BY(mu_);
  std::uint64_t sendReserved_ WL_GUARDED_BY(mu_);  // saved as `send`
  std::uint64_t recv_ WL_GUARDED_BY(mu_);
  NonceMemory accepted_ WL_GUARDED_BY(mu_);
};

}  // namespace wendloft::relay::secure
