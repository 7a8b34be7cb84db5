// DeviceStore: the client devices paired with this host, each with its public key, mirrored in
// one JSON file; pairs devices and checks their signed proofs of identity. Safe from any thread:
// HTTP handlers and every session's workers call it at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "protocol/core_records.h"
#include "protocol/record.h"

namespace wendloft::auth {

struct TrustedDevice {
  std::string id;
  std::string name;
  std::string publicKey;
  std::string createdAt;   // UTC, RFC 3339 with whole seconds
  std::string lastSeenAt;  // the latest pairing or accepted signature
  static constexpr auto fields() {
    using protocol::field;
    return std::tuple{field("id", &TrustedDevice::id), field("name", &TrustedDevice::name),
                      field("publicKey", &TrustedDevice::publicKey),
                      field("createdAt", &TrustedDevice::createdAt),
                      field("lastSeenAt", &TrustedDevice::lastSeenAt)};
  }
};

// Unix time in seconds; injected so tests can stand at the edges of the signature window.
using Clock = std::function<std::int64_t()>;
std::int64_t systemClock();

// "2024-05-01T09:30:00Z".
std::string formatTime(std::int64_t unixSeconds);

// The text a device signs: id, timestamp exactly as sent and path, separated by line feeds.
std::string signedText(std::string_view id, std::string_view timestamp, std::string_view path);

class DeviceStore {
 public:
  // How far a signed timestamp may lie from now, either way, limits included.
  static constexpr std::int64_t kSignatureWindowSeconds = 300;

  // Loads the file at `path`; a missing file is an empty store, an empty path a store that is
  // never written. Throws std::runtime_error (or std::system_error) on a file that cannot be
  // read or decoded.
  static std::unique_ptr<DeviceStore> open(const std::string& path, Clock clock = systemClock);

  DeviceStore(std::string path, Clock clock);
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  // Adds or updates a device and saves the file. Throws std::runtime_error whose text is the
  // reason; after a failed save the device stays paired in memory.
  void pair(std::string_view id, std::string_view name, std::string_view publicKey);
  // Whether `signature` proves `id` for the timestamp and path; never says why not. A signature
  // is good once: one seen before (while its timestamp is inside the window) is refused, so
  // headers captured on the way cannot open a second connection. Success updates the device's
  // last-seen time (a failed save of that is ignored).
  bool verify(std::string_view id, std::string_view timestamp, std::string_view signature,
              std::string_view path);

  std::vector<protocol::TrustedDeviceInfo> list() const;
  std::size_t size() const;
  std::optional<TrustedDevice> find(std::string_view id) const;
  const std::string& path() const { return path_; }

 private:
  void save() WL_EXCLUDES(mu_, saveMu_);

  // Constant after construction.
  const std::string path_;
  const Clock clock_;

  mutable Mutex mu_;
  std::map<std::string, TrustedDevice, std::less<>> devices_ WL_GUARDED_BY(mu_);
  // Accepted signatures (device id, line feed, the signature's r) and when their timestamp
  // leaves the window; only devices' own signatures get in, and each leaves after ten minutes.
  std::map<std::string, std::int64_t, std::less<>> usedSignatures_ WL_GUARDED_BY(mu_);
  // Held across taking the snapshot and writing it, so saves reach the file in the order their
  // snapshots were taken and an older table never overwrites a newer one. Taken before mu_.
  Mutex saveMu_;
};

}  // namespace wendloft::auth
