// HostSecretRedactor: replaces every known credential, raw and URL-encoded, by "redacted" in
// text bound for the window (log lines, the displayed setup link). Pure; any thread.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace wendloft::host::HostSecretRedactor {

inline constexpr char kMarker[] = "redacted";

// The secret as it is, as a query item value of the host's links, escaped for a query, and
// form-encoded as in the agent's links.
QStringList encodedVariants(const QString& secret);
// Every variant of every non-empty secret, in list order, replaced literally.
QString redact(QString text, const QStringList& secrets);
// The values of the query items named token, relayToken, hostToken or pairingNonce (any
// letter case) replaced; other text unchanged.
QString redactEndpoint(const QString& text);
// As redactEndpoint, and an endpoint item's own query as well; nothing without a query.
std::optional<QString> redactSetupURL(const QString& url);

}  // namespace wendloft::host::HostSecretRedactor
