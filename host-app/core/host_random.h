// Secrets and identifiers for pairing: URL-safe Base64 of secure random bytes, and session
// UUIDs. Any thread.
#pragma once

#include <QString>

namespace wendloft::host {

// byteCount bytes from the system's secure generator as Base64 with "-" and "_" and no "=".
QString randomBase64URL(int byteCount);
// A new random UUID, lower-case and hyphenated (36 characters).
QString newSessionUUID();

}  // namespace wendloft::host
