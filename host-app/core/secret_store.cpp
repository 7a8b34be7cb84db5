// QtKeychain-backed secret store with a session-only fallback. Main thread.
#include "secret_store.h"

#include <qt6keychain/keychain.h>

#include <QThread>
#include <future>

namespace wendloft::host {

namespace {

// The object the keychain jobs are made on, living on the keychain thread. The thread runs for
// the rest of the process: a job stuck in an unanswered service call must never hold up
// quitting, so nothing waits for it.
QObject* keychainWorker() {
  // Created on the first call and kept from then on. The object has no parent, since moveToThread
  // refuses an object that has one, and the jobs take it as their parent, so they have to be
  // created on its thread.
  static QObject* const worker = [] {
    auto* thread = new QThread;
    thread->setObjectName("keychain");
    auto* object = new QObject;
    object->moveToThread(thread);
    thread->start();
    return object;
  }();
  return worker;
}

}  // namespace

SecretResult KeychainSecretStore::read(const QString& service, const QString& account) {
  return run(Operation::read, service, account, {});
}

SecretResult KeychainSecretStore::write(const QString& service, const QString& account,
                                        const QByteArray& data) {
  return run(Operation::write, service, account, data);
}

SecretResult KeychainSecretStore::remove(const QString& service, const QString& account) {
  return run(Operation::remove, service, account, {});
}

// Answers from the session map as the keychain would: a read of an unknown key is notFound, and
// removing an unknown key succeeds.
SecretResult KeychainSecretStore::inMemory(Operation operation, const QString& key,
                                           const QByteArray& data) {
  switch (operation) {
    case Operation::read:
      if (!sessionSecrets_.contains(key)) return {SecretResult::Status::notFound, {}, {}};
      return {SecretResult::Status::ok, sessionSecrets_.value(key), {}};
    case Operation::write:
      sessionSecrets_.insert(key, data);
      return {};
    case Operation::remove:
      sessionSecrets_.remove(key);
      return {};
  }
  return {};
}

// Queues one job on the keychain thread and blocks the caller until the answer or the timeout. The
// first failure sets unavailableReason_, and from then on each call is served by inMemory without
// asking the keychain.
SecretResult KeychainSecretStore::run(Operation operation, const QString& service,
                                      const QString& account, const QByteArray& data) {
  // Without the separator, ("ab", "c") and ("a", "bc") would share one key.
  const QString memoryKey = service + '\n' + account;
  if (unavailableReason_) return inMemory(operation, memoryKey, data);

  // Owned jointly with the job's callback: after a timeout this function has returned while the
  // job may still finish, and set_value then needs a living promise.
  auto answer = std::make_shared<std::promise<SecretResult>>();
  std::future<SecretResult> future = answer->get_future();
  // The lambda holds copies and no pointer to this store, so a job that is still pending does not
  // depend on the store's lifetime.
  QMetaObject::invokeMethod(
      keychainWorker(),
      [worker = keychainWorker(), operation, service, account, data, answer] {
        QKeychain::Job* job = nullptr;
        switch (operation) {
          case Operation::read:
            job = new QKeychain::ReadPasswordJob(service, worker);
            break;
          case Operation::write: {
            auto* write = new QKeychain::WritePasswordJob(service, worker);
            write->setBinaryData(data);
            job = write;
            break;
          }
          case Operation::remove:
            job = new QKeychain::DeletePasswordJob(service, worker);
            break;
        }
        job->setKey(account);
        job->setAutoDelete(true);
        // Never a settings-file copy of a secret when the keychain is missing.
        job->setInsecureFallback(false);
        QObject::connect(job, &QKeychain::Job::finished, [answer](QKeychain::Job* done) {
          SecretResult result;
          if (done->error() == QKeychain::EntryNotFound) {
            result.status = SecretResult::Status::notFound;
          } else if (done->error() != QKeychain::NoError) {
            result.status = SecretResult::Status::failed;
            result.error = done->errorString();
            if (result.error.isEmpty())
              result.error = "keychain error " + QString::number(done->error());
          } else if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done)) {
            // Only a read job passes the cast; a finished write or remove leaves data empty.
            result.data = read->binaryData();
          }
          answer->set_value(result);
        });
        job->start();
      },
      Qt::QueuedConnection);

  SecretResult result;
  // Running out of time ends the wait, not the job; an answer that comes later goes into the
  // promise and is dropped.
  if (future.wait_for(kAnswerTimeout) != std::future_status::ready) {
    result = {SecretResult::Status::failed, {}, "the keychain did not answer"};
  } else {
    result = future.get();
  }
  if (operation == Operation::remove && result.status == SecretResult::Status::notFound) {
    return {};
  }
  if (result.status == SecretResult::Status::failed) {
    // The session map is still empty at this point, so items stored in the keychain earlier read
    // as notFound for the rest of the session unless they are written again.
    unavailableReason_ = result.error;
    // What this call meant to do still happens, in memory, so the session keeps working.
    SecretResult fallback = inMemory(operation, memoryKey, data);
    fallback.error = result.error;
    // A failed read is reported as failed, because memory has nothing to offer yet. A write or
    // remove returns status ok with the error text filled in, so ok() alone does not reveal the
    // switch to memory.
    return operation == Operation::read ? result : fallback;
  }
  return result;
}

}  // namespace wendloft::host
