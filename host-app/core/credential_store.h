// HostCredentialStore: the pairing credentials of this host. The metadata is a JSON text in the
// settings (its three secret keys always empty); the host token, relay token and pairing nonce
// live only in the keychain. Main thread.
#pragma once

#include <QSettings>
#include <QString>
#include <optional>

#include "host_types.h"
#include "secret_store.h"

namespace wendloft::host {

class HostCredentialStore {
 public:
  static constexpr char kMetadataKey[] = "WendloftHost.credentials.metadata";
  static constexpr char kTokenAccount[] = "host-token";
  static constexpr char kRelayTokenAccount[] = "relay-token";
  static constexpr char kPairingNonceAccount[] = "pairing-nonce";

  HostCredentialStore(QSettings& settings, SecretStore& secrets)
      : settings_(settings), secrets_(secrets) {}

  QString service() const;

  // The credentials to use now: stored ones (their relay version updated when it differs),
  // else new ones, saved. Never fails.
  HostCredentials current(HostRelayVersion relayVersion);
  // Stored credentials, with a lost relay token or pairing nonce regenerated and saved;
  // nothing when the metadata is unreadable or the host token is missing.
  std::optional<HostCredentials> load();
  void save(const HostCredentials& credentials);
  static HostCredentials make(HostRelayVersion relayVersion);

  // The metadata JSON, secret keys empty, keys in their fixed order.
  static QString metadataJSON(const HostCredentials& credentials);
  static std::optional<HostCredentials> parseMetadata(const QByteArray& json);

  SecretStore& secrets() { return secrets_; }

 private:
  std::optional<QString> readSecret(const char* account);

  QSettings& settings_;
  SecretStore& secrets_;
};

}  // namespace wendloft::host
