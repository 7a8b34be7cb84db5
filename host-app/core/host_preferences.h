// HostPreferences: the user's choices (hosting mode, ports, relay, pinned folders, start-up
// behaviour), read and repaired from the settings at construction and written through at once
// on every change; HostNgrokTokenStore keeps the ngrok authtoken in the keychain. Main thread.
#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>

#include "host_types.h"
#include "secret_store.h"

namespace wendloft::host {

namespace keys {
inline constexpr char kWorkspaces[] = "WendloftHost.workspaces";
inline constexpr char kMode[] = "WendloftHost.mode";
inline constexpr char kLanPort[] = "WendloftHost.lanPort";
inline constexpr char kLanBindAll[] = "WendloftHost.lanBindAll";
inline constexpr char kNgrokTunnelEnabled[] = "WendloftHost.ngrokTunnelEnabled";
inline constexpr char kRelayURL[] = "WendloftHost.relayURL";
inline constexpr char kRelayVersion[] = "WendloftHost.relayVersion";
inline constexpr char kStartHostingOnLaunch[] = "WendloftHost.startHostingOnLaunch";
inline constexpr char kOpenAtLogin[] = "WendloftHost.openAtLogin";
inline constexpr char kKeepRelayOnline[] = "WendloftHost.keepRelayOnline";
}  // namespace keys

inline constexpr int kDefaultLanPort = 8765;

// The keychain service of a store: the build's reverse-DNS prefix and a suffix.
QString keychainService(const QString& suffix);

class HostNgrokTokenStore {
 public:
  explicit HostNgrokTokenStore(SecretStore& secrets) : secrets_(secrets) {}
  QString service() const { return keychainService(".host.ngrok"); }
  static constexpr char kTokenAccount[] = "authtoken";

  // The stored token; missing, unreadable or not UTF-8 reads as empty.
  QString read() const;
  // Trims white space at both ends; empty deletes the item. Keychain failures are not reported.
  void save(const QString& token);

 private:
  SecretStore& secrets_;
};

class HostPreferences : public QObject {
  Q_OBJECT
 public:
  HostPreferences(QSettings& settings, HostNgrokTokenStore& ngrokTokenStore,
                  QObject* parent = nullptr);

  const QStringList& workspaces() const { return workspaces_; }
  HostingMode mode() const { return mode_; }
  int lanPort() const { return lanPort_; }
  bool lanBindAll() const { return lanBindAll_; }
  bool ngrokTunnelEnabled() const { return ngrokTunnelEnabled_; }
  const QString& ngrokAuthtoken() const { return ngrokAuthtoken_; }
  const QString& relayURL() const { return relayURL_; }
  HostRelayVersion relayVersion() const { return relayVersion_; }
  bool startHostingOnLaunch() const { return startHostingOnLaunch_; }
  bool openAtLogin() const { return openAtLogin_; }
  bool keepRelayOnline() const { return keepRelayOnline_; }

  void setWorkspaces(const QStringList& value);
  void setMode(HostingMode value);
  void setLanPort(int value);
  void setLanBindAll(bool value);
  void setNgrokTunnelEnabled(bool value);
  void setNgrokAuthtoken(const QString& value);
  void setRelayURL(const QString& value);
  void setRelayVersion(HostRelayVersion value);
  void setStartHostingOnLaunch(bool value);
  void setOpenAtLogin(bool value);
  void setKeepRelayOnline(bool value);

 signals:
  // Emitted after every write, with the settings key (or "ngrokAuthtoken") that changed.
  void changed(const QString& key);

 private:
  void store(const char* key, const QVariant& value);

  QSettings& settings_;
  HostNgrokTokenStore& ngrokTokenStore_;
  QStringList workspaces_;
  HostingMode mode_ = HostingMode::lan;
  int lanPort_ = kDefaultLanPort;
  bool lanBindAll_ = true;
  bool ngrokTunnelEnabled_ = false;
  QString ngrokAuthtoken_;
  QString relayURL_;
  HostRelayVersion relayVersion_ = HostRelayVersion::elixirV2;
  bool startHostingOnLaunch_ = false;
  bool openAtLogin_ = false;
  bool keepRelayOnline_ = true;
};

}  // namespace wendloft::host
