// Records of device pairing and device authentication.
#pragma once

#include <string>

#include "protocol/record.h"

namespace wendloft::protocol {

// fields() ties each JSON key to its member, so a new member stays off the wire until it is listed
// there. Only pairingNonce is registered as omittable when empty; the other three keys are plain
// fields.
struct PairDeviceRequest {
  std::string deviceId;
  std::string name;
  std::string publicKey;
  std::string pairingNonce;
  static constexpr auto fields() {
    return std::tuple{field("deviceId", &PairDeviceRequest::deviceId),
                      field("name", &PairDeviceRequest::name),
                      field("publicKey", &PairDeviceRequest::publicKey),
                      omitEmpty("pairingNonce", &PairDeviceRequest::pairingNonce)};
  }
};

struct PairDeviceResponse {
  // False until set, so a response left at its defaults never claims a pairing.
  bool paired = false;
  std::string deviceId;
  static constexpr auto fields() {
    return std::tuple{field("paired", &PairDeviceResponse::paired),
                      field("deviceId", &PairDeviceResponse::deviceId)};
  }
};

struct DeviceAuthRequest {
  std::string deviceId;
  // Held as text, as are the signature and path; the record itself checks neither format nor age.
  std::string timestamp;
  std::string signature;
  std::string path;
  static constexpr auto fields() {
    return std::tuple{field("deviceId", &DeviceAuthRequest::deviceId),
                      field("timestamp", &DeviceAuthRequest::timestamp),
                      field("signature", &DeviceAuthRequest::signature),
                      omitEmpty("path", &DeviceAuthRequest::path)};
  }
};

struct DeviceAuthResponse {
  // Starts false, so success has to be stated explicitly by whoever fills the record.
  bool authenticated = false;
  std::string deviceId;
  static constexpr auto fields() {
    return std::tuple{field("authenticated", &DeviceAuthResponse::authenticated),
                      field("deviceId", &DeviceAuthResponse::deviceId)};
  }
};

}  // namespace wendloft::protocol
