// Secure random texts from OpenSSL's generator, the system source as fallback. Any thread.
#include "host_random.h"

#include <openssl/rand.h>

#include <QByteArray>
#include <QRandomGenerator>
#include <QUuid>

namespace wendloft::host {

QString randomBase64URL(int byteCount) {
  QByteArray bytes(byteCount, '\0');
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  if (RAND_bytes(data, byteCount) != 1) {
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
  }
  return QString::fromLatin1(
      bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString newSessionUUID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(); }

}  // namespace wendloft::host
