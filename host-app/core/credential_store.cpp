// Loading, saving and making pairing credentials. Main thread.
#include "credential_store.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include "host_preferences.h"
#include "host_random.h"
#include "json_text.h"
#include "settings_values.h"

namespace wendloft::host {

// Keeps one set of pairing credentials split over two places: identifiers, relay version and dates
// as JSON in the settings, and the three secrets in the secret store. current() is the way in: it
// loads the stored set, or makes and saves a new one when load() returns nothing. load() joins the
// two halves and fills in a lost relay token or nonce, while a missing host token or unreadable
// metadata voids the whole set. save() writes both halves, and metadataJSON and parseMetadata must
// stay in step on keys and types.
QString HostCredentialStore::service() const { return keychainService(".host.credentials"); }

HostCredentials HostCredentialStore::current(HostRelayVersion relayVersion) {
  std::optional<HostCredentials> loaded = load();
  if (!loaded) {
    HostCredentials made = make(relayVersion);
    save(made);
    return made;
  }
  // A version change keeps the id, session, secrets and dates; only the version differs, and the
  // full set is saved again.
  if (loaded->relayVersion != relayVersion) {
    loaded->relayVersion = relayVersion;
    save(*loaded);
  }
  return *loaded;
}

std::optional<QString> HostCredentialStore::readSecret(const char* account) {
  const SecretResult result = secrets_.read(service(), account);
  // A failed read, invalid UTF-8 and an empty value all come back as nullopt, so callers can't
  // tell them apart.
  if (!result.ok()) return std::nullopt;
  QStringDecoder decoder(QStringDecoder::Utf8);
  const QString text = decoder.decode(result.data);
  if (decoder.hasError() || text.isEmpty()) return std::nullopt;
  return text;
}

std::optional<HostCredentials> HostCredentialStore::load() {
  const std::optional<QByteArray> bytes = settings::readData(settings_, kMetadataKey);
  if (!bytes) return std::nullopt;
  std::optional<HostCredentials> credentials = parseMetadata(*bytes);
  if (!credentials) return std::nullopt;
  const std::optional<QString> hostToken = readSecret(kTokenAccount);
  // The host token is not repaired like the two secrets below: without it current() replaces
  // everything, including the host id and the relay session.
  if (!hostToken) return std::nullopt;
  credentials->hostToken = *hostToken;

  // Both remaining secrets are read before anything is saved: saving after the first repair
  // would store the metadata's empty nonce and so also lose a nonce that was still there.
  bool repaired = false;
  // For each secret the stored value wins, then a non-empty one from the metadata, then a fresh
  // random one. Only the last sets repaired, so an intact set loads without a write.
  for (auto [account, field] : {std::pair{kRelayTokenAccount, &HostCredentials::relayToken},
                                std::pair{kPairingNonceAccount, &HostCredentials::pairingNonce}}) {
    if (std::optional<QString> secret = readSecret(account)) {
      (*credentials).*field = *secret;
    } else if (((*credentials).*field).isEmpty()) {
      (*credentials).*field = randomBase64URL(32);
      repaired = true;
    }
  }
  if (repaired) save(*credentials);
  return credentials;
}

void HostCredentialStore::save(const HostCredentials& credentials) {
  settings_.setValue(kMetadataKey, metadataJSON(credentials));
  settings_.sync();
  // Failures are not reported: a host token that did not reach the keychain shows up on the
  // next load as new credentials.
  secrets_.write(service(), kTokenAccount, credentials.hostToken.toUtf8());
  secrets_.write(service(), kRelayTokenAccount, credentials.relayToken.toUtf8());
  secrets_.write(service(), kPairingNonceAccount, credentials.pairingNonce.toUtf8());
}

HostCredentials HostCredentialStore::make(HostRelayVersion relayVersion) {
  // One timestamp serves both dates, so createdAt equals rotatedAt in a new set. Nothing is stored
  // here; the caller saves.
  const QDateTime now = QDateTime::currentDateTimeUtc();
  return {.hostId = "host_" + randomBase64URL(16),
          .hostToken = randomBase64URL(32),
          .relayToken = randomBase64URL(32),
          .relaySessionId = newSessionUUID(),
          .pairingNonce = randomBase64URL(32),
          .relayVersion = relayVersion,
          .createdAt = now,
          .rotatedAt = now};
}

QString HostCredentialStore::metadataJSON(const HostCredentials& credentials) {
  // The secret fields are written as empty strings to keep their values out of the settings.
  // parseMetadata reads them back as empty, which load() takes as still to be filled.
  return json::orderedObject({
      {"hostId", credentials.hostId},
      {"hostToken", QString()},
      {"relayToken", QString()},
      {"relaySessionId", credentials.relaySessionId},
      {"pairingNonce", QString()},
      {"relayVersion", rawText(credentials.relayVersion)},
      {"createdAt", json::secondsSinceReferenceDate(credentials.createdAt)},
      {"rotatedAt", json::secondsSinceReferenceDate(credentials.rotatedAt)},
  });
}

std::optional<HostCredentials> HostCredentialStore::parseMetadata(const QByteArray& json) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  const QJsonObject object = document.object();
  // A missing key gives an empty string, but a present value of another type gives nullopt and
  // rejects the whole document. So metadata without "relayToken" parses, while "relayToken": null
  // does not.
  auto optionalText = [&](const char* key) -> std::optional<QString> {
    const QJsonValue value = object.value(key);
    if (value.isUndefined()) return QString();
    if (!value.isString()) return std::nullopt;
    return value.toString();
  };
  const QJsonValue hostId = object.value("hostId");
  const QJsonValue session = object.value("relaySessionId");
  const QJsonValue version = object.value("relayVersion");
  const QJsonValue createdAt = object.value("createdAt");
  const QJsonValue rotatedAt = object.value("rotatedAt");
  // These five fields have no fallback. If one is absent or of the wrong type, load() returns
  // nothing and current() overwrites the stored metadata with a new set.
  if (!hostId.isString() || !session.isString() || !version.isString() || !createdAt.isDouble() ||
      !rotatedAt.isDouble()) {
    return std::nullopt;
  }
  // A version text that relayVersionFromRawText does not recognise also rejects the metadata,
  // rather than falling back to a default version.
  const std::optional<HostRelayVersion> relayVersion = relayVersionFromRawText(version.toString());
  const std::optional<QString> hostToken = optionalText("hostToken");
  const std::optional<QString> relayToken = optionalText("relayToken");
  const std::optional<QString> pairingNonce = optionalText("pairingNonce");
  if (!relayVersion || !hostToken || !relayToken || !pairingNonce) return std::nullopt;
  return HostCredentials{.hostId = hostId.toString(),
                         .hostToken = *hostToken,
                         .relayToken = *relayToken,
                         .relaySessionId = session.toString(),
                         .pairingNonce = *pairingNonce,
                         .relayVersion = *relayVersion,
                         .createdAt = json::fromSecondsSinceReferenceDate(createdAt.toDouble()),
                         .rotatedAt = json::fromSecondsSinceReferenceDate(rotatedAt.toDouble())};
}

}  // namespace wendloft::host
