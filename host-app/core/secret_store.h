// SecretStore: generic-password items keyed by (service, account) in the platform keychain
// (QtKeychain: the macOS Keychain, the Secret Service on Linux). Called on the main thread;
// each call waits for its answer, at most kAnswerTimeout.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

namespace wendloft::host {

struct SecretResult {
  enum class Status { ok, notFound, failed };
  Status status = Status::ok;
  QByteArray data;  // a read's secret
  QString error;    // why a call failed

  bool ok() const { return status == Status::ok; }
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual SecretResult read(const QString& service, const QString& account) = 0;
  // Replaces the item's data, adding the item when it does not exist.
  virtual SecretResult write(const QString& service, const QString& account,
                             const QByteArray& data) = 0;
  // A missing item is no failure.
  virtual SecretResult remove(const QString& service, const QString& account) = 0;
  // Why the keychain could not be used in this session, or nothing while it works.
  virtual std::optional<QString> unavailableReason() const = 0;
};

// The platform keychain through QtKeychain, whose jobs run on one thread of their own (shared by
// every store of the process: QtKeychain queues all jobs through one object that must stay on a
// living thread) so that the main thread only waits for an answer, never for a hung service
// beyond kAnswerTimeout. After
// the first failure the keychain is taken as unreachable for the rest of the session: secrets
// then live in this object's memory only (never in a file, never in the clear on disk), so
// hosting keeps working until the app quits.
class KeychainSecretStore : public SecretStore {
 public:
  static constexpr std::chrono::milliseconds kAnswerTimeout{3000};

  KeychainSecretStore() = default;

  SecretResult read(const QString& service, const QString& account) override;
  SecretResult write(const QString& service, const QString& account,
                     const QByteArray& data) override;
  SecretResult remove(const QString& service, const QString& account) override;
  std::optional<QString> unavailableReason() const override { return unavailableReason_; }

 private:
  enum class Operation { read, write, remove };
  SecretResult run(Operation operation, const QString& service, const QString& account,
                   const QByteArray& data);
  SecretResult inMemory(Operation operation, const QString& key, const QByteArray& data);

  std::optional<QString> unavailableReason_;
  QHash<QString, QByteArray> sessionSecrets_;  // only once the keychain is unavailable
};

}  // namespace wendloft::host
