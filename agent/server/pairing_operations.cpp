#include "server/pairing_operations.h"

#include "common/strings.h"
#include "protocol/auth_records.h"

namespace wendloft::server {
namespace {

protocol::PairDeviceResponse pairDevice(AccessControl& access, const RequestContext& ctx) {
  const auto req = Dispatcher::decodePayload<protocol::PairDeviceRequest>(ctx.envelope.payload);
  // The claim keeps a second pairing with the same nonce out until this one has finished;
  // leaving this function without commit() gives the nonce back.
  auto claim = access.claimPairingNonce(req.pairingNonce);
  if (!claim) throw errors::pairingNonceInvalid();
  auth::DeviceStore* devices = access.devices();
  if (devices == nullptr) throw errors::pairingUnavailable();
  try {
    devices->pair(req.deviceId, req.name, req.publicKey);
  } catch (const std::exception& e) {
    throw errors::pairingFailed(e.what());
  }
  claim->commit();
  if (ctx.session != nullptr) ctx.session->markDeviceAuthenticated();
  return {true, req.deviceId};
}

protocol::DeviceAuthResponse deviceAuth(AccessControl& access, const RequestContext& ctx) {
  const auto req = Dispatcher::decodePayload<protocol::DeviceAuthRequest>(ctx.envelope.payload);
  auth::DeviceStore* devices = access.devices();
  if (devices == nullptr) throw errors::pairingUnavailable();
  std::string_view path = strings::trim(req.path);
  if (path.empty()) path = kRelayDeviceAuthPath;
  if (!devices->verify(req.deviceId, req.timestamp, req.signature, path)) {
    throw errors::deviceAuthFailed();
  }
  if (ctx.session != nullptr) ctx.session->markDeviceAuthenticated();
  return {true, req.deviceId};
}

}  // namespace

void registerPairingOperations(Dispatcher& dispatcher, AccessControl& access) {
  dispatcher.addRaw("pairDevice", [&access](const RequestContext& ctx) {
    return protocol::encodePayload(pairDevice(access, ctx));
  });
  dispatcher.addRaw("deviceAuth", [&access](const RequestContext& ctx) {
    return protocol::encodePayload(deviceAuth(access, ctx));
  });
}

}  // namespace wendloft::server
