/*
 * Both operations report failure by throwing a coded error, and mark the session authenticated
 * only after the device store has accepted the device.
 */
#include "server/pairing_operations.h"

#include "common/strings.h"

namespace wendloft::server {

protocol::PairDeviceResponse pairDevice(AccessControl& access,
                                        const protocol::PairDeviceRequest& req,
                                        ProtocolSession& session) {
  // The claim keeps a second pairing with the same nonce out until this one has finished;
  // leaving this function without commit() gives the nonce back.
  auto claim = access.claimPairingNonce(req.pairingNonce);
  if (!claim) throw errors::pairingNonceInvalid();
  auth::DeviceStore* devices = access.devices();
  if (devices == nullptr) throw errors::pairingUnavailable();
  try {
    // Any exception from the store becomes pairingFailed and leaves before commit(), so the nonce
    // can be used for another try.
    devices->pair(req.deviceId, req.name, req.publicKey);
  } catch (const std::exception& e) {
    throw errors::pairingFailed(e.what());
  }
  // Committed only once the device is stored, and before the session gains its rights.
  claim->commit();
  session.markDeviceAuthenticated();
  return {true, req.deviceId};
}

protocol::DeviceAuthResponse deviceAuth(AccessControl& access,
                                        const protocol::DeviceAuthRequest& req,
                                        ProtocolSession& session) {
  auth::DeviceStore* devices = access.devices();
  if (devices == nullptr) throw errors::pairingUnavailable();
  std::string_view path = strings::trim(req.path);
  // A path that is missing or blank after trimming stands for the relay's path; verify() is given
  // the path along with the timestamp and signature.
  if (path.empty()) path = kRelayDeviceAuthPath;
  if (!devices->verify(req.deviceId, req.timestamp, req.signature, path)) {
    throw errors::deviceAuthFailed();
  }
  session.markDeviceAuthenticated();
  return {true, req.deviceId};
}

}  // namespace wendloft::server
