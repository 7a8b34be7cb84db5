#include "relay/codec.h"

#include <algorithm>
#include <limits>

#include "common/encoding.h"
#include "common/p256_point.h"
#include "platform/random.h"
#include "relay/key_schedule.h"

namespace wendloft::relay::secure {
namespace {

constexpr std::size_t kRandomPrefixSize = 4;
// Random nonce prefixes are drawn from the system's generator a page at a time: a call per
// seal would cost more than sealing a short message.
constexpr std::size_t kRandomPoolSize = 4096;

constexpr std::size_t kKeptSealBuffer = 1 << 20;

constexpr std::string_view kReplayed = "replayed secure envelope";

bool knownType(std::string_view type) {
  return type == kLegacyType || type == kDirectionalType || type == kRatchetType;
}

std::string decodeBase64(std::string_view text) {
  std::size_t bad = 0;
  auto bytes = encoding::base64UrlNoPadDecode(text, &bad);
  if (!bytes) throw CodecError("illegal base64 data at input byte " + std::to_string(bad));
  return std::move(*bytes);
}

std::uint64_t counterOf(std::string_view nonce) {
  std::uint64_t counter = 0;
  for (std::size_t i = kRandomPrefixSize; i < kNonceSize; ++i) {
    counter = (counter << 8) | static_cast<unsigned char>(nonce[i]);
  }
  return counter;
}

void appendCounter(std::string& nonce, std::uint64_t counter) {
  for (int shift = 56; shift >= 0; shift -= 8)
    nonce += static_cast<char>((counter >> shift) & 0xFF);
}

}  // namespace

std::unique_ptr<Codec> Codec::newWithState(std::string_view token, std::string_view context,
                                           std::string_view role, const State& saved,
                                           const CodecOptions& options) {
  if (token.empty()) throw CodecError("secure relay requires a token");
  if (!role.empty() && role != kMacRole && role != kIpadRole) {
    throw CodecError("unknown secure relay role");
  }
  std::string shared = deriveKey(token, context, kSharedLabel);
  if (role.empty()) {
    return std::unique_ptr<Codec>(new Codec(role, shared, shared, shared, saved, options));
  }
  std::string macToIpad = deriveKey(token, context, kMacToIpadLabel);
  std::string ipadToMac = deriveKey(token, context, kIpadToMacLabel);
  if (role == kIpadRole) std::swap(macToIpad, ipadToMac);
  return std::unique_ptr<Codec>(new Codec(role, std::move(shared), std::move(macToIpad),
                                          std::move(ipadToMac), saved, options));
}

Codec::Codec(std::string_view role, std::string sharedKey, std::string sendKey, std::string recvKey,
             const State& saved, const CodecOptions& options)
    : envelopeType_(role.empty() ? kLegacyType : kDirectionalType),
      keySchedule_(role.empty() ? kLegacySchedule : kDirectionalSchedule),
      sendReservation_(std::max<std::uint64_t>(options.sendReservation, 1)),
      sendAead_(std::make_unique<AesGcm>(sendKey)),
      recvAead_(std::make_unique<AesGcm>(recvKey)),
      legacyAead_(std::make_unique<AesGcm>(sharedKey)),
      accepted_(options.rememberedNonces, options.rememberedFirstNonces) {
  // Counters saved under another schedule belong to other keys: the directional keys start
  // from 0. The remembered nonces are kept whatever the schedule, because "secure" envelopes
  // open with the shared key under every schedule.
  const bool keepCounters = role.empty() || saved.keySchedule == kDirectionalSchedule;
  send_ = sendReserved_ = keepCounters ? saved.send : 0;
  recv_ = keepCounters ? saved.recv : 0;
  const auto recent = encoding::base64UrlNoPadDecode(saved.acceptedNonces);
  const auto starts = encoding::base64UrlNoPadDecode(saved.acceptedFirstNonces);
  accepted_.restore(recent.value_or(""), starts.value_or(""));
}

Envelope Codec::seal(std::string_view plaintext) {
  MutexLock seal(sealMu_);
  std::uint64_t counter = 0;
  bool reserve = false;
  {
    MutexLock lock(mu_);
    counter = send_;
    if (counter == std::numeric_limits<std::uint64_t>::max()) {
      throw CodecError("secure relay send counter exhausted");
    }
    if (counter >= sendReserved_) {
      sendReserved_ =
          counter + std::min(sendReservation_, std::numeric_limits<std::uint64_t>::max() - counter);
      reserve = true;
    }
    // Taken now: a seal that fails after this point leaves a gap, which the peer accepts.
    send_ = counter + 1;
  }
  // The reservation is saved before any counter from it leaves the codec.
  if (reserve) notify();

  std::string nonce;
  nonce.reserve(kNonceSize);
  try {
    if (randomPool_.size() < kRandomPrefixSize)
      randomPool_ = platform::randomBytes(kRandomPoolSize);
  } catch (const std::exception& e) {
    throw CodecError(e.what());
  }
  nonce.append(randomPool_, randomPool_.size() - kRandomPrefixSize, kRandomPrefixSize);
  randomPool_.resize(randomPool_.size() - kRandomPrefixSize);
  appendCounter(nonce, counter);

  try {
    sendAead_->seal(nonce, plaintext, sealBuffer_);
  } catch (const std::exception& e) {
    throw CodecError(e.what());
  }
  Envelope envelope{envelopeType_, encoding::base64UrlNoPad(nonce),
                    encoding::base64UrlNoPad(sealBuffer_)};
  // One rare large message should not keep its buffer for the life of the relay.
  if (sealBuffer_.capacity() > kKeptSealBuffer) std::string().swap(sealBuffer_);
  return envelope;
}

std::string Codec::open(std::string_view type, std::string_view nonce, std::string_view body) {
  return accept(type, nonce, body, false);
}

OpenResult Codec::openOrRecover(std::string_view type, std::string_view nonce,
                                std::string_view body) {
  try {
    return {accept(type, nonce, body, false), false};
  } catch (const CodecError& first) {
    try {
      return {accept(type, nonce, body, true), true};
    } catch (const CodecError&) {
      throw first;
    }
  }
}

std::optional<std::string> Codec::decrypt(std::string_view type, std::string_view nonce,
                                          std::string_view body) {
  AesGcm& aead = type == kLegacyType ? *legacyAead_ : *recvAead_;
  return aead.open(nonce, body);
}

std::string Codec::accept(std::string_view type, std::string_view nonceText, std::string_view body,
                          bool recovering) {
  if (!knownType(type)) throw CodecError("invalid secure envelope");
  MutexLock open(openMu_);
  const std::string nonce = decodeBase64(nonceText);
  if (nonce.size() != kNonceSize) throw CodecError("invalid nonce size");
  const std::uint64_t counter = counterOf(nonce);
  {
    MutexLock lock(mu_);
    // A recovery restarts the window, so only the first envelope of a peer's run may start it.
    const bool inWindow = recovering ? counter == 0 : counter >= recv_;
    if (!inWindow || accepted_.contains(nonce)) throw CodecError(std::string(kReplayed));
  }
  const std::string sealed = decodeBase64(body);
  std::optional<std::string> plaintext = decrypt(type, nonce, sealed);
  if (!plaintext) throw CodecError("message authentication failed");
  {
    MutexLock lock(mu_);
    recv_ = counter + 1;
    accepted_.remember(nonce, counter);
  }
  // Saved before the caller acts on the message, so a restart cannot accept it again.
  notify();
  return std::move(*plaintext);
}

void Codec::setStateChangeHandler(StateHandler handler) {
  {
    MutexLock lock(notifyMu_);
    handler_ = std::move(handler);
  }
  notify();
}

void Codec::setChangeHandler(ChangeHandler handler) {
  {
    MutexLock lock(notifyMu_);
    changeHandler_ = std::move(handler);
  }
  notify();
}

void Codec::notify() {
  MutexLock order(notifyMu_);
  if (changeHandler_) {
    std::uint64_t saved = 0;
    {
      MutexLock lock(mu_);
      saved = sendReserved_;
    }
    try {
      changeHandler_(saved);
    } catch (...) {
    }
    return;
  }
  if (!handler_) return;
  State current;
  {
    MutexLock lock(mu_);
    current = stateLocked();
  }
  try {
    handler_(current);
  } catch (...) {
    // Saving is best effort; a failing callback must not fail the message.
  }
}

State Codec::stateLocked() const {
  return State{sendReserved_, recv_, keySchedule_,
               encoding::base64UrlNoPad(accepted_.recentBytes()),
               encoding::base64UrlNoPad(accepted_.startBytes())};
}

State Codec::state() const {
  MutexLock lock(mu_);
  return stateLocked();
}

std::uint64_t Codec::nextSendCounterForTest() const {
  MutexLock lock(mu_);
  return send_;
}

void Codec::applyPeerRatchetKeyShare(std::string_view share) {
  const std::string point = decodeBase64(share);
  if (!encoding::parseP256Point(point)) throw CodecError("invalid P-256 public key");
  // A key agreement needs a key of our own awaiting the peer's; the agent never offers one,
  // so a valid share leaves the keys and the schedule as they are.
}

}  // namespace wendloft::relay::secure
