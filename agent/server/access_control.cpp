/*
 * Decides on upgrades, pairings and relay operations from a fixed token, the device store and a
 * nonce state under one mutex. A pairing claims the nonce, stores its device and then commits,
 * which marks the nonce used. With a token set, that also closes the bearer path in authorized(),
 * leaving device signatures. admits() does not look at the nonce: it goes by the session and
 * whether any device is stored.
 */
#include "server/access_control.h"

#include <openssl/crypto.h>

#include <array>

#include "common/strings.h"

namespace wendloft::server {
namespace errors {

protocol::CodedError deviceAuthRequired() {
  return {"device_auth_required", "Relay session must authenticate a paired device."};
}
protocol::CodedError pairingNonceInvalid() {
  return {"pairing_nonce_invalid", "Setup link pairing code is missing, invalid, or already used."};
}
protocol::CodedError pairingUnavailable() {
  return {"pairing_unavailable", "Host pairing store is not available."};
}
protocol::CodedError pairingFailed(std::string message) {
  return {"pairing_failed", std::move(message)};
}
protocol::CodedError deviceAuthFailed() {
  return {"device_auth_failed", "Device signature was not accepted."};
}

}  // namespace errors

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::array<std::string_view, 4> kOpenToUnprovenRelay = {"ping", "deviceAuth",
                                                                  "pairDevice", "hostInfo"};

// Secrets are compared without an early exit, so the time taken says nothing about how much
// of a guess was right. Only the length may show.
bool secretEquals(std::string_view a, std::string_view b) {
  // The lengths are compared first because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

PairingNonceClaim::PairingNonceClaim(PairingNonceClaim&& other) noexcept
    : owner_(other.owner_), holdsNonce_(other.holdsNonce_) {
  // The moved-from claim must let go, or its destructor would free the nonce while the new claim
  // still holds it.
  other.owner_ = nullptr;
}

PairingNonceClaim::~PairingNonceClaim() {
  if (owner_ != nullptr && holdsNonce_) owner_->releaseClaim();
}

void PairingNonceClaim::commit() {
  if (owner_ == nullptr) return;
  if (holdsNonce_) {
    // Consumed before released: the two calls lock separately, and in the other order a second
    // pairing could claim the nonce in between.
    owner_->consumePairingNonce();
    owner_->releaseClaim();
  }
  // Keeps the destructor from releasing again and turns a second commit() into a no-op.
  owner_ = nullptr;
}

AccessControl::AccessControl(std::string token, auth::DeviceStore* devices)
    : token_(std::move(token)), devices_(devices) {}

bool AccessControl::authorized(const UpgradeRequest& request) const {
  if (token_.empty()) return true;
  // A wrong header does not settle the matter: the query token and then the device signature are
  // still tried.
  if (bearerTokenAllowed()) {
    const std::string_view header = request.authorization;
    if (header.size() > 6 && header.starts_with(kBearerPrefix) &&
        secretEquals(header.substr(kBearerPrefix.size()), token_)) {
      return true;
    }
    if (request.queryToken && secretEquals(*request.queryToken, token_)) return true;
  }
  if (devices_ == nullptr) return false;
  return devices_->verify(request.deviceId, request.timestamp, request.signature, request.path);
}

bool AccessControl::bearerTokenAllowed() const {
  MutexLock lock(nonceMu_);
  return !nonceEnabled_ || !nonceUsed_;
}

void AccessControl::setPairingNonce(std::string_view value) {
  MutexLock lock(nonceMu_);
  nonce_ = strings::trim(value);
  nonceEnabled_ = !nonce_.empty();
  // A new value starts afresh, so bearer tokens are accepted again even if an earlier nonce was
  // used.
  nonceUsed_ = false;
  nonceClaimed_ = false;
}

bool AccessControl::nonceMatchesLocked(std::string_view candidate) const {
  // With no nonce configured every candidate matches, even an empty one.
  if (!nonceEnabled_) return true;
  if (nonceUsed_ || nonce_.empty()) return false;
  const std::string_view trimmed = strings::trim(candidate);
  if (trimmed.empty()) return false;
  return secretEquals(trimmed, nonce_);
}

bool AccessControl::pairingNonceValid(std::string_view candidate) const {
  MutexLock lock(nonceMu_);
  return nonceMatchesLocked(candidate);
}

void AccessControl::consumePairingNonce() {
  MutexLock lock(nonceMu_);
  if (!nonceEnabled_) return;
  // nonceEnabled_ stays true: clearing it would make every candidate match and reopen the bearer
  // path.
  nonce_.clear();
  nonceUsed_ = true;
}

std::optional<PairingNonceClaim> AccessControl::claimPairingNonce(std::string_view candidate) {
  MutexLock lock(nonceMu_);
  if (!nonceMatchesLocked(candidate)) return std::nullopt;
  if (!nonceEnabled_) return PairingNonceClaim(this, false);
  // Tested and set under the same lock as the match, so of two pairings arriving together with the
  // right nonce only one gets the claim.
  if (nonceClaimed_) return std::nullopt;
  nonceClaimed_ = true;
  return PairingNonceClaim(this, true);
}

void AccessControl::releaseClaim() {
  MutexLock lock(nonceMu_);
  nonceClaimed_ = false;
}

bool AccessControl::hasTrustedDevices() const {
  return devices_ != nullptr && devices_->size() > 0;
}

bool AccessControl::admits(const ProtocolSession* session, std::string_view operation) const {
  if (session == nullptr || !session->isRelay() || session->deviceAuthenticated()) return true;
  // With no store or an empty one there is no device to prove, so the restriction begins with the
  // first paired device.
  if (!hasTrustedDevices()) return true;
  for (const auto allowed : kOpenToUnprovenRelay) {
    if (operation == allowed) return true;
  }
  return false;
}

}  // namespace wendloft::server
