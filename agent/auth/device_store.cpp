/*
 * Keeps the table of paired devices in memory, mirrors it to a JSON file, and checks signed proofs
 * against it. open loads the file, pair adds or replaces a record, and verify accepts a proof
 * once, within a time window around its timestamp. mu_ guards the device table and the used
 * signatures, while saveMu_ puts file writes in sequence. save takes saveMu_ and then mu_, so pair
 * and verify let go of mu_ before calling it.
 */
#include "auth/device_store.h"

#include <fcntl.h>

#include <charconv>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include <boost/system/system_error.hpp>

#include "auth/device_keys.h"
#include "common/encoding.h"
#include "common/path.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/system.h"
#include "protocol/json_reader.h"
#include "protocol/json_writer.h"

namespace wendloft::auth {
namespace {

// Only the owning user may enter the folder or read and write the file.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// A signed decimal 64-bit integer with an optional sign and nothing else around it.
std::optional<std::int64_t> parseUnixSeconds(std::string_view text) {
  // std::from_chars accepts a leading "-" but not "+", so the plus is removed by hand. "+5" gives
  // 5, while "+-5", "++5", "5 " and numbers beyond 64 bits give nothing.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;  // one sign at most
  }
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The whole table as a JSON array, two blanks of indent per level, as people may read it.
std::string encodeFile(const std::map<std::string, TrustedDevice, std::less<>>& devices) {
  // The layout below would put a blank line between the brackets of an empty table.
  if (devices.empty()) return "[]";
  std::string out = "[\n";
  bool firstDevice = true;
  // Not a structured binding: clang before 16 cannot capture one in the lambdas below.
  for (const auto& entry : devices) {
    const TrustedDevice& device = entry.second;
    if (!firstDevice) out += ",\n";
    firstDevice = false;
    out += "  {\n";
    bool firstField = true;
    // Unpacks the field descriptors of TrustedDevice and runs the inner lambda once for each, left
    // to right, so keys appear in the order fields() gives them. Each descriptor supplies a key
    // and a member pointer, and a new field listed there is written without changes here.
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!firstField) out += ",\n";
                firstField = false;
                out += "    ";
                protocol::appendQuoted(out, f.key);
                out += ": ";
                protocol::appendQuoted(out, device.*(f.member));
              }(),
              ...);
        },
        TrustedDevice::fields());
    out += "\n  }";
  }
  out += "\n]";
  return out;
}

// A file that does not exist is reported through `missing` with empty text, which keeps it apart
// from an existing empty file. Other system errors are rethrown with the path in the message.
std::string readFile(const std::string& path, bool& missing) {
  missing = false;
  try {
    platform::UniqueFd fd = platform::openPath(path, O_RDONLY);
    return platform::readAll(fd.get());
  } catch (const std::system_error& e) {
    if (platform::isNotFound(e)) {
      missing = true;
      return {};
    }
    throw std::runtime_error("read " + path + ": " + e.code().message());
  }
}

}  // namespace

// Whole seconds, with the fraction dropped: 1999 milliseconds gives 1.
std::int64_t systemClock() { return platform::nowUnixMillis() / 1000; }

// UTC whatever the local time zone: 0 gives "1970-01-01T00:00:00Z". The result is empty when the
// time cannot be broken down into a date.
std::string formatTime(std::int64_t unixSeconds) {
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm utc{};
  if (gmtime_r(&t, &utc) == nullptr) return {};
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buf, n);
}

// The device must sign exactly these bytes, such as "ipad1", a newline, "1700000000", a newline,
// "/ws". The timestamp goes in as received, so "+5" and "5" make different texts though they parse
// to the same number.
std::string signedText(std::string_view id, std::string_view timestamp, std::string_view path) {
  std::string text;
  text.reserve(id.size() + timestamp.size() + path.size() + 2);
  text.append(id).append("\n").append(timestamp).append("\n").append(path);
  return text;
}

std::unique_ptr<DeviceStore> DeviceStore::open(const std::string& path, Clock clock) {
  auto store = std::make_unique<DeviceStore>(path, std::move(clock));
  if (path.empty()) return store;
  bool missing = false;
  const std::string text = readFile(path, missing);
  // Only a missing file means an empty table. A file that cannot be read or decoded throws, so a
  // later save does not replace it with a nearly empty one.
  if (missing) return store;  // the first save creates it

  boost::json::value json;
  try {
    json = protocol::parseJson(text);
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("decode " + path + ": " + e.code().message());
  }
  std::vector<TrustedDevice> records;
  if (!protocol::readValue(json, records)) {
    throw std::runtime_error("decode " + path + ": not a JSON array of trusted devices");
  }
  MutexLock lock(store->mu_);
  for (auto& record : records) {
    // Copied out first, because the record that holds the id is moved from in the same call below.
    std::string id = record.id;
    store->devices_.insert_or_assign(std::move(id), std::move(record));  // later entries win
  }
  return store;
}

DeviceStore::DeviceStore(std::string path, Clock clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

void DeviceStore::pair(std::string_view id, std::string_view name, std::string_view publicKey) {
  if (id.empty() || publicKey.empty()) {
    throw std::runtime_error("device id and public key are required");
  }
  try {
    // Parsed only to refuse a bad key before anything is stored; the record keeps the text form,
    // which verify parses again.
    parsePublicKey(publicKey);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(e.what());
  }
  const std::string now = formatTime(clock_());
  {
    MutexLock lock(mu_);
    auto it = devices_.find(id);
    if (it == devices_.end()) it = devices_.emplace(std::string(id), TrustedDevice{}).first;
    TrustedDevice& device = it->second;
    // Pairing a known id again keeps its first creation time but replaces its name and key.
    if (device.createdAt.empty()) device.createdAt = now;
    device.id = id;
    device.name = name;
    device.publicKey = publicKey;
    device.lastSeenAt = now;
  }
  // A failed save is thrown to the caller, with the record already changed in memory.
  save();
}

bool DeviceStore::verify(std::string_view id, std::string_view timestamp,
                         std::string_view signature, std::string_view path) {
  // The key is copied out so that the slow signature work runs without holding mu_.
  std::string publicKey;
  {
    MutexLock lock(mu_);
    const auto it = devices_.find(id);
    if (it == devices_.end()) return false;
    publicKey = it->second.publicKey;
  }
  const auto signedAt = parseUnixSeconds(timestamp);
  if (!signedAt) return false;
  // Both ends of the window are accepted: if it were 60 seconds and now were 1000, timestamps 940
  // to 1060 would pass.
  const std::int64_t now = clock_();
  // Written so that no subtraction can overflow, whatever the timestamp.
  if (*signedAt < now - kSignatureWindowSeconds || *signedAt > now + kSignatureWindowSeconds) {
    return false;
  }
  PublicKey key;
  try {
    key = parsePublicKey(publicKey);
  } catch (const std::invalid_argument&) {
    return false;  // the file may hold anything; it is not checked when read
  }
  const auto der = encoding::base64UrlNoPadDecode(signature);
  if (!der) return false;
  // Checked before the signature is recorded, so invalid ones take no room in usedSignatures_.
  if (!verifySignature(key.get(), signedText(id, timestamp, path), *der)) return false;
  const auto r = signatureR(*der);
  if (!r) return false;

  {
    MutexLock lock(mu_);
    // An entry is dropped once its timestamp has left the window. With a 60-second window, a proof
    // signed at 1000 is kept through 1060; at 1061 it is erased, and the time check above refuses
    // 1000 by then.
    std::erase_if(usedSignatures_, [now](const auto& used) { return used.second < now; });
    std::string usedKey(id);
    usedKey += '\n';
    usedKey += *r;
    // Looking up and recording are one step under mu_, so of two simultaneous calls with the same
    // proof at most one succeeds. The key is the id with r, not the whole signature, because a
    // second valid signature can be made with the same r.
    if (!usedSignatures_.emplace(std::move(usedKey), *signedAt + kSignatureWindowSeconds).second) {
      return false;
    }
    // Looked up afresh, since mu_ was released after the first lookup.
    if (const auto it = devices_.find(id); it != devices_.end()) {
      it->second.lastSeenAt = formatTime(now);
    }
  }
  try {
    save();
  } catch (const std::exception&) {
    // The proof stands; only the last-seen time on disk is behind.
  }
  return true;
}

std::vector<protocol::TrustedDeviceInfo> DeviceStore::list() const {
  MutexLock lock(mu_);
  std::vector<protocol::TrustedDeviceInfo> out;
  out.reserve(devices_.size());
  // The entries are copied in id order, and the caller needs no lock to use them.
  for (const auto& [id, device] : devices_) {
    out.push_back({device.id, device.name, device.lastSeenAt});
  }
  return out;
}

std::size_t DeviceStore::size() const {
  MutexLock lock(mu_);
  return devices_.size();
}

std::optional<TrustedDevice> DeviceStore::find(std::string_view id) const {
  MutexLock lock(mu_);
  const auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  // Returns a copy, so the caller holds no reference into the table after the lock is gone.
  return it->second;
}

void DeviceStore::save() {
  if (path_.empty()) return;
  // Held from the snapshot to the rename. Without it, a slower save could put an older snapshot
  // over a newer one.
  MutexLock saveLock(saveMu_);
  std::string text;
  {
    MutexLock lock(mu_);
    // mu_ is held only while the text is built, so other calls do not wait for the disk.
    text = encodeFile(devices_);
  }
  platform::makeFolders(path::dirName(path_), kFolderMode);
  // Written beside the old file and renamed over it: a crash never loses the paired devices.
  platform::AtomicWriteOptions options;
  options.mode = kFileMode;
  platform::atomicWrite(path_, text, options);
}

}  // namespace wendloft::auth
