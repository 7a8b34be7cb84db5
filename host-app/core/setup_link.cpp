// Building and reading setup links. Pure; any thread.
#include "setup_link.h"

#include <QUrl>
#include <cstring>

namespace wendloft::host {
namespace query {
namespace {

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Works on the UTF-8 bytes, so one character can become several escapes: "é" gives "%C3%A9". The
// encoders below differ in what they pass as alsoAllowed.
QString percentEncode(const QString& text, const char* alsoAllowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  QString out;
  for (const char byte : text.toUtf8()) {
    const auto c = static_cast<unsigned char>(byte);
    if (c < 0x80 && (isUnreserved(byte) || std::strchr(alsoAllowed, byte) != nullptr)) {
      out += QChar(c);
    } else {
      out += '%';
      // The high four bits come first, then the low four: byte 0x2F is written as "2" and "F".
      out += QChar(kHex[c >> 4]);
      out += QChar(kHex[c & 15]);
    }
  }
  return out;
}

// A literal "+" stays a plus, and "%2B" becomes one too.
QString decode(const QString& text) {
  return QString::fromUtf8(QByteArray::fromPercentEncoding(text.toUtf8()));
}

}  // namespace

// "a&b+c" becomes "a%26b%2Bc", which parse turns back into the same text.
QString encodeItem(const QString& text) { return percentEncode(text, "!$'()*,;:@/?"); }
QString encodeQueryAllowed(const QString& text) { return percentEncode(text, "!$&'()*+,;=:@/?"); }
// Spaces are let through and swapped for "+" afterwards. A real plus is "%2B" by then, so the two
// stay apart: "a b+c" becomes "a+b%2Bc".
QString encodeForm(const QString& text) { return percentEncode(text, " ").replace(' ', '+'); }
// "/" and "?" are escaped, so a session "a/b" stays a single segment, "a%2Fb".
QString encodePathSegment(const QString& text) { return percentEncode(text, "!$&'()*+,;=:@"); }

// Splits before decoding, so an escaped "&" or "=" inside a value does not separate anything. Only
// the first "=" of a piece counts: "a=b=c" is the name "a" with the value "b=c". "a&&b=" gives "a"
// without a value and "b" with an empty one.
std::vector<Item> parse(const QString& encodedQuery) {
  std::vector<Item> items;
  for (const QString& piece : encodedQuery.split('&', Qt::SkipEmptyParts)) {
    const qsizetype equals = piece.indexOf('=');
    if (equals < 0) {
      items.push_back({decode(piece), std::nullopt});
    } else {
      items.push_back({decode(piece.left(equals)), decode(piece.mid(equals + 1))});
    }
  }
  return items;
}

// Keeps the difference parse makes: an item without a value is written as the bare name, one with
// an empty value as "name=".
QString build(const std::vector<Item>& items) {
  QStringList pieces;
  for (const Item& item : items) {
    QString piece = encodeItem(item.name);
    if (item.value) piece += '=' + encodeItem(*item.value);
    pieces << piece;
  }
  return pieces.join('&');
}

}  // namespace query

namespace {

QString link(const std::vector<std::pair<QString, QString>>& items) {
  std::vector<query::Item> built;
  for (const auto& [name, value] : items) built.push_back({name, value});
  return "wendloft://connect?" + query::build(built);
}

QString trimmedSlashes(QString text) {
  while (text.startsWith('/')) text.remove(0, 1);
  while (text.endsWith('/')) text.chop(1);
  return text;
}

// Derives the agent's endpoint from the configured relay address by looking at its path with the
// outer slashes removed. The scheme and host stay as configured, and a query is dropped.
std::optional<QString> relayEndpoint(const QString& relayURL, const QString& session) {
  QUrl url(relayURL, QUrl::StrictMode);
  if (!url.isValid() || relayURL.isEmpty()) return std::nullopt;
  const QString t = trimmedSlashes(url.path(QUrl::FullyEncoded));
  const QString s = query::encodePathSegment(session);
  QString path;
  // With session "s1", an empty path, "/ws" and "/relay/" all lead to "/relay/s1".
  if (t.isEmpty() || t == "ws" || t == "relay") {
    path = "/relay/" + s;
  } else if (t == "relay/v2") {
    path = "/relay/v2/" + s;
  } else if (t.startsWith("relay/")) {
    // A longer path under "relay/" is taken as complete, and the session is not appended.
    path = url.path(QUrl::FullyEncoded);
  } else {
    // Any other path is kept as a prefix: "/base/" with session "s1" gives "/base/s1".
    path = "/" + t + "/" + s;
  }
  // The path is already escaped. Tolerant mode keeps those escapes, where decoded mode would
  // escape each "%" a second time.
  url.setPath(path, QUrl::TolerantMode);
  url.setQuery(QString());
  // Text without a scheme parses as a valid relative URL, so the validity test alone would let it
  // through.
  if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
  return url.toString(QUrl::FullyEncoded);
}

}  // namespace

// The conversion to UTC has to come first because the "Z" in the pattern is literal text. 10:50:00
// UTC gives 11:05:00 with the lifetime of 900 seconds.
QString setupLinkExpiresAt(const QDateTime& now) {
  return now.toUTC().addSecs(kSetupLinkLifetimeSeconds).toString("yyyy-MM-dd'T'HH:mm:ss'Z'");
}

namespace SetupLinkBuilder {

// HostSecretRedactor masks token, relayToken and pairingNonce by name, so renaming one of these
// items needs the same change in isSecretName.
std::optional<QString> relayLink(const RelayConfig& config, const QDateTime& now) {
  const std::optional<QString> endpoint = relayEndpoint(config.relayURL, config.session);
  if (!endpoint) return std::nullopt;
  return link({{"mode", "privateRelay"},
               {"endpoint", *endpoint},
               {"token", config.hostToken},
               {"relayToken", config.relayToken},
               {"hostId", config.hostId},
               {"relayVersion", rawText(config.relayVersion)},
               {"sessionId", config.session},
               {"pairingNonce", config.pairingNonce},
               {"expiresAt", setupLinkExpiresAt(now)}});
}

std::optional<QString> lanLink(const LANConfig& config, const QDateTime& now) {
  if (config.host.isEmpty()) return std::nullopt;
  return link({{"mode", "sshTunnel"},
               {"endpoint", "ws://" + config.host + ":" + QString::number(config.port) + "/ws"},
               {"token", config.token},
               {"hostId", config.hostId},
               {"pairingNonce", config.pairingNonce},
               {"expiresAt", setupLinkExpiresAt(now)}});
}

// Carries the same items as lanLink, but the endpoint is used as given instead of being put
// together from host and port.
std::optional<QString> directTunnelLink(const DirectTunnelConfig& config, const QDateTime& now) {
  if (config.endpoint.isEmpty()) return std::nullopt;
  return link({{"mode", "sshTunnel"},
               {"endpoint", config.endpoint},
               {"token", config.token},
               {"hostId", config.hostId},
               {"pairingNonce", config.pairingNonce},
               {"expiresAt", setupLinkExpiresAt(now)}});
}

}  // namespace SetupLinkBuilder

std::optional<QDateTime> setupLinkExpiry(const QString& link) {
  const qsizetype mark = link.indexOf('?');
  if (mark < 0) return std::nullopt;
  QString encodedQuery = link.mid(mark + 1);
  // Without a "#" indexOf gives -1, and left(-1) returns the whole text.
  encodedQuery = encodedQuery.left(encodedQuery.indexOf('#'));
  for (const query::Item& item : query::parse(encodedQuery)) {
    // The first item with exactly this name decides; if it is malformed, later ones are not tried.
    if (item.name != "expiresAt") continue;
    if (!item.value) return std::nullopt;
    const QDateTime instant = QDateTime::fromString(*item.value, Qt::ISODate);
    // Qt's ISO parser also reads a bare date, as the start of that day; requiring the "T" turns
    // such a value down.
    if (!instant.isValid() || !item.value->contains('T')) return std::nullopt;
    return instant.toUTC();
  }
  return std::nullopt;
}

}  // namespace wendloft::host
