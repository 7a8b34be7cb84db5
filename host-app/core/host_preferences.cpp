// Reading, repairing and writing the host app's preferences. Main thread.
#include "host_preferences.h"

#include <QStringDecoder>

#include "host_build_config.h"
#include "settings_values.h"

namespace wendloft::host {

// Holds the user's choices in memory, loaded from the settings once by the constructor, which also
// brings the stored relay URL and version into line with each other. Getters answer from the
// fields. Setters change the field first and then save it, through store() for settings values and
// through HostNgrokTokenStore for the token, so a slot on changed() already reads the new value.
// keychainService() only joins the build's prefix and the suffix, so changing either one makes
// items saved earlier unreachable.
QString keychainService(const QString& suffix) { return build::kKeychainPrefix + suffix; }

QString HostNgrokTokenStore::read() const {
  const SecretResult result = secrets_.read(service(), kTokenAccount);
  if (!result.ok()) return {};
  QStringDecoder decoder(QStringDecoder::Utf8);
  // decode() works lazily: the conversion to QString runs it, so hasError() means something only
  // after this line.
  const QString text = decoder.decode(result.data);
  if (decoder.hasError()) return {};
  return text;
}

void HostNgrokTokenStore::save(const QString& token) {
  const QString trimmed = token.trimmed();
  // Tested after trimming, so a token of blanks alone also deletes the item.
  if (trimmed.isEmpty()) {
    secrets_.remove(service(), kTokenAccount);
  } else {
    secrets_.write(service(), kTokenAccount, trimmed.toUtf8());
  }
}

HostPreferences::HostPreferences(QSettings& settings, HostNgrokTokenStore& ngrokTokenStore,
                                 QObject* parent)
    : QObject(parent), settings_(settings), ngrokTokenStore_(ngrokTokenStore) {
  using namespace settings;
  const std::optional<QString> storedURL = readText(settings_, keys::kRelayURL);
  const std::optional<QString> storedVersionText = readText(settings_, keys::kRelayVersion);
  const std::optional<HostRelayVersion> storedVersion =
      storedVersionText ? relayVersionFromRawText(*storedVersionText) : std::nullopt;
  // Must be settled before relayURL_, which is normalized for this version. A missing or unknown
  // version text falls back to a guess from the stored URL: with the path "/relay/v2" it gives
  // elixirV2.
  relayVersion_ = storedVersion.value_or(
      inferredRelayVersion(storedURL.value_or(defaultRelayURL(HostRelayVersion::elixirV2))));
  workspaces_ = readTextList(settings_, keys::kWorkspaces).value_or(QStringList{});
  // A missing or unknown mode text also ends up as lan.
  mode_ =
      readText(settings_, keys::kMode) == QString("relay") ? HostingMode::relay : HostingMode::lan;
  lanPort_ = readInt(settings_, keys::kLanPort).value_or(kDefaultLanPort);
  lanBindAll_ = readBool(settings_, keys::kLanBindAll).value_or(true);
  ngrokTunnelEnabled_ = readBool(settings_, keys::kNgrokTunnelEnabled).value_or(false);
  ngrokAuthtoken_ = ngrokTokenStore_.read();
  relayURL_ = storedURL ? normalizedManagedRelayURL(*storedURL, relayVersion_)
                        : defaultRelayURL(relayVersion_);
  startHostingOnLaunch_ = readBool(settings_, keys::kStartHostingOnLaunch).value_or(false);
  openAtLogin_ = readBool(settings_, keys::kOpenAtLogin).value_or(false);
  keepRelayOnline_ = readBool(settings_, keys::kKeepRelayOnline).value_or(true);

  // Repair: what was read is what is stored from now on.
  if (storedURL != relayURL_) settings_.setValue(keys::kRelayURL, relayURL_);
  // Also true when nothing was stored, so a first start writes both keys. These writes bypass
  // store() and emit no signal.
  if (storedVersionText != rawText(relayVersion_)) {
    settings_.setValue(keys::kRelayVersion, rawText(relayVersion_));
  }
  settings_.sync();
}

// Emits even when the value is unchanged, so a directly connected slot that calls the same setter
// unconditionally would recurse.
void HostPreferences::store(const char* key, const QVariant& value) {
  settings_.setValue(key, value);
  settings_.sync();
  emit changed(key);
}

void HostPreferences::setWorkspaces(const QStringList& value) {
  workspaces_ = value;
  store(keys::kWorkspaces, value);
}

void HostPreferences::setMode(HostingMode value) {
  mode_ = value;
  store(keys::kMode, rawText(value));
}

void HostPreferences::setLanPort(int value) {
  lanPort_ = value;
  store(keys::kLanPort, value);
}

void HostPreferences::setLanBindAll(bool value) {
  lanBindAll_ = value;
  store(keys::kLanBindAll, value);
}

void HostPreferences::setNgrokTunnelEnabled(bool value) {
  ngrokTunnelEnabled_ = value;
  store(keys::kNgrokTunnelEnabled, value);
}

// Bypasses store() so that the token never reaches the settings file.
void HostPreferences::setNgrokAuthtoken(const QString& value) {
  ngrokAuthtoken_ = value;
  ngrokTokenStore_.save(value);
  emit changed("ngrokAuthtoken");
}

void HostPreferences::setRelayURL(const QString& value) {
  relayURL_ = value;
  store(keys::kRelayURL, value);
}

// Leaves relayURL_ alone; a managed URL is matched to the new version by the next construction.
void HostPreferences::setRelayVersion(HostRelayVersion value) {
  relayVersion_ = value;
  store(keys::kRelayVersion, rawText(value));
}

void HostPreferences::setStartHostingOnLaunch(bool value) {
  startHostingOnLaunch_ = value;
  store(keys::kStartHostingOnLaunch, value);
}

void HostPreferences::setOpenAtLogin(bool value) {
  openAtLogin_ = value;
  store(keys::kOpenAtLogin, value);
}

void HostPreferences::setKeepRelayOnline(bool value) {
  keepRelayOnline_ = value;
  store(keys::kKeepRelayOnline, value);
}

}  // namespace wendloft::host
