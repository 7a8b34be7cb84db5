// AccessControl: who may use the agent. Decides whether an HTTP upgrade may open a WebSocket
// (host token or a signed device), holds the single-use pairing nonce, and applies the rule that
// a relay session must prove a paired device before it may do more than look and pair.
// Safe from any thread: HTTP handlers and every session's workers call it at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/device_store.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "protocol/errors.h"
#include "server/session.h"

namespace wendloft::server {

// What the HTTP layer hands over of a WebSocket upgrade request. Header values are taken by
// case-insensitive name; an absent header is an empty text.
struct UpgradeRequest {
  std::string authorization;              // the Authorization header
  std::optional<std::string> queryToken;  // the first value of the "token" query parameter
  std::string deviceId;                   // X-Vantrel-Device
  std::string timestamp;                  // X-Vantrel-Timestamp
  std::string signature;                  // X-Vantrel-Signature
  std::string path;                       // the URL path, e.g. "/ws"
};

// The path a "deviceAuth" proof is signed for when the client names none.
inline constexpr std::string_view kRelayDeviceAuthPath = "/relay-device-auth";

namespace errors {
protocol::CodedError deviceAuthRequired();
protocol::CodedError pairingNonceInvalid();
protocol::CodedError pairingUnavailable();
protocol::CodedError pairingFailed(std::string message);
protocol::CodedError deviceAuthFailed();
}  // namespace errors

class AccessControl;

// A pairing's hold on the nonce: while it lives, no other pairing can use the same nonce.
// commit() after the device is stored consumes the nonce; dropping it uncommitted (the store
// refused or could not save) gives the nonce back.
class PairingNonceClaim {
 public:
  PairingNonceClaim(PairingNonceClaim&& other) noexcept;
  PairingNonceClaim& operator=(PairingNonceClaim&&) = delete;
  ~PairingNonceClaim();
  void commit();

 private:
  friend class AccessControl;
  PairingNonceClaim(AccessControl* owner, bool holdsNonce)
      : owner_(owner), holdsNonce_(holdsNonce) {}
  AccessControl* owner_;
  bool holdsNonce_;  // false when no nonce is configured: nothing to hold or consume
};

class AccessControl {
 public:
  // An empty token switches bearer authentication off. `devices` may be null (no store).
  AccessControl(std::string token, auth::DeviceStore* devices);
  AccessControl(const AccessControl&) = delete;
  AccessControl& operator=(const AccessControl&) = delete;

  // Whether an HTTP request may open a WebSocket. A correct device signature updates that
  // device's last-seen time.
  bool authorized(const UpgradeRequest& request) const;
  // The host token opens WebSockets until a configured nonce has been used by a pairing.
  bool bearerTokenAllowed() const;

  // Called once at start; blanks around the value are ignored, an empty value means no nonce.
  void setPairingNonce(std::string_view value);
  bool pairingNonceValid(std::string_view candidate) const;
  void consumePairingNonce();
  // Checks the candidate and, when it is valid, holds the nonce for one pairing. Nothing when
  // the candidate is invalid or another pairing holds the nonce right now.
  std::optional<PairingNonceClaim> claimPairingNonce(std::string_view candidate);

  bool hasTrustedDevices() const;
  // The admission rule for "request" messages: a relay session on a host with paired devices
  // may only ping, look at the host, pair or authenticate until a device has proven itself on
  // it. Every other session is admitted. `session` is null for standard input and output.
  bool admits(const ProtocolSession* session, std::string_view operation) const;

  auth::DeviceStore* devices() const { return devices_; }

 private:
  friend class PairingNonceClaim;
  bool nonceMatchesLocked(std::string_view candidate) const WL_REQUIRES(nonceMu_);
  void releaseClaim() WL_EXCLUDES(nonceMu_);

  // Constant after construction.
  const std::string token_;
  auth::DeviceStore* const devices_;

  mutable Mutex nonceMu_;
  std::string nonce_ WL_GUARDED_BY(nonceMu_);
  bool nonceEnabled_ WL_GUARDED_BY(nonceMu_) = false;
  bool nonceUsed_ WL_GUARDED_BY(nonceMu_) = false;
  bool nonceClaimed_ WL_GUARDED_BY(nonceMu_) = false;  // a pairing with it is under way
};

}  // namespace wendloft::server
